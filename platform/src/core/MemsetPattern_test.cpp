#include <gtest/gtest.h>
#include <libSystem/libSystem.h>

#include <cstdint>
#include <vector>

namespace {

// Every length around the vector widths, loop boundaries and the large-fill
// threshold, at every alignment, for a pattern with a 16-byte period and one
// with an 8-byte period (which large fills write differently).
TEST(MemsetPattern16, MatchesTheRepeatedPatternAtAnyLengthAndAlignment) {
  uint8_t distinct[16], halves[16];
  for (int i = 0; i < 16; ++i) {
    distinct[i] = uint8_t(0xA0 + i);
    halves[i] = uint8_t(0xB0 + i % 8);
  }
  const size_t lengths[] = {0,  1,   15,  16,  17,  31,   32,   33,   63,   64,
                            65, 127, 128, 129, 200, 4095, 4096, 4097, 4103, 5120};
  std::vector<uint8_t> buffer(5120 + 64);
  for (const uint8_t* pattern : {distinct, halves}) {
    for (size_t offset = 0; offset < 16; ++offset) {
      for (size_t length : lengths) {
        std::fill(buffer.begin(), buffer.end(), 0x11);
        memset_pattern16(buffer.data() + offset, pattern, length);
        for (size_t i = 0; i < buffer.size(); ++i) {
          bool inside = i >= offset && i < offset + length;
          uint8_t expected = inside ? pattern[(i - offset) % 16] : 0x11;
          ASSERT_EQ(buffer[i], expected)
              << "pattern " << (pattern == halves ? "halves" : "distinct") << " offset " << offset
              << " length " << length << " byte " << i;
        }
      }
    }
  }
}

TEST(MemsetPattern16, FillsAFrameWithOpaqueBlackPixels) {
  const uint8_t black[16] = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
  std::vector<uint8_t> frame(3'686'400, 0x7F);
  memset_pattern16(frame.data(), black, frame.size());
  for (size_t i = 0; i < frame.size(); i += 4) {
    ASSERT_EQ(frame[i + 3], 255) << i;
    ASSERT_EQ(frame[i], 0) << i;
  }
}

}  // namespace
