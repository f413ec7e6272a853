/*
 * Converts message headers and payload fields to little-endian bytes and back. The writer appends
 * fields to one growing buffer, which makeMessage moves into a message. The reader walks a byte
 * range with an offset and an ok flag that stays false after the first bad read, so a decoder can
 * read a whole struct and check once at the end. Fields carry no tags, so both sides must agree on
 * order and widths.
 */
#include "protocol/WireFormat.h"

#include <cstring>

namespace platform::protocol {
namespace {

// Writes the low bytes of value, least significant first, whatever the host's byte order:
// 0x01020304 in 4 bytes becomes 04 03 02 01.
void putLittleEndian(uint8_t* out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t getLittleEndian(const uint8_t* in, size_t bytes) {
  uint64_t value = 0;
  // Each byte is widened before the shift, because shifting a promoted int by 32 or more would be
  // undefined.
  for (size_t i = 0; i < bytes; ++i) value |= uint64_t(in[i]) << (8 * i);
  return value;
}

}  // namespace

std::string uuidText(const Uuid& uuid) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < uuid.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, giving groups of 8-4-4-4-12 digits, 36 characters
    // with the hyphens.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[uuid[i] >> 4]);
    text.push_back(kDigits[uuid[i] & 0x0F]);
  }
  return text;
}

// The macro turns each row of the kind table into a case, so two rows with the same number would
// not compile. Numbers without a row fall through to nullopt.
std::optional<MessageKindInfo> messageKindInfo(uint16_t value) {
  switch (value) {
#define TOVELIN_KIND_INFO(name, number, maxFds) \
  case number:                                  \
    return MessageKindInfo{MessageKind::name, #name, maxFds};
    TOVELIN_MESSAGE_KINDS(TOVELIN_KIND_INFO)
#undef TOVELIN_KIND_INFO
  }
  return std::nullopt;
}

std::string_view messageKindName(MessageKind kind) {
  auto info = messageKindInfo(static_cast<uint16_t>(kind));
  return info ? info->name : std::string_view("unknown");
}

// Fixed layout: kind at offset 0, descriptor count at 2, payload length at 4 and request id at 8.
// decodeHeader must mirror any change made here.
void encodeHeader(const MessageHeader& header, std::span<uint8_t, kHeaderBytes> out) {
  putLittleEndian(out.data(), header.kind, 2);
  putLittleEndian(out.data() + 2, header.descriptorCount, 2);
  putLittleEndian(out.data() + 4, header.payloadLength, 4);
  putLittleEndian(out.data() + 8, header.requestId, 8);
}

// Only unpacks the numbers. The kind stays a raw integer, so a caller has to ask messageKindInfo
// whether it exists.
MessageHeader decodeHeader(std::span<const uint8_t, kHeaderBytes> in) {
  MessageHeader header;
  header.kind = static_cast<uint16_t>(getLittleEndian(in.data(), 2));
  header.descriptorCount = static_cast<uint16_t>(getLittleEndian(in.data() + 2, 2));
  header.payloadLength = static_cast<uint32_t>(getLittleEndian(in.data() + 4, 4));
  header.requestId = getLittleEndian(in.data() + 8, 8);
  return header;
}

PayloadWriter& PayloadWriter::u8(uint8_t value) {
  bytes_.push_back(value);
  return *this;
}

PayloadWriter& PayloadWriter::u16(uint16_t value) {
  size_t at = bytes_.size();
  bytes_.resize(at + 2);
  putLittleEndian(bytes_.data() + at, value, 2);
  return *this;
}

PayloadWriter& PayloadWriter::u32(uint32_t value) {
  size_t at = bytes_.size();
  bytes_.resize(at + 4);
  putLittleEndian(bytes_.data() + at, value, 4);
  return *this;
}

PayloadWriter& PayloadWriter::u64(uint64_t value) {
  size_t at = bytes_.size();
  bytes_.resize(at + 8);
  putLittleEndian(bytes_.data() + at, value, 8);
  return *this;
}

PayloadWriter& PayloadWriter::string(std::string_view text, size_t maxBytes) {
  // The length prefix has 16 bits, so a larger limit is lowered first; otherwise the prefix could
  // wrap and disagree with the bytes after it. Limits count bytes, not characters.
  if (maxBytes > 0xFFFF) maxBytes = 0xFFFF;
  if (text.size() > maxBytes) text = text.substr(0, maxBytes);
  u16(static_cast<uint16_t>(text.size()));
  bytes_.insert(bytes_.end(), text.begin(), text.end());
  return *this;
}

PayloadWriter& PayloadWriter::uuid(const Uuid& value) {
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  return *this;
}

PayloadWriter& PayloadWriter::append(const PayloadWriter& other) {
  bytes_.insert(bytes_.end(), other.bytes_.begin(), other.bytes_.end());
  return *this;
}

// Overwrites four bytes already written, for a value known only later. It never grows the buffer;
// an offset without four bytes behind it changes nothing.
void PayloadWriter::patchU32(size_t offset, uint32_t value) {
  if (offset + 4 <= bytes_.size()) putLittleEndian(bytes_.data() + offset, value, 4);
}

Message makeMessage(MessageKind kind, uint64_t requestId, PayloadWriter&& payload,
                    std::vector<UniqueFd> descriptors) {
  Message message;
  message.kind = kind;
  message.requestId = requestId;
  message.payload = payload.take();
  message.descriptors = std::move(descriptors);
  return message;
}

bool PayloadReader::take(size_t length, const uint8_t** out) {
  // offset_ never passes the end, so the subtraction cannot wrap, whereas adding length to offset_
  // could. A failed read leaves the offset where it was.
  if (!ok_ || length > bytes_.size() - offset_) {
    ok_ = false;
    return false;
  }
  *out = bytes_.data() + offset_;
  offset_ += length;
  return true;
}

uint8_t PayloadReader::u8() {
  const uint8_t* at;
  return take(1, &at) ? *at : 0;
}

uint16_t PayloadReader::u16() {
  const uint8_t* at;
  return take(2, &at) ? static_cast<uint16_t>(getLittleEndian(at, 2)) : 0;
}

uint32_t PayloadReader::u32() {
  const uint8_t* at;
  return take(4, &at) ? static_cast<uint32_t>(getLittleEndian(at, 4)) : 0;
}

uint64_t PayloadReader::u64() {
  const uint8_t* at;
  return take(8, &at) ? getLittleEndian(at, 8) : 0;
}

bool PayloadReader::boolean() {
  uint8_t value = u8();
  // Only 0 and 1 are booleans; a 2 fails the whole read instead of counting as true.
  if (value > 1) ok_ = false;
  return ok_ && value == 1;
}

std::string PayloadReader::string(size_t maxBytes) {
  uint16_t length = u16();
  if (length > maxBytes) {
    ok_ = false;
    return {};
  }
  const uint8_t* at;
  if (!take(length, &at)) return {};
  return std::string(reinterpret_cast<const char*>(at), length);
}

Uuid PayloadReader::uuid() {
  Uuid value{};
  const uint8_t* at;
  if (take(value.size(), &at)) std::memcpy(value.data(), at, value.size());
  return value;
}

// Reads an item count and refuses it before the caller reserves memory. With 12 bytes left and
// items of at least 4 bytes, 3 passes and 4 fails. Dividing avoids the overflow that value times
// minItemBytes could cause. A minItemBytes of zero skips that test and leaves only maxCount.
uint32_t PayloadReader::count(uint32_t maxCount, size_t minItemBytes) {
  uint32_t value = u32();
  if (!ok_) return 0;
  size_t left = bytes_.size() - offset_;
  if (value > maxCount || (minItemBytes > 0 && value > left / minItemBytes)) {
    ok_ = false;
    return 0;
  }
  return value;
}

}  // namespace platform::protocol
