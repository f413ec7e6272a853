// Immutable arrays of CF objects; each value is retained while in the array.
#include <vector>

#include "core/CFRuntime.h"
#include "core/Crash.h"

struct __CFArray : platform::CFObject {
  explicit __CFArray(std::vector<CFTypeRef> items)
      : CFObject(CFArrayGetTypeID()), values(std::move(items)) {
    // The destructor's releases balance these retains one for one, so a value listed twice is
    // retained twice.
    for (CFTypeRef value : values) CFRetain(value);
  }
  ~__CFArray() override {
    for (CFTypeRef value : values) CFRelease(value);
  }

  bool equals(const CFObject& other) const override {
    // The cast relies on CFEqual, which compares type IDs before it calls equals. Elements are
    // compared in order, so the same values in another order are unequal.
    const auto& that = static_cast<const __CFArray&>(other);
    if (that.values.size() != values.size()) return false;
    for (size_t i = 0; i < values.size(); ++i) {
      if (!CFEqual(values[i], that.values[i])) return false;
    }
    return true;
  }
  // Equal arrays have equal counts, so this satisfies the hash rule without visiting the elements.
  // All arrays of three values collide, and equals tells them apart.
  CFHashCode hash() const override { return values.size(); }

  const std::vector<CFTypeRef> values;
};

const CFArrayCallBacks kCFTypeArrayCallBacks{0};

namespace {
const __CFArray* asArray(CFArrayRef array) {
  return platform::cfCast<const __CFArray>(array, CFArrayGetTypeID());
}
}  // namespace

CFTypeID CFArrayGetTypeID() {
  static const CFTypeID type = platform::registerCFType("CFArray");
  return type;
}

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex count,
                         const CFArrayCallBacks*) {
  if (count < 0 || (count > 0 && values == nullptr)) return nullptr;
  std::vector<CFTypeRef> items(values, values + count);
  for (CFTypeRef value : items) {
    // Has to come before construction, because CFRetain crashes on null; here the caller gets a
    // null array instead.
    if (value == nullptr) return nullptr;
  }
  return new __CFArray(std::move(items));
}

CFIndex CFArrayGetCount(CFArrayRef array) {
  const __CFArray* self = asArray(array);
  return self == nullptr ? 0 : static_cast<CFIndex>(self->values.size());
}

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  const __CFArray* self = asArray(array);
  if (self == nullptr) platform::crash("CFArrayGetValueAtIndex: not an array");
  // The sign is tested first, since a negative index cast to size_t would become a huge number.
  // The value returned is borrowed: the array keeps its reference.
  if (index < 0 || static_cast<size_t>(index) >= self->values.size())
    platform::crash("CFArrayGetValueAtIndex: index %ld out of range (count %zu)", index,
                    self->values.size());
  return self->values[static_cast<size_t>(index)];
}
