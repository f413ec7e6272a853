// Numbers and the two boolean constants.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>

#include "core/CFRuntime.h"

// A number keeps the kind it was created with: a 64-bit integer or a double.
struct __CFNumber : platform::CFObject {
  explicit __CFNumber(int64_t value)
      : CFObject(CFNumberGetTypeID()), isInteger(true), integer(value), real(0) {}
  explicit __CFNumber(double value)
      : CFObject(CFNumberGetTypeID()), isInteger(false), integer(0), real(value) {}

  bool equals(const CFObject& other) const override {
    const auto& that = static_cast<const __CFNumber&>(other);
    // Same kinds compare directly. Mixed kinds compare as integers, because turning the integer
    // into a double could round it: 2^53 + 1 would then equal the double 2^53.
    if (isInteger && that.isInteger) return integer == that.integer;
    if (!isInteger && !that.isInteger) return real == that.real;
    const __CFNumber& whole = isInteger ? *this : that;
    const __CFNumber& fraction = isInteger ? that : *this;
    int64_t asInteger;
    return exactInteger(fraction.real, &asInteger) && asInteger == whole.integer;
  }

  // Equal numbers hash alike, whatever their kind.
  CFHashCode hash() const override {
    int64_t asInteger;
    if (isInteger) return std::hash<int64_t>{}(integer);
    // A whole double hashes as its integer, so 3.0 and 3 share a bucket, as equals requires.
    // Negative zero also becomes integer 0 here.
    if (exactInteger(real, &asInteger)) return std::hash<int64_t>{}(asInteger);
    return std::hash<double>{}(real);
  }

  // True when `value` is a whole number inside int64_t's range.
  static bool exactInteger(double value, int64_t* out) {
    // 2^63 is exactly representable; every double below it in magnitude that is whole fits.
    constexpr double kLimit = 9223372036854775808.0;
    // The range test precedes the cast, which is undefined outside int64_t. It is written as a
    // negation so that NaN, which fails both comparisons, is rejected too. The lower limit is
    // included and the upper one is not, as the largest int64_t is 2^63 - 1.
    if (!(value >= -kLimit && value < kLimit) || std::trunc(value) != value) return false;
    *out = static_cast<int64_t>(value);
    return true;
  }

  const bool isInteger;
  const int64_t integer;
  const double real;
};

namespace {

enum class Width { Int32, Int64, Float64, Unsupported };

Width widthOf(CFNumberType type) {
  switch (type) {
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
      return Width::Int32;
    case kCFNumberSInt64Type:
    case kCFNumberLongLongType:
      return Width::Int64;
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
      return Width::Float64;
  }
  // Reached for any type not listed above; CFNumberCreate then returns null, and CFNumberGetValue
  // returns false without writing to the output.
  return Width::Unsupported;
}

// Saturating conversion of a double to an integer range, toward zero; NaN gives 0.
template <class Int>
Int clampToInteger(double value) {
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<Int>::min()))
    return std::numeric_limits<Int>::min();
  // For int64_t the maximum rounds up to 2^63 as a double, so the comparison must include
  // equality: 2^63 itself doesn't fit and would make the cast below undefined. For int32_t, 3e9
  // gives 2147483647.
  if (value >= static_cast<double>(std::numeric_limits<Int>::max()))
    return std::numeric_limits<Int>::max();
  return static_cast<Int>(value);
}

}  // namespace

CFTypeID CFNumberGetTypeID() {
  static const CFTypeID type = platform::registerCFType("CFNumber");
  return type;
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* value) {
  if (value == nullptr) return nullptr;
  switch (widthOf(type)) {
    case Width::Int32: {
      int32_t v;
      // memcpy reads the caller's bytes without assuming that the pointer is aligned for the type.
      std::memcpy(&v, value, sizeof v);
      return new __CFNumber(int64_t{v});
    }
    case Width::Int64: {
      int64_t v;
      std::memcpy(&v, value, sizeof v);
      return new __CFNumber(v);
    }
    case Width::Float64: {
      double v;
      std::memcpy(&v, value, sizeof v);
      return new __CFNumber(v);
    }
    case Width::Unsupported:
      break;
  }
  return nullptr;
}

// Stores the nearest value of the requested type (saturating, toward zero)
// and says whether it is exact.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value) {
  const auto* self = platform::cfCast<const __CFNumber>(number, CFNumberGetTypeID());
  if (self == nullptr || value == nullptr) return false;
  switch (widthOf(type)) {
    case Width::Int32: {
      int32_t out;
      bool exact;
      if (self->isInteger) {
        // Clamped before narrowing, so 5000000000 stores 2147483647 and returns false, where a
        // plain cast would keep just the low 32 bits.
        out = self->integer < INT32_MIN   ? INT32_MIN
              : self->integer > INT32_MAX ? INT32_MAX
                                          : static_cast<int32_t>(self->integer);
        exact = out == self->integer;
      } else {
        out = clampToInteger<int32_t>(self->real);
        // Converting back exposes any loss: 2.7 stores 2 and reports false, and NaN stores 0 and
        // reports false because it equals nothing.
        exact = static_cast<double>(out) == self->real;
      }
      std::memcpy(value, &out, sizeof out);
      return exact;
    }
    case Width::Int64: {
      int64_t out;
      bool exact = true;
      if (self->isInteger) {
        out = self->integer;
      } else if (!__CFNumber::exactInteger(self->real, &out)) {
        // exactInteger leaves its output unset when it fails, so out has to be filled here before
        // it is copied to the caller.
        out = clampToInteger<int64_t>(self->real);
        exact = false;
      }
      std::memcpy(value, &out, sizeof out);
      return exact;
    }
    case Width::Float64: {
      double out = self->isInteger ? static_cast<double>(self->integer) : self->real;
      bool exact = true;
      if (self->isInteger) {
        int64_t back;
        // Large integers may round as doubles, so the result is converted back and compared:
        // 9007199254740993 becomes 9007199254740992 and is reported inexact. The largest int64_t
        // rounds to 2^63, which exactInteger rejects, so back isn't read.
        exact = __CFNumber::exactInteger(out, &back) && back == self->integer;
      }
      std::memcpy(value, &out, sizeof out);
      return exact;
    }
    case Width::Unsupported:
      break;
  }
  return false;
}

// The boolean constants are never freed: releasing their last reference
// brings them back instead.
struct __CFBoolean : platform::CFObject {
  explicit __CFBoolean(bool v) : CFObject(CFBooleanGetTypeID()), value(v) {}
  CFHashCode hash() const override { return value ? 1 : 0; }
  // The inherited version deletes the object, which must not happen to gTrue and gFalse, as they
  // have static storage. An extra CFRelease thus sets the count back to one.
  void lastReferenceReleased() const override { revive(); }
  const bool value;
};

CFTypeID CFBooleanGetTypeID() {
  static const CFTypeID type = platform::registerCFType("CFBoolean");
  return type;
}

namespace {
const __CFBoolean gTrue(true);
const __CFBoolean gFalse(false);
}  // namespace

const CFBooleanRef kCFBooleanTrue = &gTrue;
const CFBooleanRef kCFBooleanFalse = &gFalse;

Boolean CFBooleanGetValue(CFBooleanRef boolean) {
  const auto* self = platform::cfCast<const __CFBoolean>(boolean, CFBooleanGetTypeID());
  // Null or an object of another type reads as false, so a false result alone doesn't prove that a
  // boolean was passed.
  return self != nullptr && self->value;
}
