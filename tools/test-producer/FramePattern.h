// The test pattern that test-producer sends, so that a test can know every
// byte of every frame without seeing it.
//
// Frame i, pixel (x, y), bytes in memory order (BGRA):
//   blue  = (x + i) mod 256
//   green = (y + floor(i / 256)) mod 256
//   red   = (x + y + 7 * i) mod 256
//   alpha = 255
// Frames 0 to 65535 all differ, and none is opaque black. Bytes past the
// visible pixels of a row are left as they are.
//
// Thread-safety: pure function.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tools {

void fillTestPattern(uint64_t index, uint8_t* base, size_t bytesPerRow, size_t width,
                     size_t height);

}  // namespace tools
