#include "FrameAnalysis.h"

#include <cstring>
#include <vector>

namespace tools {
namespace {

constexpr uint64_t kFnvPrime = 0x100000001b3ull;

}  // namespace

bool isOpaqueBlack(const FrameView& frame) {
  const size_t rowBytes = frame.width * 4;
  // One black row to compare every row against; memcmp is far faster than a
  // byte loop and a frame is checked at 30 fps.
  thread_local std::vector<uint8_t> blackRow;
  if (blackRow.size() != rowBytes) {
    blackRow.resize(rowBytes);
    for (size_t i = 0; i < rowBytes; i += 4) {
      blackRow[i] = 0x00;
      blackRow[i + 1] = 0x00;
      blackRow[i + 2] = 0x00;
      blackRow[i + 3] = 0xFF;
    }
  }
  for (size_t y = 0; y < frame.height; ++y) {
    if (std::memcmp(frame.base + y * frame.bytesPerRow, blackRow.data(), rowBytes) != 0) {
      return false;
    }
  }
  return true;
}

uint64_t fnv1a64(const uint8_t* bytes, size_t length, uint64_t hash) {
  for (size_t i = 0; i < length; ++i) {
    hash ^= bytes[i];
    hash *= kFnvPrime;
  }
  return hash;
}

uint64_t frameChecksum(const FrameView& frame) {
  uint64_t hash = kFnvOffsetBasis;
  for (size_t y = 0; y < frame.height; ++y) {
    hash = fnv1a64(frame.base + y * frame.bytesPerRow, frame.width * 4, hash);
  }
  return hash;
}

}  // namespace tools
