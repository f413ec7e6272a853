// Immutable UTF-8 strings.
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>

#include "TovelinThreadSafety.h"
#include "core/CFRuntime.h"
#include "core/Faults.h"
#include "core/Immortal.h"
#include "core/Utf8.h"

struct __CFString : platform::CFObject {
  explicit __CFString(std::string value) : CFObject(CFStringGetTypeID()), text(std::move(value)) {}

  // The cast is unchecked, so the caller must already know that other is a CFString.
  bool equals(const CFObject& other) const override {
    return static_cast<const __CFString&>(other).text == text;
  }
  // Built from the same bytes that equals compares, so equal strings hash alike.
  CFHashCode hash() const override { return std::hash<std::string>{}(text); }

  const std::string text;
};

namespace {

const __CFString* asString(CFStringRef string) {
  return platform::cfCast<const __CFString>(string, CFStringGetTypeID());
}

// Bytes of 0x80 and above come back unchanged, so folding leaves multi-byte characters as they
// are.
int foldAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

}  // namespace

CFTypeID CFStringGetTypeID() {
  static const CFTypeID type = platform::registerCFType("CFString");
  return type;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding encoding) {
  // Comes first, so when it returns true even valid text gives null, the same result as bad input.
  if (platform::takeFault("CFStringCreateWithCString")) return nullptr;
  if (text == nullptr || encoding != kCFStringEncodingUTF8) return nullptr;
  std::string_view view(text);
  if (!platform::isValidUtf8(view)) return nullptr;
  return new __CFString(std::string(view));
}

CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFStringCompareFlags flags) {
  const __CFString* left = asString(a);
  const __CFString* right = asString(b);
  // A missing string orders before every string.
  if (left == nullptr || right == nullptr) {
    if (left == right) return kCFCompareEqualTo;
    return left == nullptr ? kCFCompareLessThan : kCFCompareGreaterThan;
  }
  // Byte order of UTF-8 is code point order.
  const std::string& x = left->text;
  const std::string& y = right->text;
  const bool fold = (flags & kCFCompareCaseInsensitive) != 0;
  size_t common = std::min(x.size(), y.size());
  for (size_t i = 0; i < common; ++i) {
    // Without the cast a byte of 0x80 or more would be negative where char is signed and would
    // order before ASCII.
    int cx = static_cast<unsigned char>(x[i]);
    int cy = static_cast<unsigned char>(y[i]);
    if (fold) {
      cx = foldAscii(static_cast<unsigned char>(cx));
      cy = foldAscii(static_cast<unsigned char>(cy));
    }
    if (cx != cy) return cx < cy ? kCFCompareLessThan : kCFCompareGreaterThan;
  }
  // Reached when the common part is equal: for "abc" and "ab" the loop compares 2 bytes, then 3
  // against 2 gives greater.
  if (x.size() == y.size()) return kCFCompareEqualTo;
  return x.size() < y.size() ? kCFCompareLessThan : kCFCompareGreaterThan;
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding) {
  const __CFString* self = asString(string);
  // The sign of bufferSize is tested before the cast, which would turn a negative size into a huge
  // one. The strict comparison leaves a byte for the terminator: "Sink" has 4 bytes and needs a
  // size of 5.
  const bool fits = self != nullptr && buffer != nullptr && encoding == kCFStringEncodingUTF8 &&
                    bufferSize > 0 && self->text.size() < static_cast<size_t>(bufferSize);
  if (fits) {
    std::memcpy(buffer, self->text.c_str(), self->text.size() + 1);
    return true;
  }
  // Failure leaves an empty string instead of truncated text, which could end inside a character.
  if (buffer != nullptr && bufferSize > 0) buffer[0] = '\0';
  return false;
}

CFIndex CFStringGetLength(CFStringRef string) {
  const __CFString* self = asString(string);
  return self == nullptr ? 0 : static_cast<CFIndex>(self->text.size());
}

// The pointer leads into the object's own text and is valid only as long as the string lives.
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding) {
  const __CFString* self = asString(string);
  if (self == nullptr || encoding != kCFStringEncodingUTF8) return nullptr;
  return self->text.c_str();
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  // A UTF-16 unit never takes more than three bytes of UTF-8 (a pair of them,
  // four bytes for the two).
  constexpr CFIndex kMostBytesPerCharacter = 3;
  if (encoding != kCFStringEncodingUTF8 || length < 0) return kCFNotFound;
  // Compares with the limit divided by three, because the product itself could overflow.
  if (length > std::numeric_limits<CFIndex>::max() / kMostBytesPerCharacter) return kCFNotFound;
  return length * kMostBytesPerCharacter;
}

namespace {

// A CFSTR() string: never freed, however often it is released.
struct ConstantString : __CFString {
  using __CFString::__CFString;
  void lastReferenceReleased() const override { revive(); }
};

}  // namespace

CFStringRef CFStringMakeConstantString(const char* text) {
  if (text == nullptr || !platform::isValidUtf8(text)) return nullptr;
  static platform::Immortal<tovelin::Mutex> mutex;
  static platform::Immortal<std::map<std::string, const ConstantString*, std::less<>>> strings;
  // Held from the lookup through the insertion; otherwise two threads could each create an object
  // for the same text, and equal constants would no longer share a pointer.
  tovelin::MutexLock lock(*mutex);
  auto found = strings->find(std::string_view(text));
  if (found != strings->end()) return found->second;
  const auto* string = new ConstantString(std::string(text));
  strings->emplace(string->text, string);
  return string;
}
