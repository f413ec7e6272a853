// The payloads of the inspection messages that cameractl sends to camerad.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/CameraMessages.h"

namespace platform::protocol {

inline constexpr uint32_t kMaxReportedItems = 256;

struct DeviceStatus {
  uint32_t id = 0;
  std::string name;
  std::string uid;
  std::string manufacturer;
  std::string model;
  int32_t extensionPid = 0;
};

struct StreamStatus {
  uint32_t id = 0;
  uint32_t deviceId = 0;
  std::string name;
  StreamDirection direction = StreamDirection::Source;
  std::vector<uint32_t> scopes;
  uint32_t startedBy = 0;  // clients that have it started
  // What its links carried, as its extension counts them: source frames
  // sent or sink buffers taken, deliveries viewers took, and deliveries
  // that never reached a viewer (or sink buffers that could not be used).
  uint64_t framesSent = 0;
  uint64_t framesDelivered = 0;
  uint64_t framesDropped = 0;
  // The last scheduled-output report and how many there were.
  uint64_t scheduledOutputs = 0;
  uint64_t lastSequenceNumber = 0;
  uint64_t lastHostTimeNanoseconds = 0;
};

struct ClientStatus {
  uint64_t connectionId = 0;
  int32_t pid = 0;
  std::string program;
  bool trusted = false;
  bool publishes = false;
  std::vector<uint32_t> startedStreams;
  // Frame deliveries it has not returned, and frames it missed while it held too many.
  uint32_t framesHeld = 0;
  uint64_t framesDropped = 0;
};

struct DaemonTotals {
  uint64_t connectionsAccepted = 0;
  uint64_t peersRefused = 0;
  uint64_t connectionsClosedMalformed = 0;
  uint64_t connectionsClosedUnresponsive = 0;
  // What the extensions' links carried, as they count it: source frames
  // sent, deliveries taken by viewers and missed, sink buffers taken.
  uint64_t framesSent = 0;
  uint64_t framesDelivered = 0;
  uint64_t framesDropped = 0;
  uint64_t sinkBuffers = 0;
  // Frames whose surface a viewer still holds.
  uint64_t framesHeld = 0;
  // Surface descriptors that crossed the links: in with sink buffers, out
  // with frames.
  uint64_t linkDescriptorsReceived = 0;
  uint64_t linkDescriptorsSent = 0;
};

struct StatusReport {
  int32_t daemonPid = 0;
  std::vector<DeviceStatus> devices;
  std::vector<StreamStatus> streams;
  std::vector<ClientStatus> clients;
  DaemonTotals totals;
};

// StatusQuery carries no payload; its Reply body is a StatusReport.
struct StatusQueryRequest {};

void write(PayloadWriter& out, const DeviceStatus& value);
bool read(PayloadReader& in, DeviceStatus& value);
void write(PayloadWriter& out, const StreamStatus& value);
bool read(PayloadReader& in, StreamStatus& value);
void write(PayloadWriter& out, const ClientStatus& value);
bool read(PayloadReader& in, ClientStatus& value);
void write(PayloadWriter& out, const DaemonTotals& value);
bool read(PayloadReader& in, DaemonTotals& value);
void write(PayloadWriter& out, const StatusReport& value);
bool read(PayloadReader& in, StatusReport& value);
inline void write(PayloadWriter&, const StatusQueryRequest&) {}
inline bool read(PayloadReader& in, StatusQueryRequest&) { return in.ok(); }

}  // namespace platform::protocol
