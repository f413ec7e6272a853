/*
 * Asks camerad each device question as one blocking request on the process's shared connection and
 * turns the reply into a return value. No state is kept here, so every call sees camerad's present
 * answer. A reply that is missing or cannot be decoded becomes a local failure, while a status
 * that camerad did send is passed on or read as no result.
 */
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
  // An empty list with status 0 is still returned as a list, so callers can tell no cameras from
  // no answer.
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
  // The caller gets camerad's own error code in *status.
  if (answer != 0) return std::nullopt;
  return description;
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
