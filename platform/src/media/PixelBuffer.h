// The object behind CVPixelBufferRef. Private to the platform.
//
// Thread-safety: any thread. The layout never changes after creation; the
// lock count is atomic. A buffer's storage is either an IOSurface (shared
// across processes) or plain aligned memory of this process.
#pragma once

#include <CoreVideo/CoreVideo.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>

#include "core/CFRuntime.h"
#include "media/Surface.h"

namespace platform {

class PixelBufferPoolCore;

class PixelBuffer final : public CFObject {
 public:
  static CFTypeID type();
  // Null unless `ref` is a pixel buffer.
  static PixelBuffer* from(CVPixelBufferRef ref) { return cfCast<PixelBuffer>(ref, type()); }
  CVPixelBufferRef ref() const {
    return reinterpret_cast<CVPixelBufferRef>(
        const_cast<CFObject*>(static_cast<const CFObject*>(this)));
  }

  // What happens to the surface when the buffer goes: released, or handed
  // to CVPixelBufferCreate's cache of idle surfaces.
  enum class SurfaceFate { Release, Recycle };

  // A buffer over `surface`, adopting one reference to it.
  static PixelBuffer* overSurface(Surface* surface, SurfaceFate fate);
  // A buffer over fresh memory of this process; null when memory is short.
  static PixelBuffer* overMemory(size_t width, size_t height, size_t bytesPerRow,
                                 OSType pixelFormat);

  // Runs once on the releasing thread after the last release let go of the surface.
  void setFinalRelease(std::function<void()> onFinalRelease) {
    onFinalRelease_ = std::move(onFinalRelease);
  }
  // The last release hands the buffer back to `pool` while the pool is open.
  void belongTo(std::shared_ptr<PixelBufferPoolCore> pool) { pool_ = std::move(pool); }

  // `withoutAddress` holds the lock but keeps the base address null (a
  // lock that gave no usable memory).
  CVReturn lock(CVPixelBufferLockFlags flags, bool withoutAddress);
  CVReturn unlock(CVPixelBufferLockFlags flags);
  // Null unless locked.
  void* baseAddress() const;

  size_t width() const { return width_; }
  size_t height() const { return height_; }
  size_t bytesPerRow() const { return bytesPerRow_; }
  size_t dataSize() const { return bytesPerRow_ * height_; }
  OSType pixelFormat() const { return pixelFormat_; }
  Surface* surface() const { return surface_; }
  // Reusable by a pool: nobody in any process holds its surface.
  bool storageIdle() const { return surface_ == nullptr || surface_->idleWithOneReference(); }

  // Brings a buffer a pool took back into use, with one reference and unlocked.
  void reuse();
  // Frees a buffer that nobody references any more (a closing pool's idle buffers).
  void discard();

 protected:
  void lastReferenceReleased() const override;

 private:
  struct FreeMemory {
    void operator()(void* memory) const { std::free(memory); }
  };

  PixelBuffer();
  ~PixelBuffer() override = default;
  static PixelBuffer* blank();
  // Lets go of storage and hooks, then parks the shell for the next buffer.
  void retire();

  size_t width_ = 0;
  size_t height_ = 0;
  size_t bytesPerRow_ = 0;
  OSType pixelFormat_ = 0;
  Surface* surface_ = nullptr;
  SurfaceFate surfaceFate_ = SurfaceFate::Release;
  std::unique_ptr<void, FreeMemory> memory_;
  std::atomic<int> lockCount_{0};
  std::atomic<int> addresslessLocks_{0};
  std::function<void()> onFinalRelease_;
  std::shared_ptr<PixelBufferPoolCore> pool_;
};

}  // namespace platform
