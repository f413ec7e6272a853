/*
 * Fills a caller's BGRA buffer with one frame, row by row, stepping over any row padding.
 */
#include "FramePattern.h"

namespace tools {

void fillTestPattern(uint64_t index, uint8_t* base, size_t bytesPerRow, size_t width,
                     size_t height) {
  // Dropping the high 32 bits changes no byte: blue, green and red depend only on bits 0 to 15.
  const auto i = static_cast<uint32_t>(index);
  for (size_t y = 0; y < height; ++y) {
    uint8_t* pixel = base + y * bytesPerRow;
    const auto green = static_cast<uint8_t>(y + (i >> 8));
    const auto redBase = static_cast<uint32_t>(y + 7 * i);
    for (size_t x = 0; x < width; ++x, pixel += 4) {
      pixel[0] = static_cast<uint8_t>(x + i);
      pixel[1] = green;
      pixel[2] = static_cast<uint8_t>(x + redBase);
      pixel[3] = 0xFF;
    }
  }
}

}  // namespace tools
