// A bounded stack of recycled objects, so that types made once per frame
// (sample buffers, pixel buffer shells) cost no allocation in steady state.
//
// Thread-safety: push and pop may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>

namespace platform {

template <class T, size_t Capacity>
class FreeList {
 public:
  // An idle object, or null when none is left.
  T* pop() {
    std::lock_guard lock(mutex_);
    return count_ == 0 ? nullptr : items_[--count_];
  }
  // False when the list is full; the caller then frees the object itself.
  bool push(T* item) {
    std::lock_guard lock(mutex_);
    if (count_ == Capacity) return false;
    items_[count_++] = item;
    return true;
  }

 private:
  std::mutex mutex_;
  std::array<T*, Capacity> items_{};
  size_t count_ = 0;
};

}  // namespace platform
