// The promises the test host makes to the suites that lean on it: a consume
// completion runs exactly once and on the host's thread, whatever the test
// does with the request; a send history of 0 keeps nothing.
#include "ExtensionTestHost.h"

#include <gtest/gtest.h>

#include <thread>

namespace platform_testing {
namespace {

std::shared_ptr<CMIOExtensionStream> makeStream(CMIOExtensionStreamDirection direction) {
  return CMIOExtensionStream::streamWithLocalizedName(
      "Stream", NSUUID::initWithUUIDString("11111111-2222-3333-4444-555555555555"), direction,
      CMIOExtensionStreamClockTypeHostTime, {});
}

// Counts completions and remembers the thread and error of the last one.
struct CompletionLog {
  int calls = 0;
  std::thread::id thread;
  NSErrorPtr error;
  CMSampleBufferRef buffer = nullptr;

  CMIOExtensionConsumeCompletion handler() {
    return [this](CMSampleBufferRef b, uint64_t, CMIOExtensionStreamDiscontinuityFlags, bool,
                  NSErrorPtr e) {
      ++calls;
      thread = std::this_thread::get_id();
      error = std::move(e);
      buffer = b;
    };
  }
};

TEST(ExtensionTestHostTest, CompletionRunsOnceOnTheHostsThread) {
  ExtensionTestHost host;
  auto sink = makeStream(CMIOExtensionStreamDirectionSink);
  CompletionLog log;
  sink->consumeSampleBufferFromClient(host.makeClient(), log.handler());
  ASSERT_TRUE(host.waitForConsumeRequests(1));
  auto request = host.takeConsumeRequest();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(log.calls, 0);

  auto frame = makeSampleBuffer();
  request->completeWithBuffer(frame.get(), 3);
  request->completeWithoutBuffer();  // a second answer is ignored
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.buffer, frame.get());
  EXPECT_NE(log.thread, std::this_thread::get_id());
}

TEST(ExtensionTestHostTest, RequestsLeftUnansweredCompleteWithAnError) {
  CompletionLog dropped, held;
  {
    ExtensionTestHost host;
    auto sink = makeStream(CMIOExtensionStreamDirectionSink);
    sink->consumeSampleBufferFromClient(host.makeClient(), dropped.handler());
    sink->consumeSampleBufferFromClient(host.makeClient(), held.handler());
    host.takeConsumeRequest();  // taken and dropped at once
    EXPECT_EQ(dropped.calls, 1);
    EXPECT_EQ(held.calls, 0);
  }  // the host goes with one request still held
  EXPECT_EQ(held.calls, 1);
  for (const auto* log : {&dropped, &held}) {
    ASSERT_NE(log->error, nullptr);
    EXPECT_EQ(log->error->code(), CMIOExtensionErrorHostGone);
    EXPECT_EQ(log->buffer, nullptr);
  }
}

TEST(ExtensionTestHostTest, SendHistoryKeepsTheNewestAndZeroKeepsNothing) {
  ExtensionTestHost host;
  auto output = makeStream(CMIOExtensionStreamDirectionSource);
  auto frame = makeSampleBuffer();
  const CFIndex references = CFGetRetainCount(frame.get());

  host.setSendHistoryLimit(2);
  for (uint64_t time = 1; time <= 3; ++time) output->sendSampleBuffer(frame.get(), 0, time);
  auto sends = host.sends();
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].hostTimeInNanoseconds, 2u);
  EXPECT_EQ(sends[1].hostTimeInNanoseconds, 3u);
  sends.clear();
  EXPECT_EQ(CFGetRetainCount(frame.get()), references + 2);

  host.setSendHistoryLimit(0);
  output->sendSampleBuffer(frame.get(), 0, 4);
  EXPECT_EQ(host.sendCount(), 4u);
  EXPECT_TRUE(host.sends().empty());
  EXPECT_EQ(CFGetRetainCount(frame.get()), references);
}

}  // namespace
}  // namespace platform_testing
