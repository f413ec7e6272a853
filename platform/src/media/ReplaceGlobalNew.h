// The replaceable global operator new and delete, counting for
// media_testing::AllocationCounter. Include in exactly one source file of a
// binary: the definitions replace the operators for the whole process.
#pragma once

#include <cstdlib>
#include <new>
#include <utility>

#include "media/MediaTestSupport.h"

namespace media_testing {
namespace allocation_counting {

inline thread_local bool tCounting = false;
inline thread_local uint64_t tAllocations = 0;

inline void* allocate(std::size_t size) {
  if (tCounting) ++tAllocations;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace allocation_counting

AllocationCounter::AllocationCounter()
    : start_(allocation_counting::tAllocations),
      wasCounting_(std::exchange(allocation_counting::tCounting, true)) {}

AllocationCounter::~AllocationCounter() { allocation_counting::tCounting = wasCounting_; }

uint64_t AllocationCounter::count() const { return allocation_counting::tAllocations - start_; }

}  // namespace media_testing

void* operator new(std::size_t size) {
  if (void* memory = media_testing::allocation_counting::allocate(size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* memory = media_testing::allocation_counting::allocate(size)) return memory;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return media_testing::allocation_counting::allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return media_testing::allocation_counting::allocate(size);
}
// Paired with the operators above so that a checker that matches
// allocation and release functions sees malloc with free. The compiler
// cannot see that the replaced new is malloc, hence the pragma.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
