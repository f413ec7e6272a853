/*
 * Checks, by watching Core Foundation retain counts, that a format adds its own reference to the
 * description it is given, returns its values unchanged and drops that reference when destroyed.
 */
#include <CoreMediaIO/CMIOExtension.h>
#include <gtest/gtest.h>

namespace {

TEST(StreamFormatTest, HoldsItsOwnReferenceToTheDescription) {
  CMVideoFormatDescriptionRef description = nullptr;
  ASSERT_EQ(CMVideoFormatDescriptionCreate(kCFAllocatorDefault, kCVPixelFormatType_32BGRA, 1280,
                                           720, nullptr, &description),
            noErr);
  const CFIndex created = CFGetRetainCount(description);
  {
    auto format = CMIOExtensionStreamFormat::streamFormatWithFormatDescription(
        description, CMTimeMake(1, 30), CMTimeMake(1, 30), {CMTimeMake(1, 30)});
    EXPECT_EQ(CFGetRetainCount(description), created + 1);
    // The creator's reference may go; the format's keeps the description alive.
    CFRelease(description);
    EXPECT_EQ(format->formatDescription(), description);
    CMVideoDimensions dimensions =
        CMVideoFormatDescriptionGetDimensions(format->formatDescription());
    EXPECT_EQ(dimensions.width, 1280);
    EXPECT_EQ(dimensions.height, 720);
    EXPECT_EQ(CMTimeCompare(format->maxFrameDuration(), CMTimeMake(1, 30)), 0);
    EXPECT_EQ(CMTimeCompare(format->minFrameDuration(), CMTimeMake(1, 30)), 0);
    ASSERT_EQ(format->validFrameDurations().size(), 1u);
    CFRetain(description);  // to watch the count once the format is gone
  }
  // With c as the count after creation, the format raises it to c + 1, the release inside the
  // block brings it back to c, the extra retain makes c + 1 again, and the format's destructor
  // leaves c.
  EXPECT_EQ(CFGetRetainCount(description), created);
  CFRelease(description);
}

}  // namespace
