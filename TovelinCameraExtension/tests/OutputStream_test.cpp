// The output stream under the manual clock: its timer, its black frames,
// its counts, and the answers both streams give about their one format.
#include <TovelinIdentity.h>

#include <cstring>
#include <set>

#include "CameraTestSupport.h"

namespace tovelin::extension {
namespace {

using Access = TovelinCameraTestAccess;
using platform_testing::callCount;

// 33,333,333 ns: one thirtieth of a second with the fraction cut off, so 30 intervals fall 10 ns
// short of a full second.
constexpr uint64_t kInterval = kFrameIntervalNanoseconds;

// Drives the output stream by hand: a test starts or stops it, moves the clock, then counts what
// reached the host. Time stands still between calls, so the counts are exact and need no
// tolerance.
class OutputStreamTest : public CameraTest {
 protected:
  // Injected faults are not tied to the fixture, so one left unused would otherwise reach the next
  // test in the process.
  ~OutputStreamTest() override { platform_testing::clearFaults(); }

  // A client's start; returns once the first tick has run.
  std::shared_ptr<CMIOExtensionClient> startOutput() {
    // A new client is made per call, so two calls stand for two applications.
    auto client = host_.makeClient();
    EXPECT_TRUE(host_.startStream(outputStream(), client));
    settle();
    return client;
  }
  void stopOutput() {
    EXPECT_TRUE(host_.stopStream(outputStream()));
    settle();
  }
  // Fires whatever is due now and waits for the output queue's work.
  void settle() {
    // Advancing by zero leaves the time unchanged, so starting or stopping does not shift the tick
    // times a test works out.
    clock().advance(0);
    Access::drain(outputSource());
  }
  // Makes one jump, however many intervals it spans; while streaming, the tests expect a send for
  // each interval crossed, so tick(3) adds three. There is no drain here, and callers read the
  // count straight after.
  void tick(uint64_t count = 1) { clock().advance(kInterval * count); }
};

TEST_F(OutputStreamTest, FirstStartSendsABlackFrameAtOnceThenOnePerInterval) {
  startOutput();
  EXPECT_EQ(host_.sendCount(), 1u);
  // One nanosecond short of the interval must send nothing; the next nanosecond completes it. The
  // pair pins the period exactly.
  clock().advance(kInterval - 1);
  EXPECT_EQ(host_.sendCount(), 1u);
  clock().advance(1);
  EXPECT_EQ(host_.sendCount(), 2u);
  tick(3);
  ASSERT_EQ(host_.sendCount(), 5u);

  auto sends = host_.sends();
  for (size_t i = 0; i < sends.size(); ++i) {
    SCOPED_TRACE(i);
    // Expected times are worked out from the start, not from the previous send, so drift would
    // show: the send at index 4 is due at kStartNanoseconds + 133,333,332.
    const uint64_t tickTime = kStartNanoseconds + i * kInterval;
    EXPECT_EQ(sends[i].stream, &outputStream());
    EXPECT_EQ(sends[i].hostTimeInNanoseconds, tickTime);
    // Presentation time: the host clock at the tick; duration 1/30 s.
    EXPECT_EQ(CMTimeCompare(sends[i].presentationTime, CMTimeMake(tickTime, 1'000'000'000)), 0);
    // The duration is the exact fraction 1/30, not the truncated interval of 33,333,333 ns;
    // CMTimeCompare handles the different timescales.
    EXPECT_EQ(CMTimeCompare(sends[i].duration, CMTimeMake(1, identity::kFrameRate)), 0);
  }
}

TEST_F(OutputStreamTest, TwoClientsShareOneTimerAndTheLastStopCancelsIt) {
  startOutput();
  startOutput();
  EXPECT_EQ(host_.sendCount(), 1u);  // the second start adds no tick
  EXPECT_EQ(Access::streamingClientCount(outputSource()), 2);
  EXPECT_EQ(snapshot(routing()).sourceClientCount, 2);
  tick();
  EXPECT_EQ(host_.sendCount(), 2u);

  // The first of two stops lowers the counts to 1 but must leave the timer alone, as one client is
  // still streaming.
  stopOutput();
  EXPECT_EQ(snapshot(routing()).sourceClientCount, 1);
  EXPECT_TRUE(Access::hasTimer(outputSource()));
  tick();
  EXPECT_EQ(host_.sendCount(), 3u);

  // Emptying the handler alone would leave a live timer ticking for nothing.
  dispatch_source_t timer = Access::timer(outputSource());
  // The handle is fetched before the last stop, because afterwards the source has no timer to hand
  // out and the cancellation could not be checked.
  ASSERT_TRUE(timer);
  EXPECT_EQ(dispatch_source_testcancel(timer), 0);
  stopOutput();
  EXPECT_NE(dispatch_source_testcancel(timer), 0);
  EXPECT_EQ(Access::streamingClientCount(outputSource()), 0);
  EXPECT_EQ(snapshot(routing()).sourceClientCount, 0);
  EXPECT_FALSE(Access::hasTimer(outputSource()));
  tick(5);
  EXPECT_EQ(host_.sendCount(), 3u);
}

TEST_F(OutputStreamTest, StopsWithoutStartsNeverTakeTheCountsBelowZero) {
  // A stop before the first start: a count that went to -1 here would be brought to 0 by the next
  // real start, and a streaming client would look like none.
  stopOutput();
  EXPECT_EQ(Access::streamingClientCount(outputSource()), 0);
  EXPECT_EQ(snapshot(routing()).sourceClientCount, 0);
  EXPECT_FALSE(Access::hasTimer(outputSource()));

  startOutput();
  stopOutput();
  stopOutput();
  EXPECT_EQ(Access::streamingClientCount(outputSource()), 0);
  EXPECT_EQ(snapshot(routing()).sourceClientCount, 0);
  // A start after the extra stops counts from zero, not from below it.
  startOutput();
  EXPECT_EQ(Access::streamingClientCount(outputSource()), 1);
  EXPECT_EQ(snapshot(routing()).sourceClientCount, 1);
}

TEST_F(OutputStreamTest, AStartAfterTheLastStopBeginsANewTimer) {
  startOutput();
  stopOutput();
  tick(2);
  EXPECT_EQ(host_.sendCount(), 1u);
  startOutput();
  // The new timer ticks at the moment of the restart rather than one interval later; the next
  // frame follows a full interval after that.
  EXPECT_EQ(host_.sendCount(), 2u);
  tick();
  EXPECT_EQ(host_.sendCount(), 3u);
}

TEST_F(OutputStreamTest, EveryByteOfABlackFrameIsOpaqueBlack) {
  startOutput();
  auto sends = host_.sends();
  ASSERT_EQ(sends.size(), 1u);
  CVPixelBufferRef pixels = CMSampleBufferGetImageBuffer(sends[0].buffer.get());
  ASSERT_NE(pixels, nullptr);
  EXPECT_NE(CVPixelBufferGetIOSurface(pixels), nullptr);
  EXPECT_EQ(CVPixelBufferGetWidth(pixels), identity::kFrameWidth);
  EXPECT_EQ(CVPixelBufferGetHeight(pixels), identity::kFrameHeight);
  EXPECT_EQ(CVPixelBufferGetPixelFormatType(pixels), kCVPixelFormatType_32BGRA);
  const size_t rowBytes = CVPixelBufferGetBytesPerRow(pixels);
  EXPECT_EQ(rowBytes, identity::kFrameRowBytes);

  ASSERT_EQ(CVPixelBufferLockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
  const auto* base = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(pixels));
  ASSERT_NE(base, nullptr);
  // Mismatches are counted and checked once, since a check per byte would report a bad frame as a
  // flood of failures.
  size_t wrongBytes = 0;
  for (size_t row = 0; row < 720; ++row) {
    for (size_t byte = 0; byte < rowBytes; ++byte) {
      // In 32BGRA the bytes of a pixel are blue, green, red, alpha, so offsets 3, 7, 11 and so on
      // hold 0xFF and the rest hold 0.
      const uint8_t expected = byte % 4 == 3 ? 0xFF : 0x00;
      wrongBytes += base[row * rowBytes + byte] != expected;
    }
  }
  CVPixelBufferUnlockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
  EXPECT_EQ(wrongBytes, 0u);
}

TEST_F(OutputStreamTest, TicksWhileTheSinkIsFreshTakeNoPoolBuffer) {
  {
    // The sink's state is written directly, with no sink stream started. The block ends before
    // startOutput so that the lock is free when the start updates the same routing state.
    LockGuard guard(routing().lock);
    routing().sinkRunning = true;
    routing().lastSinkFrameNanoseconds = kStartNanoseconds;
  }
  const uint64_t poolCallsBefore = callCount("CVPixelBufferPoolCreatePixelBuffer");
  startOutput();
  // Ticks at 0 .. 60 intervals lie within 2,000,000,000 ns of the sink frame.
  tick(60);
  // 60 intervals are 1,999,999,980 ns, 20 ns inside the two-second limit, so neither the first
  // tick nor the 60 after it may send black.
  EXPECT_EQ(host_.sendCount(), 0u);
  EXPECT_EQ(callCount("CVPixelBufferPoolCreatePixelBuffer"), poolCallsBefore);

  tick();  // 61 intervals: 2,033,333,313 ns after the sink frame
  EXPECT_EQ(host_.sendCount(), 1u);
  EXPECT_EQ(callCount("CVPixelBufferPoolCreatePixelBuffer"), poolCallsBefore + 1);
}

// A client that keeps every black frame it is sent: the pool never gives
// more than its cap, so ticks are dropped rather than the pool grown, and
// frames flow again once the client lets go.
TEST_F(OutputStreamTest, AClientHoldingEveryBlackFrameMakesTicksDropNotThePoolGrow) {
  startOutput();  // the test host keeps every sent buffer until told to let go
  tick(kMaxPoolBuffers + 10);
  EXPECT_EQ(host_.sendCount(), static_cast<size_t>(kMaxPoolBuffers));
  std::set<CVImageBufferRef> buffers;
  for (const auto& send : host_.sends()) {
    buffers.insert(CMSampleBufferGetImageBuffer(send.buffer.get()));
  }
  EXPECT_EQ(buffers.size(), static_cast<size_t>(kMaxPoolBuffers));

  host_.setSendHistoryLimit(0);  // lets go of every kept buffer
  tick();
  EXPECT_EQ(host_.sendCount(), static_cast<size_t>(kMaxPoolBuffers) + 1);
}

// One way for a step to fail. With FaultKind::Status the call returns the given status; with
// FaultKind::NoObject and status 0 it reports success but yields nothing, which a check of the
// status alone would miss.
struct FramePathFault {
  const char* name;
  const char* call;
  OSStatus status;
  platform_testing::FaultKind kind;
  bool frameStillSent;
};

class FramePathFaultTest : public OutputStreamTest,
                           public ::testing::WithParamInterface<FramePathFault> {};

TEST_P(FramePathFaultTest, AFailedStepDropsOnlyThatTick) {
  const auto& param = GetParam();
  // Must come before the start, because the first tick runs inside startOutput. The fault hits
  // that tick alone, so the counts go 0 then 1 for a dropped frame and 1 then 2 for one still
  // sent.
  platform_testing::injectFault(param.call, param.status, 1, param.kind);
  startOutput();
  EXPECT_EQ(host_.sendCount(), param.frameStillSent ? 1u : 0u);
  tick();
  EXPECT_EQ(host_.sendCount(), param.frameStillSent ? 2u : 1u);
}

using platform_testing::FaultKind;
INSTANTIATE_TEST_SUITE_P(
    Cases, FramePathFaultTest,
    ::testing::Values(FramePathFault{"PoolRefuses", "CVPixelBufferPoolCreatePixelBuffer",
                                     kCVReturnPoolAllocationFailed, FaultKind::Status, false},
                      FramePathFault{"PoolGivesNoBuffer", "CVPixelBufferPoolCreatePixelBuffer", 0,
                                     FaultKind::NoObject, false},
                      FramePathFault{
                          "SampleBufferRefused", "CMSampleBufferCreateReadyWithImageBuffer",
                          kCMSampleBufferError_AllocationFailed, FaultKind::Status, false},
                      FramePathFault{"NoSampleBuffer", "CMSampleBufferCreateReadyWithImageBuffer",
                                     0, FaultKind::NoObject, false},
                      // An unfilled frame is still built and handed on.
                      FramePathFault{"BaseAddressUnavailable", "CVPixelBufferLockBaseAddress",
                                     kCVReturnError, FaultKind::Status, true},
                      // Locked, but no memory to fill: nothing is written.
                      FramePathFault{"LockedWithoutBaseAddress", "CVPixelBufferGetBaseAddress", 0,
                                     FaultKind::NoObject, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(OutputStreamTest, TicksEndWithTheCamera) {
  startOutput();
  // Destroys the camera while its client is still streaming, with no stop first. From here the
  // test uses the host and the clock, which outlive the camera.
  camera_.reset();
  tick(3);
  EXPECT_EQ(host_.sendCount(), 1u);
}

// ---- Format and properties, for both streams ----

enum class Which { Output, Sink };

class FormatTest : public CameraTest, public ::testing::WithParamInterface<Which> {
 protected:
  const CMIOExtensionStream& stream() {
    return GetParam() == Which::Output ? outputStream() : sinkStream();
  }
};

TEST_P(FormatTest, OffersExactlyTheOneFrameShapeAtItsFrameRate) {
  auto formats = host_.streamFormats(stream());
  ASSERT_EQ(formats.size(), 1u);
  CMFormatDescriptionRef description = formats[0]->formatDescription();
  ASSERT_NE(description, nullptr);
  EXPECT_EQ(CMFormatDescriptionGetMediaSubType(description), kCVPixelFormatType_32BGRA);
  CMVideoDimensions dimensions = CMVideoFormatDescriptionGetDimensions(description);
  EXPECT_EQ(dimensions.width, static_cast<int32_t>(identity::kFrameWidth));
  EXPECT_EQ(dimensions.height, static_cast<int32_t>(identity::kFrameHeight));
  EXPECT_EQ(CMTimeCompare(formats[0]->maxFrameDuration(), CMTimeMake(1, identity::kFrameRate)), 0);
  EXPECT_EQ(CMTimeCompare(formats[0]->minFrameDuration(), CMTimeMake(1, identity::kFrameRate)), 0);
  ASSERT_EQ(formats[0]->validFrameDurations().size(), 1u);
  EXPECT_EQ(
      CMTimeCompare(formats[0]->validFrameDurations()[0], CMTimeMake(1, identity::kFrameRate)), 0);
}

TEST_P(FormatTest, AnswersTheFormatPropertiesThatAreAskedFor) {
  auto none = host_.streamProperties(stream(), {});
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->presentProperties().empty());

  auto both = host_.streamProperties(
      stream(), {CMIOExtensionPropertyStreamActiveFormatIndex,
                 CMIOExtensionPropertyStreamFrameDuration, CMIOExtensionPropertyDeviceModel});
  // The device model key does not belong to a stream; it is left out of the answer and the other
  // two are still served.
  EXPECT_EQ(both->presentProperties(),
            (CMIOExtensionPropertySet{CMIOExtensionPropertyStreamActiveFormatIndex,
                                      CMIOExtensionPropertyStreamFrameDuration}));
  EXPECT_EQ(both->activeFormatIndex(), 0);
  EXPECT_EQ(CMTimeCompare(both->frameDuration(), CMTimeMake(1, identity::kFrameRate)), 0);
}

struct FormatIndexRequest {
  const char* name;
  std::optional<NSInteger> index;
  bool accepted;
};

class FormatIndexTest
    : public CameraTest,
      public ::testing::WithParamInterface<std::tuple<Which, FormatIndexRequest>> {};

TEST_P(FormatIndexTest, OnlyIndexZeroIsAccepted) {
  const auto& [which, request] = GetParam();
  const CMIOExtensionStream& stream = which == Which::Output ? outputStream() : sinkStream();
  auto change = CMIOExtensionStreamProperties::streamPropertiesWithDictionary({});
  change->setActiveFormatIndex(request.index);
  // 1/15 differs from the real 1/30, so the read-back below would reveal a duration that had been
  // applied.
  change->setFrameDuration(CMTimeMake(1, 15));  // ignored either way

  NSErrorPtr error;
  EXPECT_EQ(host_.setStreamProperties(stream, change, &error), request.accepted);
  if (request.accepted) {
    EXPECT_EQ(error, nullptr);
  } else {
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain(), std::string(identity::kErrorDomain));
    EXPECT_EQ(error->code(), 1);
    EXPECT_EQ(error->localizedDescription()->str(), "Unsupported camera format index.");
  }
  // Read back after acceptance and refusal alike: a refused index must leave the active one at 0.
  auto after = host_.streamProperties(stream, {CMIOExtensionPropertyStreamActiveFormatIndex,
                                               CMIOExtensionPropertyStreamFrameDuration});
  EXPECT_EQ(after->activeFormatIndex(), 0);
  EXPECT_EQ(CMTimeCompare(after->frameDuration(), CMTimeMake(1, identity::kFrameRate)), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatIndexTest,
    ::testing::Combine(
        ::testing::Values(Which::Output, Which::Sink),
        ::testing::Values(FormatIndexRequest{"Zero", 0, true}, FormatIndexRequest{"One", 1, false},
                          FormatIndexRequest{"MinusOne", -1, false},
                          FormatIndexRequest{"FrameDurationOnly", std::nullopt, true})),
    [](const auto& info) {
      // Test names must be unique and may not hold a minus sign, hence names such as
      // OutputMinusOne.
      return std::string(std::get<0>(info.param) == Which::Output ? "Output" : "Sink") +
             std::get<1>(info.param).name;
    });

INSTANTIATE_TEST_SUITE_P(Streams, FormatTest, ::testing::Values(Which::Output, Which::Sink),
                         [](const auto& info) {
                           return std::string(info.param == Which::Output ? "Output" : "Sink");
                         });

TEST_F(OutputStreamTest, AvailablePropertiesAreTheTwoFormatProperties) {
  EXPECT_EQ(host_.streamAvailableProperties(outputStream()),
            (CMIOExtensionPropertySet{CMIOExtensionPropertyStreamActiveFormatIndex,
                                      CMIOExtensionPropertyStreamFrameDuration}));
}

}  // namespace
}  // namespace tovelin::extension
