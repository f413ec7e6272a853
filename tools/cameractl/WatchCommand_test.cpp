/*
 * Tests the two pure functions behind the watch command, the list comparison and the line format,
 * with made-up devices. No camera, listener or signal is involved; the loop that calls them is not
 * exercised here.
 */
#include "WatchCommand.h"

#include <gtest/gtest.h>

namespace cameractl {
namespace {

using Kind = DeviceChange::Kind;

const WatchedDevice kCamera{7, "Tovelin Camera", "0872CB17-B947-438A-B9E9-B2BB9889DBAD"};
const WatchedDevice kOther{9, "Other", "5D0C8E2A-4B7F-4A19-8E3C-1F6A2B9D7C40"};
// The same camera published again: same name and identifier, a new object.
const WatchedDevice kCameraAgain{12, "Tovelin Camera", "0872CB17-B947-438A-B9E9-B2BB9889DBAD"};

// One comparison: the lists before and after, and the changes expected in order. `what` names the
// case in a failure message.
struct DiffCase {
  const char* what;
  std::vector<WatchedDevice> before;
  std::vector<WatchedDevice> after;
  std::vector<std::pair<Kind, CMIODeviceID>> expected;
};

TEST(WatchCommandTest, ChangesAreTheObjectsGoneThenTheNewOnes) {
  const DiffCase cases[] = {
      {"nothing changed", {kCamera}, {kCamera}, {}},
      {"first look", {}, {kCamera, kOther}, {{Kind::Appeared, 7}, {Kind::Appeared, 9}}},
      {"one goes", {kCamera, kOther}, {kOther}, {{Kind::Gone, 7}}},
      {"published again", {kCamera}, {kCameraAgain}, {{Kind::Gone, 7}, {Kind::Appeared, 12}}},
      {"all gone", {kCamera, kOther}, {}, {{Kind::Gone, 7}, {Kind::Gone, 9}}},
  };
  for (const DiffCase& c : cases) {
    // Reduced to kind and id, but kept in order, so a new camera reported ahead of a gone one
    // fails.
    std::vector<std::pair<Kind, CMIODeviceID>> got;
    for (const DeviceChange& change : diffDevices(c.before, c.after)) {
      got.emplace_back(change.kind, change.device.id);
    }
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

// The quotes inside the name must come out escaped in the plain line too, while the identifier
// after it stands without quotes.
TEST(WatchCommandTest, LinesQuoteTheNameAndJsonCarriesEveryField) {
  const DeviceChange appeared{Kind::Appeared, {7, "Cam \"A\"", "UID-1"}};
  EXPECT_EQ(formatChange(appeared, false), "appeared 7 \"Cam \\\"A\\\"\" UID-1");
  EXPECT_EQ(formatChange({Kind::Gone, kOther}, true),
            "{\"event\":\"gone\",\"id\":9,\"name\":\"Other\",\"uid\":\"" + kOther.uid + "\"}");
}

}  // namespace
}  // namespace cameractl
