// When an extension program that exited may be started again. A program that
// ran for a while is started again at the next demand; one that keeps dying
// soon after its start gets one immediate retry, then waits twice as long
// after each further early death, up to a ceiling, so that a crashing program
// does not spin.
//
// Thread-safety: one thread (camerad's loop) at a time.
#pragma once

#include <chrono>

namespace camerad::sysext {

using Clock = std::chrono::steady_clock;

class LaunchBackoff {
 public:
  static constexpr Clock::duration kStableRun = std::chrono::seconds(10);
  static constexpr Clock::duration kFirstDelay = std::chrono::milliseconds(500);
  static constexpr Clock::duration kMaximumDelay = std::chrono::seconds(30);

  void launched(Clock::time_point now);
  // The program ended (or never started) at `now`.
  void exited(Clock::time_point now);
  bool mayLaunch(Clock::time_point now) const { return now >= earliestLaunch_; }
  Clock::time_point earliestLaunch() const { return earliestLaunch_; }

 private:
  Clock::time_point launchedAt_{};
  Clock::time_point earliestLaunch_{};
  int earlyExits_ = 0;
};

}  // namespace camerad::sysext
