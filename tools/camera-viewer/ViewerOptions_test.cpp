#include "ViewerOptions.h"

#include <gtest/gtest.h>

namespace tools {
namespace {

TEST(ViewerOptionsTest, DefaultsAndEveryOption) {
  std::string error;
  auto defaults = parseViewerOptions({}, &error);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->camera, tovelin::identity::kCameraName);
  EXPECT_FALSE(defaults->seconds);
  EXPECT_FALSE(defaults->frames);

  auto all = parseViewerOptions({"--camera", "Other Cam", "--seconds", "2.5", "--frames", "30",
                                 "--snapshot", "/tmp/x.png", "--json", "--checksums", "--timeline"},
                                &error);
  ASSERT_TRUE(all) << error;
  EXPECT_EQ(all->camera, "Other Cam");
  EXPECT_DOUBLE_EQ(*all->seconds, 2.5);
  EXPECT_EQ(*all->frames, 30u);
  EXPECT_EQ(*all->snapshot, "/tmp/x.png");
  EXPECT_TRUE(all->json && all->checksums && all->timeline);
}

TEST(ViewerOptionsTest, RefusesMalformedValues) {
  const struct {
    std::vector<std::string> arguments;
    const char* error;
  } cases[] = {
      {{"--seconds"}, "--seconds needs a value"},
      {{"--seconds", "0"}, "--seconds needs a positive number, not \"0\""},
      {{"--seconds", "3s"}, "--seconds needs a positive number, not \"3s\""},
      {{"--seconds", "nan"}, "--seconds needs a positive number, not \"nan\""},
      {{"--frames", "-1"}, "--frames needs a positive whole number, not \"-1\""},
      {{"--frames", "1.5"}, "--frames needs a positive whole number, not \"1.5\""},
      {{"--fps", "30"}, "unknown option --fps"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parseViewerOptions(c.arguments, &error));
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace tools
