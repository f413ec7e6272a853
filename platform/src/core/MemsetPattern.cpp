// memset_pattern16 at memset speed: large fills of a pattern that repeats
// every 8 bytes use the string store; others use 32-byte (AVX2) or 16-byte
// stores, aligned in the inner loop, with one unaligned store at each end.
#include <libSystem/libSystem.h>

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// The pattern as seen from a byte `offset` bytes into the fill.
void rotatedPattern(const uint8_t* pattern, size_t offset, uint8_t out[16]) {
  for (size_t i = 0; i < 16; ++i) out[i] = pattern[(i + offset) & 15];
}

#if defined(__x86_64__)

// A pattern that repeats every 8 bytes (every pixel pattern of 4-byte pixels
// does) can use the string store, which writes whole cache lines without
// reading them first, as memset does for large fills.
void fillRepeatingQuadwords(uint8_t* destination, const uint8_t* pattern, size_t length) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(destination),
                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(pattern)));
  size_t head = (16 - (reinterpret_cast<uintptr_t>(destination) & 15)) & 15;
  uint8_t shifted[16];
  rotatedPattern(pattern, head, shifted);
  uint64_t value;
  std::memcpy(&value, shifted, sizeof value);
  void* p = destination + head;
  size_t quadwords = (length - head) / 8;
  asm volatile("rep stosq" : "+D"(p), "+c"(quadwords) : "a"(value) : "memory");
  uint8_t tail[16];
  rotatedPattern(pattern, (length - 16) & 15, tail);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + length - 16),
                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(tail)));
}

// Below this many bytes starting the string store costs more than it saves.
constexpr size_t kStringStoreThreshold = 4096;

// 32-byte stores where the processor has them: the pattern twice per register.
__attribute__((target("avx2"))) void fillWide(uint8_t* destination, const uint8_t* pattern,
                                              size_t length) {
  _mm256_storeu_si256(
      reinterpret_cast<__m256i*>(destination),
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pattern))));
  size_t head = (32 - (reinterpret_cast<uintptr_t>(destination) & 31)) & 31;
  uint8_t shifted[16];
  rotatedPattern(pattern, head, shifted);
  const __m256i value =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(shifted)));

  uint8_t* p = destination + head;
  uint8_t* const end = destination + length;
  while (end - p >= 128) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(p), value);
    _mm256_store_si256(reinterpret_cast<__m256i*>(p + 32), value);
    _mm256_store_si256(reinterpret_cast<__m256i*>(p + 64), value);
    _mm256_store_si256(reinterpret_cast<__m256i*>(p + 96), value);
    p += 128;
  }
  while (end - p >= 32) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(p), value);
    p += 32;
  }
  if (p != end) {
    uint8_t tail[16];
    rotatedPattern(pattern, (length - 32) & 15, tail);
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(end - 32),
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tail))));
  }
  _mm256_zeroupper();
}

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
#if defined(__x86_64__)
  if (length >= kStringStoreThreshold && std::memcmp(pattern, pattern + 8, 8) == 0) {
    fillRepeatingQuadwords(out, pattern, length);
    return;
  }
  static const bool hasAvx2 = __builtin_cpu_supports("avx2");
  if (hasAvx2 && length >= 32) {
    fillWide(out, pattern, length);
    return;
  }
#endif
  fillVector(out, pattern, length);
}
