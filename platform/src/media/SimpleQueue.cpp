// CMSimpleQueue: a bounded ring of bare pointers behind one mutex, with the
// platform's enqueue observer.
//
// Thread-safety: every call may come from any thread. The observer runs on
// the enqueuing thread after the queue's lock is dropped, so it may itself
// dequeue; replacing it waits until no call of the old one is running.
#include <CoreMedia/CoreMedia.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>

#include "TovelinThreadSafety.h"
#include "core/CFRuntime.h"
#include "core/Faults.h"
#include "media/MediaInternal.h"

namespace {

struct Observer {
  std::function<void()> notify;
  int running = 0;  // guarded by the queue's mutex
};

// The observer whose call is running on this thread, so that an observer
// that replaces itself does not wait for its own return.
thread_local const Observer* tCurrentObserver = nullptr;

class SimpleQueue final : public platform::CFObject {
 public:
  static CFTypeID type() {
    static const CFTypeID id = platform::registerCFType("CMSimpleQueue");
    return id;
  }
  static SimpleQueue* from(CMSimpleQueueRef ref) {
    return platform::cfCast<SimpleQueue>(ref, type());
  }
  CMSimpleQueueRef ref() {
    return reinterpret_cast<CMSimpleQueueRef>(static_cast<platform::CFObject*>(this));
  }

  // A queue over `slots`, an array of `capacity` entries it takes over.
  SimpleQueue(const void** slots, int32_t capacity)
      : CFObject(type()), slots_(slots), capacity_(static_cast<size_t>(capacity)) {}

  OSStatus enqueue(const void* element) {
    std::shared_ptr<Observer> observer;
    {
      tovelin::MutexLock lock(mutex_);
      if (count_ == capacity_) return kCMSimpleQueueError_QueueIsFull;
      slots_[(head_ + count_) % capacity_] = element;
      ++count_;
      observer = observer_;
      if (observer != nullptr) ++observer->running;
    }
    if (observer == nullptr) return noErr;
    const Observer* outer = std::exchange(tCurrentObserver, observer.get());
    observer->notify();
    tCurrentObserver = outer;
    {
      tovelin::MutexLock lock(mutex_);
      --observer->running;
    }
    observerDone_.notifyAll();
    return noErr;
  }

  const void* dequeue() {
    tovelin::MutexLock lock(mutex_);
    if (count_ == 0) return nullptr;
    const void* element = slots_[head_];
    head_ = (head_ + 1) % capacity_;
    --count_;
    return element;
  }

  const void* head() {
    tovelin::MutexLock lock(mutex_);
    return count_ == 0 ? nullptr : slots_[head_];
  }

  void reset() {
    tovelin::MutexLock lock(mutex_);
    head_ = 0;
    count_ = 0;
  }

  int32_t capacity() const { return static_cast<int32_t>(capacity_); }
  int32_t count() {
    tovelin::MutexLock lock(mutex_);
    return static_cast<int32_t>(count_);
  }

  void setObserver(std::function<void()> notify) {
    std::shared_ptr<Observer> next;
    if (notify) next = std::make_shared<Observer>(Observer{std::move(notify), 0});
    tovelin::MutexLock lock(mutex_);
    std::shared_ptr<Observer> previous = std::exchange(observer_, std::move(next));
    if (previous == nullptr) return;
    int own = tCurrentObserver == previous.get() ? 1 : 0;
    while (previous->running > own) observerDone_.wait(mutex_);
  }

 private:
  tovelin::Mutex mutex_;
  tovelin::ConditionVariable observerDone_;
  struct FreeSlots {
    void operator()(const void** slots) const { std::free(slots); }
  };
  // From calloc, so that a large capacity costs address space, not memory,
  // until the queue fills. The entries are under mutex_.
  const std::unique_ptr<const void*[], FreeSlots> slots_;
  const size_t capacity_;
  size_t head_ TOVELIN_GUARDED_BY(mutex_) = 0;
  size_t count_ TOVELIN_GUARDED_BY(mutex_) = 0;
  std::shared_ptr<Observer> observer_ TOVELIN_GUARDED_BY(mutex_);
};

}  // namespace

CFTypeID CMSimpleQueueGetTypeID() { return SimpleQueue::type(); }

OSStatus CMSimpleQueueCreate(CFAllocatorRef, int32_t capacity, CMSimpleQueueRef* queueOut) {
  if (queueOut == nullptr) return kCMSimpleQueueError_RequiredParameterMissing;
  *queueOut = nullptr;
  if (capacity < 1) return kCMSimpleQueueError_ParameterOutOfRange;
  auto* slots =
      static_cast<const void**>(std::calloc(static_cast<size_t>(capacity), sizeof(void*)));
  if (slots == nullptr) return kCMSimpleQueueError_AllocationFailed;
  *queueOut = (new SimpleQueue(slots, capacity))->ref();
  return noErr;
}

OSStatus CMSimpleQueueEnqueue(CMSimpleQueueRef ref, const void* element) {
  // A call without an element to report has only the status to fail with.
  if (auto fault = platform::takeFault("CMSimpleQueueEnqueue")) return fault->status;
  SimpleQueue* queue = SimpleQueue::from(ref);
  if (queue == nullptr || element == nullptr) return kCMSimpleQueueError_RequiredParameterMissing;
  return queue->enqueue(element);
}

const void* CMSimpleQueueDequeue(CMSimpleQueueRef ref) {
  SimpleQueue* queue = SimpleQueue::from(ref);
  return queue == nullptr ? nullptr : queue->dequeue();
}

const void* CMSimpleQueueGetHead(CMSimpleQueueRef ref) {
  SimpleQueue* queue = SimpleQueue::from(ref);
  return queue == nullptr ? nullptr : queue->head();
}

OSStatus CMSimpleQueueReset(CMSimpleQueueRef ref) {
  SimpleQueue* queue = SimpleQueue::from(ref);
  if (queue == nullptr) return kCMSimpleQueueError_RequiredParameterMissing;
  queue->reset();
  return noErr;
}

int32_t CMSimpleQueueGetCapacity(CMSimpleQueueRef ref) {
  SimpleQueue* queue = SimpleQueue::from(ref);
  return queue == nullptr ? 0 : queue->capacity();
}

int32_t CMSimpleQueueGetCount(CMSimpleQueueRef ref) {
  SimpleQueue* queue = SimpleQueue::from(ref);
  return queue == nullptr ? 0 : queue->count();
}

namespace platform {

void setSimpleQueueEnqueueObserver(CMSimpleQueueRef ref, std::function<void()> observer) {
  if (SimpleQueue* queue = SimpleQueue::from(ref)) queue->setObserver(std::move(observer));
}

}  // namespace platform
