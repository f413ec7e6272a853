#include "transport/ReceivedFrames.h"

#include <CoreVideo/CoreVideo.h>
#include <IOSurface/IOSurface.h>

#include "media/MediaInternal.h"

namespace platform::transport {

CMSampleBufferRef wrapReceivedFrame(IOSurfaceRef surface, const protocol::FrameInfo& info,
                                    CMFormatDescriptionRef* format,
                                    std::function<void()> onReturned) {
  if (surface == nullptr) {
    onReturned();
    return nullptr;
  }

  // After the last wrapper lets go, wait until no send of ours still uses the
  // surface; the closure keeps the surface alive until then.
  CFRetain(surface);
  auto onFinalRelease = [surface, onReturned] {
    platform::whenSurfaceUnused(surface, [surface, onReturned] {
      onReturned();
      CFRelease(surface);
    });
  };
  CVPixelBufferRef pixelBuffer = nullptr;
  if (platform::createPixelBufferForReceivedSurface(surface, onFinalRelease, &pixelBuffer) !=
          kCVReturnSuccess ||
      pixelBuffer == nullptr) {
    CFRelease(surface);
    CFRelease(surface);
    onReturned();
    return nullptr;
  }
  CFRelease(surface);  // the caller's: the pixel buffer holds its own reference

  if (*format == nullptr || !CMVideoFormatDescriptionMatchesImageBuffer(*format, pixelBuffer)) {
    if (*format != nullptr) CFRelease(*format);
    *format = nullptr;
    CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, pixelBuffer, format);
  }
  CMSampleTimingInfo timing{info.duration, info.presentationTime, info.decodeTime};
  CMSampleBufferRef sampleBuffer = nullptr;
  if (*format == nullptr ||
      CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, pixelBuffer, *format, &timing,
                                               &sampleBuffer) != noErr) {
    sampleBuffer = nullptr;
  }
  CVPixelBufferRelease(pixelBuffer);  // the last release, when no sample buffer holds it
  return sampleBuffer;
}

}  // namespace platform::transport
