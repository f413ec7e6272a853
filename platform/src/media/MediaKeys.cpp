// The attribute keys of IOSurface and CoreVideo: immortal strings made when
// the library loads.
#include <CoreVideo/CoreVideo.h>
#include <IOSurface/IOSurface.h>

namespace {

// Returns an owned reference that nothing here releases, which is what keeps the keys valid for
// the life of the process.
CFStringRef makeKey(const char* text) {
  return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

}  // namespace

// A const at namespace scope is private to its source file unless an extern declaration comes
// first, so the included headers must declare these keys.
const CFStringRef kIOSurfaceWidth = makeKey("IOSurfaceWidth");
const CFStringRef kIOSurfaceHeight = makeKey("IOSurfaceHeight");
const CFStringRef kIOSurfaceBytesPerRow = makeKey("IOSurfaceBytesPerRow");
const CFStringRef kIOSurfaceBytesPerElement = makeKey("IOSurfaceBytesPerElement");
const CFStringRef kIOSurfacePixelFormat = makeKey("IOSurfacePixelFormat");
const CFStringRef kIOSurfaceAllocSize = makeKey("IOSurfaceAllocSize");

// These are set by dynamic initialization, whose order across source files is unspecified: another
// file's static initializer may still read null here.
const CFStringRef kCVPixelBufferWidthKey = makeKey("Width");
const CFStringRef kCVPixelBufferHeightKey = makeKey("Height");
const CFStringRef kCVPixelBufferPixelFormatTypeKey = makeKey("PixelFormatType");
const CFStringRef kCVPixelBufferBytesPerRowAlignmentKey = makeKey("BytesPerRowAlignment");
const CFStringRef kCVPixelBufferIOSurfacePropertiesKey = makeKey("IOSurfaceProperties");
const CFStringRef kCVPixelBufferPoolMinimumBufferCountKey = makeKey("MinimumBufferCount");
const CFStringRef kCVPixelBufferPoolAllocationThresholdKey = makeKey("AllocationThreshold");
