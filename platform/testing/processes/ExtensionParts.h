// What the test extension and the benchmark's extension are both built from:
// a BGRA stream format at 30 fps, a stream source that has that format and no
// properties, a pixel-buffer pool, a sample buffer presented now, and the host
// clock in nanoseconds.
//
// Thread-safety: the functions keep no state; the stream source's formats do
// not change after it is made.
#pragma once

#include <CoreMediaIO/CMIOExtension.h>
#include <CoreVideo/CoreVideo.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace camerad_testing {

std::shared_ptr<CMIOExtensionStreamFormat> makeBgraFormat(int32_t width, int32_t height);

// A stream source with one BGRA format and no properties; the subclass
// decides on authorization, start and stop.
class FormatOnlyStreamSource : public NSObject, public CMIOExtensionStreamSource {
 public:
  FormatOnlyStreamSource(int32_t width, int32_t height);

  std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> formats() override { return formats_; }
  CMIOExtensionPropertySet availableProperties() override { return {}; }
  std::shared_ptr<CMIOExtensionStreamProperties> streamPropertiesForProperties(
      const CMIOExtensionPropertySet&, NSErrorPtr*) override;
  bool setStreamProperties(const std::shared_ptr<CMIOExtensionStreamProperties>&,
                           NSErrorPtr*) override {
    return true;
  }

 private:
  std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> formats_;
};

// A pool of IOSurface-backed BGRA buffers; rows aligned to `rowAlignment`
// bytes when it is not 0. Null when the pool cannot be made.
CVPixelBufferPoolRef makeBgraPool(int width, int height, int rowAlignment = 0);

// A new ready sample buffer around `buffer`, presented now.
CMSampleBufferRef makeSample(CVPixelBufferRef buffer);

// Nanoseconds on the host clock.
uint64_t hostNowNanoseconds();

}  // namespace camerad_testing
