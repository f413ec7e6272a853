// The annotated lock types must behave as the std types they stand for: a
// wait gives the mutex back while it sleeps and holds it again on return,
// and a scope let go of early never unlocks on leaving.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "TovelinThreadSafety.h"

namespace {

using namespace std::chrono_literals;

// Whether a thread other than the caller can take `mutex` right now.
bool freeForAnotherThread(tovelin::Mutex& mutex) {
  return std::async(std::launch::async,
                    [&mutex] {
                      if (!mutex.try_lock()) return false;
                      mutex.unlock();
                      return true;
                    })
      .get();
}

TEST(ConditionVariableTest, WaitUntilTimesOutWithTheMutexHeldAgain) {
  tovelin::Mutex mutex;
  tovelin::ConditionVariable changed;
  tovelin::MutexLock lock(mutex);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(changed.waitUntil(mutex, start + 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_FALSE(freeForAnotherThread(mutex));
}

struct Flag {
  tovelin::Mutex mutex;
  tovelin::ConditionVariable changed;
  bool ready TOVELIN_GUARDED_BY(mutex) = false;
};

TEST(ConditionVariableTest, AWaiterLetsGoOfTheMutexAndSeesTheChangeMadeUnderIt) {
  Flag flag;
  tovelin::MutexLock lock(flag.mutex);
  // The setter can take the mutex only while the waiter sleeps on it.
  std::thread setter([&flag] {
    tovelin::MutexLock setterLock(flag.mutex);
    flag.ready = true;
    flag.changed.notifyAll();
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!flag.ready && flag.changed.waitUntil(flag.mutex, deadline)) {
  }
  EXPECT_TRUE(flag.ready);
  lock.unlock();
  setter.join();
}

TEST(MutexLockTest, UnlockLetsOthersInUntilLockTakesItBack) {
  tovelin::Mutex mutex;
  tovelin::MutexLock lock(mutex);
  lock.unlock();
  EXPECT_TRUE(freeForAnotherThread(mutex));
  lock.lock();
  EXPECT_FALSE(freeForAnotherThread(mutex));
}

// Takes `mutex` through a scope, lets go of it early, then takes it directly:
// the scope's end must leave it held. The analysis cannot follow one mutex
// held both ways, so it is only told the mutex is held on return.
void lockAgainAfterTheScopeLetGo(tovelin::Mutex& mutex)
    TOVELIN_ACQUIRE(mutex) TOVELIN_NO_THREAD_SAFETY_ANALYSIS {
  tovelin::MutexLock lock(mutex);
  lock.unlock();
  mutex.lock();
}

TEST(MutexLockTest, AScopeLetGoOfEarlyDoesNotUnlockOnLeaving) {
  tovelin::Mutex mutex;
  lockAgainAfterTheScopeLetGo(mutex);
  EXPECT_FALSE(freeForAnotherThread(mutex));
  mutex.unlock();
  EXPECT_TRUE(freeForAnotherThread(mutex));
}

}  // namespace
