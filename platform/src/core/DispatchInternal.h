// The objects behind dispatch queues and timer sources. Private to the platform.
#pragma once

#include <dispatch/dispatch.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "TovelinThreadSafety.h"

namespace platform::dispatch {

// A dispatch_sync caller waiting for its turn on a busy queue.
struct SyncTurn {
  bool granted = false;  // guarded by the queue's mutex
};

struct WorkItem {
  dispatch_block_t block;
  std::shared_ptr<SyncTurn> syncTurn;  // set for a dispatch_sync caller's turn
  dispatch_queue_t keepAlive;          // pending work keeps its queue alive
};

// The part of a queue its worker thread owns a reference to; it outlives the
// queue object until the worker has drained it.
struct QueueCore {
  explicit QueueCore(const dispatch_queue_s* owner, bool isMain) : owner(owner), isMain(isMain) {}

  const dispatch_queue_s* const owner;  // identity only, for the current-queue stack
  const bool isMain;
  tovelin::Mutex mutex;
  tovelin::ConditionVariable workAvailable;  // the worker waits here
  tovelin::ConditionVariable turnGranted;    // dispatch_sync callers wait here
  std::deque<WorkItem> items TOVELIN_GUARDED_BY(mutex);
  // A work item or a dispatch_sync block is running.
  bool busy TOVELIN_GUARDED_BY(mutex) = false;
  // The queue object is gone.
  bool closed TOVELIN_GUARDED_BY(mutex) = false;
  // A thread is draining this core.
  bool workerRunning TOVELIN_GUARDED_BY(mutex) = false;
  // Main queue only: dispatch_main took over.
  bool mainClaimed TOVELIN_GUARDED_BY(mutex) = false;
};

}  // namespace platform::dispatch

struct dispatch_queue_s : std::enable_shared_from_this<dispatch_queue_s> {
  dispatch_queue_s(std::string label, dispatch_queue_attr_t attr, bool isMain);
  ~dispatch_queue_s();
  dispatch_queue_s(const dispatch_queue_s&) = delete;
  dispatch_queue_s& operator=(const dispatch_queue_s&) = delete;

  const std::string label;
  const dispatch_queue_attr_t attr;
  const std::shared_ptr<platform::dispatch::QueueCore> core;

  // References taken through dispatch_retain (and C's dispatch_queue_create);
  // while there are any, `retained` keeps the queue alive.
  tovelin::Mutex retainMutex;
  long retains TOVELIN_GUARDED_BY(retainMutex) = 0;
  std::shared_ptr<dispatch_queue_s> retained TOVELIN_GUARDED_BY(retainMutex);
};

namespace platform::dispatch {

// True while the calling thread runs an item of some queue (including a
// dispatch_sync block).
bool onAnyQueue();

// Runs `block` on the calling thread as `queue`'s current item when the queue
// is idle (nothing queued, nothing running), and returns true; returns false
// and runs nothing otherwise. The frame path uses it to skip waking a queue's
// thread when that thread would only have run this one item: the caller's
// thread is already awake. Work queued meanwhile waits for the block, as it
// would behind any item. Work the block gives to other queues with
// dispatch_async is run by this thread once the block is done, if nobody has
// started on it by then (never on the main queue), and the wakes of those
// queues' threads wait for that: they come only for work this thread could
// not run, or from a guard once the block has owed them for
// PutOffWakes::kLongestDelay (see PutOffWakes.h).
bool runIfIdle(const dispatch_queue_t& queue, const std::function<void()>& block);

// Wakes `core`'s thread if work waits and nobody runs the queue.
void wakeWorkerIfIdle(QueueCore& core);

}  // namespace platform::dispatch
