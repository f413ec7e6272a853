// Helpers shared by the media tests and benchmarks: owned CF references,
// attribute dictionaries and a per-thread allocation counter.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <CoreVideo/CoreVideo.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>

namespace media_testing {

struct CFReleaser {
  void operator()(const void* object) const {
    if (object != nullptr) CFRelease(object);
  }
};

// Owns one reference to a CF-style object.
template <class Ref>
using Owned = std::unique_ptr<std::remove_pointer_t<Ref>, CFReleaser>;

template <class Ref>
Owned<Ref> own(Ref ref) {
  return Owned<Ref>(ref);
}

inline Owned<CFNumberRef> number(int64_t value) {
  return own(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value));
}

inline Owned<CFMutableDictionaryRef> emptyDictionary() {
  return own(CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                       &kCFTypeDictionaryValueCallBacks));
}

// A dictionary of integer attributes.
inline Owned<CFMutableDictionaryRef> integers(
    std::initializer_list<std::pair<CFStringRef, int64_t>> entries) {
  auto dictionary = emptyDictionary();
  for (const auto& [key, value] : entries)
    CFDictionarySetValue(dictionary.get(), key, number(value).get());
  return dictionary;
}

// The attributes of a BGRA buffer, IOSurface-backed when `surfaceBacked`.
inline Owned<CFMutableDictionaryRef> bufferAttributes(int64_t width, int64_t height,
                                                      int64_t alignment, bool surfaceBacked) {
  auto dictionary = integers({{kCVPixelBufferWidthKey, width},
                              {kCVPixelBufferHeightKey, height},
                              {kCVPixelBufferPixelFormatTypeKey, kCVPixelFormatType_32BGRA}});
  if (alignment != 0) {
    CFDictionarySetValue(dictionary.get(), kCVPixelBufferBytesPerRowAlignmentKey,
                         number(alignment).get());
  }
  if (surfaceBacked) {
    CFDictionarySetValue(dictionary.get(), kCVPixelBufferIOSurfacePropertiesKey,
                         emptyDictionary().get());
  }
  return dictionary;
}

// Counts operator new calls made by this thread while it lives. The
// replacement operators live in ReplaceGlobalNew.h, included by exactly one
// source file of each binary that uses the counter.
class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  uint64_t count() const;

 private:
  uint64_t start_;
  bool wasCounting_;
};

}  // namespace media_testing
