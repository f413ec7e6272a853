// A test client in a process of its own: finds a camera by its unique
// identifier and a stream by its name, takes the stream's buffer queue,
// starts the stream and reports every frame it dequeues ("frame CHECKSUM
// SURFACE-IDENTITY"). With --hold it keeps the frames until "release".
//
// Commands (stdin): "release", "stop", "exit".
//
// Threads: main thread; the queue-altered callback (a framework thread)
// only wakes it.
#pragma once

#include <string>

namespace camerad_testing {

struct ViewerOptions {
  std::string deviceUid;
  std::string streamName;
  bool hold = false;
};

int runViewer(const ViewerOptions& options);

}  // namespace camerad_testing
