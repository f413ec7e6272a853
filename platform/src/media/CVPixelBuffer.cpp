// The CVPixelBuffer C calls and the received-surface hooks of MediaInternal.h.
#include <CoreVideo/CoreVideo.h>

#include "core/Faults.h"
#include "media/MediaInternal.h"
#include "media/PixelBuffer.h"
#include "media/PixelBufferLayout.h"
#include "media/SurfaceRecycler.h"

using platform::PixelBuffer;
using platform::Surface;

namespace {

// Shared by CVPixelBufferCreateWithIOSurface and createPixelBufferForReceivedSurface. The output
// is cleared before the surface is looked at, so a failure past the first check leaves null there,
// not a stale pointer. On failure onFinalRelease is dropped without being called, so the caller
// still has to do whatever it stood for.
CVReturn wrapSurface(IOSurfaceRef surfaceRef, std::function<void()> onFinalRelease,
                     CVPixelBufferRef* pixelBufferOut) {
  if (pixelBufferOut == nullptr) return kCVReturnInvalidArgument;
  *pixelBufferOut = nullptr;
  Surface* surface = Surface::from(surfaceRef);
  if (surface == nullptr) return kCVReturnInvalidArgument;
  if (surface->layout().pixelFormat != kCVPixelFormatType_32BGRA) {
    return kCVReturnInvalidPixelFormat;
  }
  // The caller keeps its own reference; this one is for the buffer, matched by
  // SurfaceFate::Release. CVPixelBufferCreate needs no such retain, because it hands over the
  // reference it got with the surface.
  surface->retain();
  PixelBuffer* buffer = PixelBuffer::overSurface(surface, PixelBuffer::SurfaceFate::Release);
  // Set before the buffer is handed out, so no caller can release it while the callback is still
  // missing. CVPixelBufferCreateWithIOSurface passes an empty function here.
  buffer->setFinalRelease(std::move(onFinalRelease));
  *pixelBufferOut = buffer->ref();
  return kCVReturnSuccess;
}

}  // namespace

CFTypeID CVPixelBufferGetTypeID() { return PixelBuffer::type(); }

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef ref) {
  // When from() yields null nothing is retained, and the ref goes back to the caller unchanged.
  if (PixelBuffer* buffer = PixelBuffer::from(ref)) buffer->retain();
  return ref;
}

void CVPixelBufferRelease(CVPixelBufferRef ref) {
  if (PixelBuffer* buffer = PixelBuffer::from(ref)) buffer->release();
}

CVReturn CVPixelBufferCreate(CFAllocatorRef, size_t width, size_t height, OSType pixelFormatType,
                             CFDictionaryRef pixelBufferAttributes,
                             CVPixelBufferRef* pixelBufferOut) {
  if (pixelBufferOut != nullptr) *pixelBufferOut = nullptr;
  // Asked before the arguments are checked, so an injected fault status wins even over a null
  // output pointer.
  if (auto status = platform::takeFaultStatus("CVPixelBufferCreate")) return *status;
  if (pixelBufferOut == nullptr) return kCVReturnInvalidArgument;
  platform::PixelBufferShape shape;
  // kCVReturnSuccess is 0, so any other status ends the call here, before a row padding is taken.
  if (CVReturn status = platform::shapePixelBuffer(width, height, pixelFormatType,
                                                   pixelBufferAttributes, &shape)) {
    return status;
  }
  size_t padding = platform::takeRowPadding();
  // The padding is bounded first because the sum below could wrap: 256 bytes per row plus a
  // padding of 2^64 - 64 would come out as 192 and look small enough.
  if (padding > platform::kMaxSurfaceBytes ||
      !platform::fitsBuffer(shape.bytesPerRow + padding, height)) {
    return kCVReturnInvalidSize;
  }
  // Added before either kind of memory is chosen, so the recycler lookup, a new surface and plain
  // memory all use the padded row.
  shape.bytesPerRow += padding;

  PixelBuffer* buffer = nullptr;
  if (shape.surfaceBacked) {
    platform::SurfaceLayout layout{width, height, shape.bytesPerRow,
                                   platform::bytesPerElementOf(pixelFormatType), pixelFormatType};
    // A recycled surface is asked for with the full layout, padded row included; a new one is made
    // only when there is none.
    Surface* surface = platform::takeRecycledSurface(layout);
    if (surface == nullptr) surface = Surface::create(layout);
    if (surface == nullptr) return kCVReturnAllocationFailed;
    buffer = PixelBuffer::overSurface(surface, PixelBuffer::SurfaceFate::Recycle);
  } else {
    buffer = PixelBuffer::overMemory(width, height, shape.bytesPerRow, pixelFormatType);
    if (buffer == nullptr) return kCVReturnAllocationFailed;
  }
  *pixelBufferOut = buffer->ref();
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferCreateWithIOSurface(CFAllocatorRef, IOSurfaceRef surface, CFDictionaryRef,
                                          CVPixelBufferRef* pixelBufferOut) {
  return wrapSurface(surface, nullptr, pixelBufferOut);
}

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef ref, CVPixelBufferLockFlags flags) {
  bool withoutAddress = false;
  // The fault is taken before the ref is checked. A Status fault returns without touching the
  // buffer, so there is no lock to undo; any other kind still goes through lock(), which is told
  // to withhold the address.
  if (auto fault = platform::takeFault("CVPixelBufferLockBaseAddress")) {
    if (fault->kind == platform_testing::FaultKind::Status) return fault->status;
    withoutAddress = true;
  }
  PixelBuffer* buffer = PixelBuffer::from(ref);
  if (buffer == nullptr) return kCVReturnInvalidArgument;
  return buffer->lock(flags, withoutAddress);
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef ref, CVPixelBufferLockFlags flags) {
  PixelBuffer* buffer = PixelBuffer::from(ref);
  if (buffer == nullptr) return kCVReturnInvalidArgument;
  return buffer->unlock(flags);
}

void* CVPixelBufferGetBaseAddress(CVPixelBufferRef ref) {
  // A test seam for a buffer whose lock succeeds but whose memory is not
  // mapped: either fault kind answers null.
  if (platform::takeFault("CVPixelBufferGetBaseAddress")) return nullptr;
  PixelBuffer* buffer = PixelBuffer::from(ref);
  return buffer == nullptr ? nullptr : buffer->baseAddress();
}

// Rows can be longer than their pixels, since creation may add padding: step from row to row by
// this value, not by width times pixel size.
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef ref) {
  PixelBuffer* buffer = PixelBuffer::from(ref);
  return buffer == nullptr ? 0 : buffer->bytesPerRow();
}

size_t CVPixelBufferGetWidth(CVPixelBufferRef ref) {
  PixelBuffer* buffer = PixelBuffer::from(ref);
  return buffer == nullptr ? 0 : buffer->width();
}

size_t CVPixelBufferGetHeight(CVPixelBufferRef ref) {
  PixelBuffer* buffer = PixelBuffer::from(ref);
  return buffer == nullptr ? 0 : buffer->height();
}

size_t CVPixelBufferGetDataSize(CVPixelBufferRef ref) {
  PixelBuffer* buffer = PixelBuffer::from(ref);
  return buffer == nullptr ? 0 : buffer->dataSize();
}

OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef ref) {
  PixelBuffer* buffer = PixelBuffer::from(ref);
  return buffer == nullptr ? 0 : buffer->pixelFormat();
}

// Null for a buffer over plain memory as well. No reference is added here, so a caller that needs
// the surface beyond the buffer's life must retain it.
IOSurfaceRef CVPixelBufferGetIOSurface(CVPixelBufferRef ref) {
  PixelBuffer* buffer = PixelBuffer::from(ref);
  return buffer == nullptr || buffer->surface() == nullptr ? nullptr : buffer->surface()->ref();
}

namespace platform {

CVReturn createPixelBufferForReceivedSurface(IOSurfaceRef surface,
                                             std::function<void()> onFinalRelease,
                                             CVPixelBufferRef* pixelBufferOut) {
  return wrapSurface(surface, std::move(onFinalRelease), pixelBufferOut);
}

// When from() yields null, onUnused is discarded without being called.
void whenSurfaceUnused(IOSurfaceRef ref, std::function<void()> onUnused) {
  if (Surface* surface = Surface::from(ref)) surface->whenUnused(std::move(onUnused));
}

}  // namespace platform
