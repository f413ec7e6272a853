// The replaceable global operator new and delete on malloc and free, each
// new first calling global_new::noteAllocation(), which the file
// that includes this one defines (what it counts, and on which threads).
// Include in exactly one source file of a binary: the definitions replace
// the operators for the whole process.
#pragma once

#include <cstdlib>
#include <new>

namespace global_new {

void noteAllocation();

inline void* allocate(std::size_t size) {
  noteAllocation();
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace global_new

void* operator new(std::size_t size) {
  if (void* memory = global_new::allocate(size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* memory = global_new::allocate(size)) return memory;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return global_new::allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return global_new::allocate(size);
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
