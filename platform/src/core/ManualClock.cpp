// The manual clock of the tests: host time stands still until advanced.
#include <PlatformTesting/PlatformTesting.h>

#include "core/DispatchTimers.h"
#include "core/HostClock.h"

namespace platform_testing {

using platform::dispatch::TimerService;

// The clock is swapped before the timer service is told, so the service is never notified of a
// change that has not happened yet. The destructor keeps the same order.
ManualClock::ManualClock(uint64_t startNanoseconds) {
  platform::installManualClock(startNanoseconds);
  TimerService::shared().clockChanged();
}

ManualClock::~ManualClock() {
  platform::removeManualClock();
  TimerService::shared().clockChanged();
}

uint64_t ManualClock::nowNanoseconds() const { return platform::hostNanoseconds(); }

void ManualClock::advance(uint64_t nanoseconds) { advanceTo(nowNanoseconds() + nanoseconds); }

void ManualClock::advanceTo(uint64_t nanoseconds) {
  TimerService::shared().advanceManualClock(nanoseconds);
}

// Unlike advanceTo, this writes the time directly and does not go through the timer service.
void ManualClock::set(uint64_t nanoseconds) { platform::setManualNanoseconds(nanoseconds); }

}  // namespace platform_testing
