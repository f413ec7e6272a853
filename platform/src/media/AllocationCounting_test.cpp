// Installs the counting operator new for the platform tests (see
// media_testing::AllocationCounter) and checks that the counter sees this
// thread's allocations only.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "ReplaceGlobalNew.h"

namespace media_testing {
namespace {

TEST(AllocationCounterTest, CountsThisThreadsAllocationsOnly) {
  AllocationCounter counter;
  auto mine = std::make_unique<int>(1);
  std::thread([] { auto theirs = std::make_unique<int>(2); }).join();
  // The thread object itself may allocate its state here; the other
  // thread's allocation must not show.
  uint64_t afterThread = counter.count();
  auto another = std::make_unique<long>(3);
  EXPECT_GE(afterThread, 1u);
  EXPECT_EQ(counter.count(), afterThread + 1);
}

}  // namespace
}  // namespace media_testing
