#include "StepTable.h"

#include <gtest/gtest.h>

namespace transport_bench {
namespace {

using tovelin::road_steps::Record;
using tovelin::road_steps::Step;

constexpr uint64_t kMicrosecond = 1000;

// One frame presented at `frame`: each step at its offset from it, in us.
void addRoad(std::vector<Record>& records, uint64_t frame,
             const std::vector<std::pair<Step, uint64_t>>& steps) {
  for (auto [step, after] : steps)
    records.push_back(Record{frame, frame + after * kMicrosecond, step, 0});
}

// The road of one frame, each step 10 us longer than the one before, and each
// send call returning 5 us after it began (after the receiver's read, for some).
const std::vector<std::pair<Step, uint64_t>> kFullRoad = {
    {Step::SinkTaken, 10},          {Step::SinkSent, 15},      {Step::ExtensionReceived, 30},
    {Step::ExtensionForwarded, 60}, {Step::ExtensionSent, 65}, {Step::ViewerReceived, 100},
    {Step::ViewerCalledBack, 150},
};

TEST(StepTable, EachStepRunsFromTheOneBeforeAndTheyAddUpToTheRoad) {
  std::vector<Record> records;
  const uint64_t first = 1'000'000'000, second = first + 33'000'000;
  addRoad(records, first, kFullRoad);
  addRoad(records, second, kFullRoad);
  // Another viewer read the second frame later: the earliest read counts.
  addRoad(records, second, {{Step::ViewerReceived, 2'000}, {Step::ViewerCalledBack, 2'005}});
  // A frame with steps missing (dropped on the way) and one outside the window.
  addRoad(records, first + 5'000'000, {{Step::SinkTaken, 10}, {Step::ExtensionReceived, 30}});
  addRoad(records, first - 1, kFullRoad);
  // A frame whose steps run backwards is no road.
  addRoad(records, first + 7'000'000, kFullRoad);
  records.back().nanoseconds -= 5'000 * kMicrosecond;

  StepTable table = stepTable(records, first, second);
  EXPECT_EQ(table.frames, 2u);
  ASSERT_EQ(table.steps.size(), 5u);
  for (size_t i = 0; i < table.steps.size(); ++i) {
    EXPECT_DOUBLE_EQ(table.steps[i].p50Microseconds, 10.0 * static_cast<double>(i + 1))
        << table.steps[i].name;
  }
  EXPECT_DOUBLE_EQ(table.roadP50Microseconds, 150.0);
  ASSERT_EQ(table.sendCalls.size(), 2u);
  for (const StepFigure& send : table.sendCalls)
    EXPECT_DOUBLE_EQ(send.p50Microseconds, 5.0) << send.name;
}

TEST(StepTable, NoCompleteFrameMakesAnEmptyTable) {
  std::vector<Record> records;
  addRoad(records, 1'000, {{Step::SinkTaken, 5}, {Step::SinkSent, 9}});
  StepTable table = stepTable(records, 0, 10'000'000);
  EXPECT_EQ(table.frames, 0u);
  EXPECT_EQ(table.roadP50Microseconds, 0);
}

}  // namespace
}  // namespace transport_bench
