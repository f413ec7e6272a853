/*
 * Feeds frames with made-up arrival times to the statistics, so the results depend on no clock or
 * camera. Each test builds its own object and checks counts worked out by hand.
 */
#include "ViewerStats.h"

#include <gtest/gtest.h>

namespace tools {
namespace {

ReceivedFrame frameAt(int64_t arrivalMicros, FrameKind kind = FrameKind::Black,
                      int64_t latencyMicros = 1000, uint64_t checksum = 0) {
  return ReceivedFrame{kind, arrivalMicros, latencyMicros, checksum, 1280, 720};
}

TEST(ViewerStatsTest, GapIsAnIntervalLongerThanOneAndAHalfFrames) {
  ViewerStats stats(false);
  // The intervals are 33'333, 50'000, 50'001 and 266'666; only the last two exceed the limit.
  for (int64_t t :
       {0, 33'333, 83'333 /* exactly 50 ms: no gap */, 133'334 /* 50.001 ms */, 400'000}) {
    stats.record(frameAt(t));
  }
  EXPECT_EQ(stats.gaps(), 2u);
  EXPECT_EQ(stats.maxIntervalMicros(), 266'666);
}

TEST(ViewerStatsTest, LatencyPercentilesAreNearestRank) {
  ViewerStats stats(false);
  EXPECT_EQ(stats.latencyPercentile(0.5), 0);
  // Recorded out of order on purpose.
  for (int64_t latency = 100; latency >= 1; --latency) {
    // Arrivals run backwards along with the latencies, which does not matter here because
    // percentiles ignore arrival times.
    stats.record(frameAt(latency * 33'333, FrameKind::Black, latency));
  }
  EXPECT_EQ(stats.latencyPercentile(0.50), 50);
  EXPECT_EQ(stats.latencyPercentile(0.99), 99);
  EXPECT_EQ(stats.latencyPercentile(1.0), 100);

  // With one sample both ranks round up to 1, so every percentile is that sample.
  ViewerStats single(false);
  single.record(frameAt(0, FrameKind::Black, 1234));
  EXPECT_EQ(single.latencyPercentile(0.50), 1234);
  EXPECT_EQ(single.latencyPercentile(0.99), 1234);
}

TEST(ViewerStatsTest, TimelineRunsAndContentChecksumsInOrder) {
  ViewerStats stats(true);
  stats.record(frameAt(0));
  stats.record(frameAt(33'000));
  stats.record(frameAt(66'000, FrameKind::Content, 500, 0xA1));
  stats.record(frameAt(99'000, FrameKind::Content, 500, 0xB2));
  // Black again after content opens a third run instead of extending the first.
  stats.record(frameAt(2'100'000));

  ASSERT_EQ(stats.timeline().size(), 3u);
  const TimelineSegment& content = stats.timeline()[1];
  EXPECT_EQ(content.kind, FrameKind::Content);
  EXPECT_EQ(content.frames, 2u);
  EXPECT_EQ(content.firstArrivalMicros, 66'000);
  EXPECT_EQ(content.lastArrivalMicros, 99'000);
  EXPECT_EQ(stats.timeline()[2].firstArrivalMicros, 2'100'000);
  EXPECT_EQ(stats.checksums(), (std::vector<uint64_t>{0xA1, 0xB2}));
  EXPECT_EQ(stats.black(), 3u);
  EXPECT_EQ(stats.content(), 2u);
}

TEST(ViewerStatsTest, SecondsWithoutFramesCountAsZeroToTheEndOfTheWindow) {
  ViewerStats stats(false);
  // The last of these arrives at 29 * 33'333 = 966'657, so all 30 fall in second 0. The frame at
  // 2.5 s falls in second 2, and the 5 s window adds the two zeros at the end.
  for (int i = 0; i < 30; ++i) stats.record(frameAt(i * 33'333));
  stats.record(frameAt(2'500'000));
  EXPECT_EQ(stats.framesEachSecond(5'000'000), (std::vector<uint64_t>{30, 0, 1, 0, 0}));
}

TEST(ViewerStatsTest, SummaryJsonCarriesRequestedSections) {
  ViewerStats stats(true);
  for (int i = 0; i < 90; ++i) stats.record(frameAt(i * 33'333));
  stats.record(frameAt(3'000'000, FrameKind::Content, 700, 0x0123456789abcdefull));

  // The object keeps checksums, yet the section stays out until the summary options ask for it.
  const std::string plain = stats.summaryJSON(3'000'000, {});
  // 91 frames over 3 s are 30.333 per second, rounded to two decimals.
  EXPECT_NE(plain.find("\"frames\":91,\"fps\":30.33,"), std::string::npos) << plain;
  EXPECT_NE(plain.find("\"width\":1280,\"height\":720"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("checksums"), std::string::npos);
  // Frame 30 arrives at 999'990, still in second 0, which therefore holds 31. Frames 31 to 60 make
  // 30, frames 61 to 89 make 29, and the content frame at exactly 3 s opens the fourth second.
  EXPECT_NE(plain.find("\"frames_each_second\":[31,30,29,1]"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("timeline"), std::string::npos);

  const std::string full = stats.summaryJSON(3'000'000, {true, true});
  // 64-bit checksums travel as hexadecimal text: JSON numbers would lose bits.
  EXPECT_NE(full.find("\"checksums\":[\"0123456789abcdef\"]"), std::string::npos) << full;
  EXPECT_NE(
      full.find("{\"kind\":\"content\",\"frames\":1,\"first_us\":3000000,\"last_us\":3000000}"),
      std::string::npos)
      << full;
  // The line ends at the brace; the caller adds the newline.
  EXPECT_EQ(full.back(), '}');
}

}  // namespace
}  // namespace tools
