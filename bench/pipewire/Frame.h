// What the PipeWire peer's producer and consumer agree on: the frame's shape
// and what its first bytes carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace pwbench {

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;
constexpr uint32_t kStride = kWidth * 4;          // BGRx
constexpr uint32_t kFrameBytes = kStride * kHeight;  // 3,686,400
constexpr uint32_t kFps = 30;
constexpr const char *kNodeName = "tovelin-bench-source";

// The first bytes of a frame: its number, when the producer began to make it
// (before the fill), and when it handed it over (after the fill, right
// before queueing the buffer).
struct Stamp {
  uint64_t sequence;
  uint64_t producedNs;
  uint64_t queuedNs;
};

inline uint64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

// Every pixel of frame N holds this value, so frames differ from each other.
inline uint32_t patternOf(uint64_t sequence) {
  uint32_t s = uint32_t(sequence);
  return 0xff000000u | ((s * 37u) & 0xffu) << 16 | ((s * 101u) & 0xffu) << 8 | ((s * 211u + 1u) & 0xffu);
}

inline void fillFrame(uint8_t *frame, uint64_t sequence, uint64_t producedNs) {
  uint32_t value = patternOf(sequence);
  auto *pixels = reinterpret_cast<uint32_t *>(frame);
  for (uint32_t i = 0; i < kFrameBytes / 4; ++i) pixels[i] = value;
  Stamp stamp{sequence, producedNs, 0};
  std::memcpy(frame, &stamp, sizeof stamp);
}

inline void stampQueued(uint8_t *frame, uint64_t queuedNs) {
  std::memcpy(frame + offsetof(Stamp, queuedNs), &queuedNs, sizeof queuedNs);
}

// True when the frame holds the pattern its own stamp names, checked in a
// few places past the stamp: the middle and the last pixel.
inline bool frameMatchesStamp(const uint8_t *frame, const Stamp &stamp) {
  uint32_t want = patternOf(stamp.sequence);
  for (uint32_t offset : {kFrameBytes / 2, kFrameBytes - 4}) {
    uint32_t got;
    std::memcpy(&got, frame + offset, sizeof got);
    if (got != want) return false;
  }
  return true;
}

}  // namespace pwbench
