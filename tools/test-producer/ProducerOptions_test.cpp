/*
 * Runs argument lists through the real option declarations and looks at the filled options, the
 * exit status and the error text. The parse helper ties parseOptions to test-producer's summary
 * and declareProducerOptions, and hands back the options together with the outcome. No camera is
 * needed, as nothing beyond the parsing runs.
 */
#include "ProducerOptions.h"

#include <TovelinIdentity.h>
#include <gtest/gtest.h>

namespace tools {
namespace {

using Parsed = ParsedOptions<ProducerOptions>;

Parsed parse(const std::vector<std::string>& arguments) {
  return parseOptions<ProducerOptions>("test-producer", kProducerSummary, declareProducerOptions,
                                       arguments);
}

TEST(ProducerOptionsTest, DefaultsNameTheCameraSink) {
  const Parsed defaults = parse({});
  // An unset exitStatus means that the parse went through; without that the field checks below
  // would tell nothing.
  ASSERT_FALSE(defaults.outcome.exitStatus) << defaults.outcome.err;
  // A pointer, so that the same name can move on to the second parse below.
  const ProducerOptions* options = &defaults.options;
  EXPECT_EQ(options->uid, tovelin::identity::kDeviceUID);
  EXPECT_EQ(options->stream, tovelin::identity::kSinkStreamName);
  EXPECT_EQ(options->frames, 0u);
  EXPECT_DOUBLE_EQ(options->fps, tovelin::identity::kFrameRate);
  EXPECT_DOUBLE_EQ(options->lingerSeconds, 0.0);

  // Sets every option in one parse; --size has to reach both width and height.
  const Parsed all = parse({"--uid", "abc", "--stream", "S", "--frames", "60", "--fps", "15",
                            "--linger", "2.5", "--size", "640x1440"});
  ASSERT_FALSE(all.outcome.exitStatus) << all.outcome.err;
  options = &all.options;
  EXPECT_EQ(options->uid, "abc");
  EXPECT_EQ(options->stream, "S");
  EXPECT_EQ(options->frames, 60u);
  EXPECT_DOUBLE_EQ(options->fps, 15.0);
  EXPECT_DOUBLE_EQ(options->lingerSeconds, 2.5);
  EXPECT_EQ(options->width, 640u);
  EXPECT_EQ(options->height, 1440u);
}

// The frame rates 0 and 5000 lie on either side of the allowed range, "640" lacks the separator,
// and "0x720" has it but asks for width 0.
TEST(ProducerOptionsTest, RefusesMalformedValues) {
  const struct {
    std::vector<std::string> arguments;
    const char* error;
  } cases[] = {
      {{"--frames", "-3"}, "--frames: needs a whole number, not \"-3\""},
      {{"--fps", "0"}, "--fps: needs a number from 0.1 to 1000, not \"0\""},
      {{"--fps", "5000"}, "--fps: needs a number from 0.1 to 1000, not \"5000\""},
      {{"--fps", "inf"}, "--fps: needs a number from 0.1 to 1000, not \"inf\""},
      {{"--linger", "-1"}, "--linger: needs a number of seconds, not \"-1\""},
      {{"--size", "640"}, "--size: needs WIDTHxHEIGHT, each from 1 to 8192, not \"640\""},
      {{"--size", "0x720"}, "--size: needs WIDTHxHEIGHT, each from 1 to 8192, not \"0x720\""},
  };
  for (const auto& c : cases) {
    const Parsed parsed = parse(c.arguments);
    EXPECT_EQ(parsed.outcome.exitStatus, kUsageErrorStatus) << c.error;
    // Looks for the message inside the error output, so other text around it does not matter.
    EXPECT_NE(parsed.outcome.err.find(c.error), std::string::npos) << parsed.outcome.err;
  }
}

}  // namespace
}  // namespace tools
