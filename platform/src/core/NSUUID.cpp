/*
 * Creates UUIDs from random bytes, from text or from given bytes, and prints them in upper case.
 * Parsing and printing rely on the same 8-4-4-4-12 grouping, so a change to one has to be matched
 * in the other.
 */
#include <Foundation/Foundation.h>
#include <sys/random.h>

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDashPosition(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::shared_ptr<NSUUID> NSUUID::UUID() {
  Bytes bytes;
  size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or fail when interrupted, so the loop continues
  // after the bytes already filled.
  while (filled < bytes.size()) {
    ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) filled += size_t(got);
  }
  bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return std::make_shared<NSUUID>(bytes);
}

std::shared_ptr<NSUUID> NSUUID::initWithUUIDString(std::string_view text) {
  // With the length fixed at 36 and four dashes, 32 digits remain, which fill the 16 bytes without
  // an index check.
  if (text.size() != 36) return nullptr;
  Bytes bytes{};
  size_t nibble = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (isDashPosition(i)) {
      if (text[i] != '-') return nullptr;
      continue;
    }
    int value = hexValue(text[i]);
    if (value < 0) return nullptr;
    // The first digit of a pair goes to the high half: "73" gives 0x70, then 0x73. This needs the
    // bytes zeroed at the start.
    bytes[nibble / 2] = uint8_t(bytes[nibble / 2] | (nibble % 2 == 0 ? value << 4 : value));
    ++nibble;
  }
  return std::make_shared<NSUUID>(bytes);
}

std::shared_ptr<NSUUID> NSUUID::initWithUUIDBytes(const Bytes& bytes) {
  return std::make_shared<NSUUID>(bytes);
}

std::shared_ptr<NSString> NSUUID::UUIDString() const {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < bytes_.size(); ++i) {
    // Byte indexes, not text positions: dashes before bytes 4, 6, 8 and 10 land at characters 8,
    // 13, 18 and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes_[i] >> 4];
    text += kDigits[bytes_[i] & 15];
  }
  return NSString::stringWithString(text);
}
