/*
 * Tests timer sources, nearly all of them under a ManualClock, so that tick times and counts are
 * exact. A test sets a schedule, resumes the source and advances the clock. Advancing stops at
 * each deadline and returns after the handlers it set off have finished, so results can be read
 * straight away without sleeping. A final test runs on real time and therefore checks loose bounds
 * instead.
 */
#include <PlatformTesting/PlatformTesting.h>
#include <dispatch/dispatch.h>
#include <gtest/gtest.h>
#include <mach/mach_time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform_testing::ManualClock;

constexpr uint64_t kFrameInterval = 33'333'333;  // 30 frames per second

// Converts mach ticks to nanoseconds, so that recorded times can be compared directly with the
// manual clock's readings.
uint64_t nowNanoseconds() { return mach_absolute_time() / 3; }

// A timer on its own queue that records the host time and data of each tick.
class ManualTimerTest : public ::testing::Test {
 protected:
  struct Tick {
    uint64_t time;
    unsigned long data;
  };

  // The timer is left without a schedule and not yet resumed; a test supplies both, and may
  // replace the handler first.
  void SetUp() override {
    queue = dispatch_queue_create("test.timer", DISPATCH_QUEUE_SERIAL);
    timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
    dispatch_source_set_event_handler(timer, [this] { record(); });
  }
  // Cancelling drops the service's reference and the handler, which captures this fixture. A test
  // that has reset timer leaves it null, hence the check.
  void TearDown() override {
    if (timer) dispatch_source_cancel(timer);
  }

  void record() {
    // Handlers run on the queue's thread while the test reads from its own, so ticks is reached
    // under the mutex and handed out as a copy.
    std::lock_guard lock(mutex);
    ticks.push_back({nowNanoseconds(), dispatch_source_get_data(timer)});
  }
  std::vector<Tick> recorded() {
    std::lock_guard lock(mutex);
    return ticks;
  }
  size_t tickCount() { return recorded().size(); }

  // Declared first, so it is constructed before the queue and timer and destroyed after them.
  ManualClock clock{1'000'000'000};
  dispatch_queue_t queue;
  dispatch_source_t timer;
  std::mutex mutex;
  std::vector<Tick> ticks;
};

TEST_F(ManualTimerTest, FirstTickAtStartThenEveryInterval) {
  const uint64_t start = clock.nowNanoseconds();
  dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 0), kFrameInterval, 0);
  dispatch_resume(timer);
  clock.advance(NSEC_PER_SEC);
  auto got = recorded();
  // 0, 1/30 s, ..., 30/30 s - 10 ns: 31 ticks within the second.
  ASSERT_EQ(got.size(), 31u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].time, start + i * kFrameInterval) << "tick " << i;
    EXPECT_EQ(got[i].data, 1u) << "tick " << i;
  }
  EXPECT_EQ(clock.nowNanoseconds(), start + NSEC_PER_SEC);
}

TEST_F(ManualTimerTest, StartInTheFutureWaitsForIt) {
  dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 100), 1000, 0);
  dispatch_resume(timer);
  // Stops 1 ns short of the start. The next nanosecond brings the first tick, and 2000 more cover
  // the deadlines at 1100 and 2100, which makes three.
  clock.advance(99);
  EXPECT_EQ(tickCount(), 0u);
  clock.advance(1);
  EXPECT_EQ(tickCount(), 1u);
  clock.advance(2000);
  EXPECT_EQ(tickCount(), 3u);
}

TEST_F(ManualTimerTest, NothingFiresUntilResumed) {
  dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, kFrameInterval, 0);
  clock.advance(NSEC_PER_SEC);
  EXPECT_EQ(tickCount(), 0u);
  dispatch_resume(timer);
  // Moves no time, but waits for the delivery that dispatch_resume has already queued.
  clock.advance(0);
  // The deadlines passed while suspended arrive as one call.
  auto got = recorded();
  ASSERT_EQ(got.size(), 1u);
  // One firing for the deadline at 0 plus 1,000,000,000 / 33,333,333 = 30 further intervals.
  EXPECT_EQ(got[0].data, 31u);
}

TEST_F(ManualTimerTest, SuspendStopsTicksAndResumeCoalescesTheMissedOnes) {
  dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, 100, 0);
  dispatch_resume(timer);
  clock.advance(250);  // ticks at 0, 100, 200
  dispatch_suspend(timer);
  clock.advance(500);
  EXPECT_EQ(tickCount(), 3u);
  // The next deadline is still 300 and the clock stands at 750, so the firings are 1 + (750 - 300)
  // / 100 = 5.
  dispatch_resume(timer);
  clock.advance(0);
  auto got = recorded();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].data, 5u);  // 300, 400, 500, 600, 700
}

TEST_F(ManualTimerTest, ClockJumpsCoalesceIntoOneCall) {
  dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, 10, 0);
  dispatch_resume(timer);
  clock.advance(0);
  // Setting the clock fires nothing by itself. The advance(0) after it finds the deadline at 10
  // overdue and counts 1 + (95 - 10) / 10 = 9 firings.
  clock.set(clock.nowNanoseconds() + 95);  // deadlines 10..90 pass unseen
  clock.advance(0);
  auto got = recorded();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].data, 9u);
  clock.advance(5);  // the next deadline is 100
  EXPECT_EQ(tickCount(), 3u);
}

TEST_F(ManualTimerTest, ReplacedHandlerTakesOverAtTheNextFiring) {
  std::atomic<int> replacementTicks{0};
  dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, kFrameInterval, 0);
  dispatch_resume(timer);
  clock.advance(4 * kFrameInterval);
  dispatch_source_set_event_handler(timer, [&] { ++replacementTicks; });
  clock.advance(3 * kFrameInterval);
  // The old handler saw the deadlines at intervals 0 to 4, and the replacement gets those at 5, 6
  // and 7.
  EXPECT_EQ(tickCount(), 5u);
  EXPECT_EQ(replacementTicks.load(), 3);
}

TEST_F(ManualTimerTest, HandlerReplacedFromInsideItselfAppliesNextTime) {
  std::atomic<int> second{0};
  dispatch_source_set_event_handler(timer, [&] {
    record();
    // Replacing the handler while it runs doesn't destroy it, because the delivery holds its own
    // reference. The deadline at 0 goes to the first handler, those at 10 and 20 to the second.
    dispatch_source_set_event_handler(timer, [&] { ++second; });
  });
  dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, 10, 0);
  dispatch_resume(timer);
  clock.advance(20);
  EXPECT_EQ(tickCount(), 1u);
  EXPECT_EQ(second.load(), 2);
}

TEST_F(ManualTimerTest, NoTickAfterCancelAndTheCancelHandlerRunsOnce) {
  std::promise<void> cancelled;
  // set_value throws if it is called twice, so a repeated cancel handler would not pass unnoticed.
  dispatch_source_set_cancel_handler(timer, [&] { cancelled.set_value(); });
  dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, kFrameInterval, 0);
  dispatch_resume(timer);
  clock.advance(2 * kFrameInterval);
  dispatch_source_cancel(timer);
  EXPECT_EQ(dispatch_source_testcancel(timer), 1);
  clock.advance(NSEC_PER_SEC);
  EXPECT_EQ(tickCount(), 3u);
  // The cancel handler is queued separately and the clock doesn't wait for it, so this needs a
  // real timeout.
  EXPECT_EQ(cancelled.get_future().wait_for(5s), std::future_status::ready);
}

TEST_F(ManualTimerTest, CancelFromInsideTheHandlerStopsFurtherTicks) {
  dispatch_source_set_event_handler(timer, [this] {
    record();
    // The deadlines at 0 and 10 are recorded; the cancel in the second call comes before the one
    // at 20 can fire.
    if (tickCount() == 2) dispatch_source_cancel(timer);
  });
  dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, 10, 0);
  dispatch_resume(timer);
  clock.advance(100);
  EXPECT_EQ(tickCount(), 2u);
}

TEST_F(ManualTimerTest, OneShotTimerFiresOnce) {
  // An interval of FOREVER means no repeat, so the remaining 950 ns bring nothing more.
  dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 50), DISPATCH_TIME_FOREVER, 0);
  dispatch_resume(timer);
  clock.advance(1000);
  EXPECT_EQ(tickCount(), 1u);
}

TEST_F(ManualTimerTest, SettingTheTimerAgainReplacesTheSchedule) {
  dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, 10, 0);
  dispatch_resume(timer);
  clock.advance(25);  // 0, 10, 20
  // The clock is at 25, so the new deadlines are 125 and 225. Advancing to 175 reaches just the
  // first, and the old deadline at 30 must stay silent.
  dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 100), 100, 0);
  clock.advance(150);  // only the new schedule's deadline at +100
  EXPECT_EQ(tickCount(), 4u);
}

TEST_F(ManualTimerTest, ARunningTimerIsKeptAliveUntilCancelled) {
  std::weak_ptr<dispatch_source_s> weak = timer;
  std::atomic<int> count{0};
  dispatch_source_set_event_handler(timer, [&] { ++count; });
  dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, 10, 0);
  dispatch_resume(timer);
  // Only the timer service's reference is left now, yet the deadlines at 0, 10, 20 and 30 must
  // still fire.
  timer.reset();
  clock.advance(30);
  EXPECT_EQ(count.load(), 4);
  auto again = weak.lock();
  ASSERT_TRUE(again);
  dispatch_source_cancel(again);
  again.reset();
  dispatch_sync(queue, [] {});  // the cancelled source's last queued work is done
  EXPECT_TRUE(weak.expired());
}

TEST(ManualTimers, DeadlinesOfSeveralTimersFireInTimeOrder) {
  ManualClock clock(1000);
  std::mutex mutex;
  std::vector<std::pair<uint64_t, char>> fired;
  auto makeTimer = [&](char name, uint64_t interval) {
    auto queue = dispatch_queue_create("test.order", DISPATCH_QUEUE_SERIAL);
    auto timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
    // name is copied because it is a parameter that ends with this call, while the handler lives
    // on. fired and mutex outlive the timers and are taken by reference.
    dispatch_source_set_event_handler(timer, [&, name] {
      std::lock_guard lock(mutex);
      fired.emplace_back(nowNanoseconds(), name);
    });
    dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, interval), interval, 0);
    dispatch_resume(timer);
    return timer;
  };
  auto a = makeTimer('a', 30);
  auto b = makeTimer('b', 45);
  clock.advance(180);
  dispatch_source_cancel(a);
  dispatch_source_cancel(b);
  std::vector<std::pair<uint64_t, char>> expected = {
      {1030, 'a'}, {1045, 'b'}, {1060, 'a'}, {1090, 'a'}, {1090, 'b'},
      {1120, 'a'}, {1135, 'b'}, {1150, 'a'}, {1180, 'a'}, {1180, 'b'}};
  // Handlers due at the same instant run on their own queues in either order.
  EXPECT_TRUE(std::is_sorted(fired.begin(), fired.end(),
                             [](auto& x, auto& y) { return x.first < y.first; }));
  std::sort(fired.begin(), fired.end());
  EXPECT_EQ(fired, expected);
}

TEST(ManualTimersDeathTest, AdvanceFromAQueueAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ManualClock clock;
        auto queue = dispatch_queue_create("test.advance", DISPATCH_QUEUE_SERIAL);
        dispatch_sync(queue, [&] { clock.advance(1); });
      },
      "advance called from a dispatch queue");
}

// Real time: bounds are generous because a loaded machine may stall any thread.
TEST(RealTimeTimer, TicksAtRoughlyTheIntervalAndCoalescesWhenTheQueueIsBusy) {
  auto queue = dispatch_queue_create("test.realtime", DISPATCH_QUEUE_SERIAL);
  auto timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
  std::atomic<unsigned long> calls{0}, firings{0}, firstData{0};
  dispatch_source_set_event_handler(timer, [&] {
    unsigned long data = dispatch_source_get_data(timer);
    // Keeps the data of the first call alone, which stands for the deadlines that passed while the
    // queue was blocked.
    if (calls.fetch_add(1) == 0) firstData = data;
    firings += data;
  });
  // Hold the queue so the first deadlines pile up.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  dispatch_async(queue, [released] { released.wait(); });
  auto started = std::chrono::steady_clock::now();
  dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, 10 * NSEC_PER_MSEC, NSEC_PER_MSEC);
  dispatch_resume(timer);
  std::this_thread::sleep_for(100ms);
  release.set_value();
  std::this_thread::sleep_for(200ms);
  dispatch_source_cancel(timer);
  // Lets a handler that is still running finish, since it writes to this function's locals.
  dispatch_sync(queue, [] {});
  double elapsedMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  // About 100 ms at 10 ms intervals gives some 11 firings, so 5 leaves room for a slow start.
  EXPECT_GE(firstData.load(), 5u);
  EXPECT_LT(calls.load(), firings.load());
  EXPECT_GE(firings.load(), 15u);
  // The upper bound allows for the tick at time 0 and one more: 305 ms elapsed gives 30 + 2 = 32.
  EXPECT_LE(firings.load(), static_cast<unsigned long>(elapsedMs / 10) + 2);
}

}  // namespace
