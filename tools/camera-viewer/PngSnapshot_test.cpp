/*
 * Writes tiny frames into a temporary folder made anew for each test. One test reads the file back
 * through libpng and compares every pixel; the other provokes two failures and expects a reason
 * for each.
 */
#include "PngSnapshot.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tools {
namespace {

class PngSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char pattern[] = "/tmp/png-snapshot-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    // The file has to go first, since rmdir removes only an empty folder. Where no file was
    // written, this call fails without harm.
    std::remove((folder_ + "/frame.png").c_str());
    rmdir(folder_.c_str());
  }
  std::string folder_;
};

TEST_F(PngSnapshotTest, WritesPixelsInRgbaOrderFromPaddedBgraRows) {
  // Rows hold 12 bytes of pixels and 8 of padding, a stride of 20.
  constexpr size_t kWidth = 3, kHeight = 2, kStride = kWidth * 4 + 8;
  std::vector<uint8_t> bgra(kStride * kHeight, 0xEE);
  for (size_t y = 0; y < kHeight; ++y) {
    for (size_t x = 0; x < kWidth; ++x) {
      uint8_t* p = &bgra[y * kStride + x * 4];
      // The channels use separate value ranges, so swapped channels or shifted rows show up. Pixel
      // (2, 1) is stored as 21, 102, 201 and must read back as 201, 102, 21.
      p[0] = static_cast<uint8_t>(10 * x + y);  // blue
      p[1] = static_cast<uint8_t>(100 + x);     // green
      p[2] = static_cast<uint8_t>(200 + y);     // red
      p[3] = 0xFF;
    }
  }
  const std::string path = folder_ + "/frame.png";
  std::string error;
  ASSERT_TRUE(writePngSnapshot(path, FrameView{bgra.data(), kStride, kWidth, kHeight}, &error))
      << error;

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_file(&image, path.c_str()), 0) << image.message;
  EXPECT_EQ(image.width, kWidth);
  EXPECT_EQ(image.height, kHeight);
  // Set between begin and finish to choose the layout libpng delivers; it must come before
  // PNG_IMAGE_SIZE, which depends on it.
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
  // A stride of 0 asks for tightly packed rows, hence the index without padding below.
  ASSERT_NE(png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr), 0) << image.message;
  for (size_t y = 0; y < kHeight; ++y) {
    for (size_t x = 0; x < kWidth; ++x) {
      const uint8_t* p = &rgba[(y * kWidth + x) * 4];
      EXPECT_EQ(p[0], 200 + y) << x << "," << y;
      EXPECT_EQ(p[1], 100 + x) << x << "," << y;
      EXPECT_EQ(p[2], 10 * x + y) << x << "," << y;
      EXPECT_EQ(p[3], 0xFF);
    }
  }
}

TEST_F(PngSnapshotTest, ReportsWhyAFileCannotBeWritten) {
  std::vector<uint8_t> pixel{0, 0, 0, 0xFF};
  std::string error;
  EXPECT_FALSE(
      writePngSnapshot(folder_ + "/missing/frame.png", FrameView{pixel.data(), 4, 1, 1}, &error));
  EXPECT_FALSE(error.empty());

  error.clear();
  // The null base is refused before any file is opened.
  EXPECT_FALSE(writePngSnapshot(folder_ + "/frame.png", FrameView{nullptr, 4, 1, 1}, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace tools
