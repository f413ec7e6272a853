// The payloads of the camera messages that camerad sends or reads (see
// MessageKind.h for who sends which); those that only cross the link between a
// stream's client and its extension are in LinkMessages.h.
//
// Each payload is a plain struct with a write() and a read() overload; read()
// fails (returns false) on anything a well-behaved peer would never send:
// short or trailing bytes, oversized strings, too many items, values out of
// range. decodePayload() additionally requires that every byte was consumed.
//
// Thread-safety: plain values.
#pragma once

#include <CoreMedia/CoreMedia.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "protocol/WireFormat.h"

namespace platform::protocol {

inline constexpr uint32_t kProtocolVersion = 1;
inline constexpr uint32_t kMaxDevicesPerPublish = 16;
inline constexpr uint32_t kMaxStreamsPerDevice = 16;
inline constexpr uint32_t kMaxFormatsPerStream = 8;
inline constexpr uint32_t kMaxScopesPerStream = 4;
inline constexpr uint32_t kMaxListedObjects = 1024;
inline constexpr uint32_t kMaxChangedSelectors = 16;
inline constexpr size_t kMaxNameBytes = 255;
// Clients an extension reports counts of in one LinkCountsReply.
inline constexpr uint32_t kMaxLinkViewers = 1024;

// Hello: client -> camerad, first request of every connection.
struct HelloRequest {
  uint32_t protocolVersion = kProtocolVersion;
  std::string program;
};
struct HelloReply {
  Uuid clientId{};
};

struct ObjectIdList {
  std::vector<uint32_t> ids;
};

struct ObjectRequest {
  uint32_t objectId = 0;
};

enum class ObjectType : uint8_t { System = 1, Device = 2, Stream = 3 };
enum class StreamDirection : uint8_t { Source = 0, Sink = 1 };

struct StreamSummary {
  uint32_t id = 0;
  StreamDirection direction = StreamDirection::Source;
  std::vector<uint32_t> scopes;  // the property scopes it is listed in
};

struct PublishedFormat {
  uint32_t pixelFormat = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  CMTime minFrameDuration = kCMTimeInvalid;
  CMTime maxFrameDuration = kCMTimeInvalid;
};

// DescribeObject's answer.
struct ObjectDescription {
  ObjectType type = ObjectType::System;
  uint32_t id = 0;
  std::string name;
  // Devices.
  std::string uid;
  std::string manufacturer;
  std::string model;
  uint32_t transportType = 0;
  bool runningSomewhere = false;
  std::vector<StreamSummary> streams;  // in published order
  // Streams.
  uint32_t deviceId = 0;
  StreamDirection direction = StreamDirection::Source;
  std::vector<uint32_t> scopes;
  std::vector<PublishedFormat> formats;  // as published; the first is the active one
};

// PropertiesChanged: camerad -> a client that asked for WatchDevices. The
// object and the property selectors of it that changed.
struct PropertiesChangedMessage {
  uint32_t objectId = 0;
  std::vector<uint32_t> selectors;
};

struct StreamRequest {
  uint32_t deviceId = 0;
  uint32_t streamId = 0;
};

// StreamLinkOpened: camerad -> a client, with one descriptor, just before the
// reply to its start of a stream: the client's end of its link to the
// stream's extension, on which the frames of that stream travel (a source's
// to the client, a sink's from it). The extension got the other end with
// ClientStart.
struct StreamLinkMessage {
  uint32_t streamId = 0;
  StreamDirection direction = StreamDirection::Source;
};

struct PublishedStream {
  std::string name;
  Uuid uuid{};
  StreamDirection direction = StreamDirection::Source;
  // Empty: the direction's usual scope.
  std::vector<uint32_t> scopeOverride;
  std::vector<PublishedFormat> formats;
};

struct PublishedDevice {
  std::string name;
  Uuid uuid{};
  std::string manufacturer;
  std::string model;
  uint32_t transportType = 0;
  std::vector<PublishedStream> streams;
};

struct PublishRequest {
  uint64_t providerToken = 0;
  std::string providerName;
  std::vector<PublishedDevice> devices;
};
// The object ids of the published devices and, flattened in publish order, their streams.
struct PublishReply {
  std::vector<uint32_t> deviceIds;
  std::vector<uint32_t> streamIds;
};

struct UnpublishRequest {
  uint64_t providerToken = 0;
};

struct ClientIdentity {
  Uuid clientId{};
  int32_t pid = 0;
  std::string signingId;
};

struct ClientStartRequest {
  uint32_t streamId = 0;
  ClientIdentity client;
};

struct ClientStopRequest {
  uint32_t streamId = 0;
  Uuid clientId{};
};

struct ClientGoneMessage {
  Uuid clientId{};
};

// LinkCountsQuery's reply: what an extension's links carried since it
// published, per stream and per client, and the surface descriptors that
// crossed them.
struct LinkStreamCounts {
  uint32_t streamId = 0;
  // A source: frames sent, deliveries taken by a viewer, deliveries missed.
  // A sink: buffers that completed a consume request, and buffers that came
  // but could not be used.
  uint64_t frames = 0;
  uint64_t delivered = 0;
  uint64_t dropped = 0;
};
// A client's deliveries it has not returned, and those it missed while it
// held too many, over every source stream of the extension it views.
struct LinkViewerCounts {
  Uuid clientId{};
  uint32_t framesHeld = 0;
  uint64_t framesDropped = 0;
};
struct LinkCountsReply {
  std::vector<LinkStreamCounts> streams;
  std::vector<LinkViewerCounts> viewers;
  uint64_t descriptorsReceived = 0;
  uint64_t descriptorsSent = 0;
  // Frames whose surface a viewer still holds.
  uint64_t framesHeld = 0;
};

struct ScheduledOutputMessage {
  uint32_t streamId = 0;
  uint64_t sequenceNumber = 0;
  uint64_t hostTimeNanoseconds = 0;
};

// A Reply's payload starts with the request's status; the body follows only on success.
struct ReplyStatus {
  int32_t status = 0;
};

#define TOVELIN_PAYLOAD_CODEC(Type)                  \
  void write(PayloadWriter& out, const Type& value); \
  bool read(PayloadReader& in, Type& value);
TOVELIN_PAYLOAD_CODEC(CMTime)
TOVELIN_PAYLOAD_CODEC(HelloRequest)
TOVELIN_PAYLOAD_CODEC(HelloReply)
TOVELIN_PAYLOAD_CODEC(ObjectIdList)
TOVELIN_PAYLOAD_CODEC(ObjectRequest)
TOVELIN_PAYLOAD_CODEC(StreamSummary)
TOVELIN_PAYLOAD_CODEC(ObjectDescription)
TOVELIN_PAYLOAD_CODEC(PropertiesChangedMessage)
TOVELIN_PAYLOAD_CODEC(StreamRequest)
TOVELIN_PAYLOAD_CODEC(StreamLinkMessage)
TOVELIN_PAYLOAD_CODEC(PublishedFormat)
TOVELIN_PAYLOAD_CODEC(PublishedStream)
TOVELIN_PAYLOAD_CODEC(PublishedDevice)
TOVELIN_PAYLOAD_CODEC(PublishRequest)
TOVELIN_PAYLOAD_CODEC(PublishReply)
TOVELIN_PAYLOAD_CODEC(UnpublishRequest)
TOVELIN_PAYLOAD_CODEC(ClientIdentity)
TOVELIN_PAYLOAD_CODEC(ClientStartRequest)
TOVELIN_PAYLOAD_CODEC(ClientStopRequest)
TOVELIN_PAYLOAD_CODEC(ClientGoneMessage)
TOVELIN_PAYLOAD_CODEC(LinkStreamCounts)
TOVELIN_PAYLOAD_CODEC(LinkViewerCounts)
TOVELIN_PAYLOAD_CODEC(LinkCountsReply)
TOVELIN_PAYLOAD_CODEC(ScheduledOutputMessage)
TOVELIN_PAYLOAD_CODEC(ReplyStatus)
#undef TOVELIN_PAYLOAD_CODEC

// Lists of ids and scopes.
void writeIds(PayloadWriter& out, const std::vector<uint32_t>& ids);
bool readIds(PayloadReader& in, std::vector<uint32_t>& ids, uint32_t maxCount);

// A count, at most maxCount and bounded by the bytes left at minItemBytes an
// item, then that many items, each taken by read(in, item).
template <class T>
bool readList(PayloadReader& in, std::vector<T>& items, uint32_t maxCount, size_t minItemBytes) {
  uint32_t count = in.count(maxCount, minItemBytes);
  items.clear();
  items.reserve(count);
  for (uint32_t i = 0; i < count && in.ok(); ++i) {
    T item;
    if (!read(in, item)) return false;
    items.push_back(std::move(item));
  }
  return in.ok();
}

template <class T>
Message encodeMessage(MessageKind kind, uint64_t requestId, const T& body,
                      std::vector<UniqueFd> descriptors = {}) {
  PayloadWriter out;
  write(out, body);
  return makeMessage(kind, requestId, std::move(out), std::move(descriptors));
}

// True when the whole payload is exactly one well-formed T.
template <class T>
bool decodePayload(const Message& message, T& body) {
  PayloadReader in(message.payload);
  return read(in, body) && in.finished();
}

// A Reply with a status and, when the status is 0, a body.
template <class T>
Message encodeReply(uint64_t requestId, int32_t status, const T& body) {
  PayloadWriter out;
  write(out, ReplyStatus{status});
  if (status == 0) write(out, body);
  return makeMessage(MessageKind::Reply, requestId, std::move(out));
}
Message encodeStatusReply(uint64_t requestId, int32_t status);

// Reads a Reply: false when malformed; otherwise *status, and the body when *status is 0.
template <class T>
bool decodeReply(const Message& message, int32_t& status, T& body) {
  if (message.kind != MessageKind::Reply) return false;
  PayloadReader in(message.payload);
  ReplyStatus head;
  if (!read(in, head)) return false;
  status = head.status;
  if (status != 0) return in.finished();
  return read(in, body) && in.finished();
}
bool decodeStatusReply(const Message& message, int32_t& status);

}  // namespace platform::protocol
