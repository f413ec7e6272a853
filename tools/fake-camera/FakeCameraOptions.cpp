/*
 * Turns fake-camera's arguments into FakeCameraOptions. Stream texts are split and checked while
 * the options are parsed, and a bad one ends the parse as a validation error. A final callback
 * then fills in the default streams and applies the refusal flag, since both depend on the
 * complete command line.
 */
#include "FakeCameraOptions.h"

#include <optional>

namespace tools {

namespace {

// Keeps empty parts, so ":sink" gives "" and "sink", and empty text gives one empty part. The
// caller can therefore judge the form by the number of parts.
std::vector<std::string> splitAtColons(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t colon = text.find(':', start);
    // Without a further colon the count is npos minus start, still far more than what is left, so
    // substr takes the rest of the text.
    parts.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) return parts;
    start = colon + 1;
  }
}

std::optional<FakeStreamSpec> parseStreamSpec(const std::string& text, std::string* error) {
  const std::vector<std::string> parts = splitAtColons(text);
  FakeStreamSpec spec;
  // A missing direction, a fourth part or an empty name is a fault of form and gets the message
  // that shows the whole pattern.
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
  // Without a third part the scopes stay empty, which stands for the direction's usual scope.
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

void declareFakeCameraOptions(CommandLine& commandLine, FakeCameraOptions& options) {
  CLI::App& app = commandLine.app();
  app.add_option("--uid", options.uid, "The device's unique identifier")
      ->type_name("UUID")
      ->required();
  app.add_option("--name", options.name, "The device's name")
      ->type_name("NAME")
      ->capture_default_str();
  CLI::Option* streams =
      app.add_option_function<std::vector<std::string>>(
             "--stream",
             [&options](const std::vector<std::string>& texts) {
               for (const std::string& text : texts) {
                 std::string error;
                 std::optional<FakeStreamSpec> spec = parseStreamSpec(text, &error);
                 // The exception carries parseStreamSpec's message out through CLI11, which turns
                 // it into a parse error.
                 if (!spec) throw CLI::ValidationError(error);
                 options.streams.push_back(std::move(*spec));
               }
             },
             "A stream, in the order given; DIRECTION is source or sink; SCOPES is input, "
             "output or both (default: sinks output, sources input)")
          ->type_name("NAME:DIRECTION[:SCOPES]")
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_flag("--no-streams")->description("A device without streams")->excludes(streams);
  app.add_flag("--refuse-starts")->description("Refuse every client's start of every stream");
  // CLI11 runs this after the options are processed, so the default names follow --name wherever
  // it stood: "Cam" gives "Cam" and "Cam Sink".
  app.callback([&app, &options] {
    if (app.count("--no-streams") == 0 && options.streams.empty()) {
      options.streams.push_back({options.name, FakeStreamDirection::Source, {}});
      options.streams.push_back({options.name + " Sink", FakeStreamDirection::Sink, {}});
    }
    // Applied after the defaults are added, so that they refuse starts too.
    const bool refuseStarts = app.count("--refuse-starts") > 0;
    for (FakeStreamSpec& stream : options.streams) stream.refuseStarts = refuseStarts;
  });
}

}  // namespace tools
