// Wake-ups of queue threads that a block run in place (runIfIdle) puts off.
// Private to the platform.
//
// The thread that runs such a block is awake, and once the block returns it
// runs the work the block gave other queues itself. Waking those queues'
// threads for that work would cost the frame a futex wake and a thread that
// finds nothing to do, so the wakes wait for the block instead. A block may
// still block, though, even on the very work it gave: once it has owed a
// wake for kLongestDelay, a guard thread wakes those queues' threads at its
// next tick (every 20 ms while blocks put wakes off), and the block puts off
// no further wakes. So a put-off wake comes when the block ends, or at most
// about 21 ms late: within a frame at 30 fps, even for a callback that waits
// on the work it gave. The tick is as long as that because each one costs
// the process a wake-up of its own; at 20 ms they cost about what the
// wakes they replace did.
//
// Thread-safety: a PutOffWakes belongs to the thread whose block it serves;
// what it owes is kept by the guard, under the guard's lock. Each process has
// one guard thread, started with the first wake put off, ticking only while
// wakes are put off (it sleeps untimed after a second without one); a forked
// child starts without one and makes its own.
#pragma once

#include <chrono>
#include <memory>

namespace platform::dispatch {

struct QueueCore;

class PutOffWakes {
 public:
  static constexpr std::chrono::microseconds kLongestDelay{1000};

  PutOffWakes() = default;
  // Wakes whatever is still owed: the block is done.
  ~PutOffWakes();
  PutOffWakes(const PutOffWakes&) = delete;
  PutOffWakes& operator=(const PutOffWakes&) = delete;

  // Owes `core`'s thread a wake until this object is gone. False when that
  // is not possible (the block has already run past kLongestDelay, owes
  // as many queues as it may, or no guard can run): the caller wakes the
  // thread now.
  bool putOff(const std::shared_ptr<QueueCore>& core);

 private:
  bool owesAny_ = false;  // the guard holds an entry of this block's
};

}  // namespace platform::dispatch
