/*
 * Checks the test pattern by single pixels, by untouched row padding and by whole-frame checksums.
 * Each test draws into a PatternFrame, which owns its bytes and lends them out as a FrameView for
 * frameChecksum and isOpaqueBlack. The checksum tests therefore depend on those helpers as well as
 * on the pattern.
 */
#include "FramePattern.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "FrameAnalysis.h"

namespace tools {
namespace {

constexpr size_t kWidth = 1280, kHeight = 720;

struct PatternFrame {
  explicit PatternFrame(uint64_t index, size_t padding = 0) : bytesPerRow(kWidth * 4 + padding) {
    // The filler makes a stray write into the padding visible. bytesPerRow must be set by now, as
    // it sizes the buffer.
    bytes.assign(bytesPerRow * kHeight, 0x5A);
    fillTestPattern(index, bytes.data(), bytesPerRow, kWidth, kHeight);
  }
  // Points into bytes, so the view must not outlive the frame.
  FrameView view() const { return FrameView{bytes.data(), bytesPerRow, kWidth, kHeight}; }
  const uint8_t* pixel(size_t x, size_t y) const { return &bytes[y * bytesPerRow + x * 4]; }

  size_t bytesPerRow;
  std::vector<uint8_t> bytes;
};

// The later cases wrap: frame 70000 at (17, 33) gives blue 129, green (33 + 273) mod 256 = 50 and
// red 66.
TEST(FramePatternTest, PixelsFollowTheDocumentedFormula) {
  const struct {
    uint64_t index;
    size_t x, y;
    uint8_t blue, green, red;
  } cases[] = {
      {0, 0, 0, 0, 0, 0},
      {1, 0, 0, 1, 0, 7},
      {3, 300, 2, (300 + 3) % 256, 2, (300 + 2 + 21) % 256},
      {256, 1279, 719, (1279 + 256) % 256, (719 + 1) % 256, (1279 + 719 + 7 * 256) % 256},
      {70000, 17, 33, (17 + 70000) % 256, (33 + 70000 / 256) % 256, (17 + 33 + 7 * 70000) % 256},
  };
  for (const auto& c : cases) {
    PatternFrame frame(c.index);
    const uint8_t* p = frame.pixel(c.x, c.y);
    EXPECT_EQ(p[0], c.blue) << "frame " << c.index;
    EXPECT_EQ(p[1], c.green) << "frame " << c.index;
    EXPECT_EQ(p[2], c.red) << "frame " << c.index;
    EXPECT_EQ(p[3], 0xFF) << "frame " << c.index;
  }
}

TEST(FramePatternTest, LeavesRowPaddingAlone) {
  PatternFrame frame(5, 64);
  for (size_t y = 0; y < kHeight; y += 97) {
    for (size_t k = kWidth * 4; k < frame.bytesPerRow; ++k) {
      ASSERT_EQ(frame.bytes[y * frame.bytesPerRow + k], 0x5A) << "row " << y;
    }
  }
}

// The end-to-end suites compute these checksums in JavaScript from the same
// formula; the two must agree.
TEST(FramePatternTest, ChecksumsMatchTheJavaScriptSide) {
  const struct {
    uint64_t index;
    uint64_t checksum;
  } golden[] = {
      {0, 0x7f8f23646eaa3725ull},   {1, 0x31e11f0ae4feb925ull},    {255, 0xb86a3b175980cd25ull},
      {256, 0x020d1cd8e242df25ull}, {1000, 0x58b86f5ac3879525ull},
  };
  for (const auto& g : golden) {
    EXPECT_EQ(frameChecksum(PatternFrame(g.index).view()), g.checksum) << "frame " << g.index;
    // Padding must not count towards the checksum, so the padded frame has to give the same value.
    EXPECT_EQ(frameChecksum(PatternFrame(g.index, 128).view()), g.checksum)
        << "padded frame " << g.index;
  }
}

// Frames 0 and 256 differ only in green, as 256 and 7 * 256 are both 0 mod 256. The insert yields
// false for a checksum already seen.
TEST(FramePatternTest, NeighbouringFramesDifferAndNoneIsBlack) {
  std::set<uint64_t> seen;
  for (uint64_t index : {0, 1, 2, 255, 256, 257, 511, 512}) {
    PatternFrame frame(index);
    EXPECT_FALSE(isOpaqueBlack(frame.view())) << "frame " << index;
    EXPECT_TRUE(seen.insert(frameChecksum(frame.view())).second) << "frame " << index;
  }
}

}  // namespace
}  // namespace tools
