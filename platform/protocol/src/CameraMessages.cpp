/*
 * Turns the message payload structs into bytes and back, one write()/read() pair per struct.
 * Nothing on the wire tags a field, so both halves of a pair must name the same fields in the same
 * order and widths. Larger payloads nest the smaller ones: a publish request holds devices, which
 * hold streams, which hold formats, which hold times. For that reason a read() reports only that
 * nothing has failed so far, and leftover bytes are for the outermost caller to check, as
 * decodeStatusReply does. A failure stays recorded in the PayloadReader, so most readers run
 * through their fields and test once at the end.
 */
#include "protocol/CameraMessages.h"

namespace platform::protocol {
namespace {

// Smallest encodings, used to bound item counts by the bytes that are left.
constexpr size_t kMinFormatBytes = 12 + 2 * 24;
// A PublishedStream with nothing in it takes 27 bytes: the length of an empty name, the uuid, the
// direction byte and two zero counts (scopes, formats). Adding a field to its write() changes this
// sum.
constexpr size_t kMinStreamBytes = 2 + 16 + 1 + 4 + 4;
// A PublishedDevice with empty strings and no streams takes 30 bytes: name length, uuid,
// manufacturer length, model length, transport type and stream count.
constexpr size_t kMinDeviceBytes = 2 + 16 + 2 + 2 + 4 + 4;

// The byte is cast and stored even when it is out of range, so `direction` means something only
// while the reader is ok. Callers may ignore the result, since the failure stays in the reader.
bool readDirection(PayloadReader& in, StreamDirection& direction) {
  uint8_t value = in.u8();
  if (value > 1) in.fail();
  direction = static_cast<StreamDirection>(value);
  return in.ok();
}

// The element's write() is picked by overload, so a type needs only its own codec to be listed. No
// limit is applied to the count here; a list longer than the reader's maximum is encoded but
// refused on arrival.
template <class T>
void writeList(PayloadWriter& out, const std::vector<T>& items) {
  out.u32(static_cast<uint32_t>(items.size()));
  for (const auto& item : items) write(out, item);
}

}  // namespace

void writeIds(PayloadWriter& out, const std::vector<uint32_t>& ids) {
  out.u32(static_cast<uint32_t>(ids.size()));
  for (uint32_t id : ids) out.u32(id);
}

bool readIds(PayloadReader& in, std::vector<uint32_t>& ids, uint32_t maxCount) {
  // The count is checked against the remaining bytes before the resize, so a bogus number cannot
  // force a huge allocation. With 8 bytes left, a count of 3 fails because three ids need 12.
  uint32_t count = in.count(maxCount, 4);
  ids.resize(count);
  for (uint32_t i = 0; i < count; ++i) ids[i] = in.u32();
  return in.ok();
}

// Always 24 bytes (8 + 4 + 4 + 8), written by field so that struct padding never reaches the wire.
// kMinFormatBytes counts two of these.
void write(PayloadWriter& out, const CMTime& value) {
  out.i64(value.value).i32(value.timescale).u32(value.flags).i64(value.epoch);
}
bool read(PayloadReader& in, CMTime& value) {
  value.value = in.i64();
  value.timescale = in.i32();
  value.flags = in.u32();
  value.epoch = in.i64();
  return in.ok();
}

void write(PayloadWriter& out, const HelloRequest& value) {
  // The reader applies the same kMaxNameBytes, so an overlong name arrives shortened instead of
  // failing the whole message.
  out.u32(value.protocolVersion).string(value.program, kMaxNameBytes);
}
bool read(PayloadReader& in, HelloRequest& value) {
  value.protocolVersion = in.u32();
  value.program = in.string(kMaxNameBytes);
  return in.ok();
}

void write(PayloadWriter& out, const HelloReply& value) { out.uuid(value.clientId); }
bool read(PayloadReader& in, HelloReply& value) {
  value.clientId = in.uuid();
  return in.ok();
}

void write(PayloadWriter& out, const ObjectIdList& value) { writeIds(out, value.ids); }
bool read(PayloadReader& in, ObjectIdList& value) {
  return readIds(in, value.ids, kMaxListedObjects);
}

void write(PayloadWriter& out, const ObjectRequest& value) { out.u32(value.objectId); }
bool read(PayloadReader& in, ObjectRequest& value) {
  value.objectId = in.u32();
  return in.ok();
}

// At least 9 bytes: id 4, direction 1, scope count 4. The Device case of ObjectDescription's
// read() passes that 9 as a literal, so the two must change together.
void write(PayloadWriter& out, const StreamSummary& value) {
  out.u32(value.id).u8(static_cast<uint8_t>(value.direction));
  writeIds(out, value.scopes);
}
bool read(PayloadReader& in, StreamSummary& value) {
  value.id = in.u32();
  readDirection(in, value.direction);
  return readIds(in, value.scopes, kMaxScopesPerStream);
}

// Type, id and name come first for every object; the type then decides which fields follow. Fields
// that belong to another type are not sent.
void write(PayloadWriter& out, const ObjectDescription& value) {
  out.u8(static_cast<uint8_t>(value.type)).u32(value.id).string(value.name, kMaxNameBytes);
  switch (value.type) {
    case ObjectType::System:
      break;
    case ObjectType::Device:
      out.string(value.uid, kMaxNameBytes)
          .string(value.manufacturer, kMaxNameBytes)
          .string(value.model, kMaxNameBytes)
          .u32(value.transportType)
          .boolean(value.runningSomewhere);
      writeList(out, value.streams);
      break;
    case ObjectType::Stream:
      out.u32(value.deviceId).u8(static_cast<uint8_t>(value.direction));
      writeIds(out, value.scopes);
      writeList(out, value.formats);
      break;
  }
}
bool read(PayloadReader& in, ObjectDescription& value) {
  uint8_t type = in.u8();
  if (type < 1 || type > 3) in.fail();
  value.type = static_cast<ObjectType>(type);
  value.id = in.u32();
  value.name = in.string(kMaxNameBytes);
  // Stops before the switch, so a type byte outside 1 to 3 never selects a layout.
  if (!in.ok()) return false;
  switch (value.type) {
    case ObjectType::System:
      break;
    case ObjectType::Device:
      value.uid = in.string(kMaxNameBytes);
      value.manufacturer = in.string(kMaxNameBytes);
      value.model = in.string(kMaxNameBytes);
      value.transportType = in.u32();
      value.runningSomewhere = in.boolean();
      readList(in, value.streams, kMaxStreamsPerDevice, 9);
      break;
    case ObjectType::Stream:
      value.deviceId = in.u32();
      readDirection(in, value.direction);
      readIds(in, value.scopes, kMaxScopesPerStream);
      readList(in, value.formats, kMaxFormatsPerStream, kMinFormatBytes);
      break;
  }
  return in.ok();
}

void write(PayloadWriter& out, const StreamRequest& value) {
  out.u32(value.deviceId).u32(value.streamId);
}
bool read(PayloadReader& in, StreamRequest& value) {
  value.deviceId = in.u32();
  value.streamId = in.u32();
  return in.ok();
}

// Carries only the description of the link; the link's end itself travels as a descriptor of the
// message, not in the payload.
void write(PayloadWriter& out, const StreamLinkMessage& value) {
  out.u32(value.streamId).u8(static_cast<uint8_t>(value.direction));
}
bool read(PayloadReader& in, StreamLinkMessage& value) {
  value.streamId = in.u32();
  readDirection(in, value.direction);
  return in.ok();
}

void write(PayloadWriter& out, const PropertiesChangedMessage& value) {
  out.u32(value.objectId);
  writeIds(out, value.selectors);
}
bool read(PayloadReader& in, PropertiesChangedMessage& value) {
  value.objectId = in.u32();
  return readIds(in, value.selectors, kMaxChangedSelectors);
}

void write(PayloadWriter& out, const PublishedFormat& value) {
  out.u32(value.pixelFormat).u32(value.width).u32(value.height);
  write(out, value.minFrameDuration);
  write(out, value.maxFrameDuration);
}
bool read(PayloadReader& in, PublishedFormat& value) {
  value.pixelFormat = in.u32();
  value.width = in.u32();
  value.height = in.u32();
  // The result can be dropped: if this time runs short, the next read() reports the same failure.
  read(in, value.minFrameDuration);
  return read(in, value.maxFrameDuration);
}

void write(PayloadWriter& out, const PublishedStream& value) {
  out.string(value.name, kMaxNameBytes).uuid(value.uuid).u8(static_cast<uint8_t>(value.direction));
  writeIds(out, value.scopeOverride);
  writeList(out, value.formats);
}
bool read(PayloadReader& in, PublishedStream& value) {
  value.name = in.string(kMaxNameBytes);
  value.uuid = in.uuid();
  readDirection(in, value.direction);
  readIds(in, value.scopeOverride, kMaxScopesPerStream);
  return readList(in, value.formats, kMaxFormatsPerStream, kMinFormatBytes);
}

void write(PayloadWriter& out, const PublishedDevice& value) {
  out.string(value.name, kMaxNameBytes)
      .uuid(value.uuid)
      .string(value.manufacturer, kMaxNameBytes)
      .string(value.model, kMaxNameBytes)
      .u32(value.transportType);
  writeList(out, value.streams);
}
bool read(PayloadReader& in, PublishedDevice& value) {
  value.name = in.string(kMaxNameBytes);
  value.uuid = in.uuid();
  value.manufacturer = in.string(kMaxNameBytes);
  value.model = in.string(kMaxNameBytes);
  value.transportType = in.u32();
  // With 60 bytes left after the count, at most two streams are accepted, since three would need
  // at least 81.
  return readList(in, value.streams, kMaxStreamsPerDevice, kMinStreamBytes);
}

void write(PayloadWriter& out, const PublishRequest& value) {
  out.u64(value.providerToken).string(value.providerName, kMaxNameBytes);
  writeList(out, value.devices);
}
bool read(PayloadReader& in, PublishRequest& value) {
  value.providerToken = in.u64();
  value.providerName = in.string(kMaxNameBytes);
  return readList(in, value.devices, kMaxDevicesPerPublish, kMinDeviceBytes);
}

void write(PayloadWriter& out, const PublishReply& value) {
  writeIds(out, value.deviceIds);
  writeIds(out, value.streamIds);
}
bool read(PayloadReader& in, PublishReply& value) {
  readIds(in, value.deviceIds, kMaxDevicesPerPublish);
  // One reply covers all devices of a publish, so the stream limit is the per-device limit times
  // the device limit.
  return readIds(in, value.streamIds, kMaxDevicesPerPublish * kMaxStreamsPerDevice);
}

void write(PayloadWriter& out, const UnpublishRequest& value) { out.u64(value.providerToken); }
bool read(PayloadReader& in, UnpublishRequest& value) {
  value.providerToken = in.u64();
  return in.ok();
}

void write(PayloadWriter& out, const ClientIdentity& value) {
  out.uuid(value.clientId).i32(value.pid).string(value.signingId, kMaxNameBytes);
}
bool read(PayloadReader& in, ClientIdentity& value) {
  value.clientId = in.uuid();
  value.pid = in.i32();
  value.signingId = in.string(kMaxNameBytes);
  return in.ok();
}

void write(PayloadWriter& out, const ClientStartRequest& value) {
  out.u32(value.streamId);
  write(out, value.client);
}
bool read(PayloadReader& in, ClientStartRequest& value) {
  value.streamId = in.u32();
  return read(in, value.client);
}

void write(PayloadWriter& out, const ClientStopRequest& value) {
  out.u32(value.streamId).uuid(value.clientId);
}
bool read(PayloadReader& in, ClientStopRequest& value) {
  value.streamId = in.u32();
  value.clientId = in.uuid();
  return in.ok();
}

void write(PayloadWriter& out, const ClientGoneMessage& value) { out.uuid(value.clientId); }
bool read(PayloadReader& in, ClientGoneMessage& value) {
  value.clientId = in.uuid();
  return in.ok();
}

void write(PayloadWriter& out, const LinkStreamCounts& value) {
  out.u32(value.streamId).u64(value.frames).u64(value.delivered).u64(value.dropped);
}
bool read(PayloadReader& in, LinkStreamCounts& value) {
  value.streamId = in.u32();
  value.frames = in.u64();
  value.delivered = in.u64();
  value.dropped = in.u64();
  return in.ok();
}

void write(PayloadWriter& out, const LinkViewerCounts& value) {
  out.uuid(value.clientId).u32(value.framesHeld).u64(value.framesDropped);
}
bool read(PayloadReader& in, LinkViewerCounts& value) {
  value.clientId = in.uuid();
  value.framesHeld = in.u32();
  value.framesDropped = in.u64();
  return in.ok();
}

void write(PayloadWriter& out, const LinkCountsReply& value) {
  writeList(out, value.streams);
  writeList(out, value.viewers);
  out.u64(value.descriptorsReceived).u64(value.descriptorsSent).u64(value.framesHeld);
}
bool read(PayloadReader& in, LinkCountsReply& value) {
  // Each entry is exactly 28 bytes: a stream id and three 64-bit counters.
  if (!readList(in, value.streams, kMaxStreamsPerDevice * kMaxDevicesPerPublish, 28)) return false;
  // Also 28 bytes an entry, made up differently: uuid 16, frames held 4, frames dropped 8.
  if (!readList(in, value.viewers, kMaxLinkViewers, 28)) return false;
  value.descriptorsReceived = in.u64();
  value.descriptorsSent = in.u64();
  value.framesHeld = in.u64();
  return in.ok();
}

void write(PayloadWriter& out, const ScheduledOutputMessage& value) {
  out.u32(value.streamId).u64(value.sequenceNumber).u64(value.hostTimeNanoseconds);
}
bool read(PayloadReader& in, ScheduledOutputMessage& value) {
  value.streamId = in.u32();
  value.sequenceNumber = in.u64();
  value.hostTimeNanoseconds = in.u64();
  return in.ok();
}

// The sign survives the unsigned encoding: -1 goes out as 0xFFFFFFFF and is cast back to -1.
void write(PayloadWriter& out, const ReplyStatus& value) { out.i32(value.status); }
bool read(PayloadReader& in, ReplyStatus& value) {
  value.status = in.i32();
  return in.ok();
}

Message encodeStatusReply(uint64_t requestId, int32_t status) {
  PayloadWriter out;
  write(out, ReplyStatus{status});
  return makeMessage(MessageKind::Reply, requestId, std::move(out));
}

// Accepts a Reply that holds a status and nothing else. `status` is left untouched on failure, and
// the request id is not compared here.
bool decodeStatusReply(const Message& message, int32_t& status) {
  if (message.kind != MessageKind::Reply) return false;
  PayloadReader in(message.payload);
  ReplyStatus head;
  // finished() demands exactly 4 bytes: an 8-byte payload reads its status but leaves 4 bytes
  // over, so a reply with a body after the status returns false.
  if (!read(in, head) || !in.finished()) return false;
  status = head.status;
  return true;
}

}  // namespace platform::protocol
