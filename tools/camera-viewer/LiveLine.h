// The one line camera-viewer keeps up to date on a terminal while it
// watches: the frame rate over the last second, the frames and black frames
// so far, and the latest frame's latency. Each update rewrites the line in
// place, about once a second; main shows it only when stdout is a terminal
// and the output is not JSON.
//
// Thread-safety: none; the viewer's main thread owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "ViewerStats.h"

namespace tools {

class LiveLine {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{1};

  // Counts from `start`; the first update is due one interval later.
  explicit LiveLine(Clock::time_point start) : last_(start), next_(start + kInterval) {}

  // The text to print (starting with "\r") when an update is due at `now`,
  // else nothing. The rate covers the frames since the previous update; a
  // late call gives one update, and the next is due an interval after it.
  std::optional<std::string> update(const ViewerStats& stats, Clock::time_point now);

  Clock::time_point nextUpdate() const { return next_; }
  // Whether a line was given out, so that the output goes on below it.
  bool shown() const { return shown_; }

 private:
  Clock::time_point last_;
  Clock::time_point next_;
  uint64_t framesAtLast_ = 0;
  bool shown_ = false;
};

}  // namespace tools
