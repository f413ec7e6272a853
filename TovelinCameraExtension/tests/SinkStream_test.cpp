// The sink stream under the manual clock: consume loops, sessions, stops
// with requests outstanding, and how its buffers reach the output stream.
#include <cctype>
#include <limits>
#include <string>

#include "CameraTestSupport.h"

namespace tovelin::extension {
namespace {

using Access = TovelinCameraTestAccess;
using platform_testing::ConsumeRequest;
using platform_testing::makeSampleBuffer;
using platform_testing::RetainedSampleBuffer;

// The tests depend only on an error being present; its domain, code and text are not checked.
NSErrorPtr consumeError() {
  return NSError::errorWithDomain("TestDomain", 7, {{NSLocalizedDescriptionKey, "lost"}});
}

class SinkStreamTest : public CameraTest {
 protected:
  // The system's start of the sink for `client`: authorise, then start.
  void startSink(const std::shared_ptr<CMIOExtensionClient>& client) {
    EXPECT_TRUE(host_.startStream(sinkStream(), client));
  }
  // A stop names no client; it lowers the streaming count by one, and the session ends only when
  // the count reaches 0.
  void stopSink() { EXPECT_TRUE(host_.stopStream(sinkStream())); }

  // An output client, so that forwarded buffers become visible as sends.
  void watchOutput() {
    EXPECT_TRUE(host_.startStream(outputStream(), host_.makeClient()));
    // Moving by zero fires what is due now without changing the time. The drain then waits for the
    // output's own work, so the first black frame is already recorded when the test goes on.
    clock().advance(0);
    Access::drain(outputSource());
  }

  // A taken request no longer counts as pending, so after a completion pendingConsumeCount() shows
  // whether the loop asked again. One must be outstanding when this is called.
  ConsumeRequest takeRequest() {
    auto request = host_.takeConsumeRequest();
    EXPECT_TRUE(request.has_value()) << "no consume request is outstanding";
    return std::move(*request);
  }

  // Completes `request` and waits until the sink has handled the completion.
  void complete(ConsumeRequest& request, CMSampleBufferRef buffer, uint64_t sequenceNumber,
                NSErrorPtr error = nullptr) {
    // An error is tested first because it may come with a buffer or without one. The sequence
    // number is dropped when there is neither.
    if (error) {
      request.completeWithError(std::move(error), buffer, sequenceNumber);
    } else if (buffer) {
      request.completeWithBuffer(buffer, sequenceNumber);
    } else {
      request.completeWithoutBuffer();
    }
    // The completion is handled on the sink's own queue; without this wait the checks that follow
    // would race with it.
    Access::drain(sinkSource());
  }

  std::shared_ptr<CMIOExtensionClient> client_ = hostClient();
  RetainedSampleBuffer frame_ = makeSampleBuffer();
};

TEST_F(SinkStreamTest, FirstLoopRunsAsSessionOneWithOneRequestForTheClient) {
  startSink(client_);
  // The number is 0 before any loop has run, and starting a loop raises it by one.
  EXPECT_EQ(Access::sessionID(sinkSource()), 1u);
  auto routingNow = snapshot(routing());
  EXPECT_TRUE(routingNow.sinkRunning);
  EXPECT_EQ(routingNow.lastSinkFrameNanoseconds, 0u);
  ASSERT_EQ(host_.pendingConsumeCount(), 1u);
  auto request = takeRequest();
  EXPECT_EQ(request.stream(), &sinkStream());
  EXPECT_EQ(request.client(), client_);
}

TEST_F(SinkStreamTest, ABufferIsForwardedNotifiedAndTheNextRequestIssued) {
  watchOutput();
  startSink(client_);
  auto request = takeRequest();
  // The clock moves off the start time, so the checks below can tell the time of the completion
  // from the time of the start.
  clock().set(kStartNanoseconds + 5'000);
  complete(request, frame_.get(), 41);

  EXPECT_EQ(sendsOf(frame_.get()), 1u);
  auto outputs = host_.scheduledOutputs();
  // The black frame sent when the output started does not appear here; only buffers consumed by
  // the sink are notified.
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].stream, &sinkStream());
  EXPECT_EQ(outputs[0].sequenceNumber, 41u);
  EXPECT_EQ(outputs[0].hostTimeInNanoseconds, kStartNanoseconds + 5'000);
  EXPECT_EQ(snapshot(routing()).lastSinkFrameNanoseconds, kStartNanoseconds + 5'000);
  ASSERT_EQ(host_.pendingConsumeCount(), 1u);
  EXPECT_EQ(takeRequest().client(), client_);
}

TEST_F(SinkStreamTest, ASinkBufferReachesOutputClientsAsTheVerySameObject) {
  watchOutput();
  startSink(client_);
  auto request = takeRequest();
  complete(request, frame_.get(), 1);
  auto sends = host_.sends();
  ASSERT_EQ(sends.size(), 2u);  // the black frame at the output's start, then ours
  EXPECT_EQ(sends[1].buffer.get(), frame_.get());
  EXPECT_EQ(sends[1].stream, &outputStream());
  // The image buffer is compared too: the pixels reach the output without a copy.
  EXPECT_EQ(CMSampleBufferGetImageBuffer(sends[1].buffer.get()),
            CMSampleBufferGetImageBuffer(frame_.get()));
}

// How the request being completed stands when its completion arrives.
enum class Standing {
  CurrentAndStreaming,  // the loop's own request
  OldAndStopped,        // the sink stopped to 0 after the request was made
  OldAndRestarted,      // ... and started again: a new loop runs
  CurrentButStopped,    // a stop to 0, with the session number set back (test seam)
};

// The first three values after the name set up the completion, the last three are what must
// follow. A buffer is forwarded only if its request is current and the sink is streaming. It is
// notified whenever there is a buffer, however old the request. The loop is re-armed only if the
// request is current, the sink is streaming and there is no error. One client is used throughout,
// so an error has nobody to fall back on.
struct ConsumeRow {
  const char* name;
  Standing standing;
  bool withBuffer;
  bool withError;
  bool forwarded;
  bool notified;
  bool rearmed;
};

class ConsumeTableTest : public SinkStreamTest, public ::testing::WithParamInterface<ConsumeRow> {};

TEST_P(ConsumeTableTest, ForwardsNotifiesAndRearmsExactlyAsTheRowSays) {
  const auto& row = GetParam();
  watchOutput();
  startSink(client_);
  auto request = takeRequest();
  switch (row.standing) {
    case Standing::CurrentAndStreaming:
      break;
    case Standing::OldAndStopped:
      stopSink();
      break;
    case Standing::OldAndRestarted:
      // The stop moves the session from 1 to 2 and the new start to 3, so the request made in
      // session 1 stays old although the sink is streaming again.
      stopSink();
      startSink(client_);
      break;
    case Standing::CurrentButStopped:
      stopSink();
      // The stop has raised the session to 2. Setting it back to 1 makes the request look current,
      // so only the lack of streaming clients can keep its buffer from being forwarded.
      Access::setSessionID(sinkSource(), 1);
      break;
  }
  // Counted after the standing is set up, because a restart leaves the new loop's own request
  // pending: there the baseline is 1, not 0.
  const size_t pendingBefore = host_.pendingConsumeCount();
  const size_t outputsBefore = host_.scheduledOutputs().size();

  complete(request, row.withBuffer ? frame_.get() : nullptr, 77,
           row.withError ? consumeError() : nullptr);

  // Only sends of this very buffer are counted, so the black frame from the output's start does
  // not disturb the result.
  EXPECT_EQ(sendsOf(frame_.get()), row.forwarded ? 1u : 0u);
  auto outputs = host_.scheduledOutputs();
  ASSERT_EQ(outputs.size(), outputsBefore + (row.notified ? 1 : 0));
  if (row.notified) {
    EXPECT_EQ(outputs.back().sequenceNumber, 77u);
  }
  EXPECT_EQ(host_.pendingConsumeCount(), pendingBefore + (row.rearmed ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ConsumeTableTest,
    ::testing::Values(
        ConsumeRow{"OldNoBuffer", Standing::OldAndStopped, false, false, false, false, false},
        ConsumeRow{"OldNoBufferWithError", Standing::OldAndRestarted, false, true, false, false,
                   false},
        ConsumeRow{"OldBufferStopped", Standing::OldAndStopped, true, false, false, true, false},
        ConsumeRow{"OldBufferRestarted", Standing::OldAndRestarted, true, true, false, true, false},
        ConsumeRow{"CurrentNoBufferNoClients", Standing::CurrentButStopped, false, false, false,
                   false, false},
        ConsumeRow{"CurrentNoBufferNoError", Standing::CurrentAndStreaming, false, false, false,
                   false, true},
        ConsumeRow{"CurrentNoBufferWithError", Standing::CurrentAndStreaming, false, true, false,
                   false, false},
        ConsumeRow{"CurrentBufferNoClients", Standing::CurrentButStopped, true, false, false, true,
                   false},
        ConsumeRow{"CurrentBufferNoError", Standing::CurrentAndStreaming, true, false, true, true,
                   true},
        ConsumeRow{"CurrentBufferWithError", Standing::CurrentAndStreaming, true, true, true, true,
                   false}),
    [](const auto& info) { return info.param.name; });

TEST_F(SinkStreamTest, StartWithoutAuthorisationStartsNoLoopUntilAnAuthorisedStart) {
  // A start that skips authorisation, as a client that was never authorised.
  NSErrorPtr error;
  // Calling the source directly goes round the host's authorisation step, so the sink has no
  // client to take buffers from. The start still counts as a streaming client, but opens no
  // session and does not mark the sink as running.
  auto sinkSourceObject = sinkStream().source();
  ASSERT_TRUE(sinkSourceObject->startStreamAndReturnError(&error));
  EXPECT_EQ(Access::streamingClientCount(sinkSource()), 1);
  EXPECT_EQ(Access::sessionID(sinkSource()), 0u);
  EXPECT_EQ(host_.pendingConsumeCount(), 0u);
  EXPECT_FALSE(snapshot(routing()).sinkRunning);

  // An authorised client that starts later is not left without a loop.
  startSink(client_);
  // The count was already 1 before this start, so a loop must not depend on the count leaving 0.
  EXPECT_EQ(Access::streamingClientCount(sinkSource()), 2);
  EXPECT_EQ(Access::sessionID(sinkSource()), 1u);
  EXPECT_TRUE(snapshot(routing()).sinkRunning);
  ASSERT_EQ(host_.pendingConsumeCount(), 1u);
  EXPECT_EQ(takeRequest().client(), client_);

  // Two stops are needed because the unauthorised start was counted as well. Reaching 0 also
  // forgets the authorised client.
  stopSink();
  stopSink();
  EXPECT_EQ(Access::streamingClientCount(sinkSource()), 0);
  EXPECT_EQ(Access::authorizedClient(sinkSource()), nullptr);
  EXPECT_FALSE(snapshot(routing()).sinkRunning);
}

// Two processes feed the sink: the newest start takes it, and when the
// loop's client is done (its request fails) the one before takes over.
TEST_F(SinkStreamTest, TheNewestStartedClientFeedsTheSinkAndTheOneBeforeTakesOver) {
  watchOutput();
  auto other = hostClient();
  startSink(other);
  auto otherRequest = takeRequest();
  ASSERT_EQ(otherRequest.client(), other);

  startSink(client_);
  EXPECT_EQ(Access::sessionID(sinkSource()), 2u);
  auto hostRequest = takeRequest();
  EXPECT_EQ(hostRequest.client(), client_);
  // The first loop's late buffer belongs to an old session.
  auto stale = makeSampleBuffer();
  complete(otherRequest, stale.get(), 1);
  EXPECT_EQ(sendsOf(stale.get()), 0u);
  EXPECT_EQ(host_.pendingConsumeCount(), 0u);

  complete(hostRequest, frame_.get(), 2);
  EXPECT_EQ(sendsOf(frame_.get()), 1u);
  hostRequest = takeRequest();
  EXPECT_EQ(hostRequest.client(), client_);

  // The host stops (and its request fails): the other process is fed again.
  stopSink();
  complete(hostRequest, nullptr, 0, consumeError());
  ASSERT_EQ(host_.pendingConsumeCount(), 1u);
  otherRequest = takeRequest();
  EXPECT_EQ(otherRequest.client(), other);
  EXPECT_TRUE(snapshot(routing()).sinkRunning);

  // The host comes back while the other still holds the sink: it is fed at once.
  startSink(client_);
  hostRequest = takeRequest();
  EXPECT_EQ(hostRequest.client(), client_);
  complete(otherRequest, nullptr, 0, consumeError());  // the old loop's end changes nothing
  EXPECT_EQ(host_.pendingConsumeCount(), 0u);
  EXPECT_FALSE(hostRequest.completed());
  stopSink();
  stopSink();
  EXPECT_FALSE(snapshot(routing()).sinkRunning);
}

// The loop a client took over is that client's: every re-arm asks it, not
// whichever client was authorised last.
TEST_F(SinkStreamTest, AfterAHandOverEveryRequestGoesToTheClientThatNowOwnsTheLoop) {
  auto other = hostClient();
  startSink(other);
  startSink(client_);
  (void)host_.takeConsumeRequest();  // the first loop's, an old session now
  auto request = takeRequest();
  ASSERT_EQ(request.client(), client_);
  // The host stops and its request fails: the other client takes the loop.
  stopSink();
  complete(request, nullptr, 0, consumeError());
  request = takeRequest();
  ASSERT_EQ(request.client(), other);

  // A client authorised later names only the client of a future loop.
  auto later = hostClient();
  ASSERT_TRUE(sinkStream().source()->authorizedToStartStreamForClient(later));
  for (uint64_t sequence = 1; sequence <= 3; ++sequence) {
    SCOPED_TRACE(sequence);
    auto buffer = makeSampleBuffer();
    complete(request, buffer.get(), sequence);
    request = takeRequest();
    EXPECT_EQ(request.client(), other);
  }
  complete(request, nullptr, 0);  // an empty completion re-arms too
  EXPECT_EQ(takeRequest().client(), other);
  EXPECT_EQ(host_.pendingConsumeCount(), 0u);
}

TEST_F(SinkStreamTest, WhenEveryStartedClientIsDoneTheSinkStalls) {
  auto other = hostClient();
  startSink(other);
  startSink(client_);
  (void)host_.takeConsumeRequest();  // the first loop's, an old session now
  auto request = takeRequest();
  complete(request, nullptr, 0, consumeError());
  request = takeRequest();
  EXPECT_EQ(request.client(), other);
  complete(request, nullptr, 0, consumeError());
  EXPECT_EQ(host_.pendingConsumeCount(), 0u);
  EXPECT_EQ(Access::streamingClientCount(sinkSource()), 2);
  EXPECT_TRUE(snapshot(routing()).sinkRunning);
}

struct ShapeRow {
  const char* name;
  size_t width;
  size_t height;
  bool forwarded;
};

class SinkShapeTest : public SinkStreamTest, public ::testing::WithParamInterface<ShapeRow> {};

// A buffer of the same byte count but another shape must not reach viewers;
// the loop still reports it and goes on.
TEST_P(SinkShapeTest, OnlyBuffersOfTheCameraFormatAreForwarded) {
  const auto& row = GetParam();
  watchOutput();
  startSink(client_);
  auto buffer = makeSampleBuffer(row.width, row.height);
  ASSERT_TRUE(buffer);
  auto request = takeRequest();
  complete(request, buffer.get(), 5);
  EXPECT_EQ(sendsOf(buffer.get()), row.forwarded ? 1u : 0u);
  ASSERT_EQ(host_.scheduledOutputs().size(), 1u);
  EXPECT_EQ(host_.scheduledOutputs().back().sequenceNumber, 5u);
  EXPECT_EQ(host_.pendingConsumeCount(), 1u);
}

// 640 x 1440 and 1280 x 720 both come to 921,600 pixels, so a check of the byte count alone would
// let the second row through. Width and height have to be compared.
INSTANTIATE_TEST_SUITE_P(Cases, SinkShapeTest,
                         ::testing::Values(ShapeRow{"CameraFormat", 1280, 720, true},
                                           ShapeRow{"SameBytesTallerNarrower", 640, 1440, false},
                                           ShapeRow{"Smaller", 640, 360, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SinkStreamTest, TwoStartsThenOneStopKeepTheLoopRunning) {
  watchOutput();
  startSink(client_);
  startSink(client_);
  // A second start by the client already being fed raises the count to 2 but opens neither a
  // second loop nor a new session.
  EXPECT_EQ(host_.pendingConsumeCount(), 1u);  // still one loop
  stopSink();
  EXPECT_EQ(Access::streamingClientCount(sinkSource()), 1);
  EXPECT_TRUE(snapshot(routing()).sinkRunning);

  auto request = takeRequest();
  complete(request, frame_.get(), 1);
  EXPECT_EQ(sendsOf(frame_.get()), 1u);
  EXPECT_EQ(host_.pendingConsumeCount(), 1u);

  stopSink();
  EXPECT_EQ(Access::streamingClientCount(sinkSource()), 0);
  EXPECT_FALSE(snapshot(routing()).sinkRunning);
  // The first start made it 1 and the stop to 0 made it 2; the second start and the first stop
  // left it alone.
  EXPECT_EQ(Access::sessionID(sinkSource()), 2u);
}

TEST_F(SinkStreamTest, StopToZeroWithARequestOutstandingEndsTheSession) {
  watchOutput();
  startSink(client_);
  auto request = takeRequest();
  complete(request, frame_.get(), 1);  // stamps a sink frame
  // This is the request the loop issued after the first buffer, so the stop below finds one still
  // open.
  auto outstanding = takeRequest();

  stopSink();
  EXPECT_EQ(Access::sessionID(sinkSource()), 2u);
  EXPECT_EQ(Access::authorizedClient(sinkSource()), nullptr);
  auto routingNow = snapshot(routing());
  EXPECT_FALSE(routingNow.sinkRunning);
  // The stamp is cleared with the stop. Left in place, it could hold black frames back for up to
  // two seconds after a quick restart, before the new loop had delivered anything.
  EXPECT_EQ(routingNow.lastSinkFrameNanoseconds, 0u);

  auto late = makeSampleBuffer();
  complete(outstanding, late.get(), 2);
  EXPECT_EQ(sendsOf(late.get()), 0u);
  // One output for each buffer: the late one is still reported as consumed, although it was not
  // forwarded.
  ASSERT_EQ(host_.scheduledOutputs().size(), 2u);
  EXPECT_EQ(host_.scheduledOutputs().back().sequenceNumber, 2u);
  EXPECT_EQ(host_.pendingConsumeCount(), 0u);
}

TEST_F(SinkStreamTest, ALateCompletionOfTheOldLoopTouchesNothingOfTheNewOne) {
  watchOutput();
  startSink(client_);
  auto oldRequest = takeRequest();
  stopSink();
  auto newClient = hostClient();
  startSink(newClient);
  EXPECT_EQ(Access::sessionID(sinkSource()), 3u);
  auto newRequest = takeRequest();
  EXPECT_EQ(newRequest.client(), newClient);

  auto stale = makeSampleBuffer();
  complete(oldRequest, stale.get(), 10);
  EXPECT_EQ(sendsOf(stale.get()), 0u);
  EXPECT_EQ(host_.scheduledOutputs().size(), 1u);  // still notified
  EXPECT_EQ(host_.pendingConsumeCount(), 0u);      // not re-armed

  complete(newRequest, frame_.get(), 11);
  EXPECT_EQ(sendsOf(frame_.get()), 1u);
  ASSERT_EQ(host_.pendingConsumeCount(), 1u);
  EXPECT_EQ(takeRequest().client(), newClient);
}

TEST_F(SinkStreamTest, AnErrorWithoutABufferStallsTheSinkAndBlackFramesFlowAtOnce) {
  watchOutput();
  startSink(client_);
  auto request = takeRequest();
  const size_t sendsBefore = host_.sendCount();
  complete(request, nullptr, 0, consumeError());
  EXPECT_EQ(host_.scheduledOutputs().size(), 0u);
  EXPECT_EQ(host_.pendingConsumeCount(), 0u);
  EXPECT_TRUE(snapshot(routing()).sinkRunning);  // stalled, not stopped
  // Nothing was ever forwarded, so the next tick sends a black frame.
  clock().advance(kFrameIntervalNanoseconds);
  // One interval holds one tick. The sink is running, but its stamp is still 0, which is never
  // fresh, so the tick is not held back.
  EXPECT_EQ(host_.sendCount(), sendsBefore + 1);
}

TEST_F(SinkStreamTest, AnErrorWithABufferForwardsItThenBlackFramesResumeTwoSecondsLater) {
  watchOutput();  // the first black frame at kStartNanoseconds
  startSink(client_);
  auto request = takeRequest();
  const uint64_t forwardedAt = kStartNanoseconds + 1'000;
  clock().set(forwardedAt);
  complete(request, frame_.get(), 5, consumeError());
  EXPECT_EQ(sendsOf(frame_.get()), 1u);
  EXPECT_EQ(host_.scheduledOutputs().size(), 1u);
  EXPECT_EQ(host_.pendingConsumeCount(), 0u);

  // Ticks fall at kStartNanoseconds + k intervals; the 60th is 1,999,998,980 ns
  // after the forward (held back), the 61st 2,033,332,313 ns after it (sent).
  const size_t sendsAfterForward = host_.sendCount();
  // The clock already stands 1,000 ns past the start; taking that off lands exactly on the 60th
  // tick, so that tick is included in the check.
  clock().advance(60 * kFrameIntervalNanoseconds - 1'000);
  EXPECT_EQ(host_.sendCount(), sendsAfterForward);
  clock().advance(kFrameIntervalNanoseconds);
  ASSERT_EQ(host_.sendCount(), sendsAfterForward + 1);
  EXPECT_GT(host_.sends().back().hostTimeInNanoseconds - forwardedAt, kSinkFreshnessNanoseconds);
}

TEST_F(SinkStreamTest, BothSinkPropertiesAreOne) {
  EXPECT_EQ(host_.streamAvailableProperties(sinkStream()),
            (CMIOExtensionPropertySet{CMIOExtensionPropertyStreamActiveFormatIndex,
                                      CMIOExtensionPropertyStreamFrameDuration,
                                      CMIOExtensionPropertyStreamSinkBufferQueueSize,
                                      CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup}));
  auto answer = host_.streamProperties(sinkStream(),
                                       {CMIOExtensionPropertyStreamSinkBufferQueueSize,
                                        CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup});
  // The stream has four properties, but the answer must hold just the two that were asked for.
  EXPECT_EQ(answer->presentProperties(),
            (CMIOExtensionPropertySet{CMIOExtensionPropertyStreamSinkBufferQueueSize,
                                      CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup}));
  EXPECT_EQ(answer->sinkBufferQueueSize(), 1u);
  EXPECT_EQ(answer->sinkBuffersRequiredForStartup(), 1u);
}

TEST_F(SinkStreamTest, SessionNumberWrapsFromTheLargestValueToZero) {
  watchOutput();
  Access::setSessionID(sinkSource(), std::numeric_limits<uint64_t>::max());
  startSink(client_);
  // The unsigned increment wraps to 0, which is also the number before any loop has run. The sink
  // must therefore not read 0 as meaning that there is no session.
  EXPECT_EQ(Access::sessionID(sinkSource()), 0u);
  auto request = takeRequest();
  complete(request, frame_.get(), 1);  // session 0 is current: forwarded and re-armed
  EXPECT_EQ(sendsOf(frame_.get()), 1u);
  EXPECT_EQ(host_.pendingConsumeCount(), 1u);
  stopSink();
  EXPECT_EQ(Access::sessionID(sinkSource()), 1u);
}

TEST_F(SinkStreamTest, AuthorisationNamesTheClientTheNextLoopTakesFrom) {
  auto first = hostClient();
  auto second = hostClient();
  auto source = sinkStream().source();
  EXPECT_TRUE(source->authorizedToStartStreamForClient(first));
  EXPECT_TRUE(source->authorizedToStartStreamForClient(second));  // replaces the first
  NSErrorPtr error;
  EXPECT_TRUE(source->startStreamAndReturnError(&error));
  EXPECT_EQ(takeRequest().client(), second);
}

// Any process other than the host application is refused, whatever it
// resembles, and its refused start leaves the host's loop as it was.
TEST_F(SinkStreamTest, OnlyTheHostApplicationIsAuthorised) {
  const std::string host = identity::kHostApplicationIdentifier;
  std::string upper = host;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string strangers[] = {
      "",                // no bundle: a plain program
      "node",            // what a process's file name would say
      host + ".helper",  // a bundle inside or beside the host
      host.substr(0, host.size() - 1),
      upper,
      identity::kIdentifierPrefix,
      identity::kExtensionIdentifier,
  };
  watchOutput();
  startSink(client_);
  auto hostRequest = takeRequest();
  auto source = sinkStream().source();
  for (const std::string& signingID : strangers) {
    SCOPED_TRACE("signing identifier \"" + signingID + "\"");
    auto intruder = host_.makeClient(signingID);
    EXPECT_FALSE(source->authorizedToStartStreamForClient(intruder));
    NSErrorPtr error;
    EXPECT_FALSE(host_.startStream(sinkStream(), intruder, &error));
    EXPECT_EQ(Access::authorizedClient(sinkSource()), client_);
    EXPECT_EQ(Access::sessionID(sinkSource()), 1u);
    EXPECT_EQ(host_.pendingConsumeCount(), 0u);  // the host's request is the only one
  }
  complete(hostRequest, frame_.get(), 1);
  EXPECT_EQ(sendsOf(frame_.get()), 1u);
  EXPECT_EQ(takeRequest().client(), client_);
}

TEST_F(SinkStreamTest, ACompletionAfterTheSinkIsGoneIsIgnored) {
  startSink(client_);
  auto request = takeRequest();
  camera_.reset();
  // The request is completed directly, since complete() would afterwards drain a sink that went
  // away with the camera. The handler has to cope with its sink being gone.
  request.completeWithBuffer(frame_.get(), 1);
  EXPECT_EQ(host_.scheduledOutputs().size(), 0u);
  EXPECT_EQ(host_.pendingConsumeCount(), 0u);
}

}  // namespace
}  // namespace tovelin::extension
