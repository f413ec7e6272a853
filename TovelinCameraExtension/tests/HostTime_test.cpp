/*
 * Checks the conversion of clock ticks to nanoseconds against a table of tick counts and ratios,
 * then checks that the host time reading follows a manual clock.
 */
#include <PlatformTesting/PlatformTesting.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "ExtensionPlatform.h"

namespace tovelin::extension {
namespace {

struct Conversion {
  const char* name;
  uint64_t ticks;
  uint32_t numer;
  uint32_t denom;
  uint64_t nanoseconds;
};

class TicksToNanosecondsTest : public ::testing::TestWithParam<Conversion> {};

TEST_P(TicksToNanosecondsTest, MultipliesBeforeDividingWithoutOverflow) {
  const auto& c = GetParam();
  EXPECT_EQ(machTicksToNanoseconds(c.ticks, c.numer, c.denom), c.nanoseconds);
}

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// 24 ticks at 125/3 must give 24 * 125 / 3 = 1000; rounding the ratio first would give 24 * 41 =
// 984, and a ratio of 1/3 would round to 0. 125/375 is exactly a third, so that result fits 64
// bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, TicksToNanosecondsTest,
    ::testing::Values(Conversion{"Zero", 0, 1, 3, 0},
                      Conversion{"ThirdOfANanosecondPerTick", 3'000'000'000, 1, 3, 1'000'000'000},
                      Conversion{"ScaledUp", 24, 125, 3, 1000},
                      // ticks * numer overflows 64 bits; the result does not.
                      Conversion{"ProductBeyond64Bits", kMax, 125, 3 * 125, kMax / 3},
                      Conversion{"EqualRatio", kMax / 2, 2, 2, kMax / 2},
                      Conversion{"LargestTickCount", kMax, 1, 1, kMax}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostTimeTest, FollowsTheManualClockInNanoseconds) {
  platform_testing::ManualClock clock(123'456'789'012);
  EXPECT_EQ(hostTimeNowNanoseconds(), 123'456'789'012u);
  // A second value shows that the reading is taken anew and not kept from the first call.
  clock.set(987'654'321'098);
  EXPECT_EQ(hostTimeNowNanoseconds(), 987'654'321'098u);
}

}  // namespace
}  // namespace tovelin::extension
