#include "ProducerOptions.h"

#include <gtest/gtest.h>

namespace tools {
namespace {

TEST(ProducerOptionsTest, DefaultsNameTheCameraSink) {
  std::string error;
  auto options = parseProducerOptions({}, &error);
  ASSERT_TRUE(options);
  EXPECT_EQ(options->uid, "0872CB17-B947-438A-B9E9-B2BB9889DBAD");
  EXPECT_EQ(options->stream, "Tovelin Camera Sink");
  EXPECT_EQ(options->frames, 0u);
  EXPECT_DOUBLE_EQ(options->fps, 30.0);
  EXPECT_DOUBLE_EQ(options->lingerSeconds, 0.0);

  options = parseProducerOptions({"--uid", "abc", "--stream", "S", "--frames", "60", "--fps", "15",
                                  "--linger", "2.5", "--size", "640x1440"},
                                 &error);
  ASSERT_TRUE(options) << error;
  EXPECT_EQ(options->uid, "abc");
  EXPECT_EQ(options->stream, "S");
  EXPECT_EQ(options->frames, 60u);
  EXPECT_DOUBLE_EQ(options->fps, 15.0);
  EXPECT_DOUBLE_EQ(options->lingerSeconds, 2.5);
  EXPECT_EQ(options->width, 640u);
  EXPECT_EQ(options->height, 1440u);
}

TEST(ProducerOptionsTest, RefusesMalformedValues) {
  const struct {
    std::vector<std::string> arguments;
    const char* error;
  } cases[] = {
      {{"--frames"}, "--frames needs a value"},
      {{"--frames", "-3"}, "--frames needs a whole number, not \"-3\""},
      {{"--fps", "0"}, "--fps needs a number from 0.1 to 1000, not \"0\""},
      {{"--fps", "5000"}, "--fps needs a number from 0.1 to 1000, not \"5000\""},
      {{"--linger", "-1"}, "--linger needs a number of seconds, not \"-1\""},
      {{"--size", "640"}, "--size needs WIDTHxHEIGHT, each from 1 to 8192, not \"640\""},
      {{"--size", "0x720"}, "--size needs WIDTHxHEIGHT, each from 1 to 8192, not \"0x720\""},
      {{"--count", "1"}, "unknown option --count"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parseProducerOptions(c.arguments, &error));
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace tools
