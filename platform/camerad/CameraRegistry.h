// The cameras of the machine: every device and stream that a running
// extension published, with the CoreMediaIO object ids camerad gave them.
//
// The system object is id 1; devices and streams take ids from one counter
// that starts at the run's first id and never goes back, so an id is never
// reused while camerad runs, nor by its next run (a client holding an id of
// a vanished device gets an error, never another camera).
//
// Thread: the daemon's event loop thread only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "Peer.h"
#include "protocol/CameraMessages.h"

namespace camerad {

inline constexpr uint32_t kSystemObjectId = 1;
inline constexpr uint32_t kFirstObjectId = 32;

struct StreamRecord {
  uint32_t id = 0;
  uint32_t deviceId = 0;
  PeerId owner = 0;
  platform::protocol::PublishedStream published;
  std::vector<uint32_t> scopes;  // the property scopes it is listed in
  // Clients that started it, each with the token of that start.
  std::map<PeerId, uint64_t> startedBy;
  uint64_t scheduledOutputs = 0;
  uint64_t lastScheduledSequenceNumber = 0;
  uint64_t lastScheduledHostTime = 0;

  bool isSink() const { return published.direction == platform::protocol::StreamDirection::Sink; }
};

struct DeviceRecord {
  uint32_t id = 0;
  PeerId owner = 0;
  uint64_t providerToken = 0;
  platform::protocol::PublishedDevice published;
  std::vector<uint32_t> streamIds;
};

class CameraRegistry {
 public:
  explicit CameraRegistry(uint32_t firstObjectId = kFirstObjectId) : nextObjectId_(firstObjectId) {}

  // Adds the devices of one provider; all or nothing. Returns 0, or the
  // status that refuses it (a device identifier already published, or a
  // provider token this owner already used).
  int32_t publish(PeerId owner, const platform::protocol::PublishRequest& request,
                  platform::protocol::PublishReply* reply);
  // Removes the owner's devices (only those of one provider when a token is
  // given) and returns their streams as they were.
  std::vector<StreamRecord> unpublish(PeerId owner, std::optional<uint64_t> providerToken = {});

  DeviceRecord* device(uint32_t id);
  StreamRecord* stream(uint32_t id);
  const std::map<uint32_t, DeviceRecord>& devices() const { return devices_; }
  std::map<uint32_t, StreamRecord>& streams() { return streams_; }

  std::vector<uint32_t> deviceIds() const;
  // True while some client has one of the device's streams started.
  bool runningSomewhere(uint32_t deviceId) const;
  // The description DescribeObject answers with; null for an unknown id.
  std::optional<platform::protocol::ObjectDescription> describe(uint32_t id) const;

 private:
  uint32_t nextObjectId_;
  std::map<uint32_t, DeviceRecord> devices_;
  std::map<uint32_t, StreamRecord> streams_;
};

}  // namespace camerad
