// Shared pieces of the extension's suites: the test-only accessor of the
// sources' private state, and a fixture that builds the camera and
// publishes it into an in-process test host.
//
// Every accessor that reads or writes a field kept on a stream's queue does
// so on that queue, as the stream itself would.
#pragma once

#include <ExtensionTestHost.h>
#include <PlatformTesting/PlatformTesting.h>
#include <TovelinIdentity.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "TovelinCameraProvider.h"

namespace tovelin::extension {

struct TovelinCameraTestAccess {
  // Waits until every work item queued so far on the stream's queue has run.
  static void drain(TovelinSinkStreamSource& sink) {
    runSync(sink.queue_, [] {});
  }
  static void drain(TovelinSourceStreamSource& source) {
    runSync(source.queue_, [] {});
  }

  static const dispatch_queue_t& queue(TovelinSinkStreamSource& sink) { return sink.queue_; }
  static const dispatch_queue_t& queue(TovelinSourceStreamSource& source) { return source.queue_; }

  static uint64_t sessionID(TovelinSinkStreamSource& sink) {
    uint64_t value = 0;
    runSync(sink.queue_, [&] { value = sink.sessionID_; });
    return value;
  }
  static void setSessionID(TovelinSinkStreamSource& sink, uint64_t value) {
    runSync(sink.queue_, [&] { sink.sessionID_ = value; });
  }
  static int64_t streamingClientCount(TovelinSinkStreamSource& sink) {
    int64_t value = 0;
    runSync(sink.queue_, [&] { value = sink.streamingClientCount_; });
    return value;
  }
  static std::shared_ptr<CMIOExtensionClient> authorizedClient(TovelinSinkStreamSource& sink) {
    std::shared_ptr<CMIOExtensionClient> value;
    runSync(sink.queue_, [&] { value = sink.authorizedClient_; });
    return value;
  }

  static int64_t streamingClientCount(TovelinSourceStreamSource& source) {
    int64_t value = 0;
    runSync(source.queue_, [&] { value = source.streamingClientCount_; });
    return value;
  }
  static bool hasTimer(TovelinSourceStreamSource& source) {
    bool value = false;
    runSync(source.queue_, [&] { value = source.timer_ != nullptr; });
    return value;
  }
  // The frame timer itself (null when none), to see that a stop cancelled it.
  static dispatch_source_t timer(TovelinSourceStreamSource& source) {
    dispatch_source_t value;
    runSync(source.queue_, [&] { value = source.timer_; });
    return value;
  }
  static const std::shared_ptr<TovelinRoutingState>& routingState(
      TovelinSourceStreamSource& source) {
    return source.routingState_;
  }
  // One tick's work, on the caller's thread (nothing else may tick meanwhile).
  static void sendFrame(TovelinSourceStreamSource& source) { source.sendFrame(); }
};

// A snapshot of the routing state's guarded fields, taken under its lock.
struct RoutingSnapshot {
  int64_t sourceClientCount;
  bool sinkRunning;
  uint64_t lastSinkFrameNanoseconds;
  bool hasStream;
};

inline RoutingSnapshot snapshot(TovelinRoutingState& routing) {
  LockGuard guard(routing.lock);
  return {routing.sourceClientCount, routing.sinkRunning, routing.lastSinkFrameNanoseconds,
          routing.sourceStream.lock() != nullptr};
}

// The camera, published into a test host. With a manual clock the clock is
// installed before the camera exists, so every timer follows it.
class CameraTest : public ::testing::Test {
 protected:
  explicit CameraTest(bool manualClock = true) {
    if (manualClock) clock_.emplace(kStartNanoseconds);
    camera_ = TovelinProviderSource::create();
    startService(camera_->provider());
  }

  // The test host outlives the camera; the clock outlives both. Work still
  // queued by this test finishes first, so none of it reaches the next
  // test's host.
  ~CameraTest() override {
    if (camera_) {
      TovelinCameraTestAccess::drain(sinkSource());
      TovelinCameraTestAccess::drain(outputSource());
    }
    camera_.reset();
  }

  static constexpr uint64_t kStartNanoseconds = 10'000'000'000;

  TovelinSourceStreamSource& outputSource() {
    return *camera_->deviceSource()->sourceStreamSource();
  }
  TovelinSinkStreamSource& sinkSource() { return *camera_->deviceSource()->sinkStreamSource(); }
  TovelinRoutingState& routing() { return *TovelinCameraTestAccess::routingState(outputSource()); }
  const CMIOExtensionStream& outputStream() { return *outputSource().stream(); }
  const CMIOExtensionStream& sinkStream() { return *sinkSource().stream(); }
  platform_testing::ManualClock& clock() { return *clock_; }
  // A client of the host application: the only one the sink takes frames from.
  std::shared_ptr<CMIOExtensionClient> hostClient() {
    return host_.makeClient(identity::kHostApplicationIdentifier);
  }

  // Sends whose buffer is `buffer` itself.
  size_t sendsOf(CMSampleBufferRef buffer) {
    size_t count = 0;
    for (const auto& sent : host_.sends()) count += sent.bufferIdentity == buffer;
    return count;
  }

  std::optional<platform_testing::ManualClock> clock_;
  platform_testing::ExtensionTestHost host_;
  std::shared_ptr<TovelinProviderSource> camera_;
};

}  // namespace tovelin::extension
