// Mach time on the host clock, in ticks of a third of a nanosecond.
#include <mach/mach_time.h>

#include "core/HostClock.h"

kern_return_t mach_timebase_info(mach_timebase_info_t info) {
  if (info == nullptr) return KERN_INVALID_ARGUMENT;
  info->numer = platform::kMachTimebaseNumer;
  info->denom = platform::kMachTimebaseDenom;
  return KERN_SUCCESS;
}

uint64_t mach_absolute_time() {
  return platform::hostNanoseconds() * platform::kMachTimebaseDenom / platform::kMachTimebaseNumer;
}

uint64_t mach_continuous_time() { return mach_absolute_time(); }
