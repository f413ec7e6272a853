#include "core/PutOffWakes.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#include "TovelinThreadSafety.h"
#include "core/DispatchInternal.h"
#include "core/Immortal.h"
#include "protocol/UniqueFd.h"

namespace platform::dispatch {
namespace {

using Nanoseconds = std::chrono::nanoseconds;

Nanoseconds monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);  // a vDSO call, no system call
  return std::chrono::seconds(now.tv_sec) + Nanoseconds(now.tv_nsec);
}

// One thread that looks at the blocks owing wakes once per tick while such
// blocks keep coming, and sleeps untimed once none has come for a while
// (a put-off wake then wakes it, once).
// Arming a timer per block would cost the frame as much as the wake it puts
// off (a timer setting is a system call and, in a virtual machine, often an
// exit to the hypervisor), so the frame's path takes a lock and reads the
// vDSO clock, nothing more. Not a dispatch timer source: those follow the
// manual clock of tests, and each firing wakes two threads, the timer's and
// its queue's.
class WakeGuard {
 public:
  static constexpr std::chrono::milliseconds kTick{20};
  // Without a block for this long the guard stops ticking.
  static constexpr std::chrono::seconds kIdleBeforeParking{1};
  // A block rarely gives work to more queues than this; past it, it wakes them at once.
  static constexpr size_t kOwedPerBlock = 4;

  static WakeGuard& shared() {
    static Immortal<WakeGuard> guard;
    return *guard;
  }

  WakeGuard() {
    // The analysis cannot follow a lock held from one handler to another.
    pthread_atfork([]() TOVELIN_NO_THREAD_SAFETY_ANALYSIS { shared().mutex_.lock(); },
                   []() TOVELIN_NO_THREAD_SAFETY_ANALYSIS { shared().mutex_.unlock(); },
                   []() TOVELIN_NO_THREAD_SAFETY_ANALYSIS { shared().afterForkInChild(); });
  }

  bool putOff(const PutOffWakes* block, const std::shared_ptr<QueueCore>& core) {
    tovelin::MutexLock lock(mutex_);
    if (!startLocked()) return false;
    Nanoseconds now = monotonicNow();
    lastPutOff_ = now;
    if (parked_) {
      parked_ = false;
      uint64_t one = 1;
      (void)::write(wake_.get(), &one, sizeof one);
    }
    Entry* entry = find(block);
    if (entry == nullptr) {
      entries_.push_back({block, now + PutOffWakes::kLongestDelay, {}, 0, false});
      entry = &entries_.back();
    }
    if (entry->expired) return false;
    auto owed = entry->owed.begin();
    auto end = owed + entry->owedCount;
    if (std::find(owed, end, core) != end) return true;
    if (entry->owedCount == kOwedPerBlock) return false;
    entry->owed[entry->owedCount++] = core;
    return true;
  }

  // The block is done: what it still owes, for the caller to wake.
  std::array<std::shared_ptr<QueueCore>, kOwedPerBlock> settle(const PutOffWakes* block) {
    std::array<std::shared_ptr<QueueCore>, kOwedPerBlock> owed;
    tovelin::MutexLock lock(mutex_);
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry& entry) { return entry.block == block; });
    if (found == entries_.end()) return owed;
    owed = std::move(found->owed);
    entries_.erase(found);
    return owed;
  }

 private:
  struct Entry {
    const PutOffWakes* block;
    Nanoseconds due;  // CLOCK_MONOTONIC
    std::array<std::shared_ptr<QueueCore>, kOwedPerBlock> owed;
    size_t owedCount;
    bool expired;  // the guard has woken what it owed
  };

  Entry* find(const PutOffWakes* block) TOVELIN_REQUIRES(mutex_) {
    for (Entry& entry : entries_) {
      if (entry.block == block) return &entry;
    }
    return nullptr;
  }

  bool startLocked() TOVELIN_REQUIRES(mutex_) {
    if (started_) return true;
    UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return false;
    try {
      std::thread([this, fd = wake.get()] { run(fd); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    wake_ = std::move(wake);
    entries_.reserve(8);  // threads in such blocks at once: no allocation per block
    started_ = true;
    parked_ = false;
    return true;
  }

  void run(int wake) {
    pthread_setname_np(pthread_self(), "wake-guard");
    for (;;) {
      int timeout;
      {
        tovelin::MutexLock lock(mutex_);
        timeout = parked_ ? -1 : static_cast<int>(kTick.count());
      }
      pollfd waiting{wake, POLLIN, 0};
      if (::poll(&waiting, 1, timeout) > 0) {
        uint64_t count;
        (void)::read(wake, &count, sizeof count);
      }
      std::vector<std::shared_ptr<QueueCore>> due;
      {
        tovelin::MutexLock lock(mutex_);
        Nanoseconds now = monotonicNow();
        for (Entry& entry : entries_) {
          if (entry.expired || entry.due > now) continue;
          entry.expired = true;
          for (size_t i = 0; i < entry.owedCount; ++i) due.push_back(std::move(entry.owed[i]));
          entry.owedCount = 0;
        }
        if (entries_.empty() && now - lastPutOff_ > kIdleBeforeParking) parked_ = true;
      }
      for (const auto& core : due) wakeWorkerIfIdle(*core);
    }
  }

  void afterForkInChild() TOVELIN_NO_THREAD_SAFETY_ANALYSIS {
    // The guard thread is the parent's, and the eventfd is shared with it.
    // The child starts afresh, with a guard of its own on its first put-off wake.
    wake_.reset();
    started_ = false;
    entries_.clear();
    mutex_.unlock();
  }

  tovelin::Mutex mutex_;
  std::vector<Entry> entries_ TOVELIN_GUARDED_BY(mutex_);
  UniqueFd wake_ TOVELIN_GUARDED_BY(mutex_);  // ends the guard's untimed sleep
  bool started_ TOVELIN_GUARDED_BY(mutex_) = false;
  bool parked_ TOVELIN_GUARDED_BY(mutex_) = false;
  Nanoseconds lastPutOff_ TOVELIN_GUARDED_BY(mutex_){0};
};

}  // namespace

bool PutOffWakes::putOff(const std::shared_ptr<QueueCore>& core) {
  if (!WakeGuard::shared().putOff(this, core)) return false;
  owesAny_ = true;
  return true;
}

PutOffWakes::~PutOffWakes() {
  if (!owesAny_) return;
  for (const auto& core : WakeGuard::shared().settle(this)) {
    if (core) wakeWorkerIfIdle(*core);
  }
}

}  // namespace platform::dispatch
