/*
 * Counts early exits in a row and turns the count into the earliest next start.
 */
#include "LaunchBackoff.h"

#include <algorithm>

namespace camerad::sysext {

void LaunchBackoff::launched(Clock::time_point now) { launchedAt_ = now; }

void LaunchBackoff::exited(Clock::time_point now) {
  if (now - launchedAt_ >= kStableRun) {
    earlyExits_ = 0;
  } else {
    ++earlyExits_;
  }
  if (earlyExits_ <= 1) {
    earliestLaunch_ = now;
    return;
  }
  Clock::duration delay = kFirstDelay;
  // Third early exit: one doubling, 500 ms to 1 s. Stopping at the ceiling prevents overflow.
  for (int i = 2; i < earlyExits_ && delay < kMaximumDelay; ++i) delay *= 2;
  earliestLaunch_ = now + std::min(delay, kMaximumDelay);
}

}  // namespace camerad::sysext
