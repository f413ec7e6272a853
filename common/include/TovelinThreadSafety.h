// Locking annotations for clang's thread-safety analysis, shared by both
// deliverables, the platform and the tools.
//
// What it promises: under clang with -Wthread-safety every field marked
// TOVELIN_GUARDED_BY(m) is touched only with m held, every function marked
// TOVELIN_REQUIRES(m) is called only with m held, and TOVELIN_ACQUIRED_BEFORE
// states a lock order the compiler checks (-Wthread-safety-beta). Under other
// compilers the macros vanish and the types are plain std::mutex wrappers.
//
// std::mutex of libstdc++ carries no capability attribute, so locks the
// analysis must see are a tovelin::Mutex, held through a tovelin::MutexLock,
// and waited on through a tovelin::ConditionVariable. The analysis does not
// look into lambdas, so a wait's condition is a loop at the call site, where
// it can see the lock is held:
//   while (!ready_) changed_.wait(mutex_);
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TOVELIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TOVELIN_THREAD_ANNOTATION(x)
#endif

#define TOVELIN_CAPABILITY(name) TOVELIN_THREAD_ANNOTATION(capability(name))
#define TOVELIN_SCOPED_CAPABILITY TOVELIN_THREAD_ANNOTATION(scoped_lockable)
#define TOVELIN_GUARDED_BY(lock) TOVELIN_THREAD_ANNOTATION(guarded_by(lock))
#define TOVELIN_PT_GUARDED_BY(lock) TOVELIN_THREAD_ANNOTATION(pt_guarded_by(lock))
#define TOVELIN_ACQUIRED_BEFORE(...) TOVELIN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define TOVELIN_ACQUIRED_AFTER(...) TOVELIN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define TOVELIN_REQUIRES(...) TOVELIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TOVELIN_ACQUIRE(...) TOVELIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TOVELIN_RELEASE(...) TOVELIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TOVELIN_TRY_ACQUIRE(...) TOVELIN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TOVELIN_EXCLUDES(...) TOVELIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TOVELIN_ASSERT_CAPABILITY(lock) TOVELIN_THREAD_ANNOTATION(assert_capability(lock))
#define TOVELIN_RETURN_CAPABILITY(lock) TOVELIN_THREAD_ANNOTATION(lock_returned(lock))
#define TOVELIN_NO_THREAD_SAFETY_ANALYSIS TOVELIN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tovelin {

// A non-recursive mutex the analysis knows about. Constant-initialised, so it
// is ready before any static constructor runs.
class TOVELIN_CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TOVELIN_ACQUIRE() { mutex_.lock(); }
  void unlock() TOVELIN_RELEASE() { mutex_.unlock(); }
  bool try_lock() TOVELIN_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // For code the analysis cannot follow (a lock held across a callback the
  // caller set up): tells it the lock is held here.
  void assertHeld() const TOVELIN_ASSERT_CAPABILITY(this) {}

 private:
  friend class ConditionVariable;
  std::mutex mutex_;
};

// Holds a Mutex for its scope; unlock() and lock() let go of it for a
// stretch in the middle (a callback that must run unlocked).
class TOVELIN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) TOVELIN_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() TOVELIN_RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() TOVELIN_RELEASE() {
    mutex_.unlock();
    held_ = false;
  }
  void lock() TOVELIN_ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

// A condition variable over a Mutex, as cheap as std::condition_variable.
// Each wait lets go of the mutex while it sleeps and holds it again when it
// returns, so to the analysis the mutex stays held throughout. Wakes may be
// spurious: callers wait in a loop on their own condition.
class ConditionVariable {
 public:
  ConditionVariable() = default;
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  void wait(Mutex& mutex) TOVELIN_REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    condition_.wait(lock);
    lock.release();
  }
  // False once `deadline` has passed.
  template <class Clock, class Duration>
  bool waitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
      TOVELIN_REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    const bool woken = condition_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }

  void notifyOne() noexcept { condition_.notify_one(); }
  void notifyAll() noexcept { condition_.notify_all(); }

 private:
  std::condition_variable condition_;
};

}  // namespace tovelin
