// Each run of camerad on one machine hands out ids of its own, so a client
// that outlived a restart can tell its old camera from the new one.
#include "ObjectIdRange.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace camerad {
namespace {

class ObjectIdRangeTest : public ::testing::Test {
 protected:
  ObjectIdRangeTest() {
    std::string pattern = (std::filesystem::temp_directory_path() / "object-ids-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
  }
  ~ObjectIdRangeTest() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

TEST_F(ObjectIdRangeTest, EveryRunOfOneMachineStartsAFreshRange) {
  EXPECT_EQ(firstObjectIdOfThisRun(root_, 32), 32u);
  EXPECT_EQ(firstObjectIdOfThisRun(root_, 32), 32u + kObjectIdsPerRun);
  EXPECT_EQ(firstObjectIdOfThisRun(root_, 32), 32u + 2 * kObjectIdsPerRun);
}

TEST_F(ObjectIdRangeTest, WithoutARootOrAWritableOneTheFirstIdStays) {
  EXPECT_EQ(firstObjectIdOfThisRun("", 32), 32u);
  EXPECT_EQ(firstObjectIdOfThisRun("/proc/no-such-machine", 32), 32u);
  EXPECT_EQ(firstObjectIdOfThisRun("/proc/no-such-machine", 32), 32u);
}

}  // namespace
}  // namespace camerad
