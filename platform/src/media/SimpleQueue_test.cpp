/*
 * Exercises the CMSimpleQueue calls and the platform's enqueue observer: ring order, full and
 * empty queues, bad arguments, memory cost, concurrent use and observer removal. Elements are
 * numbers disguised as pointers, so a dequeued value can be compared directly or turned back into
 * the number it came from. The helper makeQueue hands each new queue to an owning local, which
 * must outlive the threads and observers that capture it. The threaded tests therefore join their
 * threads before returning, and use atomics and promises to fix the order of events.
 */
#include <CoreMedia/CoreMedia.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "MediaTestSupport.h"
#include "media/MediaInternal.h"

namespace {

using media_testing::own;
using media_testing::Owned;

// Uses EXPECT because ASSERT needs a function returning void; after a failed create the test goes
// on with whatever the pointer holds.
Owned<CMSimpleQueueRef> makeQueue(int32_t capacity) {
  CMSimpleQueueRef queue = nullptr;
  EXPECT_EQ(CMSimpleQueueCreate(kCFAllocatorDefault, capacity, &queue), noErr);
  return own(queue);
}

// Distinct non-null element values; the queue never dereferences them.
const void* element(uintptr_t n) { return reinterpret_cast<const void*>(n + 1); }

// Round 0 adds 0, 1, 2 and removes 0, 1; round 1 adds 3, 4 and finds 2 at the head. After five
// rounds 11 elements went in and 10 came out, which leaves the one counted at the end.
TEST(SimpleQueueTest, FirstInFirstOutAcrossTheRingsEnd) {
  auto queue = makeQueue(3);
  EXPECT_EQ(CMSimpleQueueGetCapacity(queue.get()), 3);
  uintptr_t next = 0;
  uintptr_t expected = 0;
  // Enough rounds for head and tail to wrap several times.
  for (int round = 0; round < 5; ++round) {
    while (CMSimpleQueueGetCount(queue.get()) < 3) {
      ASSERT_EQ(CMSimpleQueueEnqueue(queue.get(), element(next++)), noErr);
    }
    EXPECT_EQ(CMSimpleQueueGetHead(queue.get()), element(expected));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(CMSimpleQueueDequeue(queue.get()), element(expected++));
  }
  EXPECT_EQ(CMSimpleQueueGetCount(queue.get()), 1);
}

// With a single slot, a refused element that was stored anyway would show up either in place of
// element(1) or as a second dequeue result.
TEST(SimpleQueueTest, FullQueueRefusesAndStaysUnchanged) {
  auto queue = makeQueue(1);
  ASSERT_EQ(CMSimpleQueueEnqueue(queue.get(), element(1)), noErr);
  EXPECT_EQ(CMSimpleQueueEnqueue(queue.get(), element(2)), kCMSimpleQueueError_QueueIsFull);
  EXPECT_EQ(CMSimpleQueueGetCount(queue.get()), 1);
  EXPECT_EQ(CMSimpleQueueDequeue(queue.get()), element(1));
  EXPECT_EQ(CMSimpleQueueDequeue(queue.get()), nullptr);
  EXPECT_EQ(CMSimpleQueueGetHead(queue.get()), nullptr);
}

// The element added after the reset must come out first; a leftover from the three earlier ones
// would appear in its place.
TEST(SimpleQueueTest, ResetEmptiesTheQueue) {
  auto queue = makeQueue(4);
  for (uintptr_t i = 0; i < 3; ++i) CMSimpleQueueEnqueue(queue.get(), element(i));
  EXPECT_EQ(CMSimpleQueueReset(queue.get()), noErr);
  EXPECT_EQ(CMSimpleQueueGetCount(queue.get()), 0);
  EXPECT_EQ(CMSimpleQueueDequeue(queue.get()), nullptr);
  ASSERT_EQ(CMSimpleQueueEnqueue(queue.get(), element(9)), noErr);
  EXPECT_EQ(CMSimpleQueueDequeue(queue.get()), element(9));
}

TEST(SimpleQueueTest, InvalidArguments) {
  CMSimpleQueueRef queue = nullptr;
  for (int32_t capacity : {0, -1}) {
    EXPECT_EQ(CMSimpleQueueCreate(kCFAllocatorDefault, capacity, &queue),
              kCMSimpleQueueError_ParameterOutOfRange);
    // The pointer starts null, so this shows that a refused create hands out no queue.
    EXPECT_EQ(queue, nullptr);
  }
  EXPECT_EQ(CMSimpleQueueCreate(kCFAllocatorDefault, 1, nullptr),
            kCMSimpleQueueError_RequiredParameterMissing);

  auto real = makeQueue(2);
  // Null cannot be an element, because dequeue returns null to say that the queue is empty.
  EXPECT_EQ(CMSimpleQueueEnqueue(real.get(), nullptr),
            kCMSimpleQueueError_RequiredParameterMissing);
  EXPECT_EQ(CMSimpleQueueGetCount(real.get()), 0);
  EXPECT_EQ(CMSimpleQueueEnqueue(nullptr, element(1)),
            kCMSimpleQueueError_RequiredParameterMissing);
  EXPECT_EQ(CMSimpleQueueDequeue(nullptr), nullptr);
  EXPECT_EQ(CMSimpleQueueGetCount(nullptr), 0);
}

// Resident memory of this process, in bytes.
size_t residentBytes() {
  // The first two fields of statm are the total and resident sizes in pages; the first is read
  // only to reach the second. With 4,096-byte pages, 2,500 resident pages give 10,240,000 bytes. A
  // file that cannot be opened or parsed gives 0.
  long pages = 0;
  long resident = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

#if defined(__SANITIZE_THREAD__)
// GCC announces the sanitizer with a macro, Clang through __has_feature. The latter needs its own
// nested #if, since a preprocessor without it could not parse the call in a combined condition.
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// 2^27 slots of 8 bytes are 1 GiB of address space, yet resident memory may grow by less than 64
// MiB. This holds only while creation leaves the slots untouched.
TEST(SimpleQueueTest, LargeCapacityCostsNoMemoryUntilUsed) {
  // That allocator clears large blocks by hand, touching every page.
  if (kThreadSanitizer) GTEST_SKIP() << "not measurable under the thread sanitizer";
  constexpr int32_t kCapacity = 1 << 27;  // a gigabyte of slots
  size_t before = residentBytes();
  CMSimpleQueueRef made = nullptr;
  // Called directly, not through makeQueue, because there a failed allocation would count as a
  // test failure and here it leads to a skip.
  OSStatus status = CMSimpleQueueCreate(kCFAllocatorDefault, kCapacity, &made);
  if (status == kCMSimpleQueueError_AllocationFailed) GTEST_SKIP() << "no address space here";
  ASSERT_EQ(status, noErr);
  auto queue = own(made);
  EXPECT_LT(residentBytes() - before, size_t{64} << 20);
  EXPECT_EQ(CMSimpleQueueGetCapacity(queue.get()), kCapacity);
  ASSERT_EQ(CMSimpleQueueEnqueue(queue.get(), element(7)), noErr);
  EXPECT_EQ(CMSimpleQueueDequeue(queue.get()), element(7));
}

// Pushes 80,000 distinct numbers through 8 slots, so that producers and consumers meet both full
// and empty queues.
TEST(SimpleQueueTest, ConcurrentProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr uintptr_t kPerProducer = 20'000;
  auto queue = makeQueue(8);
  std::atomic<uintptr_t> consumed{0};
  std::vector<std::vector<uintptr_t>> seen(kConsumers);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      // The index advances only after a successful enqueue, so a refused element is tried again
      // and order within a producer is kept.
      for (uintptr_t i = 0; i < kPerProducer;) {
        // Each producer owns a range of numbers: item 5 of producer 2 is 40,005, and dividing by
        // 20,000 later gives back producer 2.
        OSStatus status = CMSimpleQueueEnqueue(queue.get(), element(p * kPerProducer + i));
        if (status == noErr) {
          ++i;
        } else {
          ASSERT_EQ(status, kCMSimpleQueueError_QueueIsFull);
          std::this_thread::yield();
        }
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      // An empty queue may just mean that the producers are behind, so consumers stop on the
      // shared total instead.
      while (consumed.load() < kProducers * kPerProducer) {
        if (const void* value = CMSimpleQueueDequeue(queue.get())) {
          // The outer vector has its full size before the threads start and each consumer appends
          // only to its own entry, so no lock is needed.
          seen[c].push_back(reinterpret_cast<uintptr_t>(value) - 1);
          consumed.fetch_add(1);
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<uintptr_t> all;
  for (int c = 0; c < kConsumers; ++c) {
    // Each consumer sees every producer's elements in the order they were made.
    std::vector<uintptr_t> lastOfProducer(kProducers, 0);
    // Tells whether a producer was seen yet; the 0 in lastOfProducer cannot, as 0 is also the
    // first number of producer 0.
    std::vector<bool> any(kProducers, false);
    for (uintptr_t value : seen[c]) {
      size_t producer = value / kPerProducer;
      if (any[producer]) {
        EXPECT_GT(value, lastOfProducer[producer]);
      }
      any[producer] = true;
      lastOfProducer[producer] = value;
      all.insert(value);
    }
  }
  // The set drops repeats: one element lost and another delivered twice would still bring the
  // total to 80,000, but leave 79,999 here.
  EXPECT_EQ(all.size(), kProducers * kPerProducer);
  EXPECT_EQ(CMSimpleQueueGetCount(queue.get()), 0);
}

// The first call empties the single slot, making room for the second enqueue. The second call
// leaves its element, so the third enqueue is refused, and neither that nor the null one may raise
// the count above 2.
TEST(SimpleQueueTest, ObserverRunsAfterEachSuccessfulEnqueueOutsideTheLock) {
  auto queue = makeQueue(1);
  std::vector<const void*> dequeuedByObserver;
  int calls = 0;
  platform::setSimpleQueueEnqueueObserver(queue.get(), [&] {
    ++calls;
    // The element is already in the queue, and the queue can be used from here.
    EXPECT_EQ(CMSimpleQueueGetCount(queue.get()), 1);
    if (calls == 1) dequeuedByObserver.push_back(CMSimpleQueueDequeue(queue.get()));
  });
  ASSERT_EQ(CMSimpleQueueEnqueue(queue.get(), element(1)), noErr);
  EXPECT_EQ(dequeuedByObserver, std::vector<const void*>{element(1)});
  ASSERT_EQ(CMSimpleQueueEnqueue(queue.get(), element(2)), noErr);
  EXPECT_EQ(CMSimpleQueueEnqueue(queue.get(), element(3)), kCMSimpleQueueError_QueueIsFull);
  EXPECT_EQ(CMSimpleQueueEnqueue(queue.get(), nullptr),
            kCMSimpleQueueError_RequiredParameterMissing);
  EXPECT_EQ(calls, 2);

  platform::setSimpleQueueEnqueueObserver(queue.get(), {});
  // Makes room, so that the next enqueue succeeds and only the removed observer explains the
  // unchanged count.
  CMSimpleQueueDequeue(queue.get());
  ASSERT_EQ(CMSimpleQueueEnqueue(queue.get(), element(4)), noErr);
  EXPECT_EQ(calls, 2);
}

// Parks an observer call on one thread while another removes the observer, and checks that the
// removal returns only after the call has ended.
TEST(SimpleQueueTest, RemovingTheObserverWaitsForARunningCall) {
  auto queue = makeQueue(2);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  platform::setSimpleQueueEnqueueObserver(queue.get(), [&] {
    entered.set_value();
    released.wait();
    finished = true;
  });
  std::thread producer([&] { CMSimpleQueueEnqueue(queue.get(), element(1)); });
  // Without this wait the removal could come first and find no running call to wait for.
  entered.get_future().wait();

  std::atomic<bool> removed{false};
  std::thread remover([&] {
    platform::setSimpleQueueEnqueueObserver(queue.get(), {});
    removed = true;
  });
  // Gives a removal that does not wait time to show itself. A slow remover thread cannot fail the
  // check, since the flag is then still false.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(removed.load());
  // Must come before the join: the remover waits for the observer, which waits for this promise.
  release.set_value();
  remover.join();
  EXPECT_TRUE(finished.load());
  producer.join();
}

// Removal waits for a running call, so a removal from inside that call must be exempt or it would
// wait for itself. Two slots let both enqueues succeed, and only the first is observed.
TEST(SimpleQueueTest, ObserverMayRemoveItself) {
  auto queue = makeQueue(2);
  int calls = 0;
  platform::setSimpleQueueEnqueueObserver(queue.get(), [&] {
    ++calls;
    platform::setSimpleQueueEnqueueObserver(queue.get(), {});
  });
  ASSERT_EQ(CMSimpleQueueEnqueue(queue.get(), element(1)), noErr);
  ASSERT_EQ(CMSimpleQueueEnqueue(queue.get(), element(2)), noErr);
  EXPECT_EQ(calls, 1);
}

}  // namespace
