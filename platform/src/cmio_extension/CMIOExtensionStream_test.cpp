/*
 * Exercises the frame operations of a stream against a mocked host and, in the last test, with no
 * host at all. Streams are built by one helper with no source attached, and each consume test
 * hands over the handler of a Completion, which records what came back. The mock shows whether a
 * call was forwarded; the Completion shows whether and how the stream itself answered.
 */
#include <gtest/gtest.h>

#include "FrameworkTestSupport.h"
#include "cmio_extension/ExtensionHost.h"

namespace platform::cmio::testing {
namespace {

using ::testing::_;
using ::testing::Ref;

std::shared_ptr<CMIOExtensionStream> makeStream(CMIOExtensionStreamDirection direction) {
  return CMIOExtensionStream::streamWithLocalizedName(
      "Stream", uuid("11111111-2222-3333-4444-555555555555"), direction,
      CMIOExtensionStreamClockTypeHostTime, {});
}

std::shared_ptr<CMIOExtensionClient> makeClient() {
  return std::make_shared<CMIOExtensionClient>(NSUUID::UUID(), "client", 1);
}

// What one consume completion received.
struct Completion {
  // Counts calls rather than setting a flag, so a completion that ran twice would show as 2.
  int calls = 0;
  CMSampleBufferRef buffer = nullptr;
  uint64_t sequenceNumber = 0;
  NSErrorPtr error;

  // The returned handler writes through this, so the Completion has to outlive each copy of the
  // handler that may still run. The discontinuity flags and the boolean are not recorded.
  CMIOExtensionConsumeCompletion handler() {
    return [this](CMSampleBufferRef b, uint64_t s, CMIOExtensionStreamDiscontinuityFlags, bool,
                  NSErrorPtr e) {
      ++calls;
      buffer = b;
      sequenceNumber = s;
      error = std::move(e);
    };
  }
};

class StreamTest : public MockHostTest {};

TEST_F(StreamTest, SourceStreamSendsReachTheHostUnchanged) {
  auto stream = makeStream(CMIOExtensionStreamDirectionSource);
  // Ref matches by address, so the host must receive this very stream and not another one with
  // equal fields.
  EXPECT_CALL(*host_, sendSampleBuffer(Ref(*stream), fakeSampleBuffer(0x1000), 0u, 123456789u));
  stream->sendSampleBuffer(fakeSampleBuffer(0x1000), CMIOExtensionStreamDiscontinuityFlagNone,
                           123456789);
}

TEST_F(StreamTest, SendOnASinkStreamIsIgnored) {
  auto stream = makeStream(CMIOExtensionStreamDirectionSink);
  EXPECT_CALL(*host_, sendSampleBuffer(_, _, _, _)).Times(0);
  stream->sendSampleBuffer(fakeSampleBuffer(0x1000), CMIOExtensionStreamDiscontinuityFlagNone, 1);
}

TEST_F(StreamTest, SinkStreamConsumeGoesToTheHostWithItsClient) {
  auto stream = makeStream(CMIOExtensionStreamDirectionSink);
  auto client = makeClient();
  // Keeps the completion the host was given, so the test decides when it runs; until then the
  // recorded call count has to stay 0.
  CMIOExtensionConsumeCompletion held;
  EXPECT_CALL(*host_, consumeSampleBuffer(Ref(*stream), client, _))
      .WillOnce([&](auto&, auto&, CMIOExtensionConsumeCompletion completion) {
        held = std::move(completion);
      });
  Completion completion;
  stream->consumeSampleBufferFromClient(client, completion.handler());
  EXPECT_EQ(completion.calls, 0);

  held(fakeSampleBuffer(0x2000), 7, CMIOExtensionStreamDiscontinuityFlagNone, false, nullptr);
  EXPECT_EQ(completion.calls, 1);
  EXPECT_EQ(completion.buffer, fakeSampleBuffer(0x2000));
  EXPECT_EQ(completion.sequenceNumber, 7u);
  EXPECT_EQ(completion.error, nullptr);
}

struct RefusedConsume {
  const char* name;
  CMIOExtensionStreamDirection direction;
  bool withClient;
  CMIOExtensionErrorCode code;
};

class RefusedConsumeTest : public StreamTest,
                           public ::testing::WithParamInterface<RefusedConsume> {};

TEST_P(RefusedConsumeTest, CompletesAtOnceWithAnError) {
  auto stream = makeStream(GetParam().direction);
  EXPECT_CALL(*host_, consumeSampleBuffer(_, _, _)).Times(0);
  Completion completion;
  stream->consumeSampleBufferFromClient(GetParam().withClient ? makeClient() : nullptr,
                                        completion.handler());
  // One call by the time consume returns: the refusal runs on the caller's stack, not on a queue.
  EXPECT_EQ(completion.calls, 1);
  EXPECT_EQ(completion.buffer, nullptr);
  ASSERT_NE(completion.error, nullptr);
  EXPECT_EQ(completion.error->domain(), "CMIOExtensionErrorDomain");
  EXPECT_EQ(completion.error->code(), GetParam().code);
  EXPECT_FALSE(completion.error->localizedDescription()->str().empty());
}

// Each row breaks one condition: the source stream comes with a client, and the missing client is
// tried on a sink stream, so the direction check cannot be what refuses it. The refusal for want
// of a host has its own test below, as these run with the mock installed.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedConsumeTest,
    ::testing::Values(RefusedConsume{"SourceStream", CMIOExtensionStreamDirectionSource, true,
                                     CMIOExtensionErrorWrongDirection},
                      RefusedConsume{"NoClient", CMIOExtensionStreamDirectionSink, false,
                                     CMIOExtensionErrorInvalidArgument}),
    [](const auto& info) { return info.param.name; });

TEST_F(StreamTest, ScheduledOutputReachesTheHost) {
  auto stream = makeStream(CMIOExtensionStreamDirectionSink);
  auto output = std::make_shared<CMIOExtensionScheduledOutput>(9, 1000);
  EXPECT_CALL(*host_, scheduledOutputChanged(Ref(*stream), output));
  stream->notifyScheduledOutputChanged(output);
}

// Without any host (no test host installed and no default one registered).
TEST(StreamWithoutHostTest, SendsAreDroppedAndConsumeFailsAtOnce) {
  setExtensionHost(nullptr);
  if (extensionHost()) GTEST_SKIP() << "a default host serves this process";
  auto source = makeStream(CMIOExtensionStreamDirectionSource);
  source->sendSampleBuffer(fakeSampleBuffer(0x1000), CMIOExtensionStreamDiscontinuityFlagNone, 1);

  auto sink = makeStream(CMIOExtensionStreamDirectionSink);
  Completion completion;
  // A sink stream with a client gets past the direction and client checks, which come first, so
  // the error that is left is the one about the host.
  sink->consumeSampleBufferFromClient(makeClient(), completion.handler());
  EXPECT_EQ(completion.calls, 1);
  ASSERT_NE(completion.error, nullptr);
  EXPECT_EQ(completion.error->code(), CMIOExtensionErrorNoHost);
}

}  // namespace
}  // namespace platform::cmio::testing
