// Mach time stand-in.
//
// Promises: mach_absolute_time is monotonic and counts ticks of a timebase
// that is deliberately not 1/1 (one tick is a third of a nanosecond), so code
// that forgets the conversion is visibly wrong; ticks * numer / denom gives
// nanoseconds exactly for every whole nanosecond. Under a manual clock
// (PlatformTesting) it returns the manual time instead, in the same ticks.
#pragma once

#include <PlatformExport.h>

#include <cstdint>

using kern_return_t = int;
inline constexpr kern_return_t KERN_SUCCESS = 0;
inline constexpr kern_return_t KERN_INVALID_ARGUMENT = 4;

struct mach_timebase_info_data_t {
  uint32_t numer;
  uint32_t denom;
};
using mach_timebase_info_t = mach_timebase_info_data_t*;

PLATFORM_EXPORT kern_return_t mach_timebase_info(mach_timebase_info_t info);
PLATFORM_EXPORT uint64_t mach_absolute_time();
// Same clock, not counting time the machine slept (none here).
PLATFORM_EXPORT uint64_t mach_continuous_time();
