/*
 * Turns the running totals into one status text per interval: the frames added since the last
 * update, divided by the time that really passed. A call before the due time changes no state, so
 * update can be polled freely.
 */
#include "LiveLine.h"

#include <cstdio>

namespace tools {

std::optional<std::string> LiveLine::update(const ViewerStats& stats, Clock::time_point now) {
  if (now < next_) return std::nullopt;
  const double seconds = std::chrono::duration<double>(now - last_).count();
  const double fps =
      seconds > 0 ? static_cast<double>(stats.frames() - framesAtLast_) / seconds : 0.0;
  last_ = now;
  // Counted from `now`, not from the old due time, so missed updates are dropped.
  next_ = now + kInterval;
  framesAtLast_ = stats.frames();
  shown_ = true;

  char text[160];
  // "\x1b[K" clears what a longer previous line left to the right.
  std::snprintf(text, sizeof(text), "\r%6.1f fps  %llu frames  %llu black  latency %.1f ms\x1b[K",
                fps, static_cast<unsigned long long>(stats.frames()),
                static_cast<unsigned long long>(stats.black()),
                static_cast<double>(stats.lastLatencyMicros()) / 1000.0);
  return std::string(text);
}

}  // namespace tools
