/*
 * Creates, fills and hashes pixel buffers. fillFrame writes a pattern derived from a seed and
 * frameChecksum hashes the same visible bytes, so equally sized buffers filled from one seed agree
 * even when their strides differ. The sample functions take the image out of the sample buffer
 * first and return 0 when there is none. The byte arithmetic assumes 4 bytes per pixel, as in the
 * BGRA buffers of makeSurfaceBuffer.
 */
#include "Frames.h"

#include <CoreFoundation/CoreFoundation.h>
#include <IOSurface/IOSurface.h>

namespace camerad_testing {

uint64_t frameChecksum(CVPixelBufferRef buffer) {
  if (CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess)
    return 0;
  const auto* base = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
  size_t stride = CVPixelBufferGetBytesPerRow(buffer);
  // A width of 320 gives 1280 hashed bytes; whatever the stride adds beyond that is skipped.
  size_t rowBytes = CVPixelBufferGetWidth(buffer) * 4;
  uint64_t hash = 1469598103934665603ull;
  for (size_t y = 0; base != nullptr && y < CVPixelBufferGetHeight(buffer); ++y) {
    const uint8_t* row = base + y * stride;
    for (size_t x = 0; x < rowBytes; ++x) hash = (hash ^ row[x]) * 1099511628211ull;
  }
  CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  return hash;
}

uint64_t sampleChecksum(CMSampleBufferRef sampleBuffer) {
  CVImageBufferRef image = CMSampleBufferGetImageBuffer(sampleBuffer);
  return image != nullptr ? frameChecksum(image) : 0;
}

uint64_t sampleSurfaceIdentity(CMSampleBufferRef sampleBuffer) {
  CVImageBufferRef image = CMSampleBufferGetImageBuffer(sampleBuffer);
  IOSurfaceRef surface = image != nullptr ? CVPixelBufferGetIOSurface(image) : nullptr;
  return surface != nullptr ? IOSurfaceGetGlobalIdentity(surface) : 0;
}

bool fillFrame(CVPixelBufferRef buffer, uint32_t seed) {
  if (CVPixelBufferLockBaseAddress(buffer, 0) != kCVReturnSuccess) return false;
  auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
  size_t stride = CVPixelBufferGetBytesPerRow(buffer);
  for (size_t y = 0; base != nullptr && y < CVPixelBufferGetHeight(buffer); ++y) {
    for (size_t x = 0; x < CVPixelBufferGetWidth(buffer) * 4; ++x) {
      // The sum wraps at 256: seed 9 at row 0, column 0 gives 279, stored as 23. Seeds that differ
      // by 256 therefore paint the same picture.
      base[y * stride + x] = static_cast<uint8_t>(seed * 31 + y * 7 + x);
    }
  }
  CVPixelBufferUnlockBaseAddress(buffer, 0);
  return base != nullptr;
}

CVPixelBufferRef makeSurfaceBuffer() {
  // An empty dictionary is enough: the presence of the key asks Core Video for IOSurface backing
  // with default properties.
  CFDictionaryRef surfaceProperties =
      CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                         &kCFTypeDictionaryValueCallBacks);
  const void* keys[] = {kCVPixelBufferIOSurfacePropertiesKey};
  const void* values[] = {surfaceProperties};
  CFDictionaryRef attributes =
      CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                         &kCFTypeDictionaryValueCallBacks);
  CVPixelBufferRef buffer = nullptr;
  CVPixelBufferCreate(kCFAllocatorDefault, kFrameWidth, kFrameHeight, kCVPixelFormatType_32BGRA,
                      attributes, &buffer);
  CFRelease(attributes);
  CFRelease(surfaceProperties);
  // The caller owns the returned reference; it is null when creation failed.
  return buffer;
}

}  // namespace camerad_testing
