/*
 * Checks the CoreMedia values that accompany a frame: time comparison and conversion, video format
 * descriptions, and the sample buffers that tie an image to a description and its timing. The
 * fixtures build on each other, with the sample buffer tests reusing the description and pixel
 * buffer helpers. Ownership is checked through retain counts, both after a successful creation and
 * after refused ones. The last test releases a sample buffer and makes another, to show that a
 * recycled object carries nothing over.
 */
#include <CoreMedia/CoreMedia.h>
#include <gtest/gtest.h>

#include <cmath>

#include "MediaTestSupport.h"

namespace {

using media_testing::bufferAttributes;
using media_testing::own;
using media_testing::Owned;

// Two times and the sign CMTimeCompare must give for a against b: 1 when a is later, -1 when it is
// earlier, 0 when they are equal.
struct Comparison {
  CMTime a;
  CMTime b;
  int32_t expected;
};

class CMTimeCompareTest : public ::testing::TestWithParam<Comparison> {};

TEST_P(CMTimeCompareTest, OrdersTimesAcrossTimescales) {
  const Comparison& comparison = GetParam();
  EXPECT_EQ(CMTimeCompare(comparison.a, comparison.b), comparison.expected);
  // Swapping the arguments must flip the sign, so each row also covers its mirror case; equal
  // times stay at 0.
  EXPECT_EQ(CMTimeCompare(comparison.b, comparison.a), -comparison.expected);
}

// In the first row cross-multiplying gives 1 * 1,000,000,000 against 33,333,333 * 30 =
// 999,999,990, so 1/30 is later by a hair that rounding could hide. An invalid time sorts before
// even a large negative one and equals itself.
INSTANTIATE_TEST_SUITE_P(
    Times, CMTimeCompareTest,
    ::testing::Values(Comparison{CMTimeMake(1, 30), CMTimeMake(33'333'333, 1'000'000'000), 1},
                      Comparison{CMTimeMake(1, 30), CMTimeMake(2, 60), 0},
                      Comparison{kCMTimeZero, CMTimeMake(0, 600), 0},
                      Comparison{kCMTimeInvalid, CMTimeMake(-1'000'000, 1), -1},
                      Comparison{kCMTimeInvalid, kCMTimeInvalid, 0},
                      // Products that overflow 64 bits still compare exactly.
                      Comparison{CMTimeMake(INT64_MAX, 1'000'000'000),
                                 CMTimeMake(INT64_MAX - 1, 1'000'000'000), 1},
                      Comparison{CMTimeMake(INT64_MAX, 2), CMTimeMake(INT64_MAX, 3), 1}));

TEST(CMTimeTest, SecondsOfValidAndInvalidTimes) {
  EXPECT_DOUBLE_EQ(CMTimeGetSeconds(CMTimeMake(1, 30)), 1.0 / 30);
  // An invalid time has no value in seconds. The check uses isnan because NaN compares unequal to
  // everything, itself included.
  EXPECT_TRUE(std::isnan(CMTimeGetSeconds(kCMTimeInvalid)));
  // No timescale, no time.
  EXPECT_TRUE(CMTIME_IS_INVALID(CMTimeMake(1, 0)));
  // A negative timescale is refused like a zero one, not folded into the sign of the value.
  EXPECT_TRUE(CMTIME_IS_INVALID(CMTimeMake(1, -30)));
}

class FormatDescriptionTest : public ::testing::Test {
 protected:
  // Returns an owner of the new description's single reference. A failed creation is recorded but
  // does not stop the test, so the caller may go on with null.
  static Owned<CMVideoFormatDescriptionRef> describe(CMVideoCodecType codec, int32_t width,
                                                     int32_t height) {
    CMVideoFormatDescriptionRef description = nullptr;
    EXPECT_EQ(CMVideoFormatDescriptionCreate(kCFAllocatorDefault, codec, width, height, nullptr,
                                             &description),
              noErr);
    return own(description);
  }

  // Makes a standalone BGRA buffer, not one from a pool, so its retain count reflects just the
  // test and the objects under test.
  static Owned<CVPixelBufferRef> buffer(size_t width, size_t height) {
    CVPixelBufferRef buffer = nullptr;
    auto attributes = bufferAttributes(int64_t(width), int64_t(height), 0, true);
    EXPECT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, width, height, kCVPixelFormatType_32BGRA,
                                  attributes.get(), &buffer),
              kCVReturnSuccess);
    return own(buffer);
  }
};

TEST_F(FormatDescriptionTest, DescribesAVideoFormatAndComparesByContent) {
  auto description = describe(kCVPixelFormatType_32BGRA, 1280, 720);
  EXPECT_EQ(CMFormatDescriptionGetMediaType(description.get()), kCMMediaType_Video);
  EXPECT_EQ(CMFormatDescriptionGetMediaSubType(description.get()), kCVPixelFormatType_32BGRA);
  CMVideoDimensions dimensions = CMVideoFormatDescriptionGetDimensions(description.get());
  EXPECT_EQ(dimensions.width, 1280);
  EXPECT_EQ(dimensions.height, 720);

  // Each describe() call makes a separate object that lives until the end of its statement, so
  // equality has to come from the content. One row more or another codec is enough to break it.
  EXPECT_TRUE(CFEqual(description.get(), describe(kCVPixelFormatType_32BGRA, 1280, 720).get()));
  EXPECT_FALSE(CFEqual(description.get(), describe(kCVPixelFormatType_32BGRA, 1280, 721).get()));
  EXPECT_FALSE(CFEqual(description.get(), describe(FourCC("2vuy"), 1280, 720).get()));
}

TEST_F(FormatDescriptionTest, RejectsEmptyDimensionsAndMissingOutput) {
  CMVideoFormatDescriptionRef description = nullptr;
  EXPECT_EQ(CMVideoFormatDescriptionCreate(kCFAllocatorDefault, kCVPixelFormatType_32BGRA, 0, 720,
                                           nullptr, &description),
            kCMFormatDescriptionError_InvalidParameter);
  EXPECT_EQ(description, nullptr);
  // With no place to put the result, valid dimensions do not help: the call must report the error
  // and not write through null.
  EXPECT_EQ(CMVideoFormatDescriptionCreate(kCFAllocatorDefault, kCVPixelFormatType_32BGRA, 1280,
                                           720, nullptr, nullptr),
            kCMFormatDescriptionError_InvalidParameter);
  EXPECT_EQ(
      CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, nullptr, &description),
      kCMFormatDescriptionError_InvalidParameter);
}

// The derived description must equal one built by hand from the same format and size, and match
// the buffer it came from.
TEST_F(FormatDescriptionTest, DescriptionOfABufferMatchesItAndOnlyIt) {
  auto pixels = buffer(48, 24);
  CMVideoFormatDescriptionRef made = nullptr;
  ASSERT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, pixels.get(), &made),
            noErr);
  auto description = own(made);
  EXPECT_TRUE(CFEqual(description.get(), describe(kCVPixelFormatType_32BGRA, 48, 24).get()));
  EXPECT_TRUE(CMVideoFormatDescriptionMatchesImageBuffer(description.get(), pixels.get()));
  // 24 by 48 has as many pixels as 48 by 24, so a check by area alone would wrongly pass.
  EXPECT_FALSE(CMVideoFormatDescriptionMatchesImageBuffer(description.get(), buffer(24, 48).get()));
  EXPECT_FALSE(CMVideoFormatDescriptionMatchesImageBuffer(describe(FourCC("2vuy"), 48, 24).get(),
                                                          pixels.get()));
}

// Derives from the description fixture to reuse its describe() and buffer() helpers.
class SampleBufferTest : public FormatDescriptionTest {
 protected:
  // Duration 1/30 s, presentation time 5,000,000,000 / 1,000,000,000 = 5 s, and no decode time.
  // The tests compare the presentation time with 5/1, so a match relies on value and not on
  // timescale.
  const CMSampleTimingInfo timing_{CMTimeMake(1, 30), CMTimeMake(5'000'000'000, 1'000'000'000),
                                   kCMTimeInvalid};
};

TEST_F(SampleBufferTest, KeepsItsOwnReferencesAndTiming) {
  // The owners give up their references, so this test holds raw ones and must release each by
  // hand.
  CVPixelBufferRef pixels = buffer(32, 16).release();
  CMVideoFormatDescriptionRef description = describe(kCVPixelFormatType_32BGRA, 32, 16).release();
  CMSampleBufferRef sample = nullptr;
  ASSERT_EQ(CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, pixels, description,
                                                     &timing_, &sample),
            noErr);
  // One reference is the test's and one the sample buffer's.
  EXPECT_EQ(CFGetRetainCount(pixels), 2);
  EXPECT_EQ(CFGetRetainCount(description), 2);

  // The producer lets go of the description right after making the sample.
  CFRelease(description);
  // The description now lives on the sample buffer's reference alone, and both getters must return
  // the very objects that were passed in.
  EXPECT_EQ(CMSampleBufferGetImageBuffer(sample), pixels);
  EXPECT_EQ(CMSampleBufferGetFormatDescription(sample), description);
  EXPECT_TRUE(CMSampleBufferDataIsReady(sample));
  EXPECT_EQ(CMTimeCompare(CMSampleBufferGetDuration(sample), CMTimeMake(1, 30)), 0);
  EXPECT_EQ(CMTimeCompare(CMSampleBufferGetPresentationTimeStamp(sample), CMTimeMake(5, 1)), 0);
  // The timing had no decode time, and the getter must report that instead of substituting the
  // presentation time.
  EXPECT_TRUE(CMTIME_IS_INVALID(CMSampleBufferGetDecodeTimeStamp(sample)));
  CMSampleTimingInfo readBack{};
  ASSERT_EQ(CMSampleBufferGetSampleTimingInfo(sample, 0, &readBack), noErr);
  EXPECT_EQ(CMTimeCompare(readBack.presentationTimeStamp, timing_.presentationTimeStamp), 0);
  // The sample buffer has one timing entry, so index 1 is already past the end.
  EXPECT_NE(CMSampleBufferGetSampleTimingInfo(sample, 1, &readBack), noErr);

  // Still 2, because reading the image through the getter took no reference.
  EXPECT_EQ(CFGetRetainCount(pixels), 2);
  CFRelease(sample);
  // The image must be let go at the release itself, even though the sample buffer object may stay
  // parked for reuse; otherwise the pixel buffer could not return to a pool.
  EXPECT_EQ(CFGetRetainCount(pixels), 1);
  CFRelease(pixels);
}

TEST_F(SampleBufferTest, RejectsADescriptionOfAnotherFormat) {
  auto pixels = buffer(32, 16);
  CMSampleBufferRef sample = nullptr;
  struct Format {
    CMVideoCodecType codec;
    int32_t width;
    int32_t height;
  };
  // Each format fails the match with the 32 by 16 BGRA buffer in a different way: another size,
  // the sides swapped, and another codec at the right size.
  for (Format format :
       {Format{kCVPixelFormatType_32BGRA, 1280, 720}, Format{kCVPixelFormatType_32BGRA, 16, 32},
        Format{FourCC("2vuy"), 32, 16}}) {
    auto description = describe(format.codec, format.width, format.height);
    EXPECT_EQ(CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, pixels.get(),
                                                       description.get(), &timing_, &sample),
              kCMSampleBufferError_InvalidMediaFormat);
    EXPECT_EQ(sample, nullptr);
  }
  // After three refusals only the test's own reference is left, so a failed creation kept none.
  EXPECT_EQ(CFGetRetainCount(pixels.get()), 1);
}

// Each call leaves out one argument and keeps the rest valid, so the status can only come from the
// missing one.
TEST_F(SampleBufferTest, MissingArgumentsAreReported) {
  auto pixels = buffer(32, 16);
  auto description = describe(kCVPixelFormatType_32BGRA, 32, 16);
  CMSampleBufferRef sample = nullptr;
  EXPECT_EQ(CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, nullptr,
                                                     description.get(), &timing_, &sample),
            kCMSampleBufferError_RequiredParameterMissing);
  EXPECT_EQ(CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, pixels.get(), nullptr,
                                                     &timing_, &sample),
            kCMSampleBufferError_RequiredParameterMissing);
  EXPECT_EQ(CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, pixels.get(),
                                                     description.get(), nullptr, &sample),
            kCMSampleBufferError_RequiredParameterMissing);
  EXPECT_EQ(CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, pixels.get(),
                                                     description.get(), &timing_, nullptr),
            kCMSampleBufferError_RequiredParameterMissing);
  EXPECT_EQ(sample, nullptr);
  // Counts of 1 show that the checks ran before either object was retained.
  EXPECT_EQ(CFGetRetainCount(pixels.get()), 1);
  EXPECT_EQ(CFGetRetainCount(description.get()), 1);
}

// The first sample buffer is released before the second is made, which puts its object on the idle
// list for the next creation to pick up.
TEST_F(SampleBufferTest, RecycledSampleBufferCarriesOnlyItsNewContents) {
  auto first = buffer(32, 16);
  auto second = buffer(32, 16);
  auto description = describe(kCVPixelFormatType_32BGRA, 32, 16);
  CMSampleBufferRef sample = nullptr;
  ASSERT_EQ(CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, first.get(),
                                                     description.get(), &timing_, &sample),
            noErr);
  CFRelease(sample);
  CMSampleTimingInfo later = timing_;
  // 6 s instead of 5 s, so that a timestamp left from the first use would show.
  later.presentationTimeStamp = CMTimeMake(6, 1);
  ASSERT_EQ(CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, second.get(),
                                                     description.get(), &later, &sample),
            noErr);
  // A reused object must start again with exactly one reference, or the release at the end would
  // not be its last.
  EXPECT_EQ(CFGetRetainCount(sample), 1);
  EXPECT_EQ(CMSampleBufferGetImageBuffer(sample), second.get());
  EXPECT_EQ(CMTimeCompare(CMSampleBufferGetPresentationTimeStamp(sample), CMTimeMake(6, 1)), 0);
  // Only the test's owner still holds the first image; a count of 2 would mean that the recycled
  // object had kept it.
  EXPECT_EQ(CFGetRetainCount(first.get()), 1);
  CFRelease(sample);
}

}  // namespace
