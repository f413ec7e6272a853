/*
 * Replays sequences of program runs against a fresh back-off, using computed time points so that
 * the test does not really wait.
 */
#include "LaunchBackoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace camerad::sysext {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs of the program (how long each lived) and the wait before the next start.
TEST(LaunchBackoff, WaitsLongerAfterEachEarlyExitUpToACeiling) {
  struct Case {
    const char* name;
    std::vector<Clock::duration> runs;
    Clock::duration wait;
  };
  // Forty early exits: 500 ms doubles six times to 32 s, the loop stops, and the ceiling cuts it
  // to 30 s. In the last case the 11 s run clears the count, so the 1 s run is a first early exit
  // again.
  const std::vector<Case> cases = {
      {"one stable run", {seconds(60)}, Clock::duration::zero()},
      {"first early exit retries at once", {milliseconds(10)}, Clock::duration::zero()},
      {"second early exit", {milliseconds(10), milliseconds(10)}, milliseconds(500)},
      {"third early exit", {milliseconds(10), milliseconds(10), milliseconds(10)}, seconds(1)},
      {"many early exits", std::vector<Clock::duration>(40, milliseconds(10)), seconds(30)},
      {"stable run resets",
       {milliseconds(10), milliseconds(10), milliseconds(10), seconds(11)},
       Clock::duration::zero()},
      {"early exit after reset",
       {milliseconds(10), milliseconds(10), seconds(11), seconds(1)},
       Clock::duration::zero()},
  };
  for (const Case& c : cases) {
    LaunchBackoff backoff;
    // Later than the clock's epoch, the back-off's initial earliest launch, so the first start is
    // allowed at once.
    Clock::time_point now{seconds(1000)};
    for (const auto run : c.runs) {
      // Each start happens as soon as the back-off allows.
      now = std::max(now, backoff.earliestLaunch());
      ASSERT_TRUE(backoff.mayLaunch(now)) << c.name;
      backoff.launched(now);
      now += run;
      backoff.exited(now);
    }
    // `now` is the moment of the last exit, so the difference is the wait itself.
    EXPECT_EQ(backoff.earliestLaunch() - now, c.wait) << c.name;
    EXPECT_EQ(backoff.mayLaunch(now), c.wait == Clock::duration::zero()) << c.name;
  }
}

}  // namespace
}  // namespace camerad::sysext
