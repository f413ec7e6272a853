// When each step of a frame's road between processes happened, for the
// transport benchmark's step table.
//
// A process whose environment names a folder in TOVELIN_ROAD_STEPS (read once,
// when the program loads) records every step into a file of its own there
// (steps-PID-N.bin, made by its first record): a ring of kRingRecords records
// mapped into memory, so a record costs a clock read and a few stores, and the
// benchmark reads the files while the processes go on running. Without the
// variable a step costs one load and a branch. All processes of the machine share CLOCK_MONOTONIC,
// the host clock, so times from different processes compare directly.
//
// A frame is named by its presentation time in nanoseconds, which every hop
// carries unchanged (the extension forwards the very sample buffer it
// consumed), so no message grows a field for this.
//
// Bound: a ring keeps the newest kRingRecords records of its process; older
// ones are overwritten.
//
// Thread-safety: record() from any thread at once; startRecording and
// stopRecording from one thread while nobody records (tests).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tovelin::road_steps {

// Where a step is taken. A sender records just before its send and again
// once the send call returned: the receiver may well read the message before
// the second. The numbers are written to the files: append, never renumber.
// 3, 4, 8, 9, 12 and 13 are retired: files may still hold them, so they
// are not to be given again.
enum class Step : uint32_t {
  SinkTaken = 1,           // host: the sink stream's queue took the buffer and sends it
  SinkSent = 2,            // host: the send of SinkBufferSent on the link returned
  ExtensionReceived = 5,   // extension: SinkBufferSent read
  ExtensionForwarded = 6,  // extension: sendSampleBuffer called, the frame about to be sent
  ExtensionSent = 7,       // extension: its sends of FrameDelivered returned (every viewer's)
  ViewerReceived = 10,     // client: FrameDelivered read
  ViewerCalledBack = 11,   // client: the queue-altered callback is about to run
};

inline constexpr size_t kRingRecords = size_t{1} << 17;

struct Record {
  uint64_t frame = 0;
  uint64_t nanoseconds = 0;
  Step step{};
  uint32_t pid = 0;
};

bool recording();
// The frame's name from its presentation time (a CMTime's value and timescale).
uint64_t frameKey(int64_t value, int32_t timescale);
void record(Step step, uint64_t frame);

// What the environment variable does, for tests and for a process that was
// started without it: record into `folder` from now on (false when no file
// can be made there); stop (the file stays and can be read).
bool startRecording(const std::filesystem::path& folder);
void stopRecording();

// Every record of every process's file in the folder, in no particular order.
std::vector<Record> readFolder(const std::filesystem::path& folder);

}  // namespace tovelin::road_steps
