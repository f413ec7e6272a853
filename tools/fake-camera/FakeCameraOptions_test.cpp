/*
 * Checks fake-camera's own options by parsing argument lists in memory, without publishing a
 * device. The cases cover explicit streams, the defaults that replace missing ones, and the
 * message for each kind of malformed argument.
 */
#include "FakeCameraOptions.h"

#include <gtest/gtest.h>

namespace tools {
namespace {

using Scopes = std::vector<CMIOObjectPropertyScope>;

using Parsed = ParsedOptions<FakeCameraOptions>;

// Uses the same summary and declaration function as the tool, so the tests exercise the real
// option set.
Parsed parse(const std::vector<std::string>& arguments) {
  return parseOptions<FakeCameraOptions>("fake-camera", kFakeCameraSummary,
                                         declareFakeCameraOptions, arguments);
}

// Four streams mix both ways of giving a value and cover no scope, one scope and both.
// "Odd:source:output" shows that a named scope replaces the direction's usual one.
TEST(FakeCameraOptionsTest, StreamsKeepOrderDirectionAndScopes) {
  const Parsed parsed = parse({"--uid", "0872cb17-b947-438a-b9e9-b2bb9889dbad", "--name", "Cam",
                               "--stream", "Out:source", "--stream", "In:sink:input",
                               "--stream=Both:sink:both", "--stream", "Odd:source:output"});
  // Stops here on a failed parse, since the checks below would only report follow-on errors.
  ASSERT_FALSE(parsed.outcome.exitStatus) << parsed.outcome.err;
  const FakeCameraOptions* options = &parsed.options;
  EXPECT_EQ(options->name, "Cam");
  ASSERT_EQ(options->streams.size(), 4u);
  EXPECT_EQ(options->streams[0].name, "Out");
  EXPECT_EQ(options->streams[0].direction, FakeStreamDirection::Source);
  // Empty, not the input scope: the parser leaves the usual scope for later code to choose.
  EXPECT_EQ(options->streams[0].scopes, Scopes{});
  EXPECT_EQ(options->streams[1].direction, FakeStreamDirection::Sink);
  EXPECT_EQ(options->streams[1].scopes, Scopes{kCMIODevicePropertyScopeInput});
  // Order matters in this comparison; "both" yields output first.
  EXPECT_EQ(options->streams[2].scopes,
            (Scopes{kCMIODevicePropertyScopeOutput, kCMIODevicePropertyScopeInput}));
  EXPECT_EQ(options->streams[3].scopes, Scopes{kCMIODevicePropertyScopeOutput});
}

// Three command lines without --stream: plain, with --refuse-starts and with --no-streams. The
// first two get the pair of default streams, the last gets none.
TEST(FakeCameraOptionsTest, DefaultStreamsAndNoStreams) {
  const Parsed parsed = parse({"--uid", "U", "--name", "Cam"});
  ASSERT_FALSE(parsed.outcome.exitStatus) << parsed.outcome.err;
  const FakeCameraOptions* defaults = &parsed.options;
  ASSERT_EQ(defaults->streams.size(), 2u);
  EXPECT_EQ(defaults->streams[0].name, "Cam");
  EXPECT_EQ(defaults->streams[0].direction, FakeStreamDirection::Source);
  EXPECT_EQ(defaults->streams[1].name, "Cam Sink");
  EXPECT_EQ(defaults->streams[1].direction, FakeStreamDirection::Sink);

  EXPECT_FALSE(defaults->streams[0].refuseStarts);
  const Parsed refusing = parse({"--uid", "U", "--refuse-starts"});
  ASSERT_FALSE(refusing.outcome.exitStatus) << refusing.outcome.err;
  ASSERT_EQ(refusing.options.streams.size(), 2u);
  // The flag must reach the default streams as well, although they are added only after parsing.
  for (const FakeStreamSpec& stream : refusing.options.streams) EXPECT_TRUE(stream.refuseStarts);

  const Parsed none = parse({"--uid", "U", "--no-streams"});
  ASSERT_FALSE(none.outcome.exitStatus) << none.outcome.err;
  EXPECT_TRUE(none.options.streams.empty());
}

// Each row breaks one rule, and the expected text quotes the offending part, or the whole argument
// when its form is wrong.
TEST(FakeCameraOptionsTest, RefusesMalformedArguments) {
  const struct {
    std::vector<std::string> arguments;
    const char* error;
  } cases[] = {
      {{"--name", "Cam"}, "--uid is required"},
      {{"--uid", "U", "--stream", "NoDirection"},
       "--stream needs NAME:DIRECTION[:SCOPES], not \"NoDirection\""},
      {{"--uid", "U", "--stream", ":sink"},
       "--stream needs NAME:DIRECTION[:SCOPES], not \":sink\""},
      {{"--uid", "U", "--stream", "A:sideways"},
       "a stream's direction is source or sink, not \"sideways\""},
      {{"--uid", "U", "--stream", "A:sink:global"},
       "a stream's scopes are input, output or both, not \"global\""},
      {{"--uid", "U", "--stream", "A:sink:input:x"},
       "--stream needs NAME:DIRECTION[:SCOPES], not \"A:sink:input:x\""},
      {{"--uid", "U", "--no-streams", "--stream", "A:sink"}, "excludes"},
  };
  for (const auto& c : cases) {
    const Parsed parsed = parse(c.arguments);
    // An unset exit status compares unequal to any number, so a line that was wrongly accepted
    // fails here as well.
    EXPECT_EQ(parsed.outcome.exitStatus, kUsageErrorStatus) << c.error;
    // A substring search, as the message may carry other text around the part that matters.
    EXPECT_NE(parsed.outcome.err.find(c.error), std::string::npos) << parsed.outcome.err;
  }
}

}  // namespace
}  // namespace tools
