/*
 * Exercises pixel buffers through the public C calls and the two hooks for received surfaces: row
 * layout, rejected requests, locking, backing, surface reuse and release callbacks. The fixture
 * clears injected faults around each test, and its helper returns owned buffers that are released
 * at the end of their scope. Released surfaces outlive their buffers and are shared between tests,
 * so the reuse tests depend on sizes that no other test asks for.
 */
#include <CoreVideo/CoreVideo.h>
#include <PlatformTesting/PlatformTesting.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "MediaTestSupport.h"
#include "media/MediaInternal.h"
#include "media/Surface.h"

namespace {

using media_testing::bufferAttributes;
using media_testing::own;
using media_testing::Owned;

// Faults are armed globally, so they are cleared on both sides of a test: before, in case another
// suite left one behind, and after, so that a failing test can't pass its own on.
class PixelBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { platform_testing::clearFaults(); }
  void TearDown() override { platform_testing::clearFaults(); }

  // A BGRA buffer; fails the test when creation does not succeed.
  static Owned<CVPixelBufferRef> make(size_t width, size_t height, CFDictionaryRef attributes) {
    CVPixelBufferRef buffer = nullptr;
    CVReturn status = CVPixelBufferCreate(kCFAllocatorDefault, width, height,
                                          kCVPixelFormatType_32BGRA, attributes, &buffer);
    // These are non-fatal checks because a function that returns a value can't use ASSERT. After a
    // failure the caller goes on with a null buffer.
    EXPECT_EQ(status, kCVReturnSuccess);
    EXPECT_NE(buffer, nullptr);
    return own(buffer);
  }
};

// One request and the row length it must produce. Width is in pixels, the other sizes in bytes, at
// 4 bytes a pixel.
struct RowCase {
  size_t width;
  int64_t alignment;  // 0: no alignment attribute
  size_t padding;
  size_t expectedBytesPerRow;
};

class RowLayoutTest : public PixelBufferTest, public ::testing::WithParamInterface<RowCase> {};

TEST_P(RowLayoutTest, BytesPerRowIsTheAlignedRowPlusPadding) {
  const RowCase& row = GetParam();
  // Armed right before the creation it is meant for, since the next created buffer uses it up.
  if (row.padding != 0) platform_testing::padNextPixelBufferRows(row.padding);
  auto attributes = bufferAttributes(static_cast<int64_t>(row.width), 4, row.alignment, true);
  auto buffer = make(row.width, 4, attributes.get());
  EXPECT_EQ(CVPixelBufferGetBytesPerRow(buffer.get()), row.expectedBytesPerRow);
  // The 4 here is the height in rows, not the bytes of a pixel.
  EXPECT_EQ(CVPixelBufferGetDataSize(buffer.get()), row.expectedBytesPerRow * 4);
  // The surface must report the same stride as the buffer, because a receiver rebuilds its view of
  // the frame from the surface's numbers.
  EXPECT_EQ(IOSurfaceGetBytesPerRow(CVPixelBufferGetIOSurface(buffer.get())),
            row.expectedBytesPerRow);
}

// A width of 1281 needs 5124 bytes, and the next multiple of 5120 is 10240. A width of 100 needs
// 400, which rounds up to 448 at alignment 64. Padding comes last: 7 pixels need 28 bytes, aligned
// to 32, and 3 more make 35.
INSTANTIATE_TEST_SUITE_P(
    Strides, RowLayoutTest,
    ::testing::Values(RowCase{1280, 5120, 0, 5120},  // the camera's frames: rows exactly aligned
                      RowCase{1281, 5120, 0, 10240}, RowCase{1280, 0, 0, 5120},
                      RowCase{1, 0, 0, 16},  // the minimum alignment is 16
                      RowCase{5, 16, 0, 32}, RowCase{100, 64, 0, 448},
                      RowCase{10, 20, 0, 64},  // 20 rounds up to 32
                      RowCase{3, 1, 0, 16}, RowCase{1280, 5120, 64, 5184}, RowCase{7, 0, 3, 35}));

TEST_F(PixelBufferTest, PaddingAppliesToTheRequestedNumberOfBuffers) {
  // Two buffers are padded and the third is not: 64 pixels take 256 bytes, so the strides are 384,
  // 384 and 256.
  platform_testing::padNextPixelBufferRows(128, 2);
  auto attributes = bufferAttributes(64, 8, 0, false);
  std::vector<size_t> strides;
  for (int i = 0; i < 3; ++i)
    strides.push_back(CVPixelBufferGetBytesPerRow(make(64, 8, attributes.get()).get()));
  EXPECT_EQ(strides, (std::vector<size_t>{384, 384, 256}));
}

// A request that must fail, with the status it must fail with. The name becomes part of the test's
// name, so it may hold only letters and digits.
struct RejectedCase {
  const char* name;
  size_t width;
  size_t height;
  OSType format;
  int64_t alignment;
  CVReturn expected;
};

class RejectedBufferTest : public PixelBufferTest,
                           public ::testing::WithParamInterface<RejectedCase> {};

TEST_P(RejectedBufferTest, FailsWithoutABuffer) {
  const RejectedCase& rejected = GetParam();
  auto attributes =
      bufferAttributes(static_cast<int64_t>(rejected.width), static_cast<int64_t>(rejected.height),
                       rejected.alignment, true);
  // Starts as a non-null pointer that is no buffer, so the test notices if a failing call leaves
  // the output alone.
  CVPixelBufferRef buffer = reinterpret_cast<CVPixelBufferRef>(&attributes);  // must be cleared
  EXPECT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, rejected.width, rejected.height,
                                rejected.format, attributes.get(), &buffer),
            rejected.expected);
  EXPECT_EQ(buffer, nullptr);
}

// The huge buffer would need 100,000 * 100,000 * 4 bytes, or 40 GB. WidthOverflow is chosen so
// that width times 4 wraps in size_t and could look small if multiplied unchecked. A negative
// alignment is a bad argument, while an enormous one is a bad size.
INSTANTIATE_TEST_SUITE_P(
    Requests, RejectedBufferTest,
    ::testing::Values(
        RejectedCase{"NotBGRA", 64, 64, FourCC("RGBA"), 0, kCVReturnInvalidPixelFormat},
        RejectedCase{"NoFormat", 64, 64, 0, 0, kCVReturnInvalidPixelFormat},
        RejectedCase{"ZeroWidth", 0, 64, kCVPixelFormatType_32BGRA, 0, kCVReturnInvalidSize},
        RejectedCase{"ZeroHeight", 64, 0, kCVPixelFormatType_32BGRA, 0, kCVReturnInvalidSize},
        RejectedCase{"Huge", 100000, 100000, kCVPixelFormatType_32BGRA, 0, kCVReturnInvalidSize},
        RejectedCase{"WidthOverflow", SIZE_MAX / 2, 1, kCVPixelFormatType_32BGRA, 0,
                     kCVReturnInvalidSize},
        RejectedCase{"HugeAlignment", 64, 64, kCVPixelFormatType_32BGRA, int64_t{1} << 40,
                     kCVReturnInvalidSize},
        RejectedCase{"NegativeAlignment", 64, 64, kCVPixelFormatType_32BGRA, -16,
                     kCVReturnInvalidArgument}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PixelBufferTest, AlignmentThatIsNotANumberIsRejected) {
  auto attributes = bufferAttributes(64, 64, 0, true);
  // The key constant is a string, used here as the value, so the alignment is present but not a
  // number. It must be refused and not treated as absent.
  CFDictionarySetValue(attributes.get(), kCVPixelBufferBytesPerRowAlignmentKey,
                       kCVPixelBufferWidthKey);
  CVPixelBufferRef buffer = nullptr;
  EXPECT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, 64, 64, kCVPixelFormatType_32BGRA,
                                attributes.get(), &buffer),
            kCVReturnInvalidArgument);
  EXPECT_EQ(buffer, nullptr);
}

TEST_F(PixelBufferTest, BaseAddressExistsOnlyWhileLockedAndLocksNest) {
  auto attributes = bufferAttributes(64, 4, 0, true);
  auto buffer = make(64, 4, attributes.get());
  EXPECT_EQ(CVPixelBufferGetBaseAddress(buffer.get()), nullptr);
  // Unlocking a buffer that was never locked is an error and must not push the lock count below
  // zero.
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer.get(), 0), kCVReturnInvalidArgument);

  ASSERT_EQ(CVPixelBufferLockBaseAddress(buffer.get(), 0), kCVReturnSuccess);
  void* base = CVPixelBufferGetBaseAddress(buffer.get());
  ASSERT_NE(base, nullptr);
  // The buffer exposes the surface's own memory, not a copy, so pixels written through one are
  // seen through the other.
  EXPECT_EQ(base, IOSurfaceGetBaseAddress(CVPixelBufferGetIOSurface(buffer.get())));
  // A read-only lock may nest inside a writing one. Each unlock passes the flags of its own lock,
  // innermost first.
  ASSERT_EQ(CVPixelBufferLockBaseAddress(buffer.get(), kCVPixelBufferLock_ReadOnly),
            kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer.get(), kCVPixelBufferLock_ReadOnly),
            kCVReturnSuccess);
  // One lock is still held, so the address must remain and must not have moved.
  EXPECT_EQ(CVPixelBufferGetBaseAddress(buffer.get()), base);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer.get(), 0), kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferGetBaseAddress(buffer.get()), nullptr);
  // The count is back at zero, so one unlock too many fails just as it did before the first lock.
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer.get(), 0), kCVReturnInvalidArgument);
}

TEST_F(PixelBufferTest, IOSurfacePropertiesDecideTheBacking) {
  for (bool surfaceBacked : {true, false}) {
    SCOPED_TRACE(surfaceBacked ? "IOSurface-backed" : "memory-backed");
    // An odd width makes the row longer than its pixels: 33 * 4 = 132 bytes is no multiple of 16,
    // so the fill below also covers the bytes past the last pixel.
    auto attributes = bufferAttributes(33, 7, 0, surfaceBacked);
    auto buffer = make(33, 7, attributes.get());
    IOSurfaceRef surface = CVPixelBufferGetIOSurface(buffer.get());
    EXPECT_EQ(surface != nullptr, surfaceBacked);
    EXPECT_EQ(CVPixelBufferGetWidth(buffer.get()), 33u);
    EXPECT_EQ(CVPixelBufferGetHeight(buffer.get()), 7u);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(buffer.get()), kCVPixelFormatType_32BGRA);
    if (surface != nullptr) {
      EXPECT_TRUE(IOSurfaceIsWritable(surface));
      EXPECT_EQ(IOSurfaceGetWidth(surface), 33u);
      EXPECT_EQ(IOSurfaceGetPixelFormat(surface), kCVPixelFormatType_32BGRA);
    }
    // Every byte of every row is writable, whatever backs the buffer.
    ASSERT_EQ(CVPixelBufferLockBaseAddress(buffer.get(), 0), kCVReturnSuccess);
    auto* base = static_cast<unsigned char*>(CVPixelBufferGetBaseAddress(buffer.get()));
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % 16, 0u);
    // The data size counts whole rows including their padding, so a mapping that is too short
    // shows up here as a crash or a wrong last byte.
    std::memset(base, 0xAB, CVPixelBufferGetDataSize(buffer.get()));
    EXPECT_EQ(base[CVPixelBufferGetDataSize(buffer.get()) - 1], 0xAB);
    CVPixelBufferUnlockBaseAddress(buffer.get(), 0);
  }
}

TEST_F(PixelBufferTest, NullAndForeignReferencesAreHarmless) {
  auto notABuffer = media_testing::emptyDictionary();
  // A live CoreFoundation object of another type. The calls have to tell it apart by its type,
  // since the pointer itself is valid.
  auto foreign = reinterpret_cast<CVPixelBufferRef>(notABuffer.get());
  for (CVPixelBufferRef buffer : {static_cast<CVPixelBufferRef>(nullptr), foreign}) {
    EXPECT_EQ(CVPixelBufferLockBaseAddress(buffer, 0), kCVReturnInvalidArgument);
    EXPECT_EQ(CVPixelBufferGetBaseAddress(buffer), nullptr);
    EXPECT_EQ(CVPixelBufferGetBytesPerRow(buffer), 0u);
    EXPECT_EQ(CVPixelBufferGetIOSurface(buffer), nullptr);
    CVPixelBufferRelease(buffer);
  }
  // The release in the loop must not have reached the dictionary; its one reference still belongs
  // to notABuffer.
  EXPECT_EQ(CFGetRetainCount(notABuffer.get()), 1);
}

// Surfaces of CVPixelBufferCreate are reused once nobody holds them. Each
// test uses a size of its own so that surfaces other tests released do not
// stand in.
TEST_F(PixelBufferTest, ReleasedSurfaceIsReusedWithoutANewAllocation) {
  auto attributes = bufferAttributes(97, 13, 0, true);
  // The temporary buffer dies at the end of this statement, so its surface is already free for
  // reuse when the next buffer is requested.
  IOSurfaceID first =
      IOSurfaceGetID(CVPixelBufferGetIOSurface(make(97, 13, attributes.get()).get()));
  uint64_t created = platform::surfacesCreated();
  uint64_t allocations = 0;
  Owned<CVPixelBufferRef> again;
  {
    // The counter covers just the creation, and the count is read before the checks, whose own
    // allocations would otherwise be included.
    media_testing::AllocationCounter counter;
    again = make(97, 13, attributes.get());
    allocations = counter.count();
  }
  EXPECT_EQ(IOSurfaceGetID(CVPixelBufferGetIOSurface(again.get())), first);
  EXPECT_EQ(platform::surfacesCreated(), created);
  // The buffer object is a recycled one too.
  EXPECT_EQ(allocations, 0u);
}

TEST_F(PixelBufferTest, SurfaceHeldElsewhereIsNotReused) {
  auto attributes = bufferAttributes(91, 11, 0, true);
  auto buffer = make(91, 11, attributes.get());
  IOSurfaceRef surface = CVPixelBufferGetIOSurface(buffer.get());
  IOSurfaceID id = IOSurfaceGetID(surface);

  // A reader in another process still has the frame.
  IOSurfaceIncrementUseCount(surface);
  // Frees the buffer while the use count is still raised, so the surface has no buffer but isn't
  // free either.
  buffer.reset();
  auto whileInUse = make(91, 11, attributes.get());
  EXPECT_NE(IOSurfaceGetID(CVPixelBufferGetIOSurface(whileInUse.get())), id);
  IOSurfaceDecrementUseCount(surface);
  // The use count is zero again, and whileInUse still holds the substitute surface, so the
  // original is the one expected here.
  auto afterUse = make(91, 11, attributes.get());
  EXPECT_EQ(IOSurfaceGetID(CVPixelBufferGetIOSurface(afterUse.get())), id);

  // Someone in this process kept a reference to the surface.
  CFRetain(surface);
  // The extra reference keeps the surface pointer valid after the buffer goes, and must also keep
  // the surface from being reused.
  afterUse.reset();
  auto whileRetained = make(91, 11, attributes.get());
  EXPECT_NE(IOSurfaceGetID(CVPixelBufferGetIOSurface(whileRetained.get())), id);
  // Returns the reference taken above; without this the surface would stay out of reuse for good.
  CFRelease(surface);
}

TEST_F(PixelBufferTest, SurfaceOfAnotherLayoutIsNotReused) {
  auto narrow = bufferAttributes(89, 9, 0, true);
  IOSurfaceID released = IOSurfaceGetID(CVPixelBufferGetIOSurface(make(89, 9, narrow.get()).get()));
  // Width, height and format stay the same and only the stride changes: 89 pixels give 356 bytes,
  // aligned to 368, and 16 more make 384. A match on size alone would hand back a surface with
  // rows too short.
  platform_testing::padNextPixelBufferRows(16);
  auto padded = make(89, 9, narrow.get());
  EXPECT_NE(IOSurfaceGetID(CVPixelBufferGetIOSurface(padded.get())), released);
}

// Wraps `surface` the way a receiver does: read-only, from a descriptor.
Owned<IOSurfaceRef> readOnlyCopy(IOSurfaceRef surface) {
  // The size, stride and format are passed along with the descriptor and must be those of the
  // source, or the copy would read the same memory with another layout. The result owns its
  // reference.
  return own(IOSurfaceLookupFromFileDescriptor(
      IOSurfaceCreateFileDescriptor(surface), IOSurfaceGetWidth(surface),
      IOSurfaceGetHeight(surface), IOSurfaceGetBytesPerRow(surface),
      IOSurfaceGetPixelFormat(surface)));
}

TEST_F(PixelBufferTest, BufferOverAReadOnlySurfaceLocksForReadingOnly) {
  auto attributes = bufferAttributes(16, 16, 0, true);
  auto writer = make(16, 16, attributes.get());
  auto received = readOnlyCopy(CVPixelBufferGetIOSurface(writer.get()));
  ASSERT_NE(received, nullptr);
  // Taken as a baseline, so the test depends on the changes wrapping makes and not on an absolute
  // count.
  long referencesBefore = CFGetRetainCount(received.get());

  CVPixelBufferRef wrapped = nullptr;
  ASSERT_EQ(
      CVPixelBufferCreateWithIOSurface(kCFAllocatorDefault, received.get(), nullptr, &wrapped),
      kCVReturnSuccess);
  auto reader = own(wrapped);
  // The buffer holds a reference of its own, so the receiver may drop its reference while the
  // buffer is in use.
  EXPECT_EQ(CFGetRetainCount(received.get()), referencesBefore + 1);
  EXPECT_EQ(CVPixelBufferGetIOSurface(reader.get()), received.get());
  EXPECT_EQ(CVPixelBufferGetBytesPerRow(reader.get()), CVPixelBufferGetBytesPerRow(writer.get()));

  // A lock without the read-only flag asks for write access, which this mapping can't give. The
  // failed call must leave the buffer unlocked, hence the null address.
  EXPECT_EQ(CVPixelBufferLockBaseAddress(reader.get(), 0), kCVReturnInvalidArgument);
  EXPECT_EQ(CVPixelBufferGetBaseAddress(reader.get()), nullptr);
  ASSERT_EQ(CVPixelBufferLockBaseAddress(reader.get(), kCVPixelBufferLock_ReadOnly),
            kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferGetBaseAddress(reader.get()), IOSurfaceGetBaseAddress(received.get()));
  CVPixelBufferUnlockBaseAddress(reader.get(), kCVPixelBufferLock_ReadOnly);

  reader.reset();
  // Dropping the buffer returns the reference it took, and no more than that.
  EXPECT_EQ(CFGetRetainCount(received.get()), referencesBefore);
}

TEST_F(PixelBufferTest, WrappingRejectsMissingOrNonBGRASurfaces) {
  // A surface that is valid in itself, with 2 bytes per element, so the refusal below comes from
  // the pixel format and not from a broken surface.
  auto properties = media_testing::integers({{kIOSurfaceWidth, 8},
                                             {kIOSurfaceHeight, 8},
                                             {kIOSurfaceBytesPerElement, 2},
                                             {kIOSurfacePixelFormat, FourCC("L016")}});
  auto surface = own(IOSurfaceCreate(properties.get()));
  ASSERT_NE(surface, nullptr);
  CVPixelBufferRef buffer = nullptr;
  EXPECT_EQ(CVPixelBufferCreateWithIOSurface(kCFAllocatorDefault, surface.get(), nullptr, &buffer),
            kCVReturnInvalidPixelFormat);
  EXPECT_EQ(CVPixelBufferCreateWithIOSurface(kCFAllocatorDefault, nullptr, nullptr, &buffer),
            kCVReturnInvalidArgument);
  EXPECT_EQ(buffer, nullptr);
}

TEST_F(PixelBufferTest, ReceivedSurfaceBufferReportsItsFinalReleaseAfterLettingGo) {
  auto attributes = bufferAttributes(16, 16, 0, true);
  auto writer = make(16, 16, attributes.get());
  auto received = readOnlyCopy(CVPixelBufferGetIOSurface(writer.get()));
  long referencesBefore = CFGetRetainCount(received.get());

  // The callback records the surface's reference count at the moment it runs, which is how the
  // order of the last steps can be seen from outside.
  int calls = 0;
  long referencesSeen = 0;
  CVPixelBufferRef buffer = nullptr;
  ASSERT_EQ(platform::createPixelBufferForReceivedSurface(
                received.get(),
                [&] {
                  ++calls;
                  referencesSeen = CFGetRetainCount(received.get());
                },
                &buffer),
            kCVReturnSuccess);
  // A retain and release pair in the middle must not count as the end, because the creator's
  // reference is still there.
  CVPixelBufferRetain(buffer);
  CVPixelBufferRelease(buffer);
  EXPECT_EQ(calls, 0);
  CVPixelBufferRelease(buffer);
  EXPECT_EQ(calls, 1);
  // Back at the baseline inside the callback: the buffer had already released the surface. A
  // receiver may therefore tell the sender that the frame is free as soon as it is called.
  EXPECT_EQ(referencesSeen, referencesBefore);
}

TEST_F(PixelBufferTest, WhenSurfaceUnusedRunsOnceAtTheNextDropToZero) {
  auto attributes = bufferAttributes(16, 16, 0, true);
  auto buffer = make(16, 16, attributes.get());
  IOSurfaceRef surface = CVPixelBufferGetIOSurface(buffer.get());

  int immediate = 0;
  // Nobody has raised the use count, so the callback runs during the call itself and doesn't wait
  // for a later drop.
  platform::whenSurfaceUnused(surface, [&] { ++immediate; });
  EXPECT_EQ(immediate, 1);

  int later = 0;
  IOSurfaceIncrementUseCount(surface);
  IOSurfaceIncrementUseCount(surface);
  platform::whenSurfaceUnused(surface, [&] { ++later; });
  // The count goes from 2 to 1, which is not yet unused, so the callback must still be waiting.
  IOSurfaceDecrementUseCount(surface);
  EXPECT_EQ(later, 0);
  IOSurfaceDecrementUseCount(surface);
  EXPECT_EQ(later, 1);
  // A second rise and fall shows that the callback was discarded after its run; a caller who wants
  // the next drop has to register again.
  IOSurfaceIncrementUseCount(surface);
  IOSurfaceDecrementUseCount(surface);
  EXPECT_EQ(later, 1);
}

}  // namespace
