/*
 * Records timed steps into a ring inside a shared file mapping, and reads such files back even
 * while their writers run. record() checks gWanted, takes the ring from gRing, and on null calls
 * openRing, which makes the file under a lock and publishes the ring. want(), reached from the
 * environment or startRecording, sets the folder and drops the old ring before raising the flag.
 * Rings are never unmapped, so a pointer taken from gRing stays valid after stopRecording.
 */
#include "RoadSteps.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <utility>

namespace tovelin::road_steps {
namespace {

constexpr char kMagic[8] = {'R', 'O', 'A', 'D', 'S', 'T', 'P', '1'};

struct Header {
  char magic[8];
  uint64_t capacity;
  uint64_t next;  // records written so far; read and bumped atomically
  uint64_t pid;
};

// One slot of the ring; `step` is written last, so a slot with a step is whole.
struct Slot {
  uint64_t frame;
  uint64_t nanoseconds;
  uint32_t step;
  uint32_t unused;
};

// The slots follow the header directly: 32 + 131,072 * 24 = 3,145,760 bytes. readFolder skips
// files of any other size.
constexpr size_t kFileBytes = sizeof(Header) + kRingRecords * sizeof(Slot);

// A file mapped shared: unmapped and closed when the object goes.
class Mapping {
 public:
  Mapping(void* address, size_t bytes) : address_(address), bytes_(bytes) {}
  ~Mapping() {
    if (address_ != MAP_FAILED) ::munmap(address_, bytes_);
  }
  // The source is left with MAP_FAILED, so only one of the two objects unmaps.
  Mapping(Mapping&& other) noexcept
      : address_(std::exchange(other.address_, MAP_FAILED)), bytes_(other.bytes_) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  Mapping& operator=(Mapping&&) = delete;
  bool valid() const { return address_ != MAP_FAILED; }
  void* get() const { return address_; }

 private:
  void* address_;
  size_t bytes_;
};

Mapping mapForReading(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Mapping(MAP_FAILED, 0);
  void* address = ::mmap(nullptr, kFileBytes, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  // The mapping outlives the closed descriptor. A failed mmap gives MAP_FAILED, which valid()
  // reports.
  return Mapping(address, kFileBytes);
}

class Ring {
 public:
  // Needs a valid mapping of a new file. `next` and the slots are not set here: they rely on the
  // zeros of a freshly extended file, where step 0 means an unused slot.
  explicit Ring(Mapping mapping) : mapping_(std::move(mapping)) {
    auto* header = static_cast<Header*>(mapping_.get());
    std::memcpy(header->magic, kMagic, sizeof(kMagic));
    header->capacity = kRingRecords;
    header->pid = static_cast<uint64_t>(::getpid());
  }

  void add(Step step, uint64_t frame, uint64_t nanoseconds) {
    auto* header = static_cast<Header*>(mapping_.get());
    // Each caller gets an index of its own, so threads need no lock. Index 131,072 wraps to slot 0
    // and replaces the oldest record.
    uint64_t index =
        std::atomic_ref<uint64_t>(header->next).fetch_add(1, std::memory_order_relaxed);
    Slot& slot = slots()[index % kRingRecords];
    slot.frame = frame;
    slot.nanoseconds = nanoseconds;
    // Pairs with the acquire load in readFolder: when a slot is filled for the first time, a
    // reader that sees the step also sees the frame and time.
    std::atomic_ref<uint32_t>(slot.step).store(static_cast<uint32_t>(step),
                                               std::memory_order_release);
  }

 private:
  Slot* slots() {
    return reinterpret_cast<Slot*>(static_cast<char*>(mapping_.get()) + sizeof(Header));
  }
  Mapping mapping_;
};

// Rings live as long as the process: a thread may still record while it exits.
struct Rings {
  std::mutex mutex;
  std::vector<std::unique_ptr<Ring>> all;
};
// Built by placement new in static storage, so no destructor runs at exit; wanted() does the same.
Rings& rings() {
  alignas(Rings) static unsigned char storage[sizeof(Rings)];
  static Rings* made = ::new (static_cast<void*>(storage)) Rings();
  return *made;
}

// The folder asked for (set before recording is wanted, never changed after)
// and the ring, opened by the first record.
struct Wanted {
  std::mutex mutex;
  std::filesystem::path folder;
};
Wanted& wanted() {
  alignas(Wanted) static unsigned char storage[sizeof(Wanted)];
  static Wanted* made = ::new (static_cast<void*>(storage)) Wanted();
  return *made;
}
std::atomic<bool> gWanted{false};
std::atomic<Ring*> gRing{nullptr};

uint64_t nowNanoseconds() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

// A file of this process's own: the program may hold two copies of this code
// (a static library in itself and in a shared library it loads), so the
// name is taken exclusively.
Mapping createRingFile(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // A taken name moves on to the next number, so a second startRecording in one process gets a
  // second file. Any other error ends the search, including a folder that could not be created.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto path =
        folder / ("steps-" + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".bin");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    void* address = MAP_FAILED;
    // Extends the empty file with zeros before it is mapped; touching pages past a file's end
    // would raise SIGBUS.
    if (::ftruncate(fd, static_cast<off_t>(kFileBytes)) == 0) {
      address = ::mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    ::close(fd);
    return Mapping(address, kFileBytes);
  }
  return Mapping(MAP_FAILED, 0);
}

Ring* openRing() {
  Wanted& want = wanted();
  std::lock_guard guard(want.mutex);
  // Several threads may find gRing null at once. The first in makes the file, and the rest return
  // its ring here.
  if (Ring* ring = gRing.load(std::memory_order_acquire)) return ring;
  Mapping mapping = createRingFile(want.folder);
  if (!mapping.valid()) {
    gWanted.store(false, std::memory_order_relaxed);  // nowhere to record: stop trying
    return nullptr;
  }
  Rings& all = rings();
  all.all.push_back(std::make_unique<Ring>(std::move(mapping)));
  // Release pairs with the acquire load in record(), so a thread that sees the pointer sees a
  // fully built ring.
  gRing.store(all.all.back().get(), std::memory_order_release);
  return all.all.back().get();
}

void want(const std::filesystem::path& folder) {
  {
    std::lock_guard guard(wanted().mutex);
    wanted().folder = folder;
  }
  // Makes the next record open a new file, in the new folder.
  gRing.store(nullptr, std::memory_order_release);
  gWanted.store(true, std::memory_order_release);
}

// The environment's folder, once the program is loaded; the file is made by
// the first record, so a process that never records leaves none.
[[maybe_unused]] const bool gFromEnvironment = [] {
  const char* folder = std::getenv("TOVELIN_ROAD_STEPS");
  if (folder == nullptr || *folder == '\0') return false;
  want(folder);
  return true;
}();

}  // namespace

bool recording() { return gWanted.load(std::memory_order_relaxed); }

uint64_t frameKey(int64_t value, int32_t timescale) {
  if (timescale <= 0 || value < 0) return 0;
  // The product is taken in 128 bits because it can pass 64. The division rounds down: 1/30 gives
  // 33,333,333.
  return static_cast<uint64_t>(static_cast<__int128>(value) * 1'000'000'000 / timescale);
}

void record(Step step, uint64_t frame) {
  if (!gWanted.load(std::memory_order_relaxed)) return;
  Ring* ring = gRing.load(std::memory_order_acquire);
  if (ring == nullptr && (ring = openRing()) == nullptr) return;
  ring->add(step, frame, nowNanoseconds());
}

bool startRecording(const std::filesystem::path& folder) {
  want(folder);
  // Opens the file now rather than at the first record, so that failure can be returned.
  return openRing() != nullptr;
}

void stopRecording() {
  gWanted.store(false, std::memory_order_release);
  gRing.store(nullptr, std::memory_order_release);
}

std::vector<Record> readFolder(const std::filesystem::path& folder) {
  std::vector<Record> records;
  std::error_code error;
  // A folder that cannot be opened sets `error` and gives an end iterator, so the result is empty.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().extension() != ".bin" || entry.file_size(error) != kFileBytes) continue;
    Mapping mapping = mapForReading(entry.path());
    if (!mapping.valid()) continue;
    const auto* header = static_cast<const Header*>(mapping.get());
    if (std::memcmp(header->magic, kMagic, sizeof(kMagic)) != 0 ||
        header->capacity != kRingRecords) {
      continue;
    }
    // atomic_ref needs a non-const object, but this only loads; the mapping is read-only and a
    // store would fault.
    uint64_t written = std::atomic_ref<uint64_t>(const_cast<uint64_t&>(header->next))
                           .load(std::memory_order_acquire);
    const auto* slots =
        reinterpret_cast<const Slot*>(static_cast<const char*>(mapping.get()) + sizeof(Header));
    // `next` keeps counting past the ring's size: after 131,082 records, 131,072 slots are read.
    for (uint64_t i = 0; i < std::min<uint64_t>(written, kRingRecords); ++i) {
      uint32_t step = std::atomic_ref<uint32_t>(const_cast<uint32_t&>(slots[i].step))
                          .load(std::memory_order_acquire);
      // A writer has claimed this slot but not yet stored its step.
      if (step == 0) continue;
      records.push_back(Record{slots[i].frame, slots[i].nanoseconds, static_cast<Step>(step),
                               static_cast<uint32_t>(header->pid)});
    }
  }
  return records;
}

}  // namespace tovelin::road_steps
