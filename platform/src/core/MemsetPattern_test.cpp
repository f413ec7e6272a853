#include <gtest/gtest.h>
#include <libSystem/libSystem.h>

#include <cstdint>
#include <vector>

namespace {

// Every length around the vector widths and loop boundaries, at every alignment.
TEST(MemsetPattern16, MatchesTheRepeatedPatternAtAnyLengthAndAlignment) {
  uint8_t pattern[16];
  for (int i = 0; i < 16; ++i) pattern[i] = uint8_t(0xA0 + i);
  const size_t lengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 200, 5120};
  std::vector<uint8_t> buffer(5120 + 64);
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t length : lengths) {
      std::fill(buffer.begin(), buffer.end(), 0x11);
      memset_pattern16(buffer.data() + offset, pattern, length);
      for (size_t i = 0; i < buffer.size(); ++i) {
        bool inside = i >= offset && i < offset + length;
        uint8_t expected = inside ? pattern[(i - offset) % 16] : 0x11;
        ASSERT_EQ(buffer[i], expected)
            << "offset " << offset << " length " << length << " byte " << i;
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
