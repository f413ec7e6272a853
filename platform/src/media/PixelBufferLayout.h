// How a pixel buffer's attributes become its layout. Private to the platform.
#pragma once

#include <CoreVideo/CoreVideo.h>

#include <cstddef>

namespace platform {

// Smallest multiple of `alignment` (itself rounded up to 16; 0 means 16)
// that holds `width` BGRA pixels; 0 when that would not fit a surface.
size_t alignedBytesPerRow(size_t width, size_t alignment);

struct PixelBufferShape {
  size_t width = 0;
  size_t height = 0;
  OSType pixelFormat = 0;
  size_t bytesPerRow = 0;
  bool surfaceBacked = false;
};

// Checks a request and works out its layout from the attributes (row
// alignment, IOSurface properties). kCVReturnInvalidPixelFormat for anything
// but BGRA, kCVReturnInvalidSize for an empty or oversized buffer,
// kCVReturnInvalidArgument for a malformed alignment.
CVReturn shapePixelBuffer(size_t width, size_t height, OSType pixelFormat,
                          CFDictionaryRef attributes, PixelBufferShape* shape);

// Whether rows of `bytesPerRow` fit a buffer of `height` rows.
bool fitsBuffer(size_t bytesPerRow, size_t height);

}  // namespace platform
