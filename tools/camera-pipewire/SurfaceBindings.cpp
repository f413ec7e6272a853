/*
 * Keeps the received surfaces in order of last use and compares them with the last plan to tell
 * when buffers need negotiating again. frameIn feeds the list; plan and replan copy its recent
 * front into plan_ and restart the interval that renegotiationDue waits out. forgetIdle leaves
 * planned surfaces alone, so they stay known until another plan omits them.
 */
#include "SurfaceBindings.h"

#include <algorithm>

namespace camera_pipewire {

void SurfaceBindings::frameIn(uint64_t surface, Clock::time_point now) {
  auto it = std::find_if(seen_.begin(), seen_.end(),
                         [surface](const Seen& s) { return s.surface == surface; });
  Seen entry{surface, now, now};
  if (it != seen_.end()) {
    // A surface that came back after going idle counts as new again.
    if (!idle(*it, now)) entry.firstUsed = it->firstUsed;
    seen_.erase(it);
  }
  // Inserting at the front keeps seen_ in order of last use, so a full plan cuts off the least
  // recently used surfaces.
  seen_.insert(seen_.begin(), entry);
}

std::vector<uint64_t> SurfaceBindings::plan(Clock::time_point now) {
  plan_.clear();
  for (const Seen& seen : seen_) {
    if (plan_.size() == limits_.maxSurfaces) break;
    if (now - seen.lastUsed < limits_.recent) plan_.push_back(seen.surface);
  }
  planned_ = true;
  plannedAt_ = now;
  interval_ = limits_.minInterval;
  return plan_;
}

std::vector<uint64_t> SurfaceBindings::replan(Clock::time_point now) {
  // Read before plan() resets interval_: from 250 ms, successive replans give 500 ms, 1 s and 2 s,
  // up to maxInterval.
  const Clock::duration next = std::min(interval_ * 2, limits_.maxInterval);
  plan(now);
  interval_ = next;
  return plan_;
}

bool SurfaceBindings::renegotiationDue(Clock::time_point now) const {
  if (planned_ && now - plannedAt_ < interval_) return false;
  bool idlePlanned = false;
  for (uint64_t surface : plan_) {
    auto it = std::find_if(seen_.begin(), seen_.end(),
                           [surface](const Seen& s) { return s.surface == surface; });
    if (it == seen_.end() || idle(*it, now)) idlePlanned = true;
  }
  // A planned surface gone idle needs no settling time and no free place in the plan.
  if (idlePlanned) return true;
  bool newcomer = false;
  Clock::time_point newest{};
  for (const Seen& seen : seen_) {
    if (now - seen.lastUsed >= limits_.recent || planned(seen.surface)) continue;
    newcomer = true;
    // The youngest newcomer restarts the wait: with arrivals at 0 and 100 ms and a settle of 150
    // ms, the set has settled at 250 ms.
    newest = std::max(newest, seen.firstUsed);
  }
  return newcomer && plan_.size() < limits_.maxSurfaces && now - newest >= limits_.settle;
}

std::vector<uint64_t> SurfaceBindings::forgetIdle(Clock::time_point now) {
  std::vector<uint64_t> forgotten;
  std::erase_if(seen_, [&](const Seen& seen) {
    if (!idle(seen, now) || planned(seen.surface)) return false;
    forgotten.push_back(seen.surface);
    return true;
  });
  return forgotten;
}

bool SurfaceBindings::knows(uint64_t surface) const {
  return planned(surface) || std::any_of(seen_.begin(), seen_.end(),
                                         [surface](const Seen& s) { return s.surface == surface; });
}

bool SurfaceBindings::planned(uint64_t surface) const {
  return std::find(plan_.begin(), plan_.end(), surface) != plan_.end();
}

bool SurfaceBindings::idle(const Seen& seen, Clock::time_point now) const {
  return now - seen.lastUsed >= limits_.idle;
}

}  // namespace camera_pipewire
