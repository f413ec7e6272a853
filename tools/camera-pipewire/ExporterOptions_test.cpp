/*
 * Runs the option parser and the socket lookup over tables of inputs, then checks the texts a
 * person would read: the help and the message about a missing server. Neither the real environment
 * nor a PipeWire server is needed.
 */
#include "ExporterOptions.h"

#include <gtest/gtest.h>

#include <map>

namespace camera_pipewire {
namespace {

using Parsed = tools::ParsedOptions<ExporterOptions>;

Parsed parse(const std::vector<std::string>& arguments) {
  return tools::parseOptions<ExporterOptions>("camera-pipewire", kExporterSummary,
                                              declareExporterOptions, arguments);
}

TEST(ExporterOptionsTest, PollIntervalIsBoundedAndDefaultsShowInHelp) {
  const struct {
    // 10 and 60000 are the accepted ends, 9 and 60001 the first values past them; "1e3" is refused
    // although it could be read as 1000. The last case is refused for its empty camera name, not
    // for its interval.
    std::vector<std::string> arguments;
    std::optional<unsigned> pollMs;  // nothing: refused
  } cases[] = {
      {{}, 500},
      {{"--poll-ms", "10"}, 10},
      {{"--poll-ms=60000"}, 60000},
      {{"--poll-ms", "9"}, std::nullopt},
      {{"--poll-ms", "60001"}, std::nullopt},
      {{"--poll-ms", "-5"}, std::nullopt},
      {{"--poll-ms", "1e3"}, std::nullopt},
      {{"--camera", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    const Parsed parsed = parse(c.arguments);
    // The last argument is the value under test, so it names the case in a failure.
    const std::string where = c.arguments.empty() ? "defaults" : c.arguments.back();
    if (c.pollMs) {
      // Stops the test here, since the options of a refused parse say nothing about the interval.
      ASSERT_FALSE(parsed.outcome.exitStatus) << where << ": " << parsed.outcome.err;
      EXPECT_EQ(parsed.options.pollMs, *c.pollMs) << where;
    } else {
      EXPECT_EQ(parsed.outcome.exitStatus, tools::kUsageErrorStatus) << where;
    }
  }
  const std::string help = parse({"--help"}).outcome.out;
  // The defaults reach the help through capture_default_str, so dropping that call from either
  // option fails here.
  EXPECT_NE(help.find("500"), std::string::npos) << help;
  EXPECT_NE(help.find(tovelin::identity::kCameraName), std::string::npos) << help;
}

TEST(ExporterOptionsTest, NamesThePipeWireSocketItTried) {
  const struct {
    std::map<std::string, std::string> environment;
    const char* socket;
  } cases[] = {
      {{{"XDG_RUNTIME_DIR", "/run/user/7"}}, "/run/user/7/pipewire-0"},
      {{{"XDG_RUNTIME_DIR", "/run/user/7"}, {"PIPEWIRE_RUNTIME_DIR", "/p"}}, "/p/pipewire-0"},
      {{{"XDG_RUNTIME_DIR", "/run/user/7"}, {"PIPEWIRE_REMOTE", "other"}}, "/run/user/7/other"},
      {{{"XDG_RUNTIME_DIR", "/run/user/7"}, {"PIPEWIRE_REMOTE", "/s/pw"}}, "/s/pw"},
      // An empty remote is libpipewire's default, as unset.
      {{{"XDG_RUNTIME_DIR", "/r"}, {"PIPEWIRE_REMOTE", ""}}, "/r/pipewire-0"},
  };
  for (const auto& c : cases) {
    const std::string socket = pipewireSocketPath([&c](const char* name) -> const char* {
      const auto found = c.environment.find(name);
      // Null stands for an unset variable, as getenv has it; the pointer otherwise belongs to the
      // case's own map, which outlives the call.
      return found != c.environment.end() ? found->second.c_str() : nullptr;
    });
    EXPECT_EQ(socket, c.socket);
  }
  const std::string text = noPipeWireText("/run/user/7/pipewire-0");
  // Searching backwards from position 0 can match only at the start, so this asks for a prefix.
  EXPECT_EQ(text.rfind("camera-pipewire: no PipeWire server is running here", 0), 0u) << text;
  EXPECT_NE(text.find("/run/user/7/pipewire-0"), std::string::npos) << text;
  EXPECT_NE(text.find("systemctl --user start pipewire"), std::string::npos) << text;
  // The first newline must be the last character: a text with none, or with an earlier one, fails.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line: " << text;
}

}  // namespace
}  // namespace camera_pipewire
