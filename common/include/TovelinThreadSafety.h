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
// analysis must see are a tovelin::Mutex, held through a tovelin::MutexLock
// (or a std::unique_lock<tovelin::Mutex> where a condition variable waits).
#pragma once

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
  std::mutex mutex_;
};

// Holds a Mutex for its scope.
class TOVELIN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) TOVELIN_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() TOVELIN_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace tovelin
