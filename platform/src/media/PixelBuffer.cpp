/*
 * Implements the pixel buffer's life from creation through locking to its last release. A buffer
 * starts as a blank shell and gets either a surface or aligned memory. When the last reference
 * goes, its pool may take it back whole; otherwise retire() strips it and parks the empty shell
 * for blank() to hand out again. Locks are only counted, and the count decides whether
 * baseAddress() gives out the storage.
 */
#include "media/PixelBuffer.h"

#include <utility>

#include "core/Immortal.h"
#include "media/FreeList.h"
#include "media/PixelBufferPool.h"
#include "media/SurfaceRecycler.h"

namespace platform {
namespace {

constexpr size_t kMemoryAlignment = 64;

// Shells of released buffers, so that a buffer made per frame costs no
// allocation for the object itself.
FreeList<PixelBuffer, 16>& shells() {
  static Immortal<FreeList<PixelBuffer, 16>> list;
  return *list;
}

}  // namespace

CFTypeID PixelBuffer::type() {
  static const CFTypeID id = registerCFType("CVPixelBuffer");
  return id;
}

PixelBuffer::PixelBuffer() : CFObject(type()) {}

PixelBuffer* PixelBuffer::blank() {
  // A parked shell has already lost its storage, hook, pool and locks, but still has its old
  // dimensions, so both callers of blank() set all four layout fields.
  if (PixelBuffer* shell = shells().pop()) {
    shell->revive();
    return shell;
  }
  return new PixelBuffer();
}

PixelBuffer* PixelBuffer::overSurface(Surface* surface, SurfaceFate fate) {
  PixelBuffer* buffer = blank();
  const SurfaceLayout& layout = surface->layout();
  buffer->width_ = layout.width;
  buffer->height_ = layout.height;
  buffer->bytesPerRow_ = layout.bytesPerRow;
  buffer->pixelFormat_ = layout.pixelFormat;
  buffer->surface_ = surface;
  buffer->surfaceFate_ = fate;
  return buffer;
}

PixelBuffer* PixelBuffer::overMemory(size_t width, size_t height, size_t bytesPerRow,
                                     OSType pixelFormat) {
  // aligned_alloc wants a size that is a multiple of the alignment: 3 rows of 48 bytes are 144,
  // rounded up to 192.
  size_t size = (bytesPerRow * height + kMemoryAlignment - 1) / kMemoryAlignment * kMemoryAlignment;
  void* memory = std::aligned_alloc(kMemoryAlignment, size);
  if (memory == nullptr) return nullptr;
  PixelBuffer* buffer = blank();
  buffer->memory_.reset(memory);
  buffer->width_ = width;
  buffer->height_ = height;
  buffer->bytesPerRow_ = bytesPerRow;
  buffer->pixelFormat_ = pixelFormat;
  return buffer;
}

CVReturn PixelBuffer::lock(CVPixelBufferLockFlags flags, bool withoutAddress) {
  bool forWriting = (flags & kCVPixelBufferLock_ReadOnly) == 0;
  // Refused before either counter moves, so a failed lock needs no unlock.
  if (forWriting && surface_ != nullptr && !surface_->writable()) return kCVReturnInvalidArgument;
  // Raised before the lock count, so a thread that sees the new lock in baseAddress() also sees
  // that it has no address.
  if (withoutAddress) addresslessLocks_.fetch_add(1, std::memory_order_acq_rel);
  lockCount_.fetch_add(1, std::memory_order_acq_rel);
  return kCVReturnSuccess;
}

CVReturn PixelBuffer::unlock(CVPixelBufferLockFlags flags) {
  int count = lockCount_.load(std::memory_order_acquire);
  do {
    // A failed exchange reloads count, so this test runs again on the fresh value and the count
    // can't drop below zero.
    if (count <= 0) return kCVReturnInvalidArgument;
  } while (!lockCount_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel));
  // Only the last unlock clears this: with two locks, one of them addressless, the address stays
  // null until both are gone.
  if (count == 1) addresslessLocks_.store(0, std::memory_order_release);
  bool forWriting = (flags & kCVPixelBufferLock_ReadOnly) == 0;
  if (forWriting && surface_ != nullptr && surface_->writable()) surface_->bumpSeed();
  return kCVReturnSuccess;
}

void* PixelBuffer::baseAddress() const {
  if (lockCount_.load(std::memory_order_acquire) <= 0 ||
      addresslessLocks_.load(std::memory_order_acquire) > 0) {
    return nullptr;
  }
  return surface_ != nullptr ? surface_->baseAddress() : memory_.get();
}

void PixelBuffer::reuse() {
  lockCount_.store(0, std::memory_order_relaxed);
  addresslessLocks_.store(0, std::memory_order_relaxed);
  revive();
}

void PixelBuffer::discard() {
  // retire() leaves pool_ alone, and a parked shell that still held it would keep the pool's core
  // alive.
  pool_.reset();
  retire();
}

void PixelBuffer::lastReferenceReleased() const {
  auto* self = const_cast<PixelBuffer*>(this);
  // Once takeBack() succeeds, another thread may already be handing this buffer out, so nothing
  // may touch it afterwards.
  if (self->pool_ != nullptr && self->pool_->takeBack(self)) return;
  self->pool_.reset();
  self->retire();
}

void PixelBuffer::retire() {
  // The surface and the hook move into locals because the hook must run last, when this object may
  // already be reused or deleted.
  Surface* surface = std::exchange(surface_, nullptr);
  std::function<void()> onFinalRelease = std::exchange(onFinalRelease_, nullptr);
  memory_.reset();
  lockCount_.store(0, std::memory_order_relaxed);
  addresslessLocks_.store(0, std::memory_order_relaxed);
  if (surface != nullptr) {
    if (surfaceFate_ == SurfaceFate::Recycle) {
      recycleSurface(surface);
    } else {
      surface->release();
    }
  }
  surfaceFate_ = SurfaceFate::Release;
  // From here on another thread may pick the shell up; only locals remain.
  if (!shells().push(this)) delete this;
  if (onFinalRelease) onFinalRelease();
}

}  // namespace platform
