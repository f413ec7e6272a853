/*
 * Exercises the fault table from both ends: faults and padding go in through the injection
 * functions or a fault list, and come out through takeFault, takeFaultStatus and takeRowPadding.
 * Call names are plain keys here, so no real platform call is made. The table is shared by the
 * whole process, which is why the fixture clears it around each test. The last test stands outside
 * the fixture, because environment faults can be observed only in a process that loads the library
 * anew.
 */
#include "core/Faults.h"

#include <PlatformTesting/PlatformTesting.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::takeFault;
using platform_testing::callCount;
using platform_testing::clearFaults;
using platform_testing::FaultKind;
using platform_testing::injectableCalls;
using platform_testing::injectFault;

class FaultTableTest : public ::testing::Test {
 protected:
  // Cleared before as well as after, so faults taken from the environment at load or left by other
  // code cannot disturb a test.
  void SetUp() override { clearFaults(); }
  void TearDown() override { clearFaults(); }

  // The statuses of the next `calls` calls of `name`, 0 for no fault.
  static std::vector<OSStatus> outcomes(const char* name, int calls) {
    // A NoObject fault with status 0 looks the same as no fault here, so tests of that kind check
    // the fault itself.
    std::vector<OSStatus> result;
    for (int i = 0; i < calls; ++i) {
      auto fault = takeFault(name);
      result.push_back(fault ? fault->status : 0);
    }
    return result;
  }
};

TEST_F(FaultTableTest, FaultsTheNextNCallsThenStops) {
  injectFault("CVPixelBufferCreate", -6662, 2);
  EXPECT_THAT(outcomes("CVPixelBufferCreate", 4), ::testing::ElementsAre(-6662, -6662, 0, 0));
  // All four calls count, the two faulted ones included.
  EXPECT_EQ(callCount("CVPixelBufferCreate"), 4u);
}

TEST_F(FaultTableTest, CountMinusOneFaultsUntilCleared) {
  injectFault("CMIODeviceStartStream", -1, -1);
  EXPECT_THAT(outcomes("CMIODeviceStartStream", 3), ::testing::ElementsAre(-1, -1, -1));
  clearFaults();
  EXPECT_THAT(outcomes("CMIODeviceStartStream", 1), ::testing::ElementsAre(0));
}

// A fault pending for one name arms the whole table, so the first call here goes through the
// locked lookup and must still find nothing.
TEST_F(FaultTableTest, OtherCallsAreUntouched) {
  injectFault("CMSimpleQueueEnqueue", -12773);
  EXPECT_FALSE(takeFault("CMSimpleQueueDequeue"));
  EXPECT_TRUE(takeFault("CMSimpleQueueEnqueue"));
}

TEST_F(FaultTableTest, NoObjectFaultCarriesItsKind) {
  injectFault("CMSampleBufferCreateReadyWithImageBuffer", 0, 1, FaultKind::NoObject);
  auto fault = takeFault("CMSampleBufferCreateReadyWithImageBuffer");
  // ASSERT rather than EXPECT, since the next lines dereference the optional.
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->kind, FaultKind::NoObject);
  EXPECT_EQ(fault->status, 0);
}

// A call that answers with a status fails with a Status fault's status and
// succeeds on a NoObject fault, whatever status that fault was given.
TEST_F(FaultTableTest, AFaultedCallsStatusFollowsTheFaultsKind) {
  injectFault("CVPixelBufferCreate", -6662, 1, FaultKind::Status);
  injectFault("CVPixelBufferPoolCreate", -6662, 1, FaultKind::NoObject);
  EXPECT_EQ(platform::takeFaultStatus("CVPixelBufferCreate"), -6662);
  EXPECT_EQ(platform::takeFaultStatus("CVPixelBufferPoolCreate"), 0);
  // The single firing was used up two lines earlier, so this is nullopt and not 0, which would
  // mean success without an object.
  EXPECT_EQ(platform::takeFaultStatus("CVPixelBufferCreate"), std::nullopt);
}

TEST_F(FaultTableTest, InjectableCallsListsConsultedAndInjectedNames) {
  takeFault("CMIOStreamCopyBufferQueue");
  injectFault("NeverCalledYet", 5);
  // One name is known only from its counter, the other only from its pending fault. A superset is
  // expected because counters outlive clearFaults, so names used by earlier tests may be listed
  // too.
  EXPECT_THAT(injectableCalls(), ::testing::IsSupersetOf({std::string("CMIOStreamCopyBufferQueue"),
                                                          std::string("NeverCalledYet")}));
}

TEST_F(FaultTableTest, CountsCallsNamedThroughATemporaryString) {
  // A per-thread cache keys names by pointer; a reused buffer must not be miscounted.
  std::string name = "CallA";
  takeFault(name);
  // Changes the text in place: pointer and size still match the cached entry for "CallA", and only
  // the text comparison tells the names apart.
  name[4] = 'B';
  takeFault(name);
  EXPECT_EQ(callCount("CallA"), 1u);
  EXPECT_EQ(callCount("CallB"), 1u);
}

TEST_F(FaultTableTest, EachPendingFaultIsTakenOnceAcrossThreads) {
  // Eight threads make 500 calls each, 4000 in all, well above the 1000 firings, so every firing
  // is taken. A lost or doubled decrement would change the total.
  injectFault("Contended", -50, 1000);
  std::atomic<int> faulted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (takeFault("Contended")) faulted.fetch_add(1);
      }
    });
  }
  // Joining first makes the relaxed call counts complete before they are read.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(faulted.load(), 1000);
  EXPECT_EQ(callCount("Contended"), 4000u);
}

TEST_F(FaultTableTest, RowPaddingIsTakenForTheRequestedNumberOfBuffers) {
  // Nothing is padded without a request; after one for 2 buffers, the third take is back to 0.
  EXPECT_EQ(platform::takeRowPadding(), 0u);
  platform_testing::padNextPixelBufferRows(64, 2);
  EXPECT_EQ(platform::takeRowPadding(), 64u);
  EXPECT_EQ(platform::takeRowPadding(), 64u);
  EXPECT_EQ(platform::takeRowPadding(), 0u);
}

TEST_F(FaultTableTest, FaultListEntriesParse) {
  struct Case {
    const char* list;
    const char* call;
    std::vector<OSStatus> expected;  // statuses of the next four calls, 0 = no fault
    FaultKind kind;
  };
  // The 'xxxx' row checks that an x inside quotes does not start a count, and "-1x-1" that both
  // numbers may be negative. In the noobject row the expected statuses are all 0, so only the kind
  // shows that the fault was taken.
  const Case cases[] = {
      {"A=-12773", "A", {-12773, 0, 0, 0}, FaultKind::Status},
      {"A=7x3", "A", {7, 7, 7, 0}, FaultKind::Status},
      {"A='!dat'x2", "A", {FourCC("!dat"), FourCC("!dat"), 0, 0}, FaultKind::Status},
      {"A='xxxx'", "A", {FourCC("xxxx"), 0, 0, 0}, FaultKind::Status},
      {"A=-1x-1", "A", {-1, -1, -1, -1}, FaultKind::Status},
      {"B=1,A=noobject", "A", {0, 0, 0, 0}, FaultKind::NoObject},
  };
  for (const Case& c : cases) {
    // Without this, a fault from an earlier row, such as the endless one of "A=-1x-1", would stay
    // pending into the next.
    clearFaults();
    std::string error;
    EXPECT_TRUE(platform::injectFaultList(c.list, &error)) << c.list << ": " << error;
    auto first = takeFault(c.call);
    ASSERT_TRUE(first) << c.list;
    EXPECT_EQ(first->kind, c.kind) << c.list;
    std::vector<OSStatus> got{first->status};
    // Starts at 1 because the first of the four calls was already made to check the kind.
    for (int i = 1; i < 4; ++i) {
      auto fault = takeFault(c.call);
      got.push_back(fault ? fault->status : 0);
    }
    EXPECT_EQ(got, c.expected) << c.list;
  }
}

TEST_F(FaultTableTest, MalformedFaultListEntriesAreReportedAndSkipped) {
  // In order: no '=', no name, no status, a word as status, an empty count, a zero count, a count
  // below -1, a code of three characters, and text after the number.
  const char* malformed[] = {"A",     "=5",     "A=",      "A=five", "A=5x",
                             "A=5x0", "A=5x-2", "A='abc'", "A=5y3"};
  for (const char* entry : malformed) {
    clearFaults();
    // The good entry comes last, so it is reached only if parsing goes on after the malformed one.
    std::string list = std::string(entry) + ",Good=3";
    std::string error;
    EXPECT_FALSE(platform::injectFaultList(list, &error)) << entry;
    EXPECT_THAT(error, ::testing::HasSubstr(entry)) << entry;
    EXPECT_TRUE(takeFault("Good")) << "well-formed entries still apply after " << entry;
  }
}

// The variable is read when the library loads, so the check runs in a fresh
// process that inherits it.
TEST(FaultTableDeathTest, EnvironmentFaultsApplyAtLoad) {
  // The threadsafe style runs the test binary again for the child, so its load-time initializer
  // sees the variable set below. A plain fork would inherit a table that was filled before setenv.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv(platform::kFaultsEnvironmentVariable, "FromEnv=-4x2,Missing=noobject", 1);
  EXPECT_EXIT(
      {
        auto first = takeFault("FromEnv");
        auto second = takeFault("FromEnv");
        auto third = takeFault("FromEnv");
        auto missing = takeFault("Missing");
        bool ok = first && first->status == -4 && second && !third && missing &&
                  missing->kind == FaultKind::NoObject;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Keeps the variable from reaching processes started later; this process read its environment at
  // load and is not affected.
  unsetenv(platform::kFaultsEnvironmentVariable);
}

}  // namespace
