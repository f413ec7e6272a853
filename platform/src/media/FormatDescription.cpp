/*
 * Implements video format descriptions and the C functions that create, query and compare them.
 * Both create functions clear the out pointer, let an injected fault status win, check their
 * arguments and then hand the caller a new object with one reference. The query functions turn the
 * ref back into an object through from() and answer with zeros or false when that yields null.
 */
#include "media/FormatDescription.h"

#include "core/Faults.h"
#include "media/PixelBuffer.h"

namespace platform {

CFTypeID FormatDescription::type() {
  static const CFTypeID id = registerCFType("CMFormatDescription");
  return id;
}

// CFRetain must not be given null, so a missing dictionary stays null here and the destructor
// makes the same test before CFRelease.
FormatDescription::FormatDescription(CMVideoCodecType codecType, int32_t width, int32_t height,
                                     CFDictionaryRef extensions)
    : CFObject(type()),
      codecType_(codecType),
      width_(width),
      height_(height),
      extensions_(extensions == nullptr ? nullptr
                                        : static_cast<CFDictionaryRef>(CFRetain(extensions))) {}

FormatDescription::~FormatDescription() {
  if (extensions_ != nullptr) CFRelease(extensions_);
}

// The codec type doubles as the pixel format, so this fits uncompressed buffers; extensions play
// no part. A 1280x720 description rejects a 720x1280 buffer even when the format agrees.
bool FormatDescription::matches(OSType pixelFormat, size_t width, size_t height) const {
  return pixelFormat == codecType_ && width == static_cast<size_t>(width_) &&
         height == static_cast<size_t>(height_);
}

bool FormatDescription::equals(const CFObject& other) const {
  if (this == &other) return true;
  if (other.typeID() != type()) return false;
  const auto& description = static_cast<const FormatDescription&>(other);
  if (codecType_ != description.codecType_ || width_ != description.width_ ||
      height_ != description.height_) {
    return false;
  }
  // CFEqual needs two objects. With at least one side null the pointers are equal only when both
  // are null, so a description without extensions differs from one with an empty dictionary.
  if (extensions_ == nullptr || description.extensions_ == nullptr) {
    return extensions_ == description.extensions_;
  }
  return CFEqual(extensions_, description.extensions_);
}

// Leaves the extensions out: equal descriptions still hash alike, and those that differ only in
// extensions collide and are told apart by equals(). For codec c, 2x3 gives 961c + 65 and 3x2
// gives 961c + 95, so swapped dimensions differ.
CFHashCode FormatDescription::hash() const {
  return (CFHashCode{codecType_} * 31 + static_cast<uint32_t>(width_)) * 31 +
         static_cast<uint32_t>(height_);
}

}  // namespace platform

using platform::FormatDescription;
using platform::PixelBuffer;

CFTypeID CMFormatDescriptionGetTypeID() { return FormatDescription::type(); }

OSStatus CMVideoFormatDescriptionCreate(CFAllocatorRef, CMVideoCodecType codecType, int32_t width,
                                        int32_t height, CFDictionaryRef extensions,
                                        CMVideoFormatDescriptionRef* formatDescriptionOut) {
  if (formatDescriptionOut != nullptr) *formatDescriptionOut = nullptr;
  if (auto status = platform::takeFaultStatus("CMVideoFormatDescriptionCreate")) return *status;
  // Rejecting zero and negative sizes here is what lets matches() cast the stored dimensions to
  // size_t without a negative one turning huge.
  if (formatDescriptionOut == nullptr || width <= 0 || height <= 0) {
    return kCMFormatDescriptionError_InvalidParameter;
  }
  *formatDescriptionOut = (new FormatDescription(codecType, width, height, extensions))->ref();
  return noErr;
}

// Copies format and dimensions out of the buffer and keeps no reference to it. The result has no
// extensions.
OSStatus CMVideoFormatDescriptionCreateForImageBuffer(
    CFAllocatorRef, CVImageBufferRef imageBuffer,
    CMVideoFormatDescriptionRef* formatDescriptionOut) {
  if (formatDescriptionOut != nullptr) *formatDescriptionOut = nullptr;
  if (auto status = platform::takeFaultStatus("CMVideoFormatDescriptionCreateForImageBuffer")) {
    return *status;
  }
  PixelBuffer* buffer = PixelBuffer::from(imageBuffer);
  if (formatDescriptionOut == nullptr || buffer == nullptr) {
    return kCMFormatDescriptionError_InvalidParameter;
  }
  *formatDescriptionOut =
      (new FormatDescription(buffer->pixelFormat(), static_cast<int32_t>(buffer->width()),
                             static_cast<int32_t>(buffer->height()), nullptr))
          ->ref();
  return noErr;
}

CMMediaType CMFormatDescriptionGetMediaType(CMFormatDescriptionRef ref) {
  const FormatDescription* description = FormatDescription::from(ref);
  return description == nullptr ? 0 : description->mediaType();
}

FourCharCode CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef ref) {
  const FormatDescription* description = FormatDescription::from(ref);
  return description == nullptr ? 0 : description->codecType();
}

CMVideoDimensions CMVideoFormatDescriptionGetDimensions(CMVideoFormatDescriptionRef ref) {
  const FormatDescription* description = FormatDescription::from(ref);
  return description == nullptr ? CMVideoDimensions{0, 0} : description->dimensions();
}

Boolean CMVideoFormatDescriptionMatchesImageBuffer(CMVideoFormatDescriptionRef ref,
                                                   CVImageBufferRef imageBuffer) {
  const FormatDescription* description = FormatDescription::from(ref);
  PixelBuffer* buffer = PixelBuffer::from(imageBuffer);
  return description != nullptr && buffer != nullptr &&
         description->matches(buffer->pixelFormat(), buffer->width(), buffer->height());
}
