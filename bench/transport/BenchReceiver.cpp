/*
 * Watches a camera's output stream as a client and measures how old each frame is on arrival. The
 * queue callback appends one latency per call to a list guarded by a mutex, while the command loop
 * on stdin clears that list or writes a copy of it to a file. The stream must be open before
 * commands are read, and each known command is answered with one flushed line.
 */
#include "BenchReceiver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "BenchRoles.h"

namespace transport_bench {

bool Receiver::open() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((stream_ = findOutput()) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The queue must be filled in before the stream starts, because the callback dequeues from it.
  return CMIOStreamCopyBufferQueue(stream_, &Receiver::altered, this, &queue_) == 0 &&
         CMIODeviceStartStream(device_, stream_) == 0;
}

void Receiver::stop() {
  if (stream_ != 0) CMIODeviceStopStream(device_, stream_);
}

void Receiver::reset() {
  tovelin::MutexLock guard(mutex_);
  latencies_.clear();
}

std::vector<uint64_t> Receiver::latencies() {
  tovelin::MutexLock guard(mutex_);
  return latencies_;
}

void Receiver::altered(CMIOStreamID, void* token, void* refCon) {
  // Taken first so that waiting for the mutex is not counted as latency.
  uint64_t now = hostNowNanoseconds();
  auto* self = static_cast<Receiver*>(refCon);
  CMTime presented = CMSampleBufferGetPresentationTimeStamp(static_cast<CMSampleBufferRef>(token));
  // A value of 3 at timescale 60 gives 50,000,000 ns. The product can pass 64 bits, hence
  // __int128, and max keeps a zero timescale from dividing.
  uint64_t at = static_cast<uint64_t>(static_cast<__int128>(presented.value) * 1'000'000'000 /
                                      std::max(presented.timescale, 1));
  {
    tovelin::MutexLock guard(self->mutex_);
    // A stamp ahead of now counts as 0 instead of wrapping around.
    self->latencies_.push_back(now > at ? now - at : 0);
  }
  while (const void* frame = CMSimpleQueueDequeue(self->queue_)) CFRelease(frame);
}

CMIOStreamID Receiver::findOutput() {
  CMIOObjectPropertyAddress devices{kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal,
                                    0};
  UInt32 size = 0;
  if (CMIOObjectGetPropertyDataSize(kCMIOObjectSystemObject, &devices, 0, nullptr, &size) != 0)
    return 0;
  std::vector<CMIOObjectID> ids(size / 4);
  UInt32 used = 0;
  CMIOObjectGetPropertyData(kCMIOObjectSystemObject, &devices, 0, nullptr, size, &used, ids.data());
  ids.resize(used / 4);
  for (CMIOObjectID device : ids) {
    CMIOObjectPropertyAddress streams{kCMIODevicePropertyStreams, kCMIODevicePropertyScopeInput, 0};
    UInt32 streamsSize = 0;
    if (CMIOObjectGetPropertyDataSize(device, &streams, 0, nullptr, &streamsSize) != 0 ||
        streamsSize < 4) {
      continue;
    }
    // Reads one 4-byte id, the device's first stream; device_ is kept for starting and stopping
    // it.
    CMIOObjectID stream = 0;
    CMIOObjectGetPropertyData(device, &streams, 0, nullptr, 4, &used, &stream);
    device_ = device;
    return stream;
  }
  return 0;
}

int runViewer() {
  Receiver receiver;
  if (!receiver.open()) {
    std::fprintf(stderr, "transport_bench: the viewer found no output stream\n");
    return 1;
  }
  std::printf("viewing\n");
  std::fflush(stdout);
  char line[4096];
  while (std::fgets(line, sizeof(line), stdin) != nullptr) {
    std::string command(line, strcspn(line, "\n"));
    if (command == "reset") {
      receiver.reset();
      std::printf("reset\n");
    } else if (command.rfind("report ", 0) == 0) {
      auto latencies = receiver.latencies();
      std::ofstream out(command.substr(7));
      for (uint64_t latency : latencies) out << latency << '\n';
      // Closing flushes the file, so a failed write shows in the stream state and is reported as
      // 0.
      out.close();
      std::printf("reported %zu\n", out ? latencies.size() : size_t{0});
    }
    std::fflush(stdout);
  }
  receiver.stop();
  return 0;
}

}  // namespace transport_bench
