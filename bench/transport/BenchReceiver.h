// What a viewer sees of the bench camera's output stream: each frame's delay
// from the producer's enqueue (its presentation time) to the queue-altered
// callback. The benchmark process holds one; each viewer process another.
//
// Threads: open, stop and latencies from the thread that owns it; the
// framework calls `altered` on a thread of its own.
#pragma once

#include <CoreMediaIO/CMIOHardware.h>

#include <cstdint>
#include <vector>

#include "TovelinThreadSafety.h"

namespace transport_bench {

class Receiver {
 public:
  // Finds the output stream (waiting up to 10 s for it) and starts it.
  bool open();
  void stop();
  void reset();
  std::vector<uint64_t> latencies();

 private:
  static void altered(CMIOStreamID, void* token, void* refCon);
  CMIOStreamID findOutput();

  CMIODeviceID device_ = 0;
  CMIOStreamID stream_ = 0;
  CMSimpleQueueRef queue_ = nullptr;
  tovelin::Mutex mutex_;
  std::vector<uint64_t> latencies_ TOVELIN_GUARDED_BY(mutex_);
};

// The viewer role: opens a Receiver, prints "viewing", then answers on stdin:
// "reset" (prints "reset") and "report FILE" (writes the latencies since the
// last reset to FILE, one per line in nanoseconds, and prints "reported N").
int runViewer();

}  // namespace transport_bench
