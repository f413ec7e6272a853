#include "media/SurfaceRecycler.h"

#include <PlatformTesting/PlatformTesting.h>

#include <array>

#include "TovelinThreadSafety.h"
#include "core/Immortal.h"

namespace platform {
namespace {

// Enough for every frame a producer has in flight (one queued, one with the
// consumer, a few with clients) at two frame sizes; beyond that the oldest
// surface goes.
constexpr size_t kCapacity = 12;

class Recycler {
 public:
  Surface* take(const SurfaceLayout& layout) {
    tovelin::MutexLock lock(mutex_);
    // Oldest first: the surface released longest ago is the likeliest to be
    // back from every client.
    for (size_t i = 0; i < count_; ++i) {
      Surface* surface = surfaces_[i];
      if (surface->layout() == layout && surface->idleWithOneReference()) {
        for (size_t j = i + 1; j < count_; ++j) surfaces_[j - 1] = surfaces_[j];
        --count_;
        return surface;
      }
    }
    return nullptr;
  }

  size_t count() {
    tovelin::MutexLock lock(mutex_);
    return count_;
  }

  void give(Surface* surface) {
    Surface* dropped = nullptr;
    {
      tovelin::MutexLock lock(mutex_);
      if (count_ == kCapacity) {
        dropped = surfaces_[0];
        for (size_t j = 1; j < count_; ++j) surfaces_[j - 1] = surfaces_[j];
        --count_;
      }
      surfaces_[count_++] = surface;
    }
    if (dropped != nullptr) dropped->release();
  }

 private:
  tovelin::Mutex mutex_;
  std::array<Surface*, kCapacity> surfaces_ TOVELIN_GUARDED_BY(mutex_){};
  size_t count_ TOVELIN_GUARDED_BY(mutex_) = 0;
};

Recycler& recycler() {
  static Immortal<Recycler> instance;
  return *instance;
}

}  // namespace

Surface* takeRecycledSurface(const SurfaceLayout& layout) { return recycler().take(layout); }

void recycleSurface(Surface* surface) {
  if (surface != nullptr) recycler().give(surface);
}

}  // namespace platform

uint64_t platform_testing::surfacesInUse() {
  const uint64_t alive = platform::surfacesAlive();
  const uint64_t cached = platform::recycler().count();
  return alive > cached ? alive - cached : 0;
}

namespace platform {}  // namespace platform
