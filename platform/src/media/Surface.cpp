/*
 * Allocates, maps and releases the shared memory behind surfaces and counts their uses. A layout
 * is first turned into a checked size; a new surface is then mapped writable, prefaulted and
 * sealed, while a received one has its seals and file size checked before it is mapped read-only.
 * From construction on, the object owns descriptor and mapping until its destructor. The last
 * decrement of the use count runs the waiting callbacks, and process-wide atomics count surfaces
 * made and alive.
 */
#include "media/Surface.h"

#include <PlatformTesting/PlatformTesting.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "media/MediaInternal.h"
#include "protocol/UniqueFd.h"

namespace platform {
namespace {

// F_SEAL_FUTURE_WRITE blocks new writable mappings but leaves the creator's existing one usable;
// F_SEAL_WRITE would be refused while that mapping exists. F_SEAL_SEAL then freezes the set.
constexpr unsigned kCreationSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL;

std::atomic<IOSurfaceID> gNextSurfaceID{1};
std::atomic<uint64_t> gSurfacesCreated{0};
std::atomic<uint64_t> gSurfacesAlive{0};
std::atomic<void (*)(IOSurfaceRef)> gDestroyedObserver{nullptr};

size_t pageSize() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Writes one byte into every page so that the kernel backs the whole surface
// now, not on the first frame.
void prefault(void* base, size_t size) {
  // Volatile keeps the compiler from dropping stores that nothing reads. A new memfd already reads
  // as zero, so the contents do not change.
  auto* bytes = static_cast<volatile unsigned char*>(base);
  for (size_t offset = 0; offset < size; offset += pageSize()) bytes[offset] = 0;
}

}  // namespace

size_t bytesPerElementOf(OSType pixelFormat) { return pixelFormat == FourCC("BGRA") ? 4 : 0; }

// Limits are tested by division before anything is multiplied, so no product can overflow, and the
// zero test comes first because height and element size are divisors. For 100 by 10 BGRA pixels
// with 400 bytes per row, 4,000 bytes become 4,096 with pages of that size.
size_t surfaceAllocationSize(const SurfaceLayout& layout) {
  if (layout.width == 0 || layout.height == 0 || layout.bytesPerElement == 0) return 0;
  if (layout.width > kMaxSurfaceBytes / layout.bytesPerElement) return 0;
  if (layout.bytesPerRow < layout.width * layout.bytesPerElement) return 0;
  if (layout.bytesPerRow > kMaxSurfaceBytes / layout.height) return 0;
  size_t bytes = layout.bytesPerRow * layout.height;
  size_t rounded = (bytes + pageSize() - 1) / pageSize() * pageSize();
  return rounded <= kMaxSurfaceBytes ? rounded : 0;
}

CFTypeID Surface::type() {
  static const CFTypeID id = registerCFType("IOSurface");
  return id;
}

Surface::Surface(int fd, void* base, size_t allocationSize, const SurfaceLayout& layout,
                 bool writable, uint64_t device, uint64_t inode)
    : CFObject(type()),
      fd_(fd),
      base_(base),
      allocationSize_(allocationSize),
      layout_(layout),
      writable_(writable),
      device_(device),
      inode_(inode),
      id_(gNextSurfaceID.fetch_add(1, std::memory_order_relaxed)) {
  gSurfacesAlive.fetch_add(1, std::memory_order_relaxed);
}

Surface::~Surface() {
  // Runs first, while the mapping and descriptor still exist.
  if (auto observer = gDestroyedObserver.load(std::memory_order_acquire)) observer(ref());
  ::munmap(base_, allocationSize_);
  ::close(fd_);
  gSurfacesAlive.fetch_sub(1, std::memory_order_relaxed);
}

Surface* Surface::create(const SurfaceLayout& layout) {
  size_t size = surfaceAllocationSize(layout);
  if (size == 0) return nullptr;
  UniqueFd fd(::memfd_create("tovelin-surface", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid() || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return nullptr;
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) return nullptr;
  prefault(base, size);
  struct stat status {};
  // Sealing must follow the writable mapping, which F_SEAL_FUTURE_WRITE would otherwise forbid.
  if (::fcntl(fd.get(), F_ADD_SEALS, kCreationSeals) != 0 || ::fstat(fd.get(), &status) != 0) {
    ::munmap(base, size);
    return nullptr;
  }
  gSurfacesCreated.fetch_add(1, std::memory_order_relaxed);
  return new Surface(fd.release(), base, size, layout, true, status.st_dev, status.st_ino);
}

Surface* Surface::mapReceived(int received, const SurfaceLayout& layout) {
  // Takes ownership at once, so that each early return closes the descriptor; release() passes it
  // to the surface on success.
  UniqueFd fd(received);
  if (!fd.valid()) return nullptr;
  size_t size = surfaceAllocationSize(layout);
  if (size == 0) return nullptr;
  // Without these seals the sender could shrink the file under our mapping
  // (a SIGBUS on read) or hand out new writable mappings.
  int seals = ::fcntl(fd.get(), F_GET_SEALS);
  constexpr int kRequired = F_SEAL_SHRINK | F_SEAL_GROW;
  if (seals < 0 || (seals & kRequired) != kRequired ||
      (seals & (F_SEAL_FUTURE_WRITE | F_SEAL_WRITE)) == 0) {
    return nullptr;
  }
  struct stat status {};
  // The size must match exactly: touching mapped pages beyond the end of a shorter file raises
  // SIGBUS.
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<uint64_t>(status.st_size) != size) {
    return nullptr;
  }
  // MAP_POPULATE loads the pages now, as prefault cannot write to a read-only mapping.
  void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd.get(), 0);
  if (base == MAP_FAILED) return nullptr;
  return new Surface(fd.release(), base, size, layout, false, status.st_dev, status.st_ino);
}

int Surface::duplicateDescriptor() const { return ::fcntl(fd_, F_DUPFD_CLOEXEC, 0); }

void Surface::incrementUseCount() { useCount_.fetch_add(1, std::memory_order_acq_rel); }

// A failed exchange reloads count and the loop tests it again; after success count holds the old
// value. With two holders, one thread moves 2 to 1 and returns, the other moves 1 to 0 and runs
// the waiters.
void Surface::decrementUseCount() {
  int32_t count = useCount_.load(std::memory_order_acquire);
  do {
    if (count <= 0) return;
  } while (!useCount_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel));
  if (count != 1) return;
  std::vector<std::function<void()>> due;
  {
    // The list is emptied under the lock but run after it, so a callback may call whenUnused again
    // without deadlock and is not run twice.
    tovelin::MutexLock lock(waitersMutex_);
    due.swap(waiters_);
  }
  for (auto& onUnused : due) onUnused();
}

void Surface::whenUnused(std::function<void()> onUnused) {
  if (!onUnused) return;
  {
    // Checked under the waiters' lock: a decrement to zero that races with
    // this call either sees the new waiter or happened before the check.
    tovelin::MutexLock lock(waitersMutex_);
    if (useCount() != 0) {
      waiters_.push_back(std::move(onUnused));
      return;
    }
  }
  // Already unused: the callback runs on the caller's thread before this returns, also outside the
  // lock.
  onUnused();
}

uint64_t surfacesCreated() { return gSurfacesCreated.load(std::memory_order_relaxed); }

void setSurfaceDestroyedObserver(void (*observer)(IOSurfaceRef)) {
  gDestroyedObserver.store(observer, std::memory_order_release);
}

uint64_t surfacesAlive() { return gSurfacesAlive.load(std::memory_order_relaxed); }

}  // namespace platform

uint64_t platform_testing::surfacesCreated() { return platform::surfacesCreated(); }
