// The replaceable global operator new and delete, counting for
// media_testing::AllocationCounter. Include in exactly one source file of a
// binary: the definitions replace the operators for the whole process.
#pragma once

#include <utility>

#include "MediaTestSupport.h"
#include "ReplaceGlobalNewCounting.h"

namespace media_testing {
namespace allocation_counting {

inline thread_local bool tCounting = false;
inline thread_local uint64_t tAllocations = 0;

}  // namespace allocation_counting

AllocationCounter::AllocationCounter()
    : start_(allocation_counting::tAllocations),
      wasCounting_(std::exchange(allocation_counting::tCounting, true)) {}

AllocationCounter::~AllocationCounter() { allocation_counting::tCounting = wasCounting_; }

uint64_t AllocationCounter::count() const { return allocation_counting::tAllocations - start_; }

}  // namespace media_testing

void global_new::noteAllocation() {
  if (media_testing::allocation_counting::tCounting)
    ++media_testing::allocation_counting::tAllocations;
}
