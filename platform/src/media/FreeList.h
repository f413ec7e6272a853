// A bounded stack of recycled objects, so that types made once per frame
// (sample buffers, pixel buffer shells) cost no allocation in steady state.
//
// Thread-safety: push and pop may be called from any thread.
#pragma once

#include <array>
#include <cstddef>

#include "TovelinThreadSafety.h"

namespace platform {

template <class T, size_t Capacity>
class FreeList {
 public:
  // An idle object, or null when none is left.
  T* pop() {
    tovelin::MutexLock lock(mutex_);
    return count_ == 0 ? nullptr : items_[--count_];
  }
  // False when the list is full; the caller then frees the object itself.
  bool push(T* item) {
    tovelin::MutexLock lock(mutex_);
    if (count_ == Capacity) return false;
    items_[count_++] = item;
    return true;
  }

 private:
  tovelin::Mutex mutex_;
  std::array<T*, Capacity> items_ TOVELIN_GUARDED_BY(mutex_){};
  size_t count_ TOVELIN_GUARDED_BY(mutex_) = 0;
};

}  // namespace platform
