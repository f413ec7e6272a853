#include <dirent.h>
#include <dispatch/dispatch.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/DispatchInternal.h"

namespace {

using namespace std::chrono_literals;

dispatch_queue_t makeQueue(const char* label = "test.queue") {
  return dispatch_queue_create(label, DISPATCH_QUEUE_SERIAL);
}

// Waits for everything queued on `queue` so far.
void drain(const dispatch_queue_t& queue) {
  // An empty block is enough: on a serial queue, dispatch_sync returns only after the items ahead
  // of it have run.
  dispatch_sync(queue, [] {});
}

// The predicate is tried before the deadline is looked at, so even a zero limit gives it one try.
// After that it is polled about once a millisecond.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Linux lists one directory per thread under /proc/self/task. The "." and ".." entries start with
// a dot and add 0; if the directory can't be opened, the result is 0.
int threadCount() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

TEST(DispatchQueue, RunsItemsOneAtATimeInSubmissionOrder) {
  auto queue = makeQueue();
  std::vector<int> order;
  std::atomic<int> running{0};
  // A plain bool and an unlocked vector will do, because only queue items write them and the test
  // reads them after drain.
  bool overlapped = false;
  for (int i = 0; i < 2000; ++i) {
    dispatch_async(queue, [&, i] {
      // fetch_add returns the value before the add, so anything but 0 means another item was still
      // between its add and its sub.
      if (running.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      running.fetch_sub(1);
    });
  }
  drain(queue);
  ASSERT_EQ(order.size(), 2000u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(order[i], i);
  EXPECT_FALSE(overlapped);
}

TEST(DispatchQueue, SyncWaitsForEarlierItemsAndRunsOnTheCallersThread) {
  auto queue = makeQueue();
  std::atomic<bool> earlierDone{false};
  dispatch_async(queue, [&] {
    // Without this delay the item could finish before dispatch_sync is called, and the wait would
    // go untested.
    std::this_thread::sleep_for(20ms);
    earlierDone = true;
  });
  bool sawEarlier = false;
  std::thread::id ranOn;
  dispatch_sync(queue, [&] {
    sawEarlier = earlierDone;
    ranOn = std::this_thread::get_id();
  });
  EXPECT_TRUE(sawEarlier);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(DispatchQueue, ItemsQueuedDuringASyncBlockRunAfterIt) {
  auto queue = makeQueue();
  std::vector<int> order;
  // Needed for the failing case, in which two threads could record at the same moment.
  std::mutex mutex;
  auto record = [&](int step) {
    std::lock_guard lock(mutex);
    order.push_back(step);
  };
  dispatch_sync(queue, [&] {
    dispatch_async(queue, [&] { record(2); });
    // Gives a worker time to run the queued item too early, which would record 2 first and leave
    // {2, 1}.
    std::this_thread::sleep_for(10ms);
    record(1);
  });
  drain(queue);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(DispatchQueue, IsCurrentFollowsNestedSync) {
  auto a = makeQueue("test.a");
  auto b = makeQueue("test.b");
  EXPECT_FALSE(dispatch_queue_is_current(a));
  // aAfter starts as true, so the final check passes only if the last block ran and wrote false.
  bool inA = false, bInA = false, aInB = false, bInB = false, aAfter = true;
  dispatch_sync(a, [&] {
    inA = dispatch_queue_is_current(a);
    bInA = dispatch_queue_is_current(b);
    // Inside the nested sync the thread holds both queues, so a and b must both be current. The
    // later sync onto b alone must not find a still current.
    dispatch_sync(b, [&] {
      aInB = dispatch_queue_is_current(a);
      bInB = dispatch_queue_is_current(b);
    });
  });
  std::promise<bool> asyncSeesA;
  dispatch_async(a, [&] { asyncSeesA.set_value(dispatch_queue_is_current(a)); });
  EXPECT_TRUE(asyncSeesA.get_future().get());
  dispatch_sync(b, [&] { aAfter = dispatch_queue_is_current(a); });
  EXPECT_TRUE(inA);
  EXPECT_FALSE(bInA);
  EXPECT_TRUE(aInB);
  EXPECT_TRUE(bInB);
  EXPECT_FALSE(aAfter);
}

TEST(DispatchQueue, LabelsAndQualityOfService) {
  // The -1 is a relative priority within the class. It is read back through the out-parameter,
  // separately from the class itself.
  auto attr = dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL,
                                                      QOS_CLASS_USER_INTERACTIVE, -1);
  auto queue = dispatch_queue_create("com.example.camera.output", attr);
  EXPECT_STREQ(dispatch_queue_get_label(queue), "com.example.camera.output");
  int relative = 0;
  EXPECT_EQ(dispatch_queue_get_qos_class(queue, &relative), QOS_CLASS_USER_INTERACTIVE);
  EXPECT_EQ(relative, -1);
}

TEST(DispatchQueue, PendingWorkKeepsAQueueAliveAndItDiesOnItsOwnThread) {
  std::weak_ptr<dispatch_queue_s> weak;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    auto queue = makeQueue();
    weak = queue;
    // The item blocks until release is set, so the queue still has unfinished work when the local
    // handle goes out of scope.
    dispatch_async(queue, [released] { released.wait(); });
  }
  EXPECT_FALSE(weak.expired());
  release.set_value();
  // The last reference goes when the item finishes, on the queue's own thread.
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

TEST(DispatchQueue, ThreadsOfDroppedQueuesExit) {
  int before = threadCount();
  for (int i = 0; i < 100; ++i) {
    auto queue = makeQueue();
    dispatch_async(queue, [] {});
    drain(queue);
  }
  // Generous: each queue's thread exits once its queue is gone and drained.
  EXPECT_TRUE(eventually([&] { return threadCount() <= before + 2; }))
      << threadCount() << " threads, " << before << " before";
}

TEST(DispatchMainQueue, IsServicedWithoutDispatchMain) {
  auto main = dispatch_get_main_queue();
  EXPECT_EQ(main, dispatch_get_main_queue());
  std::promise<std::pair<bool, std::thread::id>> ran;
  dispatch_async(main, [&] {
    ran.set_value(
        {dispatch_queue_is_current(dispatch_get_main_queue()), std::this_thread::get_id()});
  });
  auto future = ran.get_future();
  // The bounded wait turns a main queue that nobody services into a test failure rather than a
  // hang in get().
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  auto [current, thread] = future.get();
  EXPECT_TRUE(current);
  // The test's thread hasn't called dispatch_main, so another thread must have run the item.
  EXPECT_NE(thread, std::this_thread::get_id());
  int value = 0;
  dispatch_sync(main, [&] { value = 7; });
  EXPECT_EQ(value, 7);
}

TEST(DispatchDeathTest, SyncOntoTheCurrentQueueAborts) {
  // The threadsafe style re-executes the test binary for the child. A plain fork would copy only
  // the calling thread and leave out queue threads that were already running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto queue = makeQueue();
  EXPECT_DEATH(dispatch_sync(queue, [&] { dispatch_sync(queue, [] {}); }),
               "dispatch_sync called on queue already owned by current thread");
  auto other = makeQueue("test.other");
  // The repeat is indirect here: the outermost sync holds queue, and that must still be noticed
  // from inside the sync onto other.
  EXPECT_DEATH(
      dispatch_sync(queue, [&] { dispatch_sync(other, [&] { dispatch_sync(queue, [] {}); }); }),
      "dispatch_sync called on queue already owned by current thread");
}

TEST(DispatchDeathTest, ConcurrentQueuesAreRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  dispatch_queue_attr_t concurrent;
  concurrent.concurrent = true;
  EXPECT_DEATH(dispatch_queue_create("test.concurrent", concurrent), "concurrent");
}

TEST(DispatchDeathTest, DispatchMainRunsTheMainQueueOnTheCallingThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const long mainThread = syscall(SYS_gettid);
        auto main = dispatch_get_main_queue();
        auto other = dispatch_queue_create("test.other", DISPATCH_QUEUE_SERIAL);
        // Queued from another thread once dispatch_main has had time to take over.
        dispatch_async(other, [main, mainThread] {
          std::this_thread::sleep_for(200ms);
          dispatch_async(main, [mainThread] {
            // The exit code carries both answers out of the child: 0 needs the kernel thread id of
            // dispatch_main's caller and the main queue as the current one.
            bool onMain = syscall(SYS_gettid) == mainThread;
            bool current = dispatch_queue_is_current(dispatch_get_main_queue());
            std::_Exit(onMain && current ? 0 : 1);
          });
        });
        dispatch_main();
      },
      ::testing::ExitedWithCode(0), "");
}

// The frame path runs a queue's only item on the thread that has it in hand.
TEST(DispatchRunIfIdle, RunsAtOnceOnTheCallingThreadAsTheQueue) {
  auto queue = makeQueue();
  const auto caller = std::this_thread::get_id();
  bool ranHere = false, current = false;
  // No drain is needed before the checks, since a true result means the block has already run on
  // this thread.
  EXPECT_TRUE(platform::dispatch::runIfIdle(queue, [&] {
    ranHere = std::this_thread::get_id() == caller;
    current = dispatch_queue_is_current(queue);
  }));
  EXPECT_TRUE(ranHere);
  EXPECT_TRUE(current);
  EXPECT_FALSE(dispatch_queue_is_current(queue));
}

TEST(DispatchRunIfIdle, RunsNothingWhileAnItemRunsOrWaits) {
  auto queue = makeQueue();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> started{false};
  dispatch_async(queue, [&] {
    started = true;
    released.wait();
  });
  dispatch_async(queue, [] {});
  // Once started is set, the first item is running and the second is waiting behind it, so the
  // queue is busy in both ways.
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  bool ran = false;
  EXPECT_FALSE(platform::dispatch::runIfIdle(queue, [&] { ran = true; }));
  release.set_value();
  // Had the refused block been kept for later, it would have run by the end of this drain and set
  // ran.
  drain(queue);
  EXPECT_FALSE(ran);
}

TEST(DispatchRunIfIdle, WorkQueuedMeanwhileRunsAfterTheBlockInOrder) {
  auto queue = makeQueue();
  std::vector<int> order;
  std::mutex mutex;
  auto note = [&](int step) {
    std::lock_guard guard(mutex);
    order.push_back(step);
  };
  EXPECT_TRUE(platform::dispatch::runIfIdle(queue, [&] {
    dispatch_async(queue, [&] { note(2); });
    // The join puts this thread's dispatch_async after the one above and before the block ends,
    // which fixes the order of 2 and 3.
    std::thread([&] { dispatch_async(queue, [&] { note(3); }); }).join();
    std::this_thread::sleep_for(20ms);  // room for a worker that ran too early
    note(1);
  }));
  drain(queue);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // Once its work is done the queue is idle again.
  EXPECT_TRUE(platform::dispatch::runIfIdle(queue, [] {}));
}

// The sink path sends on the enqueuing thread and leaves the callback to the
// stream's queue: work a block gives its own queue is never run by the
// block's thread, which may be inside a caller's lock.
TEST(DispatchRunIfIdle, WorkGivenToItsOwnQueueRunsOnTheQueuesThread) {
  auto queue = makeQueue();
  const auto caller = std::this_thread::get_id();
  auto ranOn = std::make_shared<std::promise<std::thread::id>>();
  auto future = ranOn->get_future();
  ASSERT_TRUE(platform::dispatch::runIfIdle(queue, [&] {
    dispatch_async(queue, [ranOn] { ranOn->set_value(std::this_thread::get_id()); });
  }));
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_NE(future.get(), caller);
}

// Work a runIfIdle block gives to another queue may then run on the block's
// thread or on that queue's own, whichever gets there first: either way each
// item runs once, in order, alone, and as that queue.
TEST(DispatchRunIfIdle, WorkGivenToAnotherQueueRunsOnceInOrderWhoeverRunsIt) {
  auto first = makeQueue("test.first");
  auto second = makeQueue("test.second");
  constexpr int kItems = 300;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false}, notCurrent{false};
  for (int i = 0; i < kItems; ++i) {
    // This must succeed on each pass, although second may still be busy with earlier items: first
    // is idle again as soon as its own block returns.
    ASSERT_TRUE(platform::dispatch::runIfIdle(first, [&, i] {
      dispatch_async(second, [&, i] {
        if (running.fetch_add(1) != 0) overlapped = true;
        if (!dispatch_queue_is_current(second)) notCurrent = true;
        // No lock guards order; it relies on second running one item at a time, which is what the
        // test checks.
        order.push_back(i);
        running.fetch_sub(1);
      });
    }));
  }
  drain(second);
  ASSERT_EQ(order.size(), static_cast<size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(order[i], i);
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(notCurrent);
}

// How often the thread `tid` of this process has gone to sleep.
long sleepsOf(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

// A second queue whose thread exists and sleeps, for runIfIdle blocks on `first`.
class GivenWorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::promise<pid_t> tid;
    dispatch_async(second_, [&] { tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid))); });
    secondThread_ = tid.get_future().get();
    drain(second_);
  }

  dispatch_queue_t first_ = makeQueue("test.first");
  dispatch_queue_t second_ = makeQueue("test.second");
  pid_t secondThread_ = 0;
};

// The extension hands every consumed frame to its sink queue from such a
// block: the block's thread runs the item, so the queue's thread sleeps on.
TEST_F(GivenWorkTest, WorkGivenToAnotherQueueLeavesThatQueuesThreadAsleep) {
  constexpr int kBlocks = 50;
  const auto caller = std::this_thread::get_id();
  int ranOnTheCaller = 0;
  long before = sleepsOf(secondThread_);
  ASSERT_GE(before, 0);
  for (int i = 0; i < kBlocks; ++i) {
    ASSERT_TRUE(platform::dispatch::runIfIdle(first_, [&] {
      dispatch_async(second_, [&] { ranOnTheCaller += std::this_thread::get_id() == caller; });
    }));
    // Frames come far apart: a woken thread would be back asleep before the next.
    std::this_thread::sleep_for(2ms);
  }
  drain(second_);
  // A block preempted for longer than the delay may rightly wake the thread,
  // so only most are asked to have left it alone.
  EXPECT_LT(sleepsOf(secondThread_) - before, kBlocks / 2);
  EXPECT_GT(ranOnTheCaller, kBlocks / 2);
}

// A block may wait for the very work it gave: the put-off wake comes anyway.
TEST_F(GivenWorkTest, ABlockThatWaitsForItsGivenWorkSeesItRunOnThatQueue) {
  std::atomic<bool> ranOnSecond{false}, laterRan{false};
  ASSERT_TRUE(platform::dispatch::runIfIdle(first_, [&] {
    auto ran = std::make_shared<std::promise<void>>();
    dispatch_async(second_, [&, ran] {
      ranOnSecond = dispatch_queue_is_current(second_);
      ran->set_value();
    });
    ASSERT_EQ(ran->get_future().wait_for(5s), std::future_status::ready);
    // Past the delay, further work is not held back either.
    auto later = std::make_shared<std::promise<void>>();
    dispatch_async(second_, [&, later] {
      laterRan = true;
      later->set_value();
    });
    ASSERT_EQ(later->get_future().wait_for(5s), std::future_status::ready);
  }));
  EXPECT_TRUE(ranOnSecond);
  EXPECT_TRUE(laterRan);
}

// Work the block's thread cannot run (the queue is busy elsewhere) is left to
// whoever has the queue, and runs once, after the block.
TEST_F(GivenWorkTest, WorkForABusyQueueRunsOnceItIsFree) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> busy{false};
  std::atomic<int> ran{0};
  std::thread holder([&] {
    dispatch_sync(second_, [&] {
      busy = true;
      released.wait();
    });
  });
  ASSERT_TRUE(eventually([&] { return busy.load(); }));
  ASSERT_TRUE(
      platform::dispatch::runIfIdle(first_, [&] { dispatch_async(second_, [&] { ++ran; }); }));
  EXPECT_EQ(ran.load(), 0);
  release.set_value();
  holder.join();
  drain(second_);
  EXPECT_EQ(ran.load(), 1);
}

// A forked child has none of its parent's threads, the guard's included, and
// must not signal the parent's: it starts a guard of its own.
TEST_F(GivenWorkTest, AForkedChildGuardsItsOwnBlocks) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads after a multi-threaded fork";
#else
  auto blockWaitsForGivenWork = [](const dispatch_queue_t& first, const dispatch_queue_t& second) {
    bool ran = false;
    platform::dispatch::runIfIdle(first, [&] {
      auto done = std::make_shared<std::promise<void>>();
      dispatch_async(second, [done] { done->set_value(); });
      ran = done->get_future().wait_for(5s) == std::future_status::ready;
    });
    return ran;
  };
  ASSERT_TRUE(blockWaitsForGivenWork(first_, second_));  // the parent's guard is running
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The parent's queue threads are gone too: the child makes its own.
    auto first = makeQueue("child.first");
    auto second = makeQueue("child.second");
    dispatch_async(second, [] {});
    drain(second);
    ::_exit(blockWaitsForGivenWork(first, second) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(blockWaitsForGivenWork(first_, second_));
#endif
}

}  // namespace

namespace {

TEST(DispatchRetainRelease, BalancedReferencesKeepTheQueueUntilTheLastRelease) {
  dispatch_queue_t queue = dispatch_queue_create("test.retained", DISPATCH_QUEUE_SERIAL);
  std::weak_ptr<dispatch_queue_s> watch = queue;
  // The shared handle counts as one reference and dispatch_retain adds another. Making and
  // resetting copy leaves both in place, so the first release uses up the retain and the second
  // empties queue itself.
  dispatch_retain(queue);
  dispatch_queue_t copy = queue;
  copy.reset();
  dispatch_release(queue);  // the retain
  EXPECT_TRUE(queue);
  dispatch_release(queue);  // the creation reference, as non-ARC code lets it go
  EXPECT_FALSE(queue);
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
}

TEST(DispatchRetainRelease, CFunctionsRunOnTheQueueAHandleNames) {
  dispatch_queue_t queue = dispatch_queue_create("test.c-handle", DISPATCH_QUEUE_SERIAL);
  dispatch_queue_s* handle = queue.get();
  // The retain must come before queue.reset(), or the raw handle would point to a queue that is
  // already gone.
  dispatch_retain(handle);
  std::weak_ptr<dispatch_queue_s> watch = queue;
  queue.reset();
  ASSERT_FALSE(watch.expired()) << "the handle's reference keeps the queue";
  struct Context {
    std::weak_ptr<dispatch_queue_s> queue;
    bool ranOnIt = false;
  } context{watch};
  // A C function pointer can't capture, so the lambda gets its state through data. lock() makes a
  // temporary owner for the check, because the test's own handle has been reset.
  dispatch_sync_f(handle, &context, [](void* data) {
    auto* self = static_cast<Context*>(data);
    self->ranOnIt = dispatch_queue_is_current(self->queue.lock());
  });
  EXPECT_TRUE(context.ranOnIt);
  dispatch_release(handle);
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
  // The main queue is never freed, however it is released.
  dispatch_release(dispatch_get_main_queue().get());
}

TEST(DispatchRetainReleaseDeathTest, ReleasingMoreThanRetainedAborts) {
  dispatch_queue_t queue = dispatch_queue_create("test.over-released", DISPATCH_QUEUE_SERIAL);
  // A raw pointer can give back only what dispatch_retain took. Nothing was retained here, so the
  // very first release is one too many.
  EXPECT_DEATH(dispatch_release(queue.get()), "released more often than it was retained");
}

}  // namespace
