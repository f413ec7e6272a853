// What the recycling allocator is for: containers that gain and lose their
// contents once a frame stop going to the heap once warm, and nothing is
// lost when blocks change threads or a thread ends.
#include "RecyclingAllocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "ReplaceGlobalNewCounting.h"

namespace {

thread_local bool tCounting = false;
thread_local uint64_t tAllocations = 0;

}  // namespace

void global_new::noteAllocation() {
  if (tCounting) ++tAllocations;
}

namespace {

constexpr std::size_t kBlock = 64;
template <class T>
using Recycling = tovelin::RecyclingAllocator<T, kBlock>;

// Heap allocations this thread makes while `work` runs.
uint64_t heapAllocations(const std::function<void()>& work) {
  tAllocations = 0;
  tCounting = true;
  work();
  tCounting = false;
  return tAllocations;
}

struct SteadyCase {
  const char* name;
  // One frame's worth of use: the container is filled and emptied again.
  std::function<void()> frame;
  uint64_t heapAllocationsPerFrame;
};

class SteadyStateTest : public testing::TestWithParam<SteadyCase> {};

TEST_P(SteadyStateTest, MakesTheExpectedHeapAllocationsOnceWarm) {
  const SteadyCase& steady = GetParam();
  for (int i = 0; i < 4; ++i) steady.frame();  // warm
  EXPECT_EQ(heapAllocations([&] {
              for (int i = 0; i < 100; ++i) steady.frame();
            }),
            100 * steady.heapAllocationsPerFrame);
}

std::map<uint64_t, uint64_t, std::less<>, Recycling<std::pair<const uint64_t, uint64_t>>> gBook;
std::set<uint64_t, std::less<>, Recycling<uint64_t>> gIds;
uint64_t gNextKey = 0;

INSTANTIATE_TEST_SUITE_P(
    Containers, SteadyStateTest,
    testing::Values(SteadyCase{"AMapThatGainsAndLosesEntries",
                               [] {
                                 // Keys always new, as send and delivery ids are.
                                 for (int i = 0; i < 8; ++i) gBook.emplace(++gNextKey, 0);
                                 while (gBook.size() > 2) gBook.erase(gBook.begin());
                               },
                               0},
                    SteadyCase{"ASetThatGainsAndLosesIds",
                               [] {
                                 gIds.insert(++gNextKey);
                                 gIds.erase(gIds.begin());
                               },
                               0},
                    SteadyCase{"AVectorWithinTheBlock",
                               [] {
                                 std::vector<uint8_t, Recycling<uint8_t>> bytes;
                                 bytes.reserve(kBlock);
                                 bytes.assign(kBlock, 7);
                               },
                               0},
                    SteadyCase{"AVectorGrowingOutOfTheBlock",
                               [] {
                                 // 64 bytes come from the cache, 128 from the heap.
                                 std::vector<uint8_t, Recycling<uint8_t>> bytes(kBlock);
                                 bytes.resize(2 * kBlock);
                               },
                               1}),
    [](const testing::TestParamInfo<SteadyCase>& info) { return std::string(info.param.name); });

TEST(RecyclingAllocatorTest, TheNextAllocationTakesTheBlockJustFreed) {
  Recycling<uint8_t> allocator;
  // Whatever earlier cases left in this thread's cache is taken first, so
  // that the cache has room for the block freed below.
  std::vector<uint8_t*> held;
  for (std::size_t i = 0; i < tovelin::BlockCache<kBlock>::kKeptBlocks; ++i)
    held.push_back(allocator.allocate(1));
  uint8_t* first = allocator.allocate(10);
  allocator.deallocate(first, 10);
  uint8_t* second = allocator.allocate(kBlock);
  EXPECT_EQ(second, first);
  allocator.deallocate(second, kBlock);
  for (uint8_t* block : held) allocator.deallocate(block, 1);
}

TEST(RecyclingAllocatorTest, AThreadKeepsNoMoreThanItsShareOfBlocks) {
  constexpr std::size_t kept = tovelin::BlockCache<kBlock>::kKeptBlocks;
  Recycling<uint64_t> allocator;
  std::vector<uint64_t*> blocks;
  for (std::size_t i = 0; i < kept + 8; ++i) blocks.push_back(allocator.allocate(1));
  for (uint64_t* block : blocks) allocator.deallocate(block, 1);
  // Only the kept ones come back without the heap.
  EXPECT_EQ(heapAllocations([&] {
              for (std::size_t i = 0; i < kept + 8; ++i) blocks[i] = allocator.allocate(1);
            }),
            8u);
  for (uint64_t* block : blocks) allocator.deallocate(block, 1);
}

TEST(RecyclingAllocatorTest, BlocksFreedOnAnotherThreadJoinThatThreadsCache) {
  // Made here, emptied and dropped on a thread that then ends: its cache
  // goes back to the heap with it (a leak checker would see otherwise).
  std::vector<std::set<uint64_t, std::less<>, Recycling<uint64_t>>> sets(4);
  for (auto& ids : sets)
    for (uint64_t id = 0; id < 8; ++id) ids.insert(id);
  std::atomic<uint64_t> reused{0};
  std::thread other([&] {
    sets.clear();
    reused = heapAllocations([] {
      std::set<uint64_t, std::less<>, Recycling<uint64_t>> again;
      for (uint64_t id = 0; id < 8; ++id) again.insert(id);
    });
  });
  other.join();
  EXPECT_EQ(reused.load(), 0u);
}

TEST(RecyclingAllocatorTest, LargerAllocationsAreTheHeapsOwn) {
  Recycling<uint8_t> allocator;
  EXPECT_EQ(heapAllocations([&] {
              for (int i = 0; i < 10; ++i)
                allocator.deallocate(allocator.allocate(kBlock + 1), kBlock + 1);
            }),
            10u);
}

}  // namespace
