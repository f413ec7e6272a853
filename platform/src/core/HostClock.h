// The one clock behind Mach time, dispatch time and the CoreMedia host
// clock: real monotonic time, or the test's manual time while a
// platform_testing::ManualClock is installed. Private to the platform.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>

namespace platform {

// Mach ticks per nanosecond is denominator / numerator = 3 / 1.
inline constexpr uint32_t kMachTimebaseNumer = 1;
inline constexpr uint32_t kMachTimebaseDenom = 3;

// Host time now, in nanoseconds.
uint64_t hostNanoseconds();
// The real monotonic clock, whatever the manual clock says.
uint64_t monotonicNanoseconds();
bool manualClockInstalled();

// Used by ManualClock only.
void installManualClock(uint64_t startNanoseconds);
void removeManualClock();
void setManualNanoseconds(uint64_t nanoseconds);

}  // namespace platform
