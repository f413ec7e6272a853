/*
 * Drives LiveLine with made-up time points, so no test waits on a clock, and compares the whole
 * text, spacing and escape codes included. Frames go into a ViewerStats between the updates.
 */
#include "LiveLine.h"

#include <gtest/gtest.h>

#include <vector>

namespace tools {
namespace {

using namespace std::chrono_literals;
using Clock = LiveLine::Clock;

const Clock::time_point kStart{};

void recordFrames(ViewerStats& stats, int count, FrameKind kind = FrameKind::Black,
                  int64_t latencyMicros = 2500) {
  // The arrival time stays 0 throughout: the rate depends on the times given to update, not on
  // arrivals.
  for (int i = 0; i < count; ++i) stats.record({kind, 0, latencyMicros, 0, 1280, 720});
}

TEST(LiveLineTest, ShowsTheLastSecondsRateAndTheCountsSoFar) {
  ViewerStats stats(false);
  LiveLine line(kStart);
  recordFrames(stats, 30);
  EXPECT_EQ(line.update(stats, kStart + 999ms), std::nullopt) << "before a second has passed";
  EXPECT_FALSE(line.shown());

  // The refused call at 999 ms left the frame base at zero, so all 30 frames count here.
  EXPECT_EQ(line.update(stats, kStart + 1s),
            "\r  30.0 fps  30 frames  30 black  latency 2.5 ms\x1b[K");
  EXPECT_EQ(line.nextUpdate(), kStart + 2s);
  EXPECT_TRUE(line.shown());

  // The rate is that of the last second, not of the whole run.
  recordFrames(stats, 15, FrameKind::Content, 40'000);
  EXPECT_EQ(line.update(stats, kStart + 2s),
            "\r  15.0 fps  45 frames  30 black  latency 40.0 ms\x1b[K");
  // With no new frames the rate falls to zero, while the totals and the last latency stay.
  EXPECT_EQ(line.update(stats, kStart + 3s),
            "\r   0.0 fps  45 frames  30 black  latency 40.0 ms\x1b[K");
}

TEST(LiveLineTest, ALateCallGivesOneUpdateOverTheTimeThatPassed) {
  ViewerStats stats(false);
  LiveLine line(kStart);
  recordFrames(stats, 75);
  // 75 frames over 2.5 s make 30.0 fps.
  EXPECT_EQ(line.update(stats, kStart + 2500ms),
            "\r  30.0 fps  75 frames  75 black  latency 2.5 ms\x1b[K");
  // No catching up on the missed updates: the next one is a second away.
  EXPECT_EQ(line.update(stats, kStart + 2600ms), std::nullopt);
  EXPECT_EQ(line.nextUpdate(), kStart + 3500ms);
}

}  // namespace
}  // namespace tools
