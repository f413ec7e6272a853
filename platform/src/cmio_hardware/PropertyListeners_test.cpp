/*
 * Checks the address matching rule with a table of listening and changed addresses and the
 * expected answer. It calls only the static matches, so it needs no instance, queue or connection.
 */
#include "cmio_hardware/PropertyListeners.h"

#include <gtest/gtest.h>

namespace {

using platform::cmio_hardware::PropertyListeners;

constexpr CMIOObjectPropertyScope kGlobal = kCMIOObjectPropertyScopeGlobal;
constexpr CMIOObjectPropertyScope kInput = kCMIODevicePropertyScopeInput;
constexpr CMIOObjectPropertyScope kOutput = kCMIODevicePropertyScopeOutput;

// One row of the table; what is printed when the row fails.
struct Match {
  const char* what;
  CMIOObjectPropertyAddress listening;
  CMIOObjectPropertyAddress changed;
  bool heard;
};

TEST(PropertyListeners, AddressesMatchByFieldWithWildcards) {
  // Apart from the first row, the two addresses of a row differ in a single field, so a failing
  // row points to that field's rule. Input against output misses because neither is the wildcard
  // and the change is not global.
  const Match cases[] = {
      {"same address",
       {kCMIODevicePropertyStreams, kGlobal, 0},
       {kCMIODevicePropertyStreams, kGlobal, 0},
       true},
      {"other selector",
       {kCMIODevicePropertyStreams, kGlobal, 0},
       {kCMIODevicePropertyDeviceIsAlive, kGlobal, 0},
       false},
      {"selector wildcard",
       {kCMIOObjectPropertySelectorWildcard, kGlobal, 0},
       {kCMIODevicePropertyDeviceIsAlive, kGlobal, 0},
       true},
      {"scope wildcard",
       {kCMIODevicePropertyStreams, kCMIOObjectPropertyScopeWildcard, 0},
       {kCMIODevicePropertyStreams, kInput, 0},
       true},
      {"element wildcard",
       {kCMIODevicePropertyStreams, kGlobal, kCMIOObjectPropertyElementWildcard},
       {kCMIODevicePropertyStreams, kGlobal, 3},
       true},
      {"a change of the whole object reaches a scoped listener",
       {kCMIODevicePropertyStreams, kInput, 0},
       {kCMIODevicePropertyStreams, kGlobal, 0},
       true},
      {"a change in one scope misses another",
       {kCMIODevicePropertyStreams, kInput, 0},
       {kCMIODevicePropertyStreams, kOutput, 0},
       false},
      {"a change of one element misses another",
       {kCMIODevicePropertyStreams, kGlobal, 1},
       {kCMIODevicePropertyStreams, kGlobal, 2},
       false},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so a failing row does not hide the ones after it.
    EXPECT_EQ(PropertyListeners::matches(c.listening, c.changed), c.heard) << c.what;
  }
}

}  // namespace
