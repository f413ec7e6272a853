/*
 * Keeps timer deadlines in a heap and turns due ones into handler calls on each source's queue.
 * Arming pushes an entry; a detached thread pops it in real time, or advanceManualClock does under
 * a manual clock. Firing then counts the elapsed deadlines, queues one delivery and arms the next
 * deadline. A source's mutex is taken before the service's mutex_, so entries are fired with
 * mutex_ released. Entries hold weak references and a generation, which lets outdated ones be
 * skipped instead of searched for.
 */
#include "core/DispatchTimers.h"

#include <pthread.h>

#include <chrono>
#include <thread>

#include "core/Crash.h"
#include "core/DispatchInternal.h"
#include "core/HostClock.h"
#include "core/Immortal.h"

namespace platform::dispatch {

TimerService& TimerService::shared() {
  static Immortal<TimerService> instance;
  return *instance;
}

// The caller holds source->mutex. Raising the generation outdates earlier heap entries, so a
// source has at most one that can still fire.
void TimerService::armLocked(const std::shared_ptr<dispatch_source_s>& source) {
  ++source->generation;
  if (manualClockInstalled()) {
    uint64_t now = hostNanoseconds();
    if (source->nextDeadline <= now) {
      fireLocked(source, now);
      return;
    }
  }
  tovelin::MutexLock lock(mutex_);
  heap_.push({source->nextDeadline, nextSequence_++, source->generation, source});
  ensureThreadLocked();
  // The new deadline may be earlier than the one the thread is waiting for.
  wake_.notifyAll();
}

void TimerService::fireLocked(const std::shared_ptr<dispatch_source_s>& source, uint64_t now) {
  if (source->cancelled || !source->timerSet || source->suspendCount > 0) return;
  uint64_t deadline = source->nextDeadline;
  unsigned long firings = 1;
  if (source->interval == 0) {
    source->timerSet = false;
  } else {
    // Deadlines missed while the clock ran past them coalesce into this firing.
    if (now > deadline) firings += (now - deadline) / source->interval;
    source->nextDeadline = deadline + firings * source->interval;
  }
  source->pendingFirings += firings;
  queueDeliveryLocked(source);
  if (source->timerSet) armLocked(source);
}

void TimerService::queueDeliveryLocked(const std::shared_ptr<dispatch_source_s>& source) {
  // One delivery at a time is enough: firings that come before it runs add to pendingFirings and
  // go out with it.
  if (source->deliveryQueued || source->pendingFirings == 0) return;
  source->deliveryQueued = true;
  // Captured by the block, so the count is lowered exactly when it was raised, even if the clock
  // is switched in between.
  const bool counted = manualClockInstalled();
  if (counted) {
    tovelin::MutexLock lock(deliveriesMutex_);
    ++outstandingDeliveries_;
  }
  // Runs on the source's queue.
  dispatch_async(source->queue, [this, source, counted] {
    std::shared_ptr<const dispatch_block_t> handler;
    {
      tovelin::MutexLock lock(source->mutex);
      // Cleared before the handler runs, so a firing during the handler queues a new delivery.
      source->deliveryQueued = false;
      if (source->cancelled) {
        source->pendingFirings = 0;
      } else if (source->suspendCount == 0) {
        source->currentData = source->pendingFirings;
        source->pendingFirings = 0;
        handler = source->handler;
      }
    }
    // Called without the lock, so the handler may use or cancel its own source.
    if (handler && *handler) (*handler)();
    if (counted) deliveryFinished();
  });
}

void TimerService::deliveryFinished() {
  tovelin::MutexLock lock(deliveriesMutex_);
  if (--outstandingDeliveries_ == 0) deliveriesDone_.notifyAll();
}

void TimerService::waitForDeliveries() {
  tovelin::MutexLock lock(deliveriesMutex_);
  while (outstandingDeliveries_ != 0) deliveriesDone_.wait(deliveriesMutex_);
}

void TimerService::keepAlive(const std::shared_ptr<dispatch_source_s>& source) {
  tovelin::MutexLock lock(mutex_);
  live_.emplace(source.get(), source);
}

std::shared_ptr<dispatch_source_s> TimerService::letGo(const dispatch_source_s* source) {
  tovelin::MutexLock lock(mutex_);
  auto found = live_.find(source);
  if (found == live_.end()) return nullptr;
  auto kept = std::move(found->second);
  live_.erase(found);
  return kept;  // released by the caller, outside the lock
}

void TimerService::fireEntry(const Entry& entry, uint64_t now) {
  std::shared_ptr<dispatch_source_s> source = entry.source.lock();
  if (!source) return;
  tovelin::MutexLock lock(source->mutex);
  // The source was armed again or cancelled after this entry was pushed.
  if (entry.generation != source->generation) return;
  fireLocked(source, now);
}

void TimerService::ensureThreadLocked() {
  if (threadStarted_) return;
  threadStarted_ = true;
  std::thread([this] {
    pthread_setname_np(pthread_self(), "dispatch-timers");
    runRealTime();
  }).detach();
}

void TimerService::runRealTime() {
  tovelin::MutexLock lock(mutex_);
  std::vector<Entry> due;
  for (;;) {
    // Under the manual clock only advance() fires timers.
    if (manualClockInstalled() || heap_.empty()) {
      wake_.wait(mutex_);
      continue;
    }
    uint64_t now = monotonicNanoseconds();
    uint64_t deadline = heap_.top().deadline;
    if (deadline > now) {
      // steady_clock is CLOCK_MONOTONIC, the host clock's base.
      wake_.waitUntil(mutex_, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(
                                  std::min<uint64_t>(deadline, INT64_MAX))));
      continue;
    }
    while (!heap_.empty() && heap_.top().deadline <= now) {
      due.push_back(heap_.top());
      heap_.pop();
    }
    // fireEntry locks the source and may come back for mutex_ to arm it again; holding mutex_ here
    // could deadlock with a thread in dispatch_source_set_timer.
    lock.unlock();
    for (const Entry& entry : due) fireEntry(entry, now);
    due.clear();
    lock.lock();
  }
}

void TimerService::advanceManualClock(uint64_t target) {
  // Waiting here for a delivery stuck behind the caller's own block would not end.
  if (onAnyQueue()) crash("ManualClock::advance called from a dispatch queue's thread");
  // Handlers queued before (a timer resumed when already due) finish first.
  waitForDeliveries();
  std::vector<Entry> due;
  for (;;) {
    uint64_t now;
    {
      tovelin::MutexLock lock(mutex_);
      now = hostNanoseconds();
      if (heap_.empty() || heap_.top().deadline > target) break;
      // Steps to the next deadline rather than straight to target, but doesn't move back if that
      // deadline has already passed.
      now = std::max(now, heap_.top().deadline);
      setManualNanoseconds(now);
      while (!heap_.empty() && heap_.top().deadline <= now) {
        due.push_back(heap_.top());
        heap_.pop();
      }
    }
    for (const Entry& entry : due) fireEntry(entry, now);
    due.clear();
    // Handlers must see the clock at their deadline, and timers they set must be in the heap
    // before the next one is chosen.
    waitForDeliveries();
  }
  if (hostNanoseconds() < target) setManualNanoseconds(target);
}

void TimerService::clockChanged() {
  tovelin::MutexLock lock(mutex_);
  // Makes the timer thread check again which clock is in force.
  wake_.notifyAll();
}

}  // namespace platform::dispatch
