#include "transport/CameraClient.h"

#include <CoreMediaIO/CMIOHardware.h>

#include "transport/Connection.h"

namespace platform::transport {

std::optional<std::vector<uint32_t>> listDeviceIds() {
  protocol::Message message;
  message.kind = protocol::MessageKind::ListDevices;
  auto reply = Connection::shared().request(std::move(message));
  int32_t status = 0;
  protocol::ObjectIdList list;
  if (!reply || !protocol::decodeReply(*reply, status, list) || status != 0) return std::nullopt;
  return list.ids;
}

std::optional<protocol::ObjectDescription> describeObject(uint32_t objectId, OSStatus* status) {
  auto reply = Connection::shared().request(protocol::encodeMessage(
      protocol::MessageKind::DescribeObject, 0, protocol::ObjectRequest{objectId}));
  protocol::ObjectDescription description;
  int32_t answer = 0;
  if (!reply || !protocol::decodeReply(*reply, answer, description)) {
    *status = kCMIOHardwareBadObjectError;
    return std::nullopt;
  }
  *status = answer;
  if (answer != 0) return std::nullopt;
  return description;
}

std::optional<std::vector<protocol::ObjectDescription>> describeDevices() {
  auto ids = listDeviceIds();
  if (!ids) return std::nullopt;
  std::vector<protocol::ObjectDescription> devices;
  for (uint32_t id : *ids) {
    OSStatus status = 0;
    // A device that vanished between the two questions is simply left out.
    if (auto description = describeObject(id, &status)) devices.push_back(std::move(*description));
  }
  return devices;
}

namespace {

OSStatus streamRequest(protocol::MessageKind kind, uint32_t deviceId, uint32_t streamId) {
  auto reply = Connection::shared().request(
      protocol::encodeMessage(kind, 0, protocol::StreamRequest{deviceId, streamId}));
  int32_t status = 0;
  // Without camerad there are no devices at all.
  if (!reply || !protocol::decodeStatusReply(*reply, status)) return kCMIOHardwareBadDeviceError;
  return status;
}

}  // namespace

OSStatus startStream(uint32_t deviceId, uint32_t streamId) {
  return streamRequest(protocol::MessageKind::StartStream, deviceId, streamId);
}

OSStatus stopStream(uint32_t deviceId, uint32_t streamId) {
  return streamRequest(protocol::MessageKind::StopStream, deviceId, streamId);
}

}  // namespace platform::transport
