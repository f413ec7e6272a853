// An allocator that keeps small blocks for reuse, so that containers which
// come and go once a frame (a message's payload, the entries of the books
// on frames in flight) stop going to the heap once warm.
//
// Every allocation of at most kBlockBytes takes a whole block of that size;
// a freed block goes back to a cache of the freeing thread, which keeps at
// most kKeptBlocks of them and gives the rest to the heap. Larger
// allocations go straight to the heap. All allocators of one block size are
// equal, so containers move and swap freely between threads; a block freed
// on another thread than the one that took it simply joins that thread's
// cache. A thread's cache goes back to the heap when the thread ends.
//
// Thread-safety: any thread; each thread has caches of its own.
#pragma once

#include <cstddef>
#include <new>

namespace tovelin {

template <std::size_t kBlockBytes>
class BlockCache {
 public:
  static constexpr std::size_t kKeptBlocks = 32;

  static void* take() {
    if (!tEnded) {
      Blocks& blocks = cache();
      if (blocks.count > 0) return blocks.kept[--blocks.count];
    }
    return ::operator new(kBlockBytes);
  }

  static void give(void* block) noexcept {
    if (!tEnded) {
      Blocks& blocks = cache();
      if (blocks.count < kKeptBlocks) {
        blocks.kept[blocks.count++] = block;
        return;
      }
    }
    ::operator delete(block);
  }

 private:
  struct Blocks {
    void* kept[kKeptBlocks];
    std::size_t count = 0;
    ~Blocks() {
      // Whatever the thread frees from here on goes to the heap.
      tEnded = true;
      while (count > 0) ::operator delete(kept[--count]);
    }
  };

  static Blocks& cache() {
    static thread_local Blocks blocks;
    return blocks;
  }

  // Trivially destructible, so still readable while the thread's caches are
  // destroyed.
  static inline thread_local bool tEnded = false;
};

template <class T, std::size_t kBlockBytes>
class RecyclingAllocator {
 public:
  using value_type = T;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  template <class U>
  struct rebind {
    using other = RecyclingAllocator<U, kBlockBytes>;
  };

  RecyclingAllocator() noexcept = default;
  template <class U>
  RecyclingAllocator(const RecyclingAllocator<U, kBlockBytes>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > kBlockBytes / sizeof(T)) {
      if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
      return static_cast<T*>(::operator new(count * sizeof(T)));
    }
    return static_cast<T*>(BlockCache<kBlockBytes>::take());
  }

  void deallocate(T* pointer, std::size_t count) noexcept {
    if (count > kBlockBytes / sizeof(T)) {
      ::operator delete(pointer);
      return;
    }
    BlockCache<kBlockBytes>::give(pointer);
  }

  template <class U>
  bool operator==(const RecyclingAllocator<U, kBlockBytes>&) const noexcept {
    return true;
  }
};

}  // namespace tovelin
