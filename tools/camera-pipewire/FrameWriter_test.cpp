/*
 * Checks writeFrame() on tiny frames: byte-exact BGRx copies with and without row padding, YUY2
 * colours within a tolerance, and refusals. PaddedSource builds the input and hands out a
 * SourcePixels view into its own vector, so it must outlive the call that reads the view. The
 * successful cases also compare the returned count with the size of the whole output.
 */
#include "FrameWriter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace camera_pipewire {
namespace {

// A small BGRA source whose rows are padded, as a pixel buffer's are; the
// padding holds a marker that must never reach a consumer.
struct PaddedSource {
  static constexpr uint8_t kPadding = 0xEE;
  uint32_t width;
  uint32_t height;
  size_t bytesPerRow;
  std::vector<uint8_t> bytes;

  // bytesPerRow is declared before bytes and so is initialized first, which the size of the vector
  // relies on. For 3x2 with 8 bytes of padding a row takes 20 bytes and the vector 40.
  PaddedSource(uint32_t w, uint32_t h, size_t padding)
      : width(w), height(h), bytesPerRow(w * 4 + padding), bytes(bytesPerRow * h, kPadding) {}

  void set(uint32_t x, uint32_t y, uint8_t b, uint8_t g, uint8_t r) {
    uint8_t* p = bytes.data() + y * bytesPerRow + x * 4;
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = 0xFF;
  }
  void fill(uint8_t b, uint8_t g, uint8_t r) {
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x) set(x, y, b, g, r);
  }
  SourcePixels pixels() const { return {bytes.data(), bytesPerRow, width, height}; }
};

TEST(FrameWriterTest, BGRxIsTheSourceBytesRowByRowWithoutItsPadding) {
  PaddedSource source(3, 2, 8);
  // Values differ by column, row and channel, so a swap shows: pixel (2, 1) is B 21, G 102, R 201.
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 3; ++x) source.set(x, y, 10 * x + y, 100 + x, 200 + y);
  // 12 bytes against the source's 20, so the copy goes row by row.
  const uint32_t stride = 3 * 4;
  std::vector<uint8_t> out(stride * 2, 0);
  ASSERT_EQ(writeFrame(source.pixels(), VideoLayout::BGRx, out.data(), out.size(), stride),
            out.size());
  for (uint32_t y = 0; y < 2; ++y) {
    EXPECT_EQ(0, std::memcmp(out.data() + y * stride, source.bytes.data() + y * source.bytesPerRow,
                             stride))
        << "row " << y;
  }
}

TEST(FrameWriterTest, BGRxWithEqualStridesIsOneExactCopy) {
  PaddedSource source(4, 3, 0);
  // 7 has no factor in common with 256, so the 48 bytes all differ, the fourth byte of each pixel
  // included.
  for (size_t i = 0; i < source.bytes.size(); ++i) source.bytes[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> out(source.bytes.size(), 0);
  ASSERT_EQ(writeFrame(source.pixels(), VideoLayout::BGRx, out.data(), out.size(), 16), out.size());
  EXPECT_EQ(out, source.bytes);
}

// Expected BT.601 limited-range values of the host picture's colours; the
// conversion may be off by a step or two of rounding.
TEST(FrameWriterTest, YUY2HoldsTheColoursInLimitedRange) {
  const struct {
    const char* name;
    uint8_t b, g, r;
    int y, u, v;
  } cases[] = {
      {"black", 0, 0, 0, 16, 128, 128},  {"white", 255, 255, 255, 235, 128, 128},
      {"red", 0, 0, 255, 81, 90, 240},   {"green", 0, 255, 0, 145, 54, 34},
      {"blue", 255, 0, 0, 41, 240, 110},
  };
  for (const auto& c : cases) {
    // One flat colour makes the result independent of how chroma is averaged over neighbouring
    // pixels.
    PaddedSource source(4, 2, 4);
    source.fill(c.b, c.g, c.r);
    // 4 pixels * 2 rows * 2 bytes = 16 bytes, four groups of two pixels.
    std::vector<uint8_t> out(4 * 2 * 2, 0);
    ASSERT_EQ(writeFrame(source.pixels(), VideoLayout::YUY2, out.data(), out.size(), 8), out.size())
        << c.name;
    // Y0 U Y1 V for each pair of pixels.
    for (size_t i = 0; i < out.size(); i += 4) {
      EXPECT_LE(std::abs(out[i] - c.y), 2) << c.name << " Y0 at " << i;
      EXPECT_LE(std::abs(out[i + 2] - c.y), 2) << c.name << " Y1 at " << i;
      EXPECT_LE(std::abs(out[i + 1] - c.u), 2) << c.name << " U at " << i;
      EXPECT_LE(std::abs(out[i + 3] - c.v), 2) << c.name << " V at " << i;
    }
  }
}

TEST(FrameWriterTest, RefusesWhatDoesNotFit) {
  PaddedSource even(4, 2, 0);
  PaddedSource odd(3, 2, 0);
  SourcePixels shortRows = even.pixels();
  shortRows.bytesPerRow = 12;  // less than the 16 bytes of a row
  // Twice the 32 bytes of a 4x2 BGRx frame, so that each case fails for its named reason alone;
  // the capacity of 31 is one byte short.
  std::vector<uint8_t> out(64, 0);
  const struct {
    const char* name;
    SourcePixels source;
    VideoLayout layout;
    size_t capacity;
    uint32_t stride;
  } cases[] = {
      {"stride shorter than a row", even.pixels(), VideoLayout::BGRx, 64, 12},
      {"capacity short of the frame", even.pixels(), VideoLayout::BGRx, 31, 16},
      {"source rows shorter than the width", shortRows, VideoLayout::BGRx, 64, 16},
      {"odd width in YUY2", odd.pixels(), VideoLayout::YUY2, 64, 6},
      {"no pixels", SourcePixels{nullptr, 16, 4, 2}, VideoLayout::BGRx, 64, 16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writeFrame(c.source, c.layout, out.data(), c.capacity, c.stride), 0u) << c.name;
  }
}

}  // namespace
}  // namespace camera_pipewire
