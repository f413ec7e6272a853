// The object behind CMFormatDescriptionRef: a video format (codec type and
// dimensions, with optional extensions). Immutable, so any thread may read it.
// Private to the platform.
#pragma once

#include <CoreMedia/CoreMedia.h>

#include "core/CFRuntime.h"

namespace platform {

class FormatDescription final : public CFObject {
 public:
  static CFTypeID type();
  static const FormatDescription* from(CMFormatDescriptionRef ref) {
    return cfCast<const FormatDescription>(ref, type());
  }
  CMFormatDescriptionRef ref() const {
    return reinterpret_cast<CMFormatDescriptionRef>(static_cast<const CFObject*>(this));
  }

  // Takes its own reference to `extensions` (may be null).
  FormatDescription(CMVideoCodecType codecType, int32_t width, int32_t height,
                    CFDictionaryRef extensions);

  CMMediaType mediaType() const { return kCMMediaType_Video; }
  CMVideoCodecType codecType() const { return codecType_; }
  CMVideoDimensions dimensions() const { return {width_, height_}; }
  bool matches(OSType pixelFormat, size_t width, size_t height) const;

  bool equals(const CFObject& other) const override;
  CFHashCode hash() const override;

 private:
  ~FormatDescription() override;

  const CMVideoCodecType codecType_;
  const int32_t width_;
  const int32_t height_;
  const CFDictionaryRef extensions_;
};

}  // namespace platform
