// The test extension: one device with an output stream and a sink stream,
// built with the real extension framework classes and published through the
// default host, i.e. through camerad. Every call the framework makes on its
// sources is reported as an event line; frames go out and sink buffers are
// consumed only when the test commands it, so the test decides the timing.
//
// Commands (stdin): "send N" (N frames on the output stream, from a pool),
// "consume" (one consume request for the sink's last authorised client),
// "forward on|off" (send each consumed buffer on the output stream),
// "hold-consumed on|off" (keep consumed buffers until "drop-consumed"),
// "outstanding" (sends not released yet and frames viewers still hold),
// "exit". When stdin closes it keeps serving until it is ended.
//
// Threads: commands run on the main thread; the framework calls the sources
// on threads of its own; consume completions run on a framework thread.
#pragma once

#include <string>

namespace camerad_testing {

struct ExtensionOptions {
  std::string deviceUid = "5E1B0C2A-6D3F-4A8B-9C7D-1E2F3A4B5C6D";
  std::string deviceName = "Test Camera";
  bool sinkInBothScopes = false;
  bool refuseAuthorization = false;
};

int runExtension(const ExtensionOptions& options);

}  // namespace camerad_testing
