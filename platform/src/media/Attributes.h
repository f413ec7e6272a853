// Reading the CoreFoundation attribute dictionaries that media calls take.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>

namespace platform {

struct IntegerAttribute {
  enum class Kind { Absent, Malformed, Present };
  Kind kind = Kind::Absent;
  int64_t value = 0;

  bool present() const { return kind == Kind::Present; }
  bool malformed() const { return kind == Kind::Malformed; }
};

// The integer under `key`; Malformed when the value is not a number that
// converts to a 64-bit integer without loss. A null dictionary has no keys.
IntegerAttribute readInteger(CFDictionaryRef attributes, CFStringRef key);

bool hasKey(CFDictionaryRef attributes, CFStringRef key);

}  // namespace platform
