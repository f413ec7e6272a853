// The fault table behind platform_testing::injectFault. Private to the platform.
//
// Every platform call that a test may make fail asks takeFault() with its C
// name on entry; a returned fault says how to fail. Thread-safe.
#pragma once

#include <PlatformTesting/PlatformTesting.h>

#include <optional>
#include <string_view>

namespace platform {

struct Fault {
  OSStatus status;
  platform_testing::FaultKind kind;
};

// Counts the call and consumes one pending fault for it, if any.
std::optional<Fault> takeFault(std::string_view call);

}  // namespace platform
