// The routing state on its own: one output stream object that the test owns,
// a manual clock, and a test host that records what is sent.
#include "CameraTestSupport.h"

namespace tovelin::extension {
namespace {

using platform_testing::makeSampleBuffer;

// Fifty seconds, so taking the two-second window away cannot wrap below zero, and a stamp made
// from it is never the 0 that stands for no frame yet.
constexpr uint64_t kNow = 50'000'000'000;

class RoutingStateTest : public ::testing::Test {
 protected:
  // The body runs after the members declared below are built, so routing_ and stream_ already
  // exist. One client is set so that a test starts with an output that can be sent to.
  RoutingStateTest() {
    LockGuard guard(routing_->lock);
    routing_->sourceStream = stream_;
    routing_->sourceClientCount = 1;
  }

  void setSink(bool running, uint64_t lastSinkFrameNanoseconds) {
    LockGuard guard(routing_->lock);
    routing_->sinkRunning = running;
    routing_->lastSinkFrameNanoseconds = lastSinkFrameNanoseconds;
  }

  void setClients(int64_t count) {
    LockGuard guard(routing_->lock);
    routing_->sourceClientCount = count;
  }

  platform_testing::ManualClock clock_{kNow};
  platform_testing::ExtensionTestHost host_;
  std::shared_ptr<TovelinRoutingState> routing_ = std::make_shared<TovelinRoutingState>();
  // The routing state refers to this stream without keeping it alive; a test ends the stream by
  // resetting this pointer.
  std::shared_ptr<CMIOExtensionStream> stream_ = makeStream(
      "Output", makeUUID(identity::kSourceStreamUID), CMIOExtensionStreamDirectionSource, {});
  platform_testing::RetainedSampleBuffer frame_ = makeSampleBuffer();
};

struct Freshness {
  const char* name;
  bool sinkRunning;
  // The last sink frame's stamp, relative to now (0 means none).
  int64_t lastRelativeToNow;
  // Picks an absolute stamp of 0 and leaves lastRelativeToNow unused. The flag is needed because a
  // zero offset without it is a frame stamped exactly now, as in JustNow.
  bool noFrameYet;
  bool blackFrameSent;
};

class FreshnessTest : public RoutingStateTest, public ::testing::WithParamInterface<Freshness> {};

TEST_P(FreshnessTest, BlackFramesGiveWayOnlyToFreshSinkFrames) {
  const auto& param = GetParam();
  // A negative offset converts to unsigned and wraps to the right sum: -2'000'000'000 gives
  // 48'000'000'000.
  const uint64_t last = param.noFrameYet ? 0 : kNow + param.lastRelativeToNow;
  setSink(param.sinkRunning, last);
  routing_->sendBlackFrame(frame_.get());
  EXPECT_EQ(host_.sendCount(), param.blackFrameSent ? 1u : 0u);
  // The output stream's pre-check uses the same rule.
  EXPECT_EQ(sinkFramesAreFresh(param.sinkRunning, last, kNow), !param.blackFrameSent);
}

// The window includes its end: an age of 2'000'000'000 ns still holds black frames back, one
// nanosecond more does not. A stamp ahead of the clock is not fresh, and a stopped sink is not
// fresh even when its frame is 1 ns old.
INSTANTIATE_TEST_SUITE_P(
    Cases, FreshnessTest,
    ::testing::Values(Freshness{"ExactlyTwoSecondsOld", true, -2'000'000'000, false, false},
                      Freshness{"OneNanosecondPastTheWindow", true, -2'000'000'001, false, true},
                      Freshness{"JustNow", true, 0, false, false},
                      Freshness{"StampInTheFuture", true, 1, false, true},
                      Freshness{"SinkRunningWithoutAFrameYet", true, 0, true, true},
                      Freshness{"SinkStoppedWithARecentFrame", false, -1, false, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(RoutingStateTest, ForwardSendsTheVeryBufferAtTheHostTimeNow) {
  routing_->forward(frame_.get());
  auto sends = host_.sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].bufferIdentity, frame_.get());
  EXPECT_EQ(sends[0].buffer.get(), frame_.get());
  EXPECT_EQ(sends[0].stream, stream_.get());
  EXPECT_EQ(sends[0].hostTimeInNanoseconds, kNow);
  EXPECT_EQ(sends[0].discontinuity, CMIOExtensionStreamDiscontinuityFlagNone);
  EXPECT_EQ(snapshot(*routing_).lastSinkFrameNanoseconds, kNow);
}

TEST_F(RoutingStateTest, ForwardWithoutOutputClientsStillStampsTheSinkFrame) {
  setClients(0);
  setSink(true, 0);
  routing_->forward(frame_.get());
  EXPECT_EQ(host_.sendCount(), 0u);
  EXPECT_EQ(snapshot(*routing_).lastSinkFrameNanoseconds, kNow);

  // So black frames stay held back for the next two seconds once a client comes.
  setClients(1);
  // The stamp is kNow, so the age here is exactly the window and the black frame is withheld; the
  // next nanosecond lets it out.
  clock_.set(kNow + 2'000'000'000);
  routing_->sendBlackFrame(frame_.get());
  EXPECT_EQ(host_.sendCount(), 0u);
  clock_.set(kNow + 2'000'000'001);
  routing_->sendBlackFrame(frame_.get());
  EXPECT_EQ(host_.sendCount(), 1u);
  EXPECT_EQ(host_.sends()[0].hostTimeInNanoseconds, kNow + 2'000'000'001);
}

// Freshness limits black frames only. The 1 ns old stamp would withhold one, yet both forwards go
// out, even with the same buffer at the same clock time.
TEST_F(RoutingStateTest, SinkFramesPassEvenWhileFresh) {
  setSink(true, kNow - 1);
  routing_->forward(frame_.get());
  routing_->forward(frame_.get());
  EXPECT_EQ(host_.sendCount(), 2u);
}

TEST_F(RoutingStateTest, BlackFrameWithoutOutputClientsIsNotSent) {
  setClients(0);
  routing_->sendBlackFrame(frame_.get());
  EXPECT_EQ(host_.sendCount(), 0u);
}

TEST_F(RoutingStateTest, NothingIsSentOnceTheOutputStreamIsGone) {
  // The client count stays at 1, so it is the missing stream alone that stops both kinds of send.
  stream_.reset();
  EXPECT_FALSE(snapshot(*routing_).hasStream);
  routing_->forward(frame_.get());
  routing_->sendBlackFrame(frame_.get());
  EXPECT_EQ(host_.sendCount(), 0u);
  // The sink frame was still stamped.
  EXPECT_EQ(snapshot(*routing_).lastSinkFrameNanoseconds, kNow);
}

}  // namespace
}  // namespace tovelin::extension
