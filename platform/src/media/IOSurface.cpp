// The IOSurface C calls over platform::Surface.
#include <IOSurface/IOSurface.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <vector>

#include "TovelinThreadSafety.h"
#include "core/Faults.h"
#include "core/Immortal.h"
#include "media/Attributes.h"
#include "media/MediaInternal.h"
#include "media/Surface.h"
#include "protocol/UniqueFd.h"

using platform::Surface;
using platform::SurfaceLayout;

namespace {

// The surfaces most recently mapped by lookup, keyed by their memfd's
// identity, so that a surface recycled by its sender maps once per process.
// Each entry holds one reference, which keeps the sender's memory mapped
// here: an entry not looked up for kMaximumAge goes, so that memory a burst
// of surfaces made is given back once the sender recycles fewer. Any thread.
class ReceivedSurfaceCache {
 public:
  static constexpr size_t kCapacity = 16;
  static constexpr std::chrono::seconds kMaximumAge{1};
  using Clock = std::chrono::steady_clock;

  // The cached surface of that memory and layout, retained; null when absent.
  Surface* find(uint64_t device, uint64_t inode, const SurfaceLayout& layout) {
    // Filled under the lock but released after it, so that a surface whose last reference goes
    // here is not destroyed with the mutex held.
    std::vector<Surface*> expired;
    Surface* found = nullptr;
    {
      tovelin::MutexLock lock(mutex_);
      // Read under the lock, so that times are stored in the order in which entries move to the
      // front. A time read before waiting for the lock could be older than one already stored, and
      // takeExpired relies on that order.
      Clock::time_point now = Clock::now();
      for (size_t i = 0; i < count_; ++i) {
        Surface* surface = entries_[i].surface;
        // The memory's identity is not enough: the same memfd described with another width or row
        // length must not return this surface.
        if (surface->device() == device && surface->inode() == inode &&
            surface->layout() == layout) {
          entries_[i].used = now;
          moveToFront(i);
          // Retained before the lock goes, since another thread could then evict the entry and
          // drop the cache's reference.
          surface->retain();
          found = surface;
          break;
        }
      }
      // Comes after the search, so a matching entry is refreshed first and survives however long
      // it was idle. There is no timer: entries age out only during a find or an insert.
      expired = takeExpired(now);
    }
    for (Surface* surface : expired) surface->release();
    return found;
  }

  // Caches `surface` (the cache takes its own reference), replacing an entry
  // of the same memory or else the least recently used one.
  void insert(Surface* surface) {
    surface->retain();
    std::vector<Surface*> dropped;
    {
      tovelin::MutexLock lock(mutex_);
      Clock::time_point now = Clock::now();
      // Done before the slot search, because it lowers count_ and may make room that saves
      // evicting a live entry.
      dropped = takeExpired(now);
      size_t slot = 0;
      // Ignores the layout, unlike find, so each memory has at most one entry: two layouts of one
      // memfd looked up in turn replace each other. Without a match, slot ends equal to count_.
      while (slot < count_ && (entries_[slot].surface->device() != surface->device() ||
                               entries_[slot].surface->inode() != surface->inode())) {
        ++slot;
      }
      if (slot < count_) {
        dropped.push_back(entries_[slot].surface);
      } else if (count_ == kCapacity) {
        // The order by last use puts the oldest entry at the end, so with 16 entries index 15 is
        // the one to go.
        slot = kCapacity - 1;
        dropped.push_back(entries_[slot].surface);
      } else {
        // Here slot already points just past the last entry: with 3 entries slot is 3 and count_
        // becomes 4.
        ++count_;
      }
      entries_[slot] = {surface, now};
      moveToFront(slot);
    }
    for (Surface* old : dropped) old->release();
  }

 private:
  // Plain data: copying an Entry does not touch the reference count, so moveToFront can shift
  // entries freely.
  struct Entry {
    Surface* surface = nullptr;
    Clock::time_point used;
  };
  void moveToFront(size_t index) TOVELIN_REQUIRES(mutex_) {
    // Copied out first, because the shift overwrites this position. For A B C D and index 2 the
    // result is C A B D.
    Entry entry = entries_[index];
    for (size_t i = index; i > 0; --i) entries_[i] = entries_[i - 1];
    entries_[0] = entry;
  }

  // The entries not used for kMaximumAge, taken out (least recently used last).
  std::vector<Surface*> takeExpired(Clock::time_point now) TOVELIN_REQUIRES(mutex_) {
    std::vector<Surface*> expired;
    // Times only get older towards the end, so the first entry young enough stops the loop. An
    // entry exactly one second old stays.
    while (count_ > 0 && now - entries_[count_ - 1].used > kMaximumAge) {
      expired.push_back(entries_[--count_].surface);
    }
    return expired;
  }

  tovelin::Mutex mutex_;
  std::array<Entry, kCapacity> entries_ TOVELIN_GUARDED_BY(mutex_){};
  size_t count_ TOVELIN_GUARDED_BY(mutex_) = 0;
};

// All lookups by descriptor share this one cache, built on the first call.
ReceivedSurfaceCache& receivedSurfaces() {
  static platform::Immortal<ReceivedSurfaceCache> cache;
  return *cache;
}

// A property as a size, or 0 when it is absent, malformed or not positive.
size_t sizeProperty(CFDictionaryRef properties, CFStringRef key) {
  platform::IntegerAttribute attribute = platform::readInteger(properties, key);
  return attribute.present() && attribute.value > 0 ? static_cast<size_t>(attribute.value) : 0;
}

bool propertyMalformed(CFDictionaryRef properties, CFStringRef key) {
  // Tells a bad value from an absent one, which sizeProperty both reports as 0. An absent key
  // passes here; zero, negative and malformed values do not.
  platform::IntegerAttribute attribute = platform::readInteger(properties, key);
  return attribute.malformed() || (attribute.present() && attribute.value <= 0);
}

}  // namespace

CFTypeID IOSurfaceGetTypeID() { return Surface::type(); }

IOSurfaceRef IOSurfaceCreate(CFDictionaryRef properties) {
  if (platform::takeFault("IOSurfaceCreate")) return nullptr;
  if (properties == nullptr) return nullptr;
  // Has to run before the sizes are read: sizeProperty would turn a bad value into 0, and the code
  // below would take it for an absent one and fill in a default.
  for (CFStringRef key : {kIOSurfaceWidth, kIOSurfaceHeight, kIOSurfaceBytesPerRow,
                          kIOSurfaceBytesPerElement, kIOSurfaceAllocSize}) {
    if (propertyMalformed(properties, key)) return nullptr;
  }
  platform::IntegerAttribute format = platform::readInteger(properties, kIOSurfacePixelFormat);
  if (format.malformed() || format.value < 0 || format.value > UINT32_MAX) return nullptr;

  SurfaceLayout layout;
  layout.width = sizeProperty(properties, kIOSurfaceWidth);
  layout.height = sizeProperty(properties, kIOSurfaceHeight);
  layout.pixelFormat = static_cast<OSType>(format.value);
  layout.bytesPerElement = sizeProperty(properties, kIOSurfaceBytesPerElement);
  if (layout.bytesPerElement == 0)
    layout.bytesPerElement = platform::bytesPerElementOf(layout.pixelFormat);
  layout.bytesPerRow = sizeProperty(properties, kIOSurfaceBytesPerRow);
  // A row length left out means tightly packed rows: 10 pixels of 4 bytes give 40.
  if (layout.bytesPerRow == 0) layout.bytesPerRow = layout.width * layout.bytesPerElement;
  size_t size = platform::surfaceAllocationSize(layout);
  if (size == 0) return nullptr;
  // The memfd's size is what a receiver checks, so an allocation size that
  // asks for more than the rows' pages cannot be honoured.
  size_t requested = sizeProperty(properties, kIOSurfaceAllocSize);
  // The requested size is only checked, not passed on to create. For 10 by 3 pixels of 4 bytes,
  // anything from 120 up to the one page allocated is accepted.
  if (requested != 0 && (requested < layout.bytesPerRow * layout.height || requested > size)) {
    return nullptr;
  }
  Surface* surface = Surface::create(layout);
  return surface == nullptr ? nullptr : surface->ref();
}

IOSurfaceID IOSurfaceGetID(IOSurfaceRef ref) {
  Surface* surface = Surface::from(ref);
  return surface == nullptr ? 0 : surface->id();
}

size_t IOSurfaceGetAllocSize(IOSurfaceRef ref) {
  Surface* surface = Surface::from(ref);
  return surface == nullptr ? 0 : surface->allocationSize();
}

size_t IOSurfaceGetWidth(IOSurfaceRef ref) {
  Surface* surface = Surface::from(ref);
  return surface == nullptr ? 0 : surface->layout().width;
}

size_t IOSurfaceGetHeight(IOSurfaceRef ref) {
  Surface* surface = Surface::from(ref);
  return surface == nullptr ? 0 : surface->layout().height;
}

size_t IOSurfaceGetBytesPerRow(IOSurfaceRef ref) {
  Surface* surface = Surface::from(ref);
  return surface == nullptr ? 0 : surface->layout().bytesPerRow;
}

size_t IOSurfaceGetBytesPerElement(IOSurfaceRef ref) {
  Surface* surface = Surface::from(ref);
  return surface == nullptr ? 0 : surface->layout().bytesPerElement;
}

OSType IOSurfaceGetPixelFormat(IOSurfaceRef ref) {
  Surface* surface = Surface::from(ref);
  return surface == nullptr ? 0 : surface->layout().pixelFormat;
}

void* IOSurfaceGetBaseAddress(IOSurfaceRef ref) {
  Surface* surface = Surface::from(ref);
  return surface == nullptr ? nullptr : surface->baseAddress();
}

kern_return_t IOSurfaceLock(IOSurfaceRef ref, IOSurfaceLockOptions options, uint32_t* seed) {
  Surface* surface = Surface::from(ref);
  // A null ref gets the same code as a refused write lock. The call blocks nobody and records no
  // holder; it checks access and reports the seed.
  if (surface == nullptr) return kIOReturnNotWritable;
  if ((options & kIOSurfaceLockReadOnly) == 0 && !surface->writable()) return kIOReturnNotWritable;
  if (seed != nullptr) *seed = surface->seed();
  return KERN_SUCCESS;
}

kern_return_t IOSurfaceUnlock(IOSurfaceRef ref, IOSurfaceLockOptions options, uint32_t* seed) {
  Surface* surface = Surface::from(ref);
  if (surface == nullptr) return kIOReturnNotWritable;
  if ((options & kIOSurfaceLockReadOnly) == 0) {
    if (!surface->writable()) return kIOReturnNotWritable;
    // Only the end of a write lock moves the seed, so comparing seeds shows whether the contents
    // may have changed. The bump precedes the read below, so the caller receives the new value.
    surface->bumpSeed();
  }
  if (seed != nullptr) *seed = surface->seed();
  return KERN_SUCCESS;
}

bool IOSurfaceIsWritable(IOSurfaceRef ref) {
  Surface* surface = Surface::from(ref);
  return surface != nullptr && surface->writable();
}

void IOSurfaceIncrementUseCount(IOSurfaceRef ref) {
  if (Surface* surface = Surface::from(ref)) surface->incrementUseCount();
}

void IOSurfaceDecrementUseCount(IOSurfaceRef ref) {
  if (Surface* surface = Surface::from(ref)) surface->decrementUseCount();
}

int32_t IOSurfaceGetUseCount(IOSurfaceRef ref) {
  Surface* surface = Surface::from(ref);
  return surface == nullptr ? 0 : surface->useCount();
}

Boolean IOSurfaceIsInUse(IOSurfaceRef ref) {
  Surface* surface = Surface::from(ref);
  return surface != nullptr && surface->useCount() > 0;
}

int IOSurfaceCreateFileDescriptor(IOSurfaceRef ref) {
  Surface* surface = Surface::from(ref);
  return surface == nullptr ? -1 : surface->duplicateDescriptor();
}

IOSurfaceRef IOSurfaceLookupFromFileDescriptor(int fd, size_t width, size_t height,
                                               size_t bytesPerRow, OSType pixelFormat) {
  // Owns the descriptor from here on, so it is closed on a failed fstat and on a cache hit too;
  // only release() below hands it over.
  platform::UniqueFd owned(fd);
  SurfaceLayout layout{width, height, bytesPerRow, platform::bytesPerElementOf(pixelFormat),
                       pixelFormat};
  struct stat status {};
  if (!owned.valid() || ::fstat(owned.get(), &status) != 0) return nullptr;
  ReceivedSurfaceCache& cache = receivedSurfaces();
  // The reference that find took passes to the caller.
  if (Surface* cached = cache.find(status.st_dev, status.st_ino, layout)) return cached->ref();
  // No lock spans the miss and the insert, so two threads may both map the same memory. The later
  // insert then replaces the earlier entry, and each caller keeps a working surface.
  Surface* surface = Surface::mapReceived(owned.release(), layout);
  if (surface == nullptr) return nullptr;
  // The cache takes a reference of its own, which leaves the one from mapReceived for the caller.
  cache.insert(surface);
  return surface->ref();
}

// Bypasses the cache: each successful call makes a new mapping, even of memory already mapped
// here.
IOSurfaceRef platform::mapReceivedSurface(int fd, size_t width, size_t height, size_t bytesPerRow,
                                          OSType pixelFormat) {
  SurfaceLayout layout{width, height, bytesPerRow, platform::bytesPerElementOf(pixelFormat),
                       pixelFormat};
  Surface* surface = Surface::mapReceived(fd, layout);
  return surface == nullptr ? nullptr : surface->ref();
}

uint64_t IOSurfaceGetGlobalIdentity(IOSurfaceRef ref) {
  // The inode belongs to the backing memory, so the writer and its receivers read the same number,
  // unlike the surface id, which differs between mappings.
  Surface* surface = Surface::from(ref);
  return surface == nullptr ? 0 : surface->inode();
}
