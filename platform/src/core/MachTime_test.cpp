/*
 * Tests Mach time against both clock sources: a ManualClock gives exact tick values, and a short
 * sleep checks real time within wide bounds. Ticks are converted back through the reported
 * timebase, as a caller would do it.
 */
#include <PlatformTesting/PlatformTesting.h>
#include <gtest/gtest.h>
#include <mach/mach_time.h>

#include <chrono>
#include <thread>

namespace {

// Multiplies before dividing: 99'999'999 ticks times 1 / 3 gives 33'333'333 ns.
uint64_t toNanoseconds(uint64_t ticks) {
  mach_timebase_info_data_t timebase;
  EXPECT_EQ(mach_timebase_info(&timebase), KERN_SUCCESS);
  return ticks * timebase.numer / timebase.denom;
}

TEST(MachTime, TimebaseIsNotOneToOne) {
  mach_timebase_info_data_t timebase{0, 0};
  ASSERT_EQ(mach_timebase_info(&timebase), KERN_SUCCESS);
  EXPECT_EQ(timebase.numer, 1u);
  EXPECT_EQ(timebase.denom, 3u);
  EXPECT_NE(mach_timebase_info(nullptr), KERN_SUCCESS);
}

TEST(MachTime, ConvertsExactlyUnderTheManualClock) {
  // The values are not all multiples of 3, and the largest is one day, which gives
  // 259'200'000'000'000 ticks.
  for (uint64_t nanoseconds : {uint64_t{1}, uint64_t{33'333'333}, uint64_t{1'000'000'007},
                               uint64_t{86'400} * 1'000'000'000}) {
    // Lives for one pass only, because a second clock may not be installed while this one exists.
    platform_testing::ManualClock clock(nanoseconds);
    EXPECT_EQ(mach_absolute_time(), nanoseconds * 3);
    EXPECT_EQ(toNanoseconds(mach_absolute_time()), nanoseconds);
    EXPECT_EQ(mach_continuous_time(), mach_absolute_time());
  }
}

TEST(MachTime, RealTimeAdvancesMonotonically) {
  uint64_t before = mach_absolute_time();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  uint64_t elapsed = toNanoseconds(mach_absolute_time() - before);
  EXPECT_GE(elapsed, 20'000'000u);
  EXPECT_LT(elapsed, 5'000'000'000u);  // generous: a loaded machine may stall
}

TEST(MachTime, ManualClockFollowsSetAndAdvance) {
  platform_testing::ManualClock clock(5'000);
  clock.advance(1'000);
  EXPECT_EQ(clock.nowNanoseconds(), 6'000u);
  // Moves the time back from 6'000 to 2'000, which advance is not used for here.
  clock.set(2'000);
  EXPECT_EQ(toNanoseconds(mach_absolute_time()), 2'000u);
}

TEST(ManualClockDeathTest, OnlyOneMayLive) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        platform_testing::ManualClock first;
        platform_testing::ManualClock second;
      },
      "already installed");
}

}  // namespace
