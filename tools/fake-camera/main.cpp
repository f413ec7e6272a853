// fake-camera: publishes a made-up camera device through the extension
// framework and the machine's camerad, for tests that need a device with a
// given identifier, name and stream layout. Runs until killed.
//
// Threads: the main thread builds and publishes the tree, then serves the
// dispatch main queue; the framework calls the sources on its own threads.
#include <CoreMediaIO/CMIOExtension.h>
#include <PlatformTesting/CameradTesting.h>
#include <dispatch/dispatch.h>

#include <cstdio>
#include <string>
#include <vector>

#include "FakeCameraOptions.h"
#include "FakeCameraSources.h"
// Private to the platform: how a stream is listed by scope.

int main(int argc, char** argv) {
  tools::FakeCameraOptions options;
  tools::CommandLine commandLine("fake-camera", tools::kFakeCameraSummary);
  tools::declareFakeCameraOptions(commandLine, options);
  if (const std::optional<int> status = commandLine.parseOrExit(argc, argv)) return *status;
  std::string error;
  // Lives for the whole process: the framework holds its sources weakly.
  static std::shared_ptr<tools::FakeProviderSource> providerSource =
      tools::FakeProviderSource::create(options, &error);
  if (!providerSource) {
    std::fprintf(stderr, "fake-camera: %s\n", error.c_str());
    return 1;
  }
  for (const auto& streamSource : providerSource->deviceSource()->streamSources()) {
    platform_testing::setStreamScopeOverride(streamSource->stream(), streamSource->spec().scopes);
  }
  CMIOExtensionProvider::startServiceWithProvider(providerSource->provider());
  std::printf("fake-camera ready\n");
  std::fflush(stdout);
  dispatch_main();
}
