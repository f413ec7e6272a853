// Frame helpers shared by the tests and their peer processes: a pattern to
// fill a frame with and a checksum that tells an intact frame from a torn one.
#pragma once

#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>

#include <cstdint>

#include "ExtensionParts.h"

namespace camerad_testing {

inline constexpr size_t kFrameWidth = 320;
inline constexpr size_t kFrameHeight = 240;

// FNV-1a over the visible bytes of every row (padding excluded).
uint64_t frameChecksum(CVPixelBufferRef buffer);
uint64_t sampleChecksum(CMSampleBufferRef sampleBuffer);
// The identity of the memory behind a sample buffer's surface (0 without one).
uint64_t sampleSurfaceIdentity(CMSampleBufferRef sampleBuffer);
// Fills every pixel from `seed`; false when the buffer cannot be written.
bool fillFrame(CVPixelBufferRef buffer, uint32_t seed);
// A new IOSurface-backed BGRA pixel buffer of kFrameWidth x kFrameHeight.
CVPixelBufferRef makeSurfaceBuffer();
// makeSample and hostNowNanoseconds come from ExtensionParts.h.

}  // namespace camerad_testing
