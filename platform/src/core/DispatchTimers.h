// Timer sources and the one timer thread that fires them. Private to the platform.
//
// Locking: a source's mutex may be held while taking the timer service's
// mutex, never the other way round; handlers run with neither held.
#pragma once

#include <dispatch/dispatch.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <unordered_map>
#include <vector>

struct dispatch_source_s {
  explicit dispatch_source_s(dispatch_queue_t queue) : queue(std::move(queue)) {}

  const dispatch_queue_t queue;  // where the handlers run
  std::mutex mutex;
  // Guarded by mutex:
  std::shared_ptr<const dispatch_block_t> handler;
  dispatch_block_t cancelHandler;
  bool timerSet = false;
  uint64_t nextDeadline = 0;  // host nanoseconds
  uint64_t interval = 0;      // 0: fires once
  int suspendCount = 1;       // a new source is suspended
  bool activated = false;     // resumed at least once
  bool cancelled = false;
  uint64_t generation = 0;           // bumped on every arm; stale heap entries are skipped
  unsigned long pendingFirings = 0;  // firings not yet handed to a handler call
  bool deliveryQueued = false;       // a handler call is queued on `queue`
  unsigned long currentData = 0;     // what dispatch_source_get_data reports
};

namespace platform::dispatch {

// Runs on its own thread (real time) or on the thread of ManualClock::advance.
class TimerService {
 public:
  static TimerService& shared();
  TimerService() = default;

  // REQUIRES: source.mutex held. Schedules the firing at source.nextDeadline
  // (at once when it is already due under the manual clock).
  void armLocked(const std::shared_ptr<dispatch_source_s>& source);
  // REQUIRES: source.mutex held. Queues a handler call for pending firings.
  void queueDeliveryLocked(const std::shared_ptr<dispatch_source_s>& source);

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

  void ensureThreadLocked();
  void runRealTime();
  // REQUIRES: source.mutex held.
  void fireLocked(const std::shared_ptr<dispatch_source_s>& source, uint64_t now);
  void fireEntry(const Entry& entry, uint64_t now);
  void deliveryFinished();
  void waitForDeliveries();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::priority_queue<Entry, std::vector<Entry>, Later> heap_;  // guarded by mutex_
  uint64_t nextSequence_ = 0;                                   // guarded by mutex_
  bool threadStarted_ = false;                                  // guarded by mutex_
  std::unordered_map<const dispatch_source_s*, std::shared_ptr<dispatch_source_s>> live_;

  // Handler calls queued under the manual clock and not yet finished.
  std::mutex deliveriesMutex_;
  std::condition_variable deliveriesDone_;
  long outstandingDeliveries_ = 0;  // guarded by deliveriesMutex_
};

}  // namespace platform::dispatch
