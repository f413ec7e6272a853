// Timer sources and dispatch time.
#include <limits>

#include "core/Crash.h"
#include "core/DispatchTimers.h"
#include "core/HostClock.h"

using platform::dispatch::TimerService;

// Source types are told apart by address, not by name, so a type needs one object whose address
// stands for it.
struct dispatch_source_type_s {
  const char* name;
};
static const dispatch_source_type_s gTimerType{"timer"};
const dispatch_source_type_t DISPATCH_SOURCE_TYPE_TIMER = &gTimerType;

namespace {

// Stops on a null source with a message naming the API call, before the pointer is dereferenced.
dispatch_source_s& checked(const dispatch_source_t& source, const char* call) {
  if (!source) platform::crash("%s called with a NULL source", call);
  return *source;
}

}  // namespace

// Adds delta nanoseconds to when and saturates at both ends instead of wrapping.
// DISPATCH_TIME_FOREVER stays as it is whatever the delta.
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta) {
  if (when == DISPATCH_TIME_FOREVER) return DISPATCH_TIME_FOREVER;
  uint64_t base = when == DISPATCH_TIME_NOW ? platform::hostNanoseconds() : when;
  if (delta >= 0) {
    uint64_t forward = static_cast<uint64_t>(delta);
    // Comparing with the room left avoids overflow in the sum: with base 10 below FOREVER, a delta
    // of 9 is added and a delta of 10 gives FOREVER.
    return forward >= DISPATCH_TIME_FOREVER - base ? DISPATCH_TIME_FOREVER : base + forward;
  }
  // Negating INT64_MIN directly would overflow, so 1 is added before the negation and again after
  // it: -5 becomes 4, then 5.
  uint64_t back = static_cast<uint64_t>(-(delta + 1)) + 1;
  // 0 would read as "now"; the earliest time there is stays 1.
  return back >= base ? 1 : base - back;
}

dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t, unsigned long,
                                         dispatch_queue_t queue) {
  if (type != DISPATCH_SOURCE_TYPE_TIMER) return nullptr;
  // A source without a queue gets a serial one of its own, so later code can use source->queue
  // without a null check.
  if (!queue) queue = dispatch_queue_create("timer-source", DISPATCH_QUEUE_SERIAL);
  return std::make_shared<dispatch_source_s>(std::move(queue));
}

void dispatch_source_set_timer(const dispatch_source_t& source, dispatch_time_t start,
                               uint64_t interval, uint64_t) {
  // Locked and used through `source` itself, so the analysis sees the one
  // mutex that armLocked needs held.
  checked(source, "dispatch_source_set_timer");
  tovelin::MutexLock lock(source->mutex);
  if (source->cancelled) return;
  source->timerSet = start != DISPATCH_TIME_FOREVER;
  source->nextDeadline = start == DISPATCH_TIME_NOW ? platform::hostNanoseconds() : start;
  // An interval of 0 marks a one-shot timer, and FOREVER is mapped to it. fireLocked tests for 0
  // before it divides by the interval.
  source->interval = interval == DISPATCH_TIME_FOREVER ? 0 : interval;
  source->pendingFirings = 0;
  ++source->generation;  // forgets the previous schedule
  // A suspended source only stores its schedule here; dispatch_resume arms it later.
  if (source->timerSet && source->suspendCount == 0) TimerService::shared().armLocked(source);
}

void dispatch_source_set_event_handler(const dispatch_source_t& source, dispatch_block_t handler) {
  dispatch_source_s& self = checked(source, "dispatch_source_set_event_handler");
  auto replacement =
      handler ? std::make_shared<const dispatch_block_t>(std::move(handler)) : nullptr;
  {
    tovelin::MutexLock lock(self.mutex);
    // On this early return the unused replacement is also destroyed after the lock is released,
    // because it was declared outside the block.
    if (self.cancelled) return;
    self.handler.swap(replacement);
  }
  // The previous handler is destroyed here, outside the lock: what it captured
  // may own this source.
}

void dispatch_source_set_cancel_handler(const dispatch_source_t& source, dispatch_block_t handler) {
  dispatch_source_s& self = checked(source, "dispatch_source_set_cancel_handler");
  tovelin::MutexLock lock(self.mutex);
  self.cancelHandler = std::move(handler);
}

void dispatch_resume(const dispatch_source_t& source) {
  // Locked and used through `source` itself, so the analysis sees the one
  // mutex that armLocked needs held.
  checked(source, "dispatch_resume");
  bool activate = false;
  {
    tovelin::MutexLock lock(source->mutex);
    if (source->suspendCount == 0) platform::crash("dispatch_resume: over-resume of a source");
    // Suspends nest, so only the resume that brings the count to 0 goes on to restart the timer.
    if (--source->suspendCount > 0) return;
    if (source->cancelled) return;
    activate = !source->activated;
    source->activated = true;
    TimerService& timers = TimerService::shared();
    // Firings counted before a suspend but not yet delivered go out first. Arming then picks up
    // nextDeadline where it stood, so deadlines missed while suspended are counted in one step.
    if (source->pendingFirings > 0) timers.queueDeliveryLocked(source);
    if (source->timerSet) timers.armLocked(source);
  }
  // From the first activation the service owns a reference, so the timer keeps running after the
  // caller drops its handle, until dispatch_source_cancel.
  if (activate) TimerService::shared().keepAlive(source);
}

void dispatch_suspend(const dispatch_source_t& source) {
  dispatch_source_s& self = checked(source, "dispatch_suspend");
  tovelin::MutexLock lock(self.mutex);
  // Heap entries stay where they are; fireLocked ignores them while the count is above 0.
  ++self.suspendCount;
}

void dispatch_source_cancel(const dispatch_source_t& source) {
  dispatch_source_s& self = checked(source, "dispatch_source_cancel");
  std::shared_ptr<const dispatch_block_t> handler;
  dispatch_block_t cancelHandler;
  {
    tovelin::MutexLock lock(self.mutex);
    if (self.cancelled) return;
    self.cancelled = true;
    // Makes entries already in the timer heap stale, so fireEntry skips them.
    ++self.generation;
    // Both handlers are moved out under the lock but destroyed after it, since what they captured
    // may own this source.
    handler.swap(self.handler);
    cancelHandler = std::move(self.cancelHandler);
    self.cancelHandler = nullptr;
  }
  // Holds the service's reference until this function returns, so that self.queue can still be
  // used below.
  auto kept = TimerService::shared().letGo(&self);
  if (cancelHandler) dispatch_async(self.queue, std::move(cancelHandler));
}

long dispatch_source_testcancel(const dispatch_source_t& source) {
  dispatch_source_s& self = checked(source, "dispatch_source_testcancel");
  tovelin::MutexLock lock(self.mutex);
  return self.cancelled ? 1 : 0;
}

unsigned long dispatch_source_get_data(const dispatch_source_t& source) {
  dispatch_source_s& self = checked(source, "dispatch_source_get_data");
  tovelin::MutexLock lock(self.mutex);
  // Set just before the event handler is called, so inside the handler it is the number of firings
  // that this call stands for.
  return self.currentData;
}
