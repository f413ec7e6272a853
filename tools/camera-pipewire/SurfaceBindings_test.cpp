#include "SurfaceBindings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace camera_pipewire {
namespace {

using namespace std::chrono_literals;
using Clock = SurfaceBindings::Clock;
using Surfaces = std::vector<uint64_t>;

constexpr SurfaceBindings::Limits kLimits{4, 300ms, 3s, 1s, 8s, 1s};

Surfaces sorted(Surfaces surfaces) {
  std::sort(surfaces.begin(), surfaces.end());
  return surfaces;
}

// A node's bindings with a clock of the test's own, starting at a first
// negotiation that knew no surface.
class SurfaceBindingsTest : public testing::Test {
 protected:
  SurfaceBindingsTest() : bindings_(kLimits) { bindings_.plan(now_); }

  // Frames at 30 fps for `span`, taking the surfaces in turn, as a pool recycles them.
  void frames(const Surfaces& rotation, Clock::duration span) {
    const Clock::time_point end = now_ + span;
    for (size_t k = 0; now_ < end; ++k, now_ += 33ms)
      bindings_.frameIn(rotation[k % rotation.size()], now_);
  }
  // The first moment within `span` at which a new plan is due, as its offset; -1 when none is.
  Clock::duration dueWithin(const Surfaces& rotation, Clock::duration span) {
    const Clock::time_point start = now_, end = now_ + span;
    for (size_t k = 0; now_ < end; ++k, now_ += 33ms) {
      bindings_.frameIn(rotation[k % rotation.size()], now_);
      if (bindings_.renegotiationDue(now_)) return now_ - start;
    }
    return Clock::duration(-1);
  }

  SurfaceBindings bindings_;
  Clock::time_point now_ = Clock::time_point() + 100s;
};

TEST_F(SurfaceBindingsTest, PlansTheHostsSurfacesOnceTheyHaveSettledAndThenHoldsStill) {
  // The first negotiation was a moment ago; the surfaces come over the first frames.
  const Clock::duration due = dueWithin({1, 2, 3}, 2s);
  EXPECT_GE(due, kLimits.minInterval) << "plans are at least the minimum interval apart";
  EXPECT_LT(due, kLimits.minInterval + 100ms);
  EXPECT_EQ(sorted(bindings_.plan(now_)), (Surfaces{1, 2, 3}));
  // The same rotation for a long while: nothing more to do.
  EXPECT_EQ(dueWithin({1, 2, 3}, 20s), Clock::duration(-1));
}

TEST_F(SurfaceBindingsTest, WaitsUntilNoNewSurfaceHasComeForTheSettlingTime) {
  frames({1}, 2s);
  bindings_.plan(now_);
  frames({1}, 2s);
  // The pool grows by one surface every 200 ms for a while: one plan at the end, not one each.
  for (uint64_t grown = 2; grown <= 4; ++grown) {
    Surfaces rotation;
    for (uint64_t s = 1; s <= grown; ++s) rotation.push_back(s);
    EXPECT_EQ(dueWithin(rotation, 200ms), Clock::duration(-1)) << grown << " surfaces";
  }
  const Clock::duration due = dueWithin({1, 2, 3, 4}, 1s);
  EXPECT_GE(due, kLimits.settle - 200ms - 33ms);
  EXPECT_LE(due, kLimits.settle);
  EXPECT_EQ(bindings_.plan(now_).size(), 4u);
}

TEST_F(SurfaceBindingsTest, DropsThePlannedSurfacesThePoolNoLongerUsesInOnePlan) {
  frames({1, 2}, 2s);
  bindings_.plan(now_);
  // The host stops; the camera's own frames come in other surfaces.
  const Clock::duration due = dueWithin({7, 8}, 5s);
  EXPECT_GE(due, kLimits.minInterval);
  EXPECT_EQ(sorted(bindings_.plan(now_)), (Surfaces{7, 8})) << "1 and 2 are not in use any more";
  EXPECT_EQ(bindings_.forgetIdle(now_), Surfaces{}) << "not idle for long enough yet";
  EXPECT_TRUE(bindings_.knows(1));
  // No second plan for them, and once idle their memory may go.
  EXPECT_EQ(dueWithin({7, 8}, 5s), Clock::duration(-1));
  EXPECT_EQ(sorted(bindings_.forgetIdle(now_)), (Surfaces{1, 2}));
  EXPECT_FALSE(bindings_.knows(1));
  EXPECT_TRUE(bindings_.knows(7));
}

TEST_F(SurfaceBindingsTest, ReplansWhenAPlannedSurfaceGoesIdleAlone) {
  frames({1, 2, 3}, 2s);
  bindings_.plan(now_);
  // The pool gave one surface back and recycles the other two.
  const Clock::duration due = dueWithin({1, 2}, 5s);
  EXPECT_GE(due, kLimits.idle - 100ms);
  EXPECT_LE(due, kLimits.idle);
  EXPECT_EQ(sorted(bindings_.plan(now_)), (Surfaces{1, 2}));
}

TEST_F(SurfaceBindingsTest, RenegotiatesLessOftenWhileTheSetKeepsGrowing) {
  SurfaceBindings::Limits roomy = kLimits;
  roomy.maxSurfaces = 16;
  bindings_ = SurfaceBindings(roomy);
  bindings_.plan(now_);
  Surfaces rotation{1};
  std::vector<Clock::duration> gaps;
  for (uint64_t next = 2; next <= 6; ++next) {
    rotation.push_back(next);  // one more surface after each renegotiation
    const Clock::duration due = dueWithin(rotation, 20s);
    ASSERT_NE(due, Clock::duration(-1)) << next;
    gaps.push_back(due);
    bindings_.replan(now_);
  }
  for (size_t i = 0; i + 1 < gaps.size(); ++i)
    EXPECT_GE(gaps[i + 1], std::min<Clock::duration>(2 * gaps[i] - 33ms, 8s - 33ms));
  EXPECT_LE(gaps.back(), kLimits.maxInterval + 33ms);
  // A new consumer's format starts over at the shortest interval.
  bindings_.plan(now_);
  rotation.push_back(7);
  EXPECT_LE(dueWithin(rotation, 20s), kLimits.minInterval + 33ms);
}

TEST_F(SurfaceBindingsTest, KeepsAFullPlanWhileEverySurfaceInItIsUsed) {
  frames({1, 2, 3, 4}, 2s);
  EXPECT_EQ(bindings_.plan(now_).size(), kLimits.maxSurfaces);
  // A fifth surface in the rotation has no room: its frames are copied, no renegotiation.
  EXPECT_EQ(dueWithin({1, 2, 3, 4, 5}, 5s), Clock::duration(-1));
  // Once one of the planned ones goes idle, the newcomer takes its place.
  EXPECT_NE(dueWithin({2, 3, 4, 5}, 5s), Clock::duration(-1));
  EXPECT_EQ(sorted(bindings_.plan(now_)), (Surfaces{2, 3, 4, 5}));
}

TEST_F(SurfaceBindingsTest, ASurfaceBackAfterGoingIdleSettlesAgain) {
  frames({1}, 2s);
  now_ += 5s;  // the camera stopped; 1 was forgotten
  EXPECT_EQ(bindings_.forgetIdle(now_), Surfaces{1});
  bindings_.plan(now_);  // a new consumer's first negotiation
  const Clock::duration due = dueWithin({1}, 3s);
  EXPECT_GE(due, kLimits.minInterval);
  EXPECT_EQ(bindings_.plan(now_), Surfaces{1});
}

}  // namespace
}  // namespace camera_pipewire
