// Which received surfaces the node's PipeWire buffers should be: a BGRx
// consumer reads a frame straight from the surface the host wrote it in when
// one of the node's buffers is that surface's memory. Buffers are fixed when
// they are negotiated, so the node plans the surfaces to bind, binds them at
// the next negotiation and copies frames of other surfaces meanwhile.
//
// The host recycles a small set of surfaces (its pool is capped), so the set
// settles after the first frames; a new surface (the host's pool grew, the
// host started or stopped and the camera's own black frames took over) or a
// bound one that is no longer used (its pool gave it back) calls for a new
// plan. Renegotiating interrupts every consumer for a moment, so a change
// waits until no new surface has come for `settle`, bound surfaces count as
// gone only after `idle`, and plans are at least `minInterval` apart, twice
// that after a renegotiation, four times after a second one and so on up
// to `maxInterval`: each renegotiation lets the host's set grow a little
// (the surfaces still read from the old set stay held for a while), and a
// set that keeps moving must not interrupt consumers every second.
// A plan leaves out every surface not used `recent`ly, so that surfaces the
// host stopped using together go in one renegotiation.
//
// Times come from the caller, so that every order can be checked with a
// clock of the test's own. Thread-safety: none; one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace camera_pipewire {

class SurfaceBindings {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    size_t maxSurfaces = 16;
    Clock::duration settle = std::chrono::milliseconds(150);
    Clock::duration idle = std::chrono::seconds(3);
    Clock::duration minInterval = std::chrono::milliseconds(250);
    Clock::duration maxInterval = std::chrono::seconds(8);
    // A plan takes the surfaces used within this: every one of a recycled
    // set comes round in it, one the pool has stopped using soon does not.
    Clock::duration recent = std::chrono::seconds(1);
  };

  SurfaceBindings() = default;
  explicit SurfaceBindings(Limits limits) : limits_(limits) {}

  // A frame arrived in the surface of identity `surface`.
  void frameIn(uint64_t surface, Clock::time_point now);

  // The surfaces used within `recent`, most recently used first, at most
  // maxSurfaces; they become the plan that later frames are judged against.
  // For the first buffers of a consumer's format.
  std::vector<uint64_t> plan(Clock::time_point now);
  // The same for a renegotiation: the next one waits twice as long.
  std::vector<uint64_t> replan(Clock::time_point now);
  // A new streaming session (the host's surfaces are likely new): the next
  // renegotiation may come after the shortest interval again.
  void restartSpacing() { interval_ = limits_.minInterval; }

  // Whether the surfaces in use have moved away from the plan far enough for
  // a new one: a surface outside the plan used `recent`ly (and room for it,
  // or a planned surface gone idle to make room), or a planned one idle for
  // `idle`.
  bool renegotiationDue(Clock::time_point now) const;

  // Surfaces not used for `idle` and not planned: the caller may let their
  // memory go. They are forgotten here.
  std::vector<uint64_t> forgetIdle(Clock::time_point now);

  // Whether `surface` is still remembered (used within `idle`, or planned).
  bool knows(uint64_t surface) const;

 private:
  struct Seen {
    uint64_t surface;
    Clock::time_point lastUsed;
    Clock::time_point firstUsed;
  };
  bool planned(uint64_t surface) const;
  bool idle(const Seen& seen, Clock::time_point now) const;

  Limits limits_;
  std::vector<Seen> seen_;  // most recently used first
  std::vector<uint64_t> plan_;
  bool planned_ = false;
  Clock::time_point plannedAt_{};
  Clock::duration interval_ = limits_.minInterval;
};

}  // namespace camera_pipewire
