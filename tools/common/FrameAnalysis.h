// Looking at one received frame: is it the camera's opaque black, and what
// is its checksum. Only the visible bytes count (width * 4 of each row); the
// padding at the end of a wider row is ignored.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tools {

// Rows of 32-bit BGRA pixels, read-only.
struct FrameView {
  const uint8_t* base;
  size_t bytesPerRow;
  size_t width;
  size_t height;
};

// True when every visible pixel holds the bytes 00 00 00 FF in memory order.
bool isOpaqueBlack(const FrameView& frame);

// FNV-1a, 64 bits, over the visible bytes of every row in order.
uint64_t frameChecksum(const FrameView& frame);

// The same hash over a plain byte range, continuing from `hash`.
inline constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
uint64_t fnv1a64(const uint8_t* bytes, size_t length, uint64_t hash = kFnvOffsetBasis);

}  // namespace tools
