/*
 * Checks the host clock's readings and its conversions between CMTime and Mach ticks. The first
 * test drives time by hand through ManualClock, and the last compares successive readings without
 * one.
 */
#include <CoreMedia/CoreMedia.h>
#include <PlatformTesting/PlatformTesting.h>
#include <gtest/gtest.h>
#include <mach/mach_time.h>

namespace {

constexpr int32_t kNanoseconds = 1'000'000'000;

TEST(HostClockTest, FollowsTheManualClockInNanoseconds) {
  platform_testing::ManualClock clock(5'000'000'000);
  CMClockRef host = CMClockGetHostTimeClock();
  CMTime now = CMClockGetTime(host);
  EXPECT_TRUE(CMTIME_IS_VALID(now));
  EXPECT_EQ(now.timescale, kNanoseconds);
  EXPECT_EQ(now.value, 5'000'000'000);

  // The odd final nanosecond would be lost if the reading passed through a coarser unit.
  clock.set(7'500'000'001);
  EXPECT_EQ(CMClockGetTime(host).value, 7'500'000'001);
  // The Mach clock counts ticks of another size; the conversion brings them to the same time.
  EXPECT_EQ(CMClockConvertHostTimeToSystemUnits(CMClockGetTime(host)), mach_absolute_time());
  EXPECT_EQ(
      CMTimeCompare(CMClockMakeHostTimeFromSystemUnits(mach_absolute_time()), CMClockGetTime(host)),
      0);
}

// Both conversions truncate, so a single nanosecond survives the trip only if a tick is no longer
// than a nanosecond. The largest value is a whole day, 86,400 seconds.
TEST(HostClockTest, ConversionRoundTripsWholeNanoseconds) {
  for (int64_t nanoseconds :
       {int64_t{0}, int64_t{1}, int64_t{33'333'333}, int64_t{86'400} * kNanoseconds}) {
    CMTime time = CMTimeMake(nanoseconds, kNanoseconds);
    uint64_t ticks = CMClockConvertHostTimeToSystemUnits(time);
    EXPECT_EQ(CMClockMakeHostTimeFromSystemUnits(ticks).value, nanoseconds);
  }
  // Other timescales convert through seconds.
  EXPECT_EQ(CMClockConvertHostTimeToSystemUnits(CMTimeMake(1, 1)),
            CMClockConvertHostTimeToSystemUnits(CMTimeMake(kNanoseconds, kNanoseconds)));
  // An invalid time converts to 0 ticks, the same result as time zero, so callers must check
  // validity themselves.
  EXPECT_EQ(CMClockConvertHostTimeToSystemUnits(kCMTimeInvalid), 0u);
}

TEST(HostClockTest, RealClockMovesForward) {
  CMClockRef host = CMClockGetHostTimeClock();
  CMTime earlier = CMClockGetTime(host);
  CMTime later = CMClockGetTime(host);
  // Two readings may fall on the same tick, so equality is allowed.
  EXPECT_LE(CMTimeCompare(earlier, later), 0);
  EXPECT_GT(earlier.value, 0);
  EXPECT_TRUE(CMTIME_IS_INVALID(CMClockGetTime(nullptr)));
}

}  // namespace
