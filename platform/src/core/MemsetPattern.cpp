// memset_pattern16: the 16-byte pattern written with 16-byte stores, aligned
// in the inner loop, so a frame fill runs as fast as memset.
#include <libSystem/libSystem.h>

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The pattern as seen from a byte `offset` bytes into the fill.
void rotatedPattern(const uint8_t* pattern, size_t offset, uint8_t out[16]) {
  for (size_t i = 0; i < 16; ++i) out[i] = pattern[(i + offset) & 15];
}

#if defined(__SSE2__)

void fillVector(uint8_t* destination, const uint8_t* pattern, size_t length) {
  // The first (unaligned) store covers the bytes before the first 16-byte boundary.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(destination),
                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(pattern)));
  size_t head = (16 - (reinterpret_cast<uintptr_t>(destination) & 15)) & 15;
  uint8_t shifted[16];
  rotatedPattern(pattern, head, shifted);
  const __m128i value = _mm_loadu_si128(reinterpret_cast<const __m128i*>(shifted));

  uint8_t* p = destination + head;
  uint8_t* const end = destination + length;
  while (end - p >= 64) {
    _mm_store_si128(reinterpret_cast<__m128i*>(p), value);
    _mm_store_si128(reinterpret_cast<__m128i*>(p + 16), value);
    _mm_store_si128(reinterpret_cast<__m128i*>(p + 32), value);
    _mm_store_si128(reinterpret_cast<__m128i*>(p + 48), value);
    p += 64;
  }
  while (end - p >= 16) {
    _mm_store_si128(reinterpret_cast<__m128i*>(p), value);
    p += 16;
  }
  if (p != end) {
    // The last 16 bytes again, unaligned, in the phase they have in the fill.
    uint8_t tail[16];
    rotatedPattern(pattern, (length - 16) & 15, tail);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(end - 16),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(tail)));
  }
}

#else

// Doubles the filled prefix with memcpy until the fill is complete.
void fillVector(uint8_t* destination, const uint8_t* pattern, size_t length) {
  std::memcpy(destination, pattern, 16);
  size_t filled = 16;
  while (filled < length) {
    size_t chunk = filled < length - filled ? filled : length - filled;
    std::memcpy(destination + filled, destination, chunk);
    filled += chunk;
  }
}

#endif

}  // namespace

void memset_pattern16(void* destination, const void* pattern16, size_t length) {
  auto* out = static_cast<uint8_t*>(destination);
  const auto* pattern = static_cast<const uint8_t*>(pattern16);
  if (length < 16) {
    for (size_t i = 0; i < length; ++i) out[i] = pattern[i];
    return;
  }
  fillVector(out, pattern, length);
}
