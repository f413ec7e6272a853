// The object behind IOSurfaceRef: a sealed memfd and its mapping in this
// process. Private to the platform.
//
// Thread-safety: every member may be called from any thread; the layout is
// fixed at creation and the use count is atomic.
#pragma once

#include <IOSurface/IOSurface.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "TovelinThreadSafety.h"
#include "core/CFRuntime.h"

namespace platform {

// Largest surface that is created or accepted from another process.
inline constexpr size_t kMaxSurfaceBytes = size_t{64} << 20;

struct SurfaceLayout {
  size_t width = 0;
  size_t height = 0;
  size_t bytesPerRow = 0;
  size_t bytesPerElement = 0;
  OSType pixelFormat = 0;

  bool operator==(const SurfaceLayout&) const = default;
};

// Bytes per pixel of the formats a surface may hold; 0 for unknown ones.
size_t bytesPerElementOf(OSType pixelFormat);
// The memfd size of a layout (rows times stride, rounded up to the page
// size), or 0 when the layout is empty, inconsistent or above kMaxSurfaceBytes.
size_t surfaceAllocationSize(const SurfaceLayout& layout);

class Surface final : public CFObject {
 public:
  static CFTypeID type();
  // Null unless `ref` is a surface.
  static Surface* from(IOSurfaceRef ref) { return cfCast<Surface>(ref, type()); }
  IOSurfaceRef ref() const {
    return reinterpret_cast<IOSurfaceRef>(
        const_cast<CFObject*>(static_cast<const CFObject*>(this)));
  }

  // A new sealed, prefaulted, writable surface with one reference; null on failure.
  static Surface* create(const SurfaceLayout& layout);
  // Maps `fd` (owned, closed on failure) read-only after checking its seals
  // and size against `layout`; null when they do not fit.
  static Surface* mapReceived(int fd, const SurfaceLayout& layout);

  const SurfaceLayout& layout() const { return layout_; }
  size_t allocationSize() const { return allocationSize_; }
  void* baseAddress() const { return base_; }
  bool writable() const { return writable_; }
  IOSurfaceID id() const { return id_; }
  uint64_t inode() const { return inode_; }
  uint64_t device() const { return device_; }
  // A new descriptor for the memfd, or -1.
  int duplicateDescriptor() const;

  uint32_t seed() const { return seed_.load(std::memory_order_acquire); }
  void bumpSeed() { seed_.fetch_add(1, std::memory_order_acq_rel); }

  void incrementUseCount();
  // Never goes below zero; reaching zero runs the waiters of whenUnused.
  void decrementUseCount();
  int32_t useCount() const { return useCount_.load(std::memory_order_acquire); }
  // Free for reuse: no holder in another process and no reference here but the caller's one.
  bool idleWithOneReference() const { return useCount() == 0 && retainCount() == 1; }
  // Runs `onUnused` once, the next time the use count drops to zero (now if it is zero).
  void whenUnused(std::function<void()> onUnused);

 private:
  Surface(int fd, void* base, size_t allocationSize, const SurfaceLayout& layout, bool writable,
          uint64_t device, uint64_t inode);
  ~Surface() override;

  const int fd_;
  void* const base_;
  const size_t allocationSize_;
  const SurfaceLayout layout_;
  const bool writable_;
  const uint64_t device_;
  const uint64_t inode_;
  const IOSurfaceID id_;
  std::atomic<int32_t> useCount_{0};
  std::atomic<uint32_t> seed_{0};
  tovelin::Mutex waitersMutex_;
  std::vector<std::function<void()>> waiters_ TOVELIN_GUARDED_BY(waitersMutex_);
};

// Surfaces this process has created with memfd_create so far (for tests and
// benchmarks that check the steady state makes none).
uint64_t surfacesCreated();
// Surface objects alive in this process now, cached ones included.
uint64_t surfacesAlive();

}  // namespace platform
