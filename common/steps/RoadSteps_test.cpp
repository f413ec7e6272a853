/*
 * Tests the step recorder by writing records in this process and reading the ring files back from
 * a temporary folder. Recording is one state for the whole process, so each fixture test starts it
 * on its own folder, stops it before reading, and has it stopped again at teardown. The frame key
 * is checked apart, as plain arithmetic with no folder.
 */
#include "RoadSteps.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

namespace tovelin::road_steps {
namespace {

class RoadStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/road-steps-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    // Also reached when an assertion ended the test early, so a running recorder neither carries
    // over into the next test nor outlives its folder.
    stopRecording();
    std::filesystem::remove_all(folder_);
  }
  std::filesystem::path folder_;
};

TEST_F(RoadStepsTest, RecordsOnlyWhileAskedAndReadsBackEachStep) {
  record(Step::SinkTaken, 1);  // not recording yet: lost
  ASSERT_TRUE(startRecording(folder_));
  EXPECT_TRUE(recording());
  record(Step::SinkSent, 2);
  record(Step::ViewerCalledBack, 2);
  stopRecording();
  EXPECT_FALSE(recording());
  record(Step::SinkSent, 3);
  // Files that are not rings are left alone.
  std::ofstream(folder_ / "notes.bin") << "not a ring";
  std::ofstream(folder_ / "latencies.txt") << "12\n";

  auto records = readFolder(folder_);
  ASSERT_EQ(records.size(), 2u);
  // readFolder promises no order, so the clock supplies it.
  std::sort(records.begin(), records.end(),
            [](const Record& a, const Record& b) { return a.nanoseconds < b.nanoseconds; });
  EXPECT_EQ(records[0].step, Step::SinkSent);
  EXPECT_EQ(records[1].step, Step::ViewerCalledBack);
  for (const Record& r : records) {
    EXPECT_EQ(r.frame, 2u);
    EXPECT_EQ(r.pid, static_cast<uint32_t>(::getpid()));
  }
  // The monotonic clock, as every process of the machine reads it.
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t nowNs = static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + now.tv_nsec;
  EXPECT_LE(records[1].nanoseconds, nowNs);
  EXPECT_GT(records[0].nanoseconds, nowNs - 10'000'000'000u);
}

TEST_F(RoadStepsTest, AFullRingKeepsTheNewestRecords) {
  ASSERT_TRUE(startRecording(folder_));
  constexpr uint64_t kExtra = 10;
  // Frames 0 to 131081 go into 131072 slots: the last ten overwrite frames 0 to 9, which leaves 10
  // as the oldest.
  for (uint64_t i = 0; i < kRingRecords + kExtra; ++i) record(Step::ViewerReceived, i);
  stopRecording();
  auto records = readFolder(folder_);
  ASSERT_EQ(records.size(), kRingRecords);
  auto [oldest, newest] =
      std::minmax_element(records.begin(), records.end(),
                          [](const Record& a, const Record& b) { return a.frame < b.frame; });
  EXPECT_EQ(oldest->frame, kExtra);
  EXPECT_EQ(newest->frame, kRingRecords + kExtra - 1);
}

TEST_F(RoadStepsTest, ThreadsRecordingAtOnceLoseNothing) {
  ASSERT_TRUE(startRecording(folder_));
  // 80000 records in all, below the ring's 131072, so a missing one cannot be put down to
  // overwriting.
  constexpr uint64_t kThreads = 4, kEach = 20000;
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread has its own range of frames (thread 2 takes 40000 to 59999), so a lost or
      // garbled record shows as a smaller set.
      for (uint64_t i = 0; i < kEach; ++i) record(Step::ExtensionSent, t * kEach + i);
    });
  }
  // stopRecording may only run while nobody records, hence the joins first.
  for (auto& thread : threads) thread.join();
  stopRecording();
  std::set<uint64_t> frames;
  for (const Record& r : readFolder(folder_)) frames.insert(r.frame);
  EXPECT_EQ(frames.size(), kThreads * kEach);
}

TEST(RoadStepsFrameKey, IsThePresentationTimeInNanoseconds) {
  struct Case {
    int64_t value;
    int32_t timescale;
    uint64_t nanoseconds;
  };
  // Fractions are cut off: 1/30 s is 33333333 ns. The large case gives 10^19, beyond a signed
  // 64-bit integer but within an unsigned one. A zero timescale or a negative time gives 0.
  const Case cases[] = {
      {1'234'567'890, 1'000'000'000, 1'234'567'890},
      {1, 30, 33'333'333},
      {90'000, 90'000, 1'000'000'000},
      // A value whose product with 1e9 overflows 64 bits.
      {10'000'000'000'000, 1000, 10'000'000'000'000'000'000u},
      {5, 0, 0},
      {-5, 1000, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(frameKey(c.value, c.timescale), c.nanoseconds) << c.value << "/" << c.timescale;
  }
}

}  // namespace
}  // namespace tovelin::road_steps
