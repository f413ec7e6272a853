// The shared state of a pixel buffer pool, which its buffers keep alive:
// buffers that come back while the pool lives wait in it for reuse, and
// buffers released after the pool went free themselves. Private to the platform.
//
// Bounds: the pool counts the buffers it has (idle or out); with a
// threshold, hand() refuses to make one past it. Idle buffers back from
// every holder for longer than kMaximumIdleAge are freed, down to the
// minimum count, whenever the pool is used.
//
// Thread-safety: any thread; one mutex guards the idle list.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "TovelinThreadSafety.h"
#include "media/PixelBuffer.h"
#include "media/PixelBufferLayout.h"

namespace platform {

class PixelBufferPoolCore : public std::enable_shared_from_this<PixelBufferPoolCore> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kMaximumIdleAge{1};

  PixelBufferPoolCore(const PixelBufferShape& shape, size_t minimumCount)
      : shape_(shape), minimumCount_(minimumCount) {}

  // An idle buffer that no holder in any process still uses, with one
  // reference; otherwise a new buffer of the pool. Null when memory is
  // short, or (with *wouldExceed set) when the pool already has
  // `threshold` buffers (0: no threshold).
  PixelBuffer* hand(size_t threshold = 0, bool* wouldExceed = nullptr);
  // Called by a buffer's last release; false once the pool has closed.
  bool takeBack(PixelBuffer* buffer);
  // The pool object went: frees the idle buffers, and every buffer still out
  // frees itself on its last release.
  void close();

 private:
  struct Idle {
    PixelBuffer* buffer;
    Clock::time_point since;
  };

  PixelBuffer* make();
  // Takes the buffers idle too long out of the list.
  std::vector<PixelBuffer*> takeExpired(Clock::time_point now) TOVELIN_REQUIRES(mutex_);

  const PixelBufferShape shape_;
  const size_t minimumCount_;
  tovelin::Mutex mutex_;
  bool open_ TOVELIN_GUARDED_BY(mutex_) = true;
  size_t count_ TOVELIN_GUARDED_BY(mutex_) = 0;        // buffers of this pool, idle or out
  std::vector<Idle> idle_ TOVELIN_GUARDED_BY(mutex_);  // oldest first
};

}  // namespace platform
