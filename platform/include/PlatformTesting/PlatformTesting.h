// Test controls of the platform stand-in. Deliverables never include this
// header; tests, tools and benchmarks do.
//
// Promises:
// - Fault injection: a test can make any named platform call (its C name,
//   such as "CVPixelBufferCreate" or "CMIODeviceStartStream") fail with a
//   chosen status, or succeed without returning an object, for its next N
//   calls in this process. The calls that consult the fault table (those
//   called so far) and the names injected are listed by injectableCalls(). Faults are process-wide
//   and thread-safe. A child process started with TOVELIN_PLATFORM_FAULTS in its environment
//   ("Name=status[xCount][,Name=...]", status decimal or a 'code' in single
//   quotes, or Name=noobject; a count of -1 means forever) starts with those
//   faults injected.
// - Misbehaviour on request: a fault on "OSSystemExtensionRequestRepeatsFailure"
//   makes the next failed system-extension request reach its delegate twice,
//   the second time with another description (a delegate must keep the first).
// - Manual clock: while a ManualClock lives, mach_absolute_time, the host
//   clock and every dispatch timer follow it instead of real time. advance()
//   moves time forward deadline by deadline: each timer due on the way fires
//   on its queue and has finished before the clock moves past it, so a test
//   sees exactly the ticks that real time would have produced. A timer
//   resumed or set when its start has already come fires at once, as it
//   would in real time; advance() first waits for such handlers. advance()
//   must not be called from a dispatch queue's thread (it aborts).
// - Pixel buffer shaping: extra bytes per row for the next buffers that
//   CVPixelBufferCreate makes, to exercise strides wider than a row.
// - Surface count: how many surfaces this process has created so far, to
//   tell a reused surface from a new one.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <PlatformExport.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform_testing {

enum class FaultKind {
  Status,    // the call returns the status (and no object)
  NoObject,  // the call returns success but no object
};

// The next `count` calls of `call` fail; a count of -1 means every call until cleared.
PLATFORM_EXPORT void injectFault(std::string_view call, OSStatus status, int count = 1,
                                 FaultKind kind = FaultKind::Status);
// Removes every pending fault and row padding request and sets every call count to 0.
PLATFORM_EXPORT void clearFaults();
// Calls made so far (faulted or not) of a call that consults the fault table.
PLATFORM_EXPORT uint64_t callCount(std::string_view call);
PLATFORM_EXPORT std::vector<std::string> injectableCalls();

// Surfaces of this process that something still holds: every live surface
// but those CVPixelBufferCreate keeps cached for reuse. A leaked frame shows here.
PLATFORM_EXPORT uint64_t surfacesInUse();

// Bytes added to the row stride of the next `count` buffers of CVPixelBufferCreate.
PLATFORM_EXPORT void padNextPixelBufferRows(size_t extraBytesPerRow, int count = 1);

// Surfaces created in this process so far.
PLATFORM_EXPORT uint64_t surfacesCreated();

class PLATFORM_EXPORT ManualClock {
 public:
  // Installs the manual clock, starting at `startNanoseconds`. Only one may live at a time.
  explicit ManualClock(uint64_t startNanoseconds = 1'000'000'000);
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  uint64_t nowNanoseconds() const;
  // Moves time forward by `nanoseconds`, firing every timer deadline on the
  // way in order and waiting for each handler to finish.
  void advance(uint64_t nanoseconds);
  void advanceTo(uint64_t nanoseconds);
  // Moves time without firing anything (a clock jump seen by the next reads).
  void set(uint64_t nanoseconds);
};

}  // namespace platform_testing
