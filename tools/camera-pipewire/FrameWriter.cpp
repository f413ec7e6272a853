/*
 * Validates a frame's dimensions, pointers, strides and capacity before touching pixels, then
 * copies or converts it. writeFrame relies on geometryOf for the size limits and the packed row
 * length, so both accept the same dimensions.
 */
#include "FrameWriter.h"

#include <libyuv/convert_from_argb.h>

#include <cstring>

namespace camera_pipewire {

std::optional<FrameGeometry> geometryOf(VideoLayout layout, uint32_t width, uint32_t height) {
  // The cap keeps the 32-bit size below from wrapping: 16384 * 4 * 16384 is 2^30.
  if (width == 0 || height == 0 || width > 16384 || height > 16384) return std::nullopt;
  if (layout == VideoLayout::YUY2 && width % 2 != 0) return std::nullopt;
  const uint32_t stride = width * (layout == VideoLayout::BGRx ? 4 : 2);
  return FrameGeometry{stride, stride * height};
}

size_t writeFrame(const SourcePixels& source, VideoLayout layout, uint8_t* destination,
                  size_t capacity, uint32_t stride) {
  const std::optional<FrameGeometry> packed = geometryOf(layout, source.width, source.height);
  if (!packed || source.base == nullptr || destination == nullptr) return 0;
  const size_t sourceRow = size_t{source.width} * 4;
  if (source.bytesPerRow < sourceRow || stride < packed->stride) return 0;
  // The last row needs no padding: BGRx 2x3 at stride 16 takes 16 * 2 + 8 = 40 bytes, not 48.
  // geometryOf has refused height 0, so height - 1 cannot wrap.
  const size_t bytes = size_t{stride} * (source.height - 1) + packed->stride;
  if (capacity < bytes) return 0;

  if (layout == VideoLayout::BGRx) {
    // The same bytes: B, G, R and the alpha byte in the x place.
    if (source.bytesPerRow == stride) {
      // Padding between rows is copied too, but the read ends with the last row's pixels.
      std::memcpy(destination, source.base, bytes);
    } else {
      // Differing strides need a copy per row, which leaves the destination's padding untouched.
      for (uint32_t row = 0; row < source.height; ++row) {
        std::memcpy(destination + size_t{row} * stride, source.base + row * source.bytesPerRow,
                    sourceRow);
      }
    }
    return bytes;
  }
  // libyuv's "ARGB" is a little-endian word: B, G, R, A in memory.
  if (libyuv::ARGBToYUY2(source.base, static_cast<int>(source.bytesPerRow), destination,
                         static_cast<int>(stride), static_cast<int>(source.width),
                         static_cast<int>(source.height)) != 0) {
    return 0;
  }
  return bytes;
}

}  // namespace camera_pipewire
