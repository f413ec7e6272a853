// Puts one received BGRA frame into a PipeWire buffer in the layout the
// consumer negotiated: BGRx is the frame's own bytes, copied once; YUY2 is
// made from them in one libyuv pass (BT.601, limited range), for consumers
// such as browsers that do not take RGB.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace camera_pipewire {

enum class VideoLayout { BGRx, YUY2 };

// Bytes per row and per frame of a packed frame in `layout`.
struct FrameGeometry {
  uint32_t stride;
  uint32_t size;
};
// Nothing for a size the layout cannot hold (YUY2 needs an even width).
std::optional<FrameGeometry> geometryOf(VideoLayout layout, uint32_t width, uint32_t height);

// A locked source frame: rows of width * 4 bytes (B, G, R, A), bytesPerRow apart.
struct SourcePixels {
  const uint8_t* base;
  size_t bytesPerRow;
  uint32_t width;
  uint32_t height;
};

// Writes `source` into `destination`, rows `stride` bytes apart. Returns the
// bytes of the frame written, or 0 when the source is not a whole frame or
// does not fit (a stride shorter than a row, a capacity short of the frame).
size_t writeFrame(const SourcePixels& source, VideoLayout layout, uint8_t* destination,
                  size_t capacity, uint32_t stride);

}  // namespace camera_pipewire
