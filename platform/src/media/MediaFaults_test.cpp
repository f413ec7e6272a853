// Every media call that consults the fault table fails the way a test asked,
// once, and then works again.
#include <CoreMedia/CoreMedia.h>
#include <PlatformTesting/PlatformTesting.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "MediaTestSupport.h"

namespace {

using media_testing::bufferAttributes;
using media_testing::own;
using media_testing::Owned;
using platform_testing::FaultKind;

// A value chosen for the tests, so an equal status coming back shows that the call passed on what
// was injected.
constexpr OSStatus kInjected = -4242;

// Objects the calls under test need.
struct Fixture {
  // Member initializers run before the constructor body, so the attributes are ready for the two
  // creations below that read them.
  Owned<CFMutableDictionaryRef> attributes = bufferAttributes(16, 16, 0, true);
  Owned<CVPixelBufferPoolRef> pool;
  Owned<CVPixelBufferRef> buffer;
  Owned<CMVideoFormatDescriptionRef> description;
  Owned<CMSimpleQueueRef> queue;

  // Creation order matters: the pool and the buffer read the attributes, and the description is
  // derived from the finished buffer. Each raw pointer goes straight to own(), so the fixture
  // holds the reference until it is destroyed.
  Fixture() {
    CVPixelBufferPoolRef madePool = nullptr;
    CVPixelBufferPoolCreate(kCFAllocatorDefault, nullptr, attributes.get(), &madePool);
    pool = own(madePool);
    CVPixelBufferRef madeBuffer = nullptr;
    CVPixelBufferCreate(kCFAllocatorDefault, 16, 16, kCVPixelFormatType_32BGRA, attributes.get(),
                        &madeBuffer);
    buffer = own(madeBuffer);
    CMVideoFormatDescriptionRef madeDescription = nullptr;
    CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, buffer.get(),
                                                 &madeDescription);
    description = own(madeDescription);
    CMSimpleQueueRef madeQueue = nullptr;
    CMSimpleQueueCreate(kCFAllocatorDefault, 4, &madeQueue);
    queue = own(madeQueue);
  }
};

// The outcome of one call: its status and the object it handed out (released here).
struct Outcome {
  // Holds CVReturn results as well as OSStatus ones, because both are 32-bit integers.
  OSStatus status;
  bool gotObject;
};

struct FaultCase {
  // Serves as the key for injectFault and callCount and also as the test's name suffix, so it has
  // to match the name the call looks up and contain only characters GoogleTest accepts in names.
  const char* call;
  // Receives the fixture as an argument because the table is built before any fixture exists.
  std::function<Outcome(Fixture&)> invoke;
};

// Reduces the result to a flag, so no test has to release anything. The null check is needed
// because CFRelease must not be given null, and null is what a faulted call is expected to leave.
Outcome keep(OSStatus status, CFTypeRef object) {
  if (object != nullptr) CFRelease(object);
  return {status, object != nullptr};
}

// Six entries run through two parameterized tests give twelve tests. An entry must make its named
// call exactly once, or the count of 2 checked below no longer holds. Each out pointer starts as
// null, so a fault that writes nothing also reads as "no object".
const FaultCase kCases[] = {
    {"CVPixelBufferCreate",
     [](Fixture& f) {
       CVPixelBufferRef out = nullptr;
       OSStatus status = CVPixelBufferCreate(kCFAllocatorDefault, 16, 16, kCVPixelFormatType_32BGRA,
                                             f.attributes.get(), &out);
       return keep(status, out);
     }},
    {"CVPixelBufferPoolCreate",
     [](Fixture& f) {
       CVPixelBufferPoolRef out = nullptr;
       OSStatus status =
           CVPixelBufferPoolCreate(kCFAllocatorDefault, nullptr, f.attributes.get(), &out);
       return keep(status, out);
     }},
    {"CVPixelBufferPoolCreatePixelBuffer",
     [](Fixture& f) {
       CVPixelBufferRef out = nullptr;
       OSStatus status =
           CVPixelBufferPoolCreatePixelBuffer(kCFAllocatorDefault, f.pool.get(), &out);
       return keep(status, out);
     }},
    {"CMVideoFormatDescriptionCreate",
     [](Fixture&) {
       CMVideoFormatDescriptionRef out = nullptr;
       OSStatus status = CMVideoFormatDescriptionCreate(
           kCFAllocatorDefault, kCVPixelFormatType_32BGRA, 16, 16, nullptr, &out);
       return keep(status, out);
     }},
    {"CMVideoFormatDescriptionCreateForImageBuffer",
     [](Fixture& f) {
       CMVideoFormatDescriptionRef out = nullptr;
       OSStatus status =
           CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, f.buffer.get(), &out);
       return keep(status, out);
     }},
    {"CMSampleBufferCreateReadyWithImageBuffer",
     [](Fixture& f) {
       // In field order: a duration of 1/30 second, presentation at zero, and no separate decode
       // time.
       CMSampleTimingInfo timing{CMTimeMake(1, 30), kCMTimeZero, kCMTimeInvalid};
       CMSampleBufferRef out = nullptr;
       // The description was made from this same buffer, so the two agree on dimensions and pixel
       // format.
       OSStatus status = CMSampleBufferCreateReadyWithImageBuffer(
           kCFAllocatorDefault, f.buffer.get(), f.description.get(), &timing, &out);
       return keep(status, out);
     }},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FaultCase; otherwise failures print the parameter as raw bytes.
void PrintTo(const FaultCase& faultCase, std::ostream* out) { *out << faultCase.call; }

// The fixture's objects are made first, so SetUp's clearing leaves each test
// counting only its own calls.
class MediaFaultTest : public ::testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override { platform_testing::clearFaults(); }
  // Drops a fault that a failing test never used up, so it can't hit a later test in the same
  // process.
  void TearDown() override { platform_testing::clearFaults(); }
  Fixture fixture_;
};

// Makes the same call twice: the first must return the injected status and no object, the second
// must work because the fault has been used up.
TEST_P(MediaFaultTest, StatusFaultFailsOnceWithoutAnObject) {
  Fixture& fixture = fixture_;
  platform_testing::injectFault(GetParam().call, kInjected);
  Outcome faulted = GetParam().invoke(fixture);
  EXPECT_EQ(faulted.status, kInjected);
  EXPECT_FALSE(faulted.gotObject);
  Outcome next = GetParam().invoke(fixture);
  EXPECT_EQ(next.status, noErr);
  EXPECT_TRUE(next.gotObject);
  // The faulted call counts too: one faulted plus one real makes 2. For CVPixelBufferCreate the
  // fixture's own call would make it 3 if SetUp did not clear the table.
  EXPECT_EQ(platform_testing::callCount(GetParam().call), 2u);
}

// Covers the case where a caller sees success and still gets null, which a check of the status
// alone would miss.
TEST_P(MediaFaultTest, NoObjectFaultSucceedsWithoutAnObject) {
  Fixture& fixture = fixture_;
  // Arms the fault for two calls, so rounds 0 and 1 of the loop get no object and the third call
  // gets one.
  platform_testing::injectFault(GetParam().call, noErr, 2, FaultKind::NoObject);
  for (int i = 0; i < 2; ++i) {
    Outcome faulted = GetParam().invoke(fixture);
    EXPECT_EQ(faulted.status, noErr);
    EXPECT_FALSE(faulted.gotObject);
  }
  EXPECT_TRUE(GetParam().invoke(fixture).gotObject);
}

// The last argument names each test after its call, as in
// Calls/MediaFaultTest.NoObjectFaultSucceedsWithoutAnObject/CVPixelBufferCreate, instead of by
// index.
INSTANTIATE_TEST_SUITE_P(Calls, MediaFaultTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.call); });

// For calls that don't fit the table's pattern of a status plus a created object.
class MediaCallFaultTest : public ::testing::Test {
 protected:
  void SetUp() override { platform_testing::clearFaults(); }
  void TearDown() override { platform_testing::clearFaults(); }
  Fixture fixture_;
};

TEST_F(MediaCallFaultTest, IOSurfaceCreateFaultGivesNoSurface) {
  auto properties = media_testing::integers({{kIOSurfaceWidth, 8},
                                             {kIOSurfaceHeight, 8},
                                             {kIOSurfacePixelFormat, kCVPixelFormatType_32BGRA}});
  // IOSurfaceCreate returns no status, so the injected value can't be observed; the null result is
  // the whole effect.
  platform_testing::injectFault("IOSurfaceCreate", kInjected);
  EXPECT_EQ(IOSurfaceCreate(properties.get()), nullptr);
  auto surface = own(IOSurfaceCreate(properties.get()));
  EXPECT_NE(surface, nullptr);
}

// Goes through three locks of one buffer: refused, granted without an address, and normal. Each
// step relies on the previous one having left the buffer unlocked.
TEST_F(MediaCallFaultTest, LockFaultEitherFailsOrLeavesNoBaseAddress) {
  CVPixelBufferRef buffer = fixture_.buffer.get();
  platform_testing::injectFault("CVPixelBufferLockBaseAddress", kInjected);
  EXPECT_EQ(CVPixelBufferLockBaseAddress(buffer, 0), kInjected);
  // A refused lock must not raise the lock count, so there is nothing to undo and the unlock is
  // rejected.
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer, 0), kCVReturnInvalidArgument);

  platform_testing::injectFault("CVPixelBufferLockBaseAddress", noErr, 1, FaultKind::NoObject);
  // ASSERT rather than EXPECT, because the address and unlock checks that follow mean nothing
  // unless the lock is held.
  ASSERT_EQ(CVPixelBufferLockBaseAddress(buffer, 0), kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferGetBaseAddress(buffer), nullptr);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer, 0), kCVReturnSuccess);

  // The unlock before this took the count to zero, which also ends the addressless state, so this
  // lock exposes the memory again.
  ASSERT_EQ(CVPixelBufferLockBaseAddress(buffer, 0), kCVReturnSuccess);
  EXPECT_NE(CVPixelBufferGetBaseAddress(buffer), nullptr);
  CVPixelBufferUnlockBaseAddress(buffer, 0);
}

TEST_F(MediaCallFaultTest, EnqueueFaultLeavesTheQueueUnchanged) {
  // The queue stores bare pointers without retaining them, so any non-null address can serve as an
  // element.
  const void* element = &fixture_;
  platform_testing::injectFault("CMSimpleQueueEnqueue", kCMSimpleQueueError_QueueIsFull);
  EXPECT_EQ(CMSimpleQueueEnqueue(fixture_.queue.get(), element), kCMSimpleQueueError_QueueIsFull);
  // The count shows that the refused element was not stored; the retry then brings it from 0 to 1.
  EXPECT_EQ(CMSimpleQueueGetCount(fixture_.queue.get()), 0);
  EXPECT_EQ(CMSimpleQueueEnqueue(fixture_.queue.get(), element), noErr);
  EXPECT_EQ(CMSimpleQueueGetCount(fixture_.queue.get()), 1);
}

}  // namespace
