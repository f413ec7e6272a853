/*
 * Builds the Core Media and Core Video objects an extension needs to offer a format and send
 * frames. The helper objects made on the way are released here, so a returned pool or sample
 * buffer is the caller's to release. makeSample stamps frames from the same host clock that
 * hostNowNanoseconds reads, so the two times can be compared.
 */
#include "ExtensionParts.h"

#include <CoreFoundation/CoreFoundation.h>

namespace camerad_testing {

std::shared_ptr<CMIOExtensionStreamFormat> makeBgraFormat(int32_t width, int32_t height) {
  CMVideoFormatDescriptionRef description = nullptr;
  CMVideoFormatDescriptionCreate(kCFAllocatorDefault, kCVPixelFormatType_32BGRA, width, height,
                                 nullptr, &description);
  // The duration limits and the single valid duration are all 1/30 s, which fixes the rate.
  auto format = CMIOExtensionStreamFormat::streamFormatWithFormatDescription(
      description, CMTimeMake(1, 30), CMTimeMake(1, 30), {CMTimeMake(1, 30)});
  CFRelease(description);
  return format;
}

FormatOnlyStreamSource::FormatOnlyStreamSource(int32_t width, int32_t height)
    : formats_{makeBgraFormat(width, height)} {}

std::shared_ptr<CMIOExtensionStreamProperties>
FormatOnlyStreamSource::streamPropertiesForProperties(const CMIOExtensionPropertySet&,
                                                      NSErrorPtr*) {
  return CMIOExtensionStreamProperties::streamPropertiesWithDictionary({});
}

CVPixelBufferPoolRef makeBgraPool(int width, int height, int rowAlignment) {
  auto number = [](int value) {
    return CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &value);
  };
  CFNumberRef widthNumber = number(width);
  CFNumberRef heightNumber = number(height);
  CFNumberRef format = number(static_cast<int>(kCVPixelFormatType_32BGRA));
  CFNumberRef alignment = rowAlignment != 0 ? number(rowAlignment) : nullptr;
  // Left empty on purpose: the key's presence is what asks Core Video for IOSurface backing.
  CFDictionaryRef surface =
      CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                         &kCFTypeDictionaryValueCallBacks);
  // The alignment key must stay last. With rowAlignment 0 its value is null, and a count of 4
  // instead of 5 leaves the pair out.
  const void* keys[] = {kCVPixelBufferWidthKey, kCVPixelBufferHeightKey,
                        kCVPixelBufferPixelFormatTypeKey, kCVPixelBufferIOSurfacePropertiesKey,
                        kCVPixelBufferBytesPerRowAlignmentKey};
  const void* values[] = {widthNumber, heightNumber, format, surface, alignment};
  CFDictionaryRef attributes =
      CFDictionaryCreate(kCFAllocatorDefault, keys, values, alignment != nullptr ? 5 : 4,
                         &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CVPixelBufferPoolRef pool = nullptr;
  CVPixelBufferPoolCreate(kCFAllocatorDefault, nullptr, attributes, &pool);
  for (CFTypeRef object : {CFTypeRef(widthNumber), CFTypeRef(heightNumber), CFTypeRef(format),
                           CFTypeRef(alignment), CFTypeRef(surface), CFTypeRef(attributes)}) {
    // The alignment may be null, and CFRelease crashes on null.
    if (object != nullptr) CFRelease(object);
  }
  return pool;
}

CMSampleBufferRef makeSample(CVPixelBufferRef buffer) {
  CMVideoFormatDescriptionRef format = nullptr;
  if (CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, buffer, &format) != noErr) {
    return nullptr;
  }
  // In order: duration, presentation time and decode time. An invalid decode time means frames are
  // decoded in presentation order.
  CMSampleTimingInfo timing{CMTimeMake(1, 30), CMClockGetTime(CMClockGetHostTimeClock()),
                            kCMTimeInvalid};
  CMSampleBufferRef sample = nullptr;
  CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, buffer, format, &timing, &sample);
  CFRelease(format);
  return sample;
}

uint64_t hostNowNanoseconds() {
  CMTime now = CMClockGetTime(CMClockGetHostTimeClock());
  // An invalid time can have timescale 0, which would divide by zero below.
  if (now.timescale <= 0) return 0;
  // The product needs 128 bits: with a nanosecond timescale, value * 10^9 passes the signed 64-bit
  // limit after about 9.2 seconds. A value of 900 at timescale 600 gives 1,500,000,000.
  return static_cast<uint64_t>(static_cast<__int128>(now.value) * 1'000'000'000 / now.timescale);
}

}  // namespace camerad_testing
