// The processes of the transport benchmark besides camerad, each a role of
// the benchmark binary itself:
//
// - extension: publishes a 1280x720 camera whose sink stream consumes its
//   client's buffers one at a time (re-arming at once) and forwards each to
//   the output stream, as the product's extension does; on "emit RATE
//   SECONDS" (stdin) it also sends pool frames of its own at that rate;
// - producer: a client that feeds the sink like the host bridge (one frame
//   in flight: a frame is enqueued only once the device took the last one),
//   either at a fixed rate or as fast as the path allows, and prints
//   "done SENT DROPPED" at the end;
// - viewer: a client of the output stream (BenchReceiver.h), one per viewer
//   process beside the one in the benchmark process itself.
//
// Threads: each role's main thread drives it; the framework calls its
// sources and callbacks on threads of its own.
#pragma once

#include <cstdint>

#include "ExtensionParts.h"

namespace transport_bench {

inline constexpr char kDeviceUid[] = "7D0C3E41-2B5A-4F6C-8D9E-0A1B2C3D4E5F";
inline constexpr char kOutputName[] = "Bench Out";
inline constexpr char kSinkName[] = "Bench Sink";
inline constexpr int kWidth = 1280;
inline constexpr int kHeight = 720;

int runExtension();
// rate 0: as fast as one frame in flight allows.
int runProducer(double framesPerSecond, double seconds);

using camerad_testing::hostNowNanoseconds;

}  // namespace transport_bench
