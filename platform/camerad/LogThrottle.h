// A log line that may repeat on every attempt (accept failing for want of
// descriptors, a user over the connection limit) is written at most once
// per interval, with how many were held back since the last one, so that a
// fault that persists costs one line per interval and not a disk.
//
// Thread: the daemon's event loop thread only.
#pragma once

#include <chrono>
#include <cstdint>

namespace camerad {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogThrottle(Clock::duration interval) : interval_(interval) {}

  // True when this occurrence should be written; *heldBack is set to how
  // many were not written since the last one that was.
  bool admit(uint64_t* heldBack, Clock::time_point now = Clock::now()) {
    if (written_ && now - last_ < interval_) {
      ++heldBack_;
      return false;
    }
    written_ = true;
    last_ = now;
    *heldBack = heldBack_;
    heldBack_ = 0;
    return true;
  }

 private:
  Clock::duration interval_;
  Clock::time_point last_{};
  bool written_ = false;
  uint64_t heldBack_ = 0;
};

}  // namespace camerad
