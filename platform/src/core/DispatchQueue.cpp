// Serial queues. Each queue is drained by a thread of its own, started when
// work first arrives and ended once the queue object is gone and drained;
// dispatch_sync runs its block on the caller's thread once the queue has
// reached it. The main queue is drained by dispatch_main's thread or, until a
// program calls dispatch_main, by a service thread of the platform's.
#include <pthread.h>

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "core/Crash.h"
#include "core/DispatchInternal.h"
#include "core/Immortal.h"
#include "core/PutOffWakes.h"

namespace platform::dispatch {
namespace {

// The queues whose items the calling thread is running, innermost last: a
// thread running queue A's item that dispatch_syncs to B is on both.
thread_local std::vector<const dispatch_queue_s*> tCurrentQueues;

class CurrentQueueScope {
 public:
  explicit CurrentQueueScope(const dispatch_queue_s* queue) { tCurrentQueues.push_back(queue); }
  ~CurrentQueueScope() { tCurrentQueues.pop_back(); }
  CurrentQueueScope(const CurrentQueueScope&) = delete;
  CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;
};

bool isCurrent(const dispatch_queue_s* queue) {
  return std::find(tCurrentQueues.begin(), tCurrentQueues.end(), queue) != tCurrentQueues.end();
}

void nameThisThread(const std::string& label) {
  // Thread names are at most 15 bytes; the end of a reverse-DNS label says most.
  std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
  pthread_setname_np(pthread_self(), name.c_str());
}

// Runs the core's items in order until the queue is gone and drained, or, for
// the main queue's service thread, until dispatch_main takes over.
bool drainShouldStop(QueueCore& core, bool stopWhenMainClaimed) TOVELIN_REQUIRES(core.mutex) {
  return (stopWhenMainClaimed && core.mainClaimed) ||
         (core.closed && core.items.empty() && !core.busy);
}

void drain(const std::shared_ptr<QueueCore>& core, bool stopWhenMainClaimed) {
  tovelin::MutexLock lock(core->mutex);
  for (;;) {
    while (!drainShouldStop(*core, stopWhenMainClaimed) && (core->items.empty() || core->busy)) {
      core->workAvailable.wait(core->mutex);
    }
    if (drainShouldStop(*core, stopWhenMainClaimed)) break;

    WorkItem item = std::move(core->items.front());
    core->items.pop_front();
    core->busy = true;
    if (item.syncTurn) {
      // The dispatch_sync caller runs its block now and clears `busy` after it.
      item.syncTurn->granted = true;
      core->turnGranted.notifyAll();
      continue;
    }
    lock.unlock();
    {
      CurrentQueueScope scope(core->owner);
      item.block();
    }
    // Dropping the item may drop the queue's last reference, which closes the core.
    item = WorkItem();
    lock.lock();
    core->busy = false;
  }
  if (!stopWhenMainClaimed || !core->mainClaimed) core->workerRunning = false;
}

void ensureWorkerLocked(const std::shared_ptr<QueueCore>& core, const std::string& label)
    TOVELIN_REQUIRES(core->mutex) {
  if (core->workerRunning || (core->isMain && core->mainClaimed)) return;
  core->workerRunning = true;
  std::thread([core, label] {
    nameThisThread(label);
    drain(core, core->isMain);
  }).detach();
}

dispatch_queue_s& checked(const dispatch_queue_t& queue, const char* call) {
  if (!queue) crash("%s called with a NULL queue", call);
  return *queue;
}

// Gives the queue back after its caller ran a block as the queue. Only queued
// work (or a queue that is closing) needs the worker: an idle worker is left asleep.
class QueueClaim {
 public:
  explicit QueueClaim(QueueCore& core) : core_(core) {}
  ~QueueClaim() {
    tovelin::MutexLock relock(core_.mutex);
    core_.busy = false;
    if (!core_.items.empty() || core_.closed) core_.workAvailable.notifyAll();
  }
  QueueClaim(const QueueClaim&) = delete;
  QueueClaim& operator=(const QueueClaim&) = delete;

 private:
  QueueCore& core_;
};

// What a runIfIdle block on this thread has given other queues: the queues,
// for this thread to run their work once the block is done, and the wakes of
// their threads that the block put off meanwhile.
struct GivenWork {
  std::vector<dispatch_queue_t> queues;
  PutOffWakes wakes;
};

// The innermost runIfIdle block's, or null outside one.
thread_local GivenWork* tGivenWork = nullptr;

class GivenWorkScope {
 public:
  explicit GivenWorkScope(GivenWork* given) : outer_(std::exchange(tGivenWork, given)) {}
  ~GivenWorkScope() { tGivenWork = outer_; }
  GivenWorkScope(const GivenWorkScope&) = delete;
  GivenWorkScope& operator=(const GivenWorkScope&) = delete;

 private:
  GivenWork* outer_;
};

// Runs the items waiting on `queue` at this moment on the calling thread,
// if nobody runs the queue yet: this thread is already awake, and the
// queue's own thread is still asleep or far slower to get going.
void helpWith(const dispatch_queue_t& queue) {
  const auto& core = queue->core;
  size_t count;
  {
    tovelin::MutexLock lock(core->mutex);
    if (core->isMain || core->busy || core->items.empty() || core->items.front().syncTurn) return;
    core->busy = true;
    count = core->items.size();
  }
  QueueClaim claim(*core);
  CurrentQueueScope scope(queue.get());
  for (size_t i = 0; i < count; ++i) {
    WorkItem item;
    {
      tovelin::MutexLock lock(core->mutex);
      if (core->items.empty() || core->items.front().syncTurn) return;
      item = std::move(core->items.front());
      core->items.pop_front();
    }
    item.block();
    // Dropping the item may drop the queue's last reference, which closes the core.
    item = WorkItem();
  }
}

}  // namespace

bool onAnyQueue() { return !tCurrentQueues.empty(); }

bool runIfIdle(const dispatch_queue_t& queue, const std::function<void()>& block) {
  dispatch_queue_s& target = checked(queue, "runIfIdle");
  {
    tovelin::MutexLock lock(target.core->mutex);
    if (!target.core->items.empty() || target.core->busy) return false;
    target.core->busy = true;
  }
  GivenWork given;
  {
    QueueClaim claim(*target.core);
    CurrentQueueScope scope(&target);
    GivenWorkScope givenScope(&given);
    block();
  }
  for (const auto& other : given.queues) helpWith(other);
  // `given` goes now and wakes any thread whose work this one could not run.
  return true;
}

void wakeWorkerIfIdle(QueueCore& core) {
  tovelin::MutexLock lock(core.mutex);
  if (!core.busy && !core.items.empty()) core.workAvailable.notifyOne();
}

}  // namespace platform::dispatch

using namespace platform::dispatch;

dispatch_queue_s::dispatch_queue_s(std::string label, dispatch_queue_attr_t attr, bool isMain)
    : label(std::move(label)), attr(attr), core(std::make_shared<QueueCore>(this, isMain)) {}

dispatch_queue_s::~dispatch_queue_s() {
  tovelin::MutexLock lock(core->mutex);
  core->closed = true;
  core->workAvailable.notifyAll();
}

dispatch_queue_attr_t dispatch_queue_attr_make_with_qos_class(dispatch_queue_attr_t attr,
                                                              dispatch_qos_class_t qos,
                                                              int relativePriority) {
  attr.qos = qos;
  attr.relativePriority = relativePriority;
  return attr;
}

dispatch_queue_attr_t dispatch_queue_attr_make_with_autorelease_frequency(
    dispatch_queue_attr_t attr, dispatch_autorelease_frequency_t frequency) {
  attr.autoreleaseFrequency = frequency;
  return attr;
}

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr) {
  if (attr.concurrent)
    platform::crash("dispatch_queue_create: concurrent queues are not available");
  return std::make_shared<dispatch_queue_s>(label ? label : "", attr, false);
}

// Every queue here runs on its own thread, so the target only matters for its label.
dispatch_queue_t dispatch_queue_create_with_target(const char* label, dispatch_queue_attr_t attr,
                                                   dispatch_queue_t) {
  return dispatch_queue_create(label, attr);
}

const char* dispatch_queue_get_label(const dispatch_queue_t& queue) {
  return queue ? queue->label.c_str() : "";
}

dispatch_qos_class_t dispatch_queue_get_qos_class(const dispatch_queue_t& queue,
                                                  int* relativePriority) {
  if (relativePriority != nullptr) *relativePriority = queue ? queue->attr.relativePriority : 0;
  return queue ? queue->attr.qos : QOS_CLASS_UNSPECIFIED;
}

dispatch_queue_t dispatch_get_main_queue() {
  static platform::Immortal<dispatch_queue_t> mainQueue(std::make_shared<dispatch_queue_s>(
      "main-thread",
      dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL, QOS_CLASS_USER_INTERACTIVE, 0),
      true));
  return *mainQueue;
}

bool dispatch_queue_is_current(const dispatch_queue_t& queue) {
  return queue && isCurrent(queue.get());
}

void dispatch_async(const dispatch_queue_t& queue, dispatch_block_t block) {
  dispatch_queue_s& target = checked(queue, "dispatch_async");
  const auto& core = target.core;
  // Work a runIfIdle block gives another queue is run by the block's thread
  // once the block is done (never the main queue's: that stays on its own
  // thread), so the wake of that queue's thread waits for the block. Work a
  // block gives its own queue is that queue's later work, for its thread.
  GivenWork* given = tGivenWork != nullptr && !isCurrent(&target) ? tGivenWork : nullptr;
  bool putOff = false;
  {
    tovelin::MutexLock lock(core->mutex);
    core->items.push_back({std::move(block), nullptr, queue});
    ensureWorkerLocked(core, target.label);
    // Whoever has the queue busy looks for work once done (the worker's loop,
    // a claim's release): waking the worker now would only put it back to sleep.
    if (!core->busy) {
      if (given != nullptr && !core->isMain) {
        putOff = true;
      } else {
        core->workAvailable.notifyOne();
      }
    }
  }
  if (given == nullptr) return;
  if (std::find(given->queues.begin(), given->queues.end(), queue) == given->queues.end()) {
    given->queues.push_back(queue);
  }
  if (putOff && !given->wakes.putOff(core)) wakeWorkerIfIdle(*core);
}

void dispatch_sync(const dispatch_queue_t& queue, const dispatch_block_t& block) {
  dispatch_queue_s& target = checked(queue, "dispatch_sync");
  if (isCurrent(&target)) {
    platform::crash("dispatch_sync called on queue already owned by current thread (queue \"%s\")",
                    target.label.c_str());
  }
  const auto& core = target.core;
  tovelin::MutexLock lock(core->mutex);
  if (core->items.empty() && !core->busy) {
    core->busy = true;  // idle: the caller takes the queue at once
  } else {
    auto turn = std::make_shared<SyncTurn>();
    core->items.push_back({{}, turn, nullptr});
    ensureWorkerLocked(core, target.label);
    core->workAvailable.notifyOne();
    while (!turn->granted) core->turnGranted.wait(core->mutex);
  }
  lock.unlock();

  QueueClaim claim(*core);
  CurrentQueueScope scope(&target);
  if (block) block();
}

void dispatch_main() {
  dispatch_queue_t mainQueue = dispatch_get_main_queue();
  std::shared_ptr<QueueCore> core = mainQueue->core;
  {
    tovelin::MutexLock lock(core->mutex);
    if (core->mainClaimed) platform::crash("dispatch_main called twice");
    core->mainClaimed = true;
    core->workAvailable.notifyAll();  // a service thread stops after its current item
  }
  platform::dispatch::nameThisThread(mainQueue->label);
  mainQueue.reset();
  drain(core, false);
  platform::crash("dispatch_main: the main queue ended");
}

// References kept by hand (C, non-ARC code).
namespace {

// The main queue lives for the life of the process: retaining and releasing
// it changes nothing, as on the platform.
void retainQueue(dispatch_queue_s& queue) {
  if (queue.core->isMain) return;
  tovelin::MutexLock lock(queue.retainMutex);
  if (queue.retains++ == 0) queue.retained = queue.shared_from_this();
}

// False when the queue holds no reference taken by hand.
bool releaseQueue(dispatch_queue_s& queue) {
  if (queue.core->isMain) return true;
  std::shared_ptr<dispatch_queue_s> last;
  {
    tovelin::MutexLock lock(queue.retainMutex);
    if (queue.retains == 0) return false;
    if (--queue.retains == 0) last = std::move(queue.retained);
  }
  // `last` may be the final reference: the queue goes once it is dropped here.
  return true;
}

dispatch_queue_t sharedQueue(dispatch_queue_s* queue, const char* call) {
  if (queue == nullptr) platform::crash("%s called with a NULL queue", call);
  return queue->shared_from_this();
}

void runFunction(void* context, dispatch_function_t work) {
  if (work != nullptr) work(context);
}

}  // namespace

namespace platform::dispatch {

dispatch_queue_s* createRetainedQueue(const char* label) {
  dispatch_queue_t queue = dispatch_queue_create(label, DISPATCH_QUEUE_SERIAL);
  retainQueue(*queue);
  return queue.get();
}

dispatch_queue_s* mainQueue() { return dispatch_get_main_queue().get(); }

const char* queueLabel(dispatch_queue_s* queue) {
  return queue != nullptr ? queue->label.c_str() : "";
}

}  // namespace platform::dispatch

void dispatch_async_f(dispatch_queue_s* queue, void* context, dispatch_function_t work) {
  dispatch_async(sharedQueue(queue, "dispatch_async_f"), [context, work] { runFunction(context, work); });
}

void dispatch_sync_f(dispatch_queue_s* queue, void* context, dispatch_function_t work) {
  dispatch_sync(sharedQueue(queue, "dispatch_sync_f"), [context, work] { runFunction(context, work); });
}

void dispatch_retain(dispatch_object_t object) {
  if (object == nullptr) platform::crash("dispatch_retain called with NULL");
  retainQueue(*static_cast<dispatch_queue_s*>(object));
}

void dispatch_release(dispatch_object_t object) {
  if (object == nullptr) platform::crash("dispatch_release called with NULL");
  if (!releaseQueue(*static_cast<dispatch_queue_s*>(object)))
    platform::crash("dispatch_release: the queue was released more often than it was retained");
}

void dispatch_retain(const dispatch_queue_t& queue) {
  if (!queue) platform::crash("dispatch_retain called with NULL");
  retainQueue(*queue);
}

void dispatch_release(dispatch_queue_t& queue) {
  if (!queue) platform::crash("dispatch_release called with NULL");
  // Beyond the references taken by hand, this is the caller's own one.
  if (!releaseQueue(*queue)) queue.reset();
}
