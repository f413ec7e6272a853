// The fault table behind platform_testing::injectFault. Private to the platform.
//
// Every platform call that a test may make fail asks takeFault() with its C
// name on entry; a returned fault says how to fail. Thread-safe; when no fault
// is pending the check costs one relaxed atomic load after the call is counted.
#pragma once

#include <PlatformTesting/PlatformTesting.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct Fault {
  OSStatus status;
  platform_testing::FaultKind kind;
};

// Counts the call and consumes one pending fault for it, if any.
std::optional<Fault> takeFault(std::string_view call);
// takeFault for a call that answers with a status: the status to return at
// once (the injected one, or 0 for a NoObject fault: success, nothing made),
// or nothing when no fault was pending.
std::optional<OSStatus> takeFaultStatus(std::string_view call);

// Extra bytes per row for the buffer being created now, consuming one pending
// padNextPixelBufferRows request; 0 when none is pending.
size_t takeRowPadding();

// The environment variable read once at library load to inject faults into a
// process started by a test.
inline constexpr const char* kFaultsEnvironmentVariable = "TOVELIN_PLATFORM_FAULTS";

// Injects the faults of a list "Name=status[xCount][,Name=...]" where status is
// decimal or a four-character code in single quotes ('abcd'), or the word
// noobject for FaultKind::NoObject; a count of -1 means forever. Well-formed
// entries are injected even when others are not; returns false and describes
// the first malformed entry in `error` when any is.
bool injectFaultList(std::string_view list, std::string* error = nullptr);

}  // namespace platform
