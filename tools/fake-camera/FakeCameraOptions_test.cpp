#include "FakeCameraOptions.h"

#include <gtest/gtest.h>

namespace tools {
namespace {

using Scopes = std::vector<CMIOObjectPropertyScope>;

TEST(FakeCameraOptionsTest, StreamsKeepOrderDirectionAndScopes) {
  std::string error;
  auto options = parseFakeCameraOptions(
      {"--uid", "0872cb17-b947-438a-b9e9-b2bb9889dbad", "--name", "Cam", "--stream", "Out:source",
       "--stream", "In:sink:input", "--stream", "Both:sink:both", "--stream", "Odd:source:output"},
      &error);
  ASSERT_TRUE(options) << error;
  EXPECT_EQ(options->name, "Cam");
  ASSERT_EQ(options->streams.size(), 4u);
  EXPECT_EQ(options->streams[0].name, "Out");
  EXPECT_EQ(options->streams[0].direction, FakeStreamDirection::Source);
  EXPECT_EQ(options->streams[0].scopes, Scopes{});
  EXPECT_EQ(options->streams[1].direction, FakeStreamDirection::Sink);
  EXPECT_EQ(options->streams[1].scopes, Scopes{kCMIODevicePropertyScopeInput});
  EXPECT_EQ(options->streams[2].scopes,
            (Scopes{kCMIODevicePropertyScopeOutput, kCMIODevicePropertyScopeInput}));
  EXPECT_EQ(options->streams[3].scopes, Scopes{kCMIODevicePropertyScopeOutput});
}

TEST(FakeCameraOptionsTest, DefaultStreamsAndNoStreams) {
  std::string error;
  auto defaults = parseFakeCameraOptions({"--uid", "U", "--name", "Cam"}, &error);
  ASSERT_TRUE(defaults) << error;
  ASSERT_EQ(defaults->streams.size(), 2u);
  EXPECT_EQ(defaults->streams[0].name, "Cam");
  EXPECT_EQ(defaults->streams[0].direction, FakeStreamDirection::Source);
  EXPECT_EQ(defaults->streams[1].name, "Cam Sink");
  EXPECT_EQ(defaults->streams[1].direction, FakeStreamDirection::Sink);

  EXPECT_FALSE(defaults->streams[0].refuseStarts);
  auto refusing = parseFakeCameraOptions({"--uid", "U", "--refuse-starts"}, &error);
  ASSERT_TRUE(refusing) << error;
  for (const FakeStreamSpec& stream : refusing->streams) EXPECT_TRUE(stream.refuseStarts);

  auto none = parseFakeCameraOptions({"--uid", "U", "--no-streams"}, &error);
  ASSERT_TRUE(none) << error;
  EXPECT_TRUE(none->streams.empty());
}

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
      {{"--uid", "U", "--no-streams", "--stream", "A:sink"},
       "--no-streams and --stream exclude each other"},
      {{"--uid"}, "--uid needs a value"},
      {{"--uid", "U", "--color", "red"}, "unknown option --color"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parseFakeCameraOptions(c.arguments, &error));
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace tools
