// Timer sources and the one timer thread that fires them. Private to the platform.
//
// Locking: a source's mutex may be held while taking the timer service's
// mutexes, never the other way round (the compiler checks the order);
// handlers run with none held.
#pragma once

#include <dispatch/dispatch.h>

#include <cstdint>
#include <memory>
#include <queue>
#include <unordered_map>
#include <vector>

#include "TovelinThreadSafety.h"

struct dispatch_source_s {
  explicit dispatch_source_s(dispatch_queue_t queue) : queue(std::move(queue)) {}

  const dispatch_queue_t queue;  // where the handlers run
  tovelin::Mutex mutex;
  std::shared_ptr<const dispatch_block_t> handler TOVELIN_GUARDED_BY(mutex);
  dispatch_block_t cancelHandler TOVELIN_GUARDED_BY(mutex);
  bool timerSet TOVELIN_GUARDED_BY(mutex) = false;
  uint64_t nextDeadline TOVELIN_GUARDED_BY(mutex) = 0;  // host nanoseconds
  uint64_t interval TOVELIN_GUARDED_BY(mutex) = 0;      // 0: fires once
  int suspendCount TOVELIN_GUARDED_BY(mutex) = 1;       // a new source is suspended
  bool activated TOVELIN_GUARDED_BY(mutex) = false;     // resumed at least once
  bool cancelled TOVELIN_GUARDED_BY(mutex) = false;
  // Bumped on every arm; stale heap entries are skipped.
  uint64_t generation TOVELIN_GUARDED_BY(mutex) = 0;
  // Firings not yet handed to a handler call.
  unsigned long pendingFirings TOVELIN_GUARDED_BY(mutex) = 0;
  // A handler call is queued on `queue`.
  bool deliveryQueued TOVELIN_GUARDED_BY(mutex) = false;
  // What dispatch_source_get_data reports.
  unsigned long currentData TOVELIN_GUARDED_BY(mutex) = 0;
};

namespace platform::dispatch {

// Runs on its own thread (real time) or on the thread of ManualClock::advance.
class TimerService {
 public:
  static TimerService& shared();
  TimerService() = default;

  // Schedules the firing at source.nextDeadline (at once when it is already
  // due under the manual clock).
  void armLocked(const std::shared_ptr<dispatch_source_s>& source) TOVELIN_REQUIRES(source->mutex);
  // Queues a handler call for pending firings.
  void queueDeliveryLocked(const std::shared_ptr<dispatch_source_s>& source)
      TOVELIN_REQUIRES(source->mutex);

  // An activated, uncancelled source is kept alive here until cancelled.
  void keepAlive(const std::shared_ptr<dispatch_source_s>& source);
  std::shared_ptr<dispatch_source_s> letGo(const dispatch_source_s* source);

  // Fires every deadline up to `target` in order, waiting for the handlers of
  // each before moving on. REQUIRES: the manual clock is installed.
  void advanceManualClock(uint64_t target);
  // The clock source changed (manual clock installed or removed).
  void clockChanged();

 private:
  struct Entry {
    uint64_t deadline;
    uint64_t sequence;  // submission order among equal deadlines
    uint64_t generation;
    std::weak_ptr<dispatch_source_s> source;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.deadline != b.deadline ? a.deadline > b.deadline : a.sequence > b.sequence;
    }
  };

  void ensureThreadLocked() TOVELIN_REQUIRES(mutex_);
  void runRealTime();
  void fireLocked(const std::shared_ptr<dispatch_source_s>& source, uint64_t now)
      TOVELIN_REQUIRES(source->mutex);
  void fireEntry(const Entry& entry, uint64_t now);
  void deliveryFinished();
  void waitForDeliveries();

  tovelin::Mutex mutex_ TOVELIN_ACQUIRED_AFTER(dispatch_source_s::mutex);
  tovelin::ConditionVariable wake_;
  std::priority_queue<Entry, std::vector<Entry>, Later> heap_ TOVELIN_GUARDED_BY(mutex_);
  uint64_t nextSequence_ TOVELIN_GUARDED_BY(mutex_) = 0;
  bool threadStarted_ TOVELIN_GUARDED_BY(mutex_) = false;
  std::unordered_map<const dispatch_source_s*, std::shared_ptr<dispatch_source_s>> live_
      TOVELIN_GUARDED_BY(mutex_);

  // Handler calls queued under the manual clock and not yet finished.
  tovelin::Mutex deliveriesMutex_ TOVELIN_ACQUIRED_AFTER(dispatch_source_s::mutex);
  tovelin::ConditionVariable deliveriesDone_;
  long outstandingDeliveries_ TOVELIN_GUARDED_BY(deliveriesMutex_) = 0;
};

}  // namespace platform::dispatch
