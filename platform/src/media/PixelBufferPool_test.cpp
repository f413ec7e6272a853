/*
 * Exercises CoreVideo pixel buffer pools through the public C calls: the attributes buffers get,
 * when a released buffer is handed out again, how buffers outlive their pool, and which arguments
 * are refused. The fixture gives each of its tests a fresh pool of 64 by 16 BGRA buffers backed by
 * IOSurfaces, and its helpers wrap the raw references in owners. Reuse is detected by comparing
 * object addresses and surface IDs. The last test runs the whole camera path, from pool buffer to
 * released sample buffer, and expects it to settle into making no allocations and no surfaces.
 */
#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <PlatformTesting/PlatformTesting.h>
#include <gtest/gtest.h>
#include <libSystem/libSystem.h>

#include <cstring>
#include <vector>

#include "MediaTestSupport.h"
#include "media/Surface.h"

namespace {

using media_testing::bufferAttributes;
using media_testing::own;
using media_testing::Owned;

class PixelBufferPoolTest : public ::testing::Test {
 protected:
  // Faults are cleared before the pool is made, so that one left armed by an earlier test does not
  // fail the calls here.
  void SetUp() override {
    platform_testing::clearFaults();
    pool_ = makePool(nullptr, bufferAttributes(64, 16, 256, true).get());
    ASSERT_NE(pool_, nullptr);
  }

  static Owned<CVPixelBufferPoolRef> makePool(CFDictionaryRef poolAttributes,
                                              CFDictionaryRef bufferAttributes) {
    CVPixelBufferPoolRef pool = nullptr;
    EXPECT_EQ(CVPixelBufferPoolCreate(kCFAllocatorDefault, poolAttributes, bufferAttributes, &pool),
              kCVReturnSuccess);
    return own(pool);
  }

  // Takes over the single reference that the create call returns, so destroying or resetting the
  // result is what sends the buffer back to its pool.
  static Owned<CVPixelBufferRef> take(CVPixelBufferPoolRef pool) {
    CVPixelBufferRef buffer = nullptr;
    EXPECT_EQ(CVPixelBufferPoolCreatePixelBuffer(kCFAllocatorDefault, pool, &buffer),
              kCVReturnSuccess);
    EXPECT_NE(buffer, nullptr);
    return own(buffer);
  }

  static IOSurfaceID surfaceID(const Owned<CVPixelBufferRef>& buffer) {
    return IOSurfaceGetID(CVPixelBufferGetIOSurface(buffer.get()));
  }

  Owned<CVPixelBufferPoolRef> pool_;
};

TEST_F(PixelBufferPoolTest, BuffersFollowTheAttributes) {
  auto buffer = take(pool_.get());
  EXPECT_EQ(CVPixelBufferGetWidth(buffer.get()), 64u);
  EXPECT_EQ(CVPixelBufferGetHeight(buffer.get()), 16u);
  EXPECT_EQ(CVPixelBufferGetBytesPerRow(buffer.get()), 256u);
  EXPECT_EQ(CVPixelBufferGetPixelFormatType(buffer.get()), kCVPixelFormatType_32BGRA);
  EXPECT_NE(CVPixelBufferGetIOSurface(buffer.get()), nullptr);

  // The same size without the surface attribute gives a buffer in plain memory, which therefore
  // has no IOSurface to return.
  auto plain = makePool(nullptr, bufferAttributes(64, 16, 0, false).get());
  EXPECT_EQ(CVPixelBufferGetIOSurface(take(plain.get()).get()), nullptr);
}

TEST_F(PixelBufferPoolTest, ABufferComesBackOnlyAfterItsRelease) {
  auto first = take(pool_.get());
  CVPixelBufferRef firstRef = first.get();
  IOSurfaceID firstSurface = surfaceID(first);
  // While the first buffer is still held, the pool has to make another, with a surface of its own.
  auto second = take(pool_.get());
  EXPECT_NE(second.get(), firstRef);
  EXPECT_NE(surfaceID(second), firstSurface);

  // An extra reference keeps the buffer out of the pool.
  CVPixelBufferRetain(firstRef);
  // Drops the owner's reference but not the extra one, so the count goes from 2 to 1 and the
  // buffer is still out.
  first.reset();
  auto third = take(pool_.get());
  EXPECT_NE(third.get(), firstRef);

  // This is the last reference, so the buffer becomes idle. The second and third are still held,
  // which leaves it as the one candidate for the next take.
  CVPixelBufferRelease(firstRef);
  auto fourth = take(pool_.get());
  EXPECT_EQ(fourth.get(), firstRef);
  EXPECT_EQ(surfaceID(fourth), firstSurface);
  // A reused buffer must look new: one reference, and no base address, since it is not locked.
  EXPECT_EQ(CFGetRetainCount(fourth.get()), 1);
  EXPECT_EQ(CVPixelBufferGetBaseAddress(fourth.get()), nullptr);
}

TEST_F(PixelBufferPoolTest, ABufferWhoseSurfaceIsInUseElsewhereWaits) {
  auto first = take(pool_.get());
  CVPixelBufferRef firstRef = first.get();
  IOSurfaceRef surface = CVPixelBufferGetIOSurface(firstRef);
  IOSurfaceIncrementUseCount(surface);  // a client in another process still reads it
  // The last reference goes, so from here the surface's use count alone keeps the pool from
  // handing this buffer out.
  first.reset();

  auto whileInUse = take(pool_.get());
  EXPECT_NE(whileInUse.get(), firstRef);
  // Goes back after the first buffer, so both are now idle with the first as the older one.
  whileInUse.reset();

  // The surface was not retained here; the idle buffer waiting in the pool keeps it alive for this
  // call.
  IOSurfaceDecrementUseCount(surface);
  // The oldest idle buffer whose surface is free goes first.
  auto afterUse = take(pool_.get());
  EXPECT_EQ(afterUse.get(), firstRef);
}

TEST_F(PixelBufferPoolTest, BuffersOutliveTheirPoolAndThenFreeThemselves) {
  auto buffer = take(pool_.get());
  IOSurfaceRef surface = CVPixelBufferGetIOSurface(buffer.get());
  // An own reference keeps the surface alive past the buffer, so that its count can still be read
  // at the end.
  CFRetain(surface);
  long withBuffer = CFGetRetainCount(surface);
  pool_.reset();

  // The pool is gone by now; writing the buffer's whole data area shows that its memory did not go
  // with it.
  ASSERT_EQ(CVPixelBufferLockBaseAddress(buffer.get(), 0), kCVReturnSuccess);
  std::memset(CVPixelBufferGetBaseAddress(buffer.get()), 0x11,
              CVPixelBufferGetDataSize(buffer.get()));
  CVPixelBufferUnlockBaseAddress(buffer.get(), 0);
  buffer.reset();
  // Had the buffer been parked instead of freed, its reference to the surface would remain and the
  // count would not drop by one.
  EXPECT_EQ(CFGetRetainCount(surface), withBuffer - 1);
  CFRelease(surface);
}

TEST_F(PixelBufferPoolTest, MinimumBufferCountIsMadeUpFront) {
  auto poolAttributes = media_testing::integers({{kCVPixelBufferPoolMinimumBufferCountKey, 3}});
  uint64_t before = platform::surfacesCreated();
  auto pool = makePool(poolAttributes.get(), bufferAttributes(32, 8, 0, true).get());
  EXPECT_EQ(platform::surfacesCreated(), before + 3);
  // The buffers are kept in the vector because a released one could be reused, and the count would
  // then stay the same even with a single buffer made up front.
  std::vector<Owned<CVPixelBufferRef>> out;
  for (int i = 0; i < 3; ++i) out.push_back(take(pool.get()));
  EXPECT_EQ(platform::surfacesCreated(), before + 3);
}

// One set of buffer attributes that pool creation must refuse. The flags choose which keys are
// present; a value whose flag is false is not used, and the height is 8 when present.
struct PoolRejection {
  const char* name;
  bool width, height, format;
  int64_t formatValue;
  int64_t widthValue;
  CVReturn expected;
};

class PoolRejectionTest : public ::testing::TestWithParam<PoolRejection> {};

TEST_P(PoolRejectionTest, NoPoolWithoutUsableAttributes) {
  const PoolRejection& rejection = GetParam();
  auto attributes = media_testing::emptyDictionary();
  if (rejection.width) {
    CFDictionarySetValue(attributes.get(), kCVPixelBufferWidthKey,
                         media_testing::number(rejection.widthValue).get());
  }
  if (rejection.height) {
    CFDictionarySetValue(attributes.get(), kCVPixelBufferHeightKey, media_testing::number(8).get());
  }
  if (rejection.format) {
    CFDictionarySetValue(attributes.get(), kCVPixelBufferPixelFormatTypeKey,
                         media_testing::number(rejection.formatValue).get());
  }
  CVPixelBufferPoolRef pool = nullptr;
  EXPECT_EQ(CVPixelBufferPoolCreate(kCFAllocatorDefault, nullptr, attributes.get(), &pool),
            rejection.expected);
  EXPECT_EQ(pool, nullptr);
}

// A missing key is an invalid argument, while a key that is present with an unusable value gets
// the more specific code: another pixel format or a zero width.
INSTANTIATE_TEST_SUITE_P(
    Attributes, PoolRejectionTest,
    ::testing::Values(PoolRejection{"NoWidth", false, true, true, kCVPixelFormatType_32BGRA, 8,
                                    kCVReturnInvalidArgument},
                      PoolRejection{"NoHeight", true, false, true, kCVPixelFormatType_32BGRA, 8,
                                    kCVReturnInvalidArgument},
                      PoolRejection{"NoFormat", true, true, false, 0, 8, kCVReturnInvalidArgument},
                      PoolRejection{"NotBGRA", true, true, true, FourCC("2vuy"), 8,
                                    kCVReturnInvalidPixelFormat},
                      PoolRejection{"ZeroWidth", true, true, true, kCVPixelFormatType_32BGRA, 0,
                                    kCVReturnInvalidSize}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PixelBufferPoolTest, NullArgumentsAreRejected) {
  CVPixelBufferRef buffer = nullptr;
  EXPECT_EQ(CVPixelBufferPoolCreatePixelBuffer(kCFAllocatorDefault, nullptr, &buffer),
            kCVReturnInvalidArgument);
  EXPECT_EQ(CVPixelBufferPoolCreatePixelBuffer(kCFAllocatorDefault, pool_.get(), nullptr),
            kCVReturnInvalidArgument);
  EXPECT_EQ(CVPixelBufferPoolCreate(kCFAllocatorDefault, nullptr, nullptr, nullptr),
            kCVReturnInvalidArgument);
}

// One black frame the way the camera makes it, from a pool buffer to a
// released sample buffer.
void makeBlackFrame(CVPixelBufferPoolRef pool, CMVideoFormatDescriptionRef description) {
  // Four BGRA pixels of four bytes each, with the alpha byte last, to fill the 16 bytes that
  // memset_pattern16 repeats.
  static const unsigned char kOpaqueBlack[16] = {0, 0, 0, 0xFF, 0, 0, 0, 0xFF,
                                                 0, 0, 0, 0xFF, 0, 0, 0, 0xFF};
  CVPixelBufferRef buffer = nullptr;
  // A failed ASSERT here returns from this helper only; the calling test records the failure and
  // goes on with its loop.
  ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(kCFAllocatorDefault, pool, &buffer), 0);
  ASSERT_EQ(CVPixelBufferLockBaseAddress(buffer, 0), 0);
  // For the fixture's pool this is 256 * 16 = 4096 bytes, or 256 repeats of the pattern.
  memset_pattern16(CVPixelBufferGetBaseAddress(buffer), kOpaqueBlack,
                   CVPixelBufferGetBytesPerRow(buffer) * CVPixelBufferGetHeight(buffer));
  CVPixelBufferUnlockBaseAddress(buffer, 0);
  CMSampleTimingInfo timing{CMTimeMake(1, 30), CMClockGetTime(CMClockGetHostTimeClock()),
                            kCMTimeInvalid};
  CMSampleBufferRef sample = nullptr;
  ASSERT_EQ(CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, buffer, description,
                                                     &timing, &sample),
            0);
  // The sample buffer holds its own reference, so the pixel buffer returns to the pool only when
  // the sample buffer is released on the next line.
  CVPixelBufferRelease(buffer);
  CFRelease(sample);
}

TEST_F(PixelBufferPoolTest, SteadyStateAllocatesNothing) {
  CMVideoFormatDescriptionRef description = nullptr;
  ASSERT_EQ(CMVideoFormatDescriptionCreate(kCFAllocatorDefault, kCVPixelFormatType_32BGRA, 64, 16,
                                           nullptr, &description),
            0);
  // Warm-up frames: the first ones may create the surface, the pool buffer and the sample buffer
  // that later frames reuse.
  for (int i = 0; i < 4; ++i) makeBlackFrame(pool_.get(), description);

  uint64_t surfacesBefore = platform::surfacesCreated();
  // Counts calls of operator new on this thread from here on; direct malloc calls are not seen.
  media_testing::AllocationCounter allocations;
  for (int i = 0; i < 100; ++i) makeBlackFrame(pool_.get(), description);
  EXPECT_EQ(allocations.count(), 0u);
  EXPECT_EQ(platform::surfacesCreated(), surfacesBefore);
  CFRelease(description);
}

}  // namespace
