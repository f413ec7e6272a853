// The framing and payload encoding of camerad's messages.
//
// One message is one SOCK_SEQPACKET packet: a 16-byte header (kind, number of
// descriptors, payload length, request id; little-endian) followed by the
// payload, with up to kMaxDescriptors descriptors attached by SCM_RIGHTS.
// Payloads are written with PayloadWriter and read back with PayloadReader,
// which checks every length against what is left and never reads past the
// end: a reader that ran short, met an oversized string or was left with
// unread bytes reports failure, and the message is treated as malformed.
//
// Thread-safety: plain values; one object is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "RecyclingAllocator.h"
#include "protocol/MessageKind.h"
#include "protocol/UniqueFd.h"

namespace platform::protocol {

inline constexpr size_t kHeaderBytes = 16;
// A packet never exceeds this; it fits the default socket buffers.
inline constexpr size_t kMaxMessageBytes = 64 * 1024;
inline constexpr size_t kMaxPayloadBytes = kMaxMessageBytes - kHeaderBytes;
inline constexpr unsigned kMaxDescriptors = 2;
// Longest string field, unless a field says otherwise.
inline constexpr size_t kMaxStringBytes = 1024;
// Room for the largest message of a frame's road (a sink buffer, 124
// bytes). Payloads up to this size are recycled blocks: those messages are
// encoded and received several times a frame in every process on the road,
// and once more per viewer in camerad, and they stop going to the heap once
// warm.
inline constexpr size_t kRecycledPayloadBytes = 160;
using Payload = std::vector<uint8_t, tovelin::RecyclingAllocator<uint8_t, kRecycledPayloadBytes>>;

using Uuid = std::array<uint8_t, 16>;
// Upper-case canonical text, 8-4-4-4-12.
std::string uuidText(const Uuid& uuid);

struct MessageHeader {
  uint16_t kind = 0;
  uint16_t descriptorCount = 0;
  uint32_t payloadLength = 0;
  uint64_t requestId = 0;
};

void encodeHeader(const MessageHeader& header, std::span<uint8_t, kHeaderBytes> out);
MessageHeader decodeHeader(std::span<const uint8_t, kHeaderBytes> in);

// One message in memory. requestId is 0 for an event; a request carries the
// sender's id and its Reply carries the same id back.
struct Message {
  MessageKind kind = MessageKind::Reply;
  uint64_t requestId = 0;
  Payload payload;
  std::vector<UniqueFd> descriptors;
};

class PayloadWriter {
 public:
  // A whole recycled block from the start: a message of a frame's road is
  // written without growing its payload.
  PayloadWriter() { bytes_.reserve(kRecycledPayloadBytes); }

  PayloadWriter& u8(uint8_t value);
  PayloadWriter& u16(uint16_t value);
  PayloadWriter& u32(uint32_t value);
  PayloadWriter& u64(uint64_t value);
  PayloadWriter& i32(int32_t value) { return u32(static_cast<uint32_t>(value)); }
  PayloadWriter& i64(int64_t value) { return u64(static_cast<uint64_t>(value)); }
  PayloadWriter& boolean(bool value) { return u8(value ? 1 : 0); }
  // A 16-bit length, then the bytes; text longer than maxBytes is cut at maxBytes.
  PayloadWriter& string(std::string_view text, size_t maxBytes = kMaxStringBytes);
  PayloadWriter& uuid(const Uuid& value);

  PayloadWriter& append(const PayloadWriter& other);
  // Overwrites four bytes written earlier (a count known only afterwards).
  void patchU32(size_t offset, uint32_t value);

  size_t size() const { return bytes_.size(); }
  // True while everything written fits one message.
  bool fits() const { return bytes_.size() <= kMaxPayloadBytes; }
  Payload take() { return std::move(bytes_); }

 private:
  Payload bytes_;
};

// A message with a payload and optional descriptors (the message owns them).
Message makeMessage(MessageKind kind, uint64_t requestId, PayloadWriter&& payload,
                    std::vector<UniqueFd> descriptors = {});

class PayloadReader {
 public:
  explicit PayloadReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();
  int32_t i32() { return static_cast<int32_t>(u32()); }
  int64_t i64() { return static_cast<int64_t>(u64()); }
  // Only 0 or 1; anything else fails the reader.
  bool boolean();
  // Fails the reader when the declared length exceeds maxBytes or what is left.
  std::string string(size_t maxBytes = kMaxStringBytes);
  Uuid uuid();
  // A count of items that follow, each at least minItemBytes long; fails the
  // reader when more than maxCount or more than could fit in what is left.
  uint32_t count(uint32_t maxCount, size_t minItemBytes);

  // True when nothing failed so far.
  bool ok() const { return ok_; }
  // True when nothing failed and every byte was consumed.
  bool finished() const { return ok_ && offset_ == bytes_.size(); }
  void fail() { ok_ = false; }

 private:
  bool take(size_t length, const uint8_t** out);

  std::span<const uint8_t> bytes_;
  size_t offset_ = 0;
  bool ok_ = true;
};

}  // namespace platform::protocol
