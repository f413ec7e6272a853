// fake-camera's command line.
//
// Thread-safety: pure functions.
#pragma once

#include <CoreMediaIO/CMIOHardware.h>

#include <optional>
#include <string>
#include <vector>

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
  bool help = false;
};

// The options, or nothing with `error` set to a one-line reason. Without
// --stream or --no-streams the device gets a source stream named like the
// device and a sink stream named "<name> Sink".
std::optional<FakeCameraOptions> parseFakeCameraOptions(const std::vector<std::string>& arguments,
                                                        std::string* error);

extern const char kFakeCameraUsage[];

}  // namespace tools
