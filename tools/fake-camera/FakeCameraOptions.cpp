#include "FakeCameraOptions.h"

#include "CommandLine.h"

namespace tools {

const char kFakeCameraUsage[] =
    "usage: fake-camera --uid UUID [--name NAME] [--stream NAME:DIRECTION[:SCOPES]]... "
    "[--no-streams] [--refuse-starts]\n"
    "  --uid UUID      the device's unique identifier\n"
    "  --name NAME     the device's name (default \"Fake Camera\")\n"
    "  --stream SPEC   a stream, in the order given; DIRECTION is source or sink; SCOPES is\n"
    "                  input, output or both (default: sinks output, sources input)\n"
    "  --no-streams    a device without streams\n"
    "  --refuse-starts refuse every client's start of every stream\n"
    "Publishes the device through camerad (which must allow manual publishing), prints\n"
    "\"fake-camera ready\" and runs until killed.\n";

namespace {

std::vector<std::string> splitAtColons(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) return parts;
    start = colon + 1;
  }
}

std::optional<FakeStreamSpec> parseStreamSpec(const std::string& text, std::string* error) {
  const std::vector<std::string> parts = splitAtColons(text);
  FakeStreamSpec spec;
  if (parts.size() < 2 || parts.size() > 3 || parts[0].empty()) {
    *error = "--stream needs NAME:DIRECTION[:SCOPES], not \"" + text + "\"";
    return std::nullopt;
  }
  spec.name = parts[0];
  if (parts[1] == "source") {
    spec.direction = FakeStreamDirection::Source;
  } else if (parts[1] == "sink") {
    spec.direction = FakeStreamDirection::Sink;
  } else {
    *error = "a stream's direction is source or sink, not \"" + parts[1] + "\"";
    return std::nullopt;
  }
  if (parts.size() == 3) {
    if (parts[2] == "input") {
      spec.scopes = {kCMIODevicePropertyScopeInput};
    } else if (parts[2] == "output") {
      spec.scopes = {kCMIODevicePropertyScopeOutput};
    } else if (parts[2] == "both") {
      spec.scopes = {kCMIODevicePropertyScopeOutput, kCMIODevicePropertyScopeInput};
    } else {
      *error = "a stream's scopes are input, output or both, not \"" + parts[2] + "\"";
      return std::nullopt;
    }
  }
  return spec;
}

}  // namespace

std::optional<FakeCameraOptions> parseFakeCameraOptions(const std::vector<std::string>& arguments,
                                                        std::string* error) {
  FakeCameraOptions options;
  bool noStreams = false;
  bool refuseStarts = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    if (name == "--help" || name == "-h") {
      options.help = true;
      return options;
    }
    if (name == "--no-streams") {
      noStreams = true;
      continue;
    }
    if (name == "--refuse-starts") {
      refuseStarts = true;
      continue;
    }
    if (name != "--uid" && name != "--name" && name != "--stream") {
      *error = "unknown option " + name;
      return std::nullopt;
    }
    const std::string* value = takeOptionValue(arguments, &i, error);
    if (value == nullptr) return std::nullopt;
    const std::string& text = *value;
    if (name == "--uid") {
      options.uid = text;
    } else if (name == "--name") {
      options.name = text;
    } else {
      std::optional<FakeStreamSpec> spec = parseStreamSpec(text, error);
      if (!spec) return std::nullopt;
      options.streams.push_back(std::move(*spec));
    }
  }
  if (options.uid.empty()) {
    *error = "--uid is required";
    return std::nullopt;
  }
  if (noStreams && !options.streams.empty()) {
    *error = "--no-streams and --stream exclude each other";
    return std::nullopt;
  }
  if (!noStreams && options.streams.empty()) {
    options.streams.push_back({options.name, FakeStreamDirection::Source, {}});
    options.streams.push_back({options.name + " Sink", FakeStreamDirection::Sink, {}});
  }
  for (FakeStreamSpec& stream : options.streams) stream.refuseStarts = refuseStarts;
  return options;
}

}  // namespace tools
