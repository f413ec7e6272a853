/*
 * Reads values from attribute dictionaries, keeping a missing key apart from one with an unusable
 * value, so callers can default the first and reject the second.
 */
#include "media/Attributes.h"

namespace platform {

IntegerAttribute readInteger(CFDictionaryRef attributes, CFStringRef key) {
  if (attributes == nullptr) return {};
  CFTypeRef value = CFDictionaryGetValue(attributes, key);
  if (value == nullptr) return {};
  int64_t number = 0;
  // The type check must come first, since CFNumberGetValue may only be given a CFNumber.
  if (CFGetTypeID(value) != CFNumberGetTypeID() ||
      !CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &number)) {
    return {IntegerAttribute::Kind::Malformed, 0};
  }
  return {IntegerAttribute::Kind::Present, number};
}

bool hasKey(CFDictionaryRef attributes, CFStringRef key) {
  return attributes != nullptr && CFDictionaryGetValue(attributes, key) != nullptr;
}

}  // namespace platform
