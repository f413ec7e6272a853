#include "FrameAnalysis.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tools {
namespace {

// A 1280x720 black frame whose rows may be wider than the pixels, with the
// padding filled with garbage that must never count.
struct TestFrame {
  explicit TestFrame(size_t padding = 0) : bytesPerRow(1280 * 4 + padding) {
    bytes.assign(bytesPerRow * 720, 0xAB);
    for (size_t y = 0; y < 720; ++y) {
      for (size_t x = 0; x < 1280; ++x) {
        uint8_t* p = &bytes[y * bytesPerRow + x * 4];
        p[0] = p[1] = p[2] = 0x00;
        p[3] = 0xFF;
      }
    }
  }
  FrameView view() const { return FrameView{bytes.data(), bytesPerRow, 1280, 720}; }
  uint8_t& at(size_t x, size_t y, size_t channel) {
    return bytes[y * bytesPerRow + x * 4 + channel];
  }

  size_t bytesPerRow;
  std::vector<uint8_t> bytes;
};

TEST(FrameAnalysisTest, BlackFrameIgnoresRowPadding) {
  EXPECT_TRUE(isOpaqueBlack(TestFrame().view()));
  EXPECT_TRUE(isOpaqueBlack(TestFrame(64).view()));
}

TEST(FrameAnalysisTest, AnyVisibleByteOffBlackMakesContent) {
  struct Case {
    const char* where;
    size_t x, y, channel;
    uint8_t value;
  };
  const Case cases[] = {
      {"first blue", 0, 0, 0, 0x01},
      {"last pixel's red", 1279, 719, 2, 0x01},
      {"middle alpha not opaque", 640, 360, 3, 0xFE},
      {"first pixel of the last row", 0, 719, 1, 0x80},
  };
  for (const Case& c : cases) {
    TestFrame frame(64);
    frame.at(c.x, c.y, c.channel) = c.value;
    EXPECT_FALSE(isOpaqueBlack(frame.view())) << c.where;
  }
}

TEST(FrameAnalysisTest, Fnv1a64MatchesPublishedVectors) {
  const struct {
    std::string text;
    uint64_t hash;
  } vectors[] = {
      {"", 0xcbf29ce484222325ull},
      {"a", 0xaf63dc4c8601ec8cull},
      {"foobar", 0x85944171f73967e8ull},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(fnv1a64(reinterpret_cast<const uint8_t*>(v.text.data()), v.text.size()), v.hash)
        << '"' << v.text << '"';
  }
}

TEST(FrameAnalysisTest, ChecksumCoversVisibleBytesOnlyAndRowOrder) {
  TestFrame tight;
  TestFrame padded(128);
  for (TestFrame* frame : {&tight, &padded}) {
    frame->at(3, 0, 0) = 7;
    frame->at(5, 1, 1) = 9;
  }
  EXPECT_EQ(frameChecksum(tight.view()), frameChecksum(padded.view()));
  // Checksum over the tight frame equals the hash of its contiguous bytes.
  EXPECT_EQ(frameChecksum(tight.view()), fnv1a64(tight.bytes.data(), tight.bytes.size()));

  // Rows 0 and 1 swapped: same bytes, different order.
  TestFrame swapped;
  swapped.at(5, 0, 1) = 9;
  swapped.at(3, 1, 0) = 7;
  EXPECT_NE(frameChecksum(tight.view()), frameChecksum(swapped.view()));
}

}  // namespace
}  // namespace tools
