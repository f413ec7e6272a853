/*
 * Runs CMTimeSubtract over a table that covers ordinary times, the special values and overflow,
 * and compares each result field by field. Rows carry a label that is printed on failure, since
 * the loop gives no other hint of which one failed.
 */
#include <CoreMedia/CoreMedia.h>
#include <gtest/gtest.h>

#include <limits>

namespace {

CMTime make(int64_t value, int32_t timescale) { return CMTimeMake(value, timescale); }

struct Subtraction {
  const char* what;
  CMTime a;
  CMTime b;
  CMTime expected;
};

TEST(CMTime, SubtractFollowsTheDocumentedRules) {
  // A frame of 1/30 s taken from host nanoseconds: 3e9 is no timescale, so
  // the result stays in nanoseconds, rounded toward zero and flagged.
  const CMTime rounded = {1'966'666'667, 1'000'000'000,
                          kCMTimeFlags_Valid | kCMTimeFlags_HasBeenRounded, 0};
  // In the nanosecond row 1/30 s becomes 33,333,333 ns after truncation, and 2,000,000,000 -
  // 33,333,333 = 1,966,666,667. The epoch row has equal values and timescales, so the epoch alone
  // makes it invalid. The overflow row takes 1 from the smallest 64-bit value.
  const Subtraction cases[] = {
      {"same timescale", make(5, 30), make(2, 30), make(3, 30)},
      {"negative result", make(2, 30), make(5, 30), make(-3, 30)},
      {"least common multiple of the timescales", make(1, 2), make(1, 3), make(1, 6)},
      {"host nanoseconds minus a frame", make(2'000'000'000, 1'000'000'000), make(1, 30), rounded},
      {"invalid minuend", kCMTimeInvalid, make(1, 30), kCMTimeInvalid},
      {"invalid subtrahend", make(1, 30), kCMTimeInvalid, kCMTimeInvalid},
      {"different epochs", CMTime{1, 30, kCMTimeFlags_Valid, 1}, make(1, 30), kCMTimeInvalid},
      {"indefinite wins", kCMTimeIndefinite, kCMTimePositiveInfinity, kCMTimeIndefinite},
      {"infinity minus itself", kCMTimePositiveInfinity, kCMTimePositiveInfinity, kCMTimeInvalid},
      {"infinity minus a finite time", kCMTimeNegativeInfinity, make(1, 1),
       kCMTimeNegativeInfinity},
      {"finite minus an infinity", make(1, 1), kCMTimePositiveInfinity, kCMTimeNegativeInfinity},
      {"overflow", make(std::numeric_limits<int64_t>::min(), 1), make(1, 1),
       kCMTimeNegativeInfinity},
  };
  for (const auto& c : cases) {
    CMTime result = CMTimeSubtract(c.a, c.b);
    // Flags are compared exactly, so an unexpected rounded flag fails a row even when its number
    // is right.
    EXPECT_EQ(result.flags, c.expected.flags) << c.what;
    // For invalid, indefinite and infinite times the flags carry the whole meaning, so value and
    // timescale are compared for numeric results only.
    if (CMTIME_IS_NUMERIC(c.expected)) {
      EXPECT_EQ(result.value, c.expected.value) << c.what;
      EXPECT_EQ(result.timescale, c.expected.timescale) << c.what;
    }
  }
}

}  // namespace
