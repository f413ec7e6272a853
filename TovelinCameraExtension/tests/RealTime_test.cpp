// The camera on real queues and threads under real time: the timer's pace
// within generous bounds, and starts, stops, frames and queries arriving
// from several threads at once. Run under ThreadSanitizer, this suite is
// where a data race between the queues would show.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "CameraTestSupport.h"

namespace tovelin::extension {
namespace {

using Access = TovelinCameraTestAccess;
using namespace std::chrono_literals;

class RealTimeTest : public CameraTest {
 protected:
  RealTimeTest() : CameraTest(/*manualClock=*/false) { host_.setSendHistoryLimit(4); }
};

TEST_F(RealTimeTest, BlackFramesFlowAtRoughlyThirtyPerSecond) {
  auto client = host_.makeClient();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(host_.startStream(outputStream(), client));
  ASSERT_TRUE(host_.waitForSends(10));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // Ten frames are nine intervals (300 ms) after the first, sent at once.
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 10s);
  ASSERT_TRUE(host_.stopStream(outputStream()));
  Access::drain(outputSource());
  const size_t afterStop = host_.sendCount();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(host_.sendCount(), afterStop);
}

TEST_F(RealTimeTest, SinkFramesReplaceBlackFramesWhileTheyFlow) {
  ASSERT_TRUE(host_.startStream(outputStream(), host_.makeClient()));
  ASSERT_TRUE(host_.waitForSends(1));
  auto feeder = hostClient();
  ASSERT_TRUE(host_.startStream(sinkStream(), feeder));

  constexpr uint64_t kFrames = 60;
  std::vector<platform_testing::RetainedSampleBuffer> frames;
  for (int i = 0; i < 3; ++i) frames.push_back(platform_testing::makeSampleBuffer());
  for (uint64_t sequence = 1; sequence <= kFrames; ++sequence) {
    auto request = host_.awaitConsumeRequest();
    ASSERT_TRUE(request.has_value()) << "frame " << sequence;
    request->completeWithBuffer(frames[sequence % frames.size()].get(), sequence);
    // Let a tick or so pass between frames, as a host feeding at 30 fps would.
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(host_.waitForScheduledOutputs(kFrames));
  auto outputs = host_.scheduledOutputs();
  for (uint64_t i = 0; i < kFrames; ++i) EXPECT_EQ(outputs[i].sequenceNumber, i + 1);

  // While frames arrived every 10 ms, every send after the first forwarded
  // frame was one of them: no black frame slipped in between.
  ASSERT_TRUE(host_.waitForConsumeRequests(1));
  auto sends = host_.sends();
  ASSERT_FALSE(sends.empty());
  for (const auto& sent : sends) {
    bool ours = false;
    for (const auto& frame : frames) ours |= sent.bufferIdentity == frame.get();
    EXPECT_TRUE(ours);
  }
  ASSERT_TRUE(host_.stopStream(sinkStream()));
}

TEST_F(RealTimeTest, StartsStopsFramesAndQueriesFromManyThreadsSettleCleanly) {
  std::atomic<bool> running{true};
  std::vector<std::thread> threads;

  // Output clients come and go.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      auto client = host_.makeClient();
      for (int i = 0; i < 40; ++i) {
        host_.startStream(outputStream(), client);
        std::this_thread::sleep_for(2ms);
        host_.stopStream(outputStream());
      }
    });
  }
  // The sink restarts now and then, with a new client each time.
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      host_.startStream(sinkStream(), hostClient());
      std::this_thread::sleep_for(5ms);
      host_.stopStream(sinkStream());
    }
  });
  // The host feeds whatever request is outstanding, sometimes with an error.
  threads.emplace_back([&] {
    auto frame = platform_testing::makeSampleBuffer();
    uint64_t sequence = 0;
    while (running) {
      auto request = host_.awaitConsumeRequest(20ms);
      if (!request) continue;
      if (++sequence % 7 == 0) {
        request->completeWithError(
            NSError::errorWithDomain("TestDomain", 1, {{NSLocalizedDescriptionKey, "lost"}}));
      } else {
        request->completeWithBuffer(frame.get(), sequence);
      }
    }
  });
  // Clients ask about the streams meanwhile.
  threads.emplace_back([&] {
    while (running) {
      host_.streamProperties(outputStream(), {CMIOExtensionPropertyStreamActiveFormatIndex,
                                              CMIOExtensionPropertyStreamFrameDuration});
      host_.streamProperties(sinkStream(), {CMIOExtensionPropertyStreamSinkBufferQueueSize});
      host_.providerProperties({CMIOExtensionPropertyProviderName});
      std::this_thread::sleep_for(1ms);
    }
  });

  for (size_t i = 0; i < 4; ++i) threads[i].join();
  running = false;
  for (size_t i = 4; i < threads.size(); ++i) threads[i].join();
  Access::drain(sinkSource());
  Access::drain(outputSource());

  EXPECT_EQ(Access::streamingClientCount(outputSource()), 0);
  EXPECT_EQ(Access::streamingClientCount(sinkSource()), 0);
  EXPECT_FALSE(Access::hasTimer(outputSource()));
  auto routingNow = snapshot(routing());
  EXPECT_EQ(routingNow.sourceClientCount, 0);
  EXPECT_FALSE(routingNow.sinkRunning);
  EXPECT_GT(host_.sendCount(), 0u);
}

}  // namespace
}  // namespace tovelin::extension
