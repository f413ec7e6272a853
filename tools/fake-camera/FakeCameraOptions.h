// fake-camera's command line.
//
// Thread-safety: none; main thread, before the device is published.
#pragma once

#include <CoreMediaIO/CMIOHardware.h>

#include <string>
#include <vector>

#include "CommandLine.h"

namespace tools {

enum class FakeStreamDirection { Source, Sink };

struct FakeStreamSpec {
  std::string name;
  FakeStreamDirection direction = FakeStreamDirection::Source;
  // The property scopes the stream is listed in; empty means the direction's
  // usual one (sinks in the output scope, sources in the input scope).
  std::vector<CMIOObjectPropertyScope> scopes;
  // Refuse every client's start (the client sees a permissions error).
  bool refuseStarts = false;
};

struct FakeCameraOptions {
  std::string uid;
  std::string name = "Fake Camera";
  std::vector<FakeStreamSpec> streams;
};

inline constexpr char kFakeCameraSummary[] =
    "Publishes a made-up camera device through camerad (which must allow manual publishing), "
    "prints \"fake-camera ready\" and runs until killed.";

// Declares fake-camera's options on `commandLine`, writing into `options`,
// which must outlive the parse. Without --stream or --no-streams the device
// gets a source stream named like the device and a sink stream named
// "<name> Sink".
void declareFakeCameraOptions(CommandLine& commandLine, FakeCameraOptions& options);

}  // namespace tools
