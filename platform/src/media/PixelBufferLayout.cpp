/*
 * Turns a requested size, format and attribute dictionary into a checked row length and storage
 * kind, using divisions to test limits so that oversized requests are refused before any product
 * can overflow.
 */
#include "media/PixelBufferLayout.h"

#include "media/Attributes.h"
#include "media/Surface.h"

namespace platform {
namespace {

constexpr size_t kBytesPerPixel = 4;
constexpr size_t kMinimumAlignment = 16;

}  // namespace

size_t alignedBytesPerRow(size_t width, size_t alignment) {
  // Bounding both inputs first keeps the sums and the product below from wrapping.
  if (alignment > kMaxSurfaceBytes || width > kMaxSurfaceBytes / kBytesPerPixel) return 0;
  alignment = (alignment + kMinimumAlignment - 1) / kMinimumAlignment * kMinimumAlignment;
  if (alignment == 0) alignment = kMinimumAlignment;
  size_t rowBytes = width * kBytesPerPixel;
  // Width 5 with alignment 20: the alignment becomes 32, the row needs 20 bytes, and the result is
  // 32.
  size_t aligned = (rowBytes + alignment - 1) / alignment * alignment;
  return aligned <= kMaxSurfaceBytes ? aligned : 0;
}

bool fitsBuffer(size_t bytesPerRow, size_t height) {
  // The height test must come first, as it guards the division.
  return height != 0 && bytesPerRow != 0 && bytesPerRow <= kMaxSurfaceBytes / height;
}

CVReturn shapePixelBuffer(size_t width, size_t height, OSType pixelFormat,
                          CFDictionaryRef attributes, PixelBufferShape* shape) {
  if (pixelFormat != kCVPixelFormatType_32BGRA) return kCVReturnInvalidPixelFormat;
  if (width == 0 || height == 0) return kCVReturnInvalidSize;
  IntegerAttribute alignment = readInteger(attributes, kCVPixelBufferBytesPerRowAlignmentKey);
  if (alignment.malformed() || alignment.value < 0) return kCVReturnInvalidArgument;
  size_t bytesPerRow = alignedBytesPerRow(width, static_cast<size_t>(alignment.value));
  if (bytesPerRow == 0 || !fitsBuffer(bytesPerRow, height)) return kCVReturnInvalidSize;
  // The shape is written only after every check has passed, so a failed call leaves it untouched.
  shape->width = width;
  shape->height = height;
  shape->pixelFormat = pixelFormat;
  shape->bytesPerRow = bytesPerRow;
  shape->surfaceBacked = hasKey(attributes, kCVPixelBufferIOSurfacePropertiesKey);
  return kCVReturnSuccess;
}

}  // namespace platform
