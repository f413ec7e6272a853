#include "media/SurfaceRecycler.h"

#include <PlatformTesting/PlatformTesting.h>

#include <array>
#include <chrono>
#include <vector>

#include "TovelinThreadSafety.h"
#include "core/Immortal.h"

namespace platform {
namespace {

// Enough for every frame a producer has in flight (one queued, one with the
// consumer, a few with clients) at two frame sizes; beyond that the oldest
// idle surface goes (the oldest of all when none is idle). An idle surface
// cached for longer than kMaximumAge goes as well: in steady state each
// comes back within a few frames, and one a burst left behind should not
// stay resident for good. A surface still in use elsewhere keeps its place,
// so that a client holding frames cannot make the cache fill with new ones.
constexpr size_t kCapacity = 12;
constexpr std::chrono::seconds kMaximumAge{1};
using Clock = std::chrono::steady_clock;

class Recycler {
 public:
  Surface* take(const SurfaceLayout& layout) {
    std::vector<Surface*> expired;
    Surface* found = nullptr;
    {
      tovelin::MutexLock lock(mutex_);
      expired = takeExpired(Clock::now());
      // Oldest first: the surface released longest ago is the likeliest to be
      // back from every client.
      for (size_t i = 0; i < count_; ++i) {
        Surface* surface = entries_[i].surface;
        if (surface->layout() == layout && surface->idleWithOneReference()) {
          removeAt(i);
          found = surface;
          break;
        }
      }
    }
    for (Surface* surface : expired) surface->release();
    return found;
  }

  size_t count() {
    tovelin::MutexLock lock(mutex_);
    return count_;
  }

  void give(Surface* surface) {
    std::vector<Surface*> dropped;
    {
      tovelin::MutexLock lock(mutex_);
      Clock::time_point now = Clock::now();
      dropped = takeExpired(now);
      if (count_ == kCapacity) {
        size_t victim = 0;
        while (victim < count_ && !entries_[victim].surface->idleWithOneReference()) ++victim;
        if (victim == count_) victim = 0;
        dropped.push_back(entries_[victim].surface);
        removeAt(victim);
      }
      entries_[count_++] = {surface, now};
    }
    for (Surface* old : dropped) old->release();
  }

 private:
  struct Entry {
    Surface* surface = nullptr;
    Clock::time_point given;
  };
  void removeAt(size_t index) TOVELIN_REQUIRES(mutex_) {
    for (size_t j = index + 1; j < count_; ++j) entries_[j - 1] = entries_[j];
    --count_;
  }

  // The idle entries cached longer than kMaximumAge, taken out.
  std::vector<Surface*> takeExpired(Clock::time_point now) TOVELIN_REQUIRES(mutex_) {
    std::vector<Surface*> taken;
    for (size_t i = 0; i < count_;) {
      if (now - entries_[i].given > kMaximumAge && entries_[i].surface->idleWithOneReference()) {
        taken.push_back(entries_[i].surface);
        removeAt(i);
      } else {
        ++i;
      }
    }
    return taken;
  }

  tovelin::Mutex mutex_;
  std::array<Entry, kCapacity> entries_ TOVELIN_GUARDED_BY(mutex_){};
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
