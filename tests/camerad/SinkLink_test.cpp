// A sink stream's link: the buffers of one client go straight to the
// extension on a link camerad made at the start, and neither end trusts
// anything on it. A raw client, then a raw extension, speaks the link itself.
#include <CoreMediaIO/CMIOHardware.h>
#include <PlatformTesting/CameradTesting.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CameradFixture.h"
#include "Cmio.h"
#include "Frames.h"
#include "RawPeer.h"
#include "RawPublisher.h"
#include "protocol/CameraMessages.h"
#include "protocol/ControlMessages.h"
#include "protocol/LinkMessages.h"

namespace camerad_testing {
namespace {

namespace protocol = platform::protocol;
using namespace std::chrono_literals;
using platform::UniqueFd;

// A surface's shape that a one-page memfd holds exactly.
constexpr protocol::SurfaceShape kShape{16, 16, 64, FourCC("BGRA")};

class SinkLinkTest : public CameradTest {
 protected:
  void SetUp() override {
    CameradTest::SetUp();
    extension_ = startExtension();
    device_ = findDevice(kTestDeviceUid);
    sink_ = findStream(device_, "Test Sink");
    ASSERT_NE(sink_, 0u);
  }

  std::optional<RawStreamClient> startSink() {
    return startStreamRaw(camerad_->socketPath(), device_, sink_);
  }

  // Has the extension ask for a buffer; the credit it gives on the link.
  std::optional<uint64_t> credit(int link) {
    extension_->send("consume");
    auto granted = receiveWanted(link, [](const protocol::Message& message) {
      return message.kind == protocol::MessageKind::SinkCredit;
    });
    protocol::SinkCreditMessage credit;
    if (!granted || !protocol::decodePayload(*granted, credit)) return std::nullopt;
    return credit.consumeId;
  }

  uint64_t sinkDropped() {
    for (const auto& stream : status().streams) {
      if (stream.id == sink_) return stream.framesDropped;
    }
    return 0;
  }

  std::unique_ptr<ChildProcess> extension_;
  CMIODeviceID device_ = 0;
  CMIOStreamID sink_ = 0;
};

protocol::Message sinkBuffer(uint64_t consumeId, uint64_t sendId, uint64_t surfaceId,
                             UniqueFd descriptor) {
  protocol::FrameInfo frame;
  frame.surface = kShape;
  std::vector<UniqueFd> descriptors;
  if (descriptor) descriptors.push_back(std::move(descriptor));
  return protocol::encodeMessage(protocol::MessageKind::SinkBufferSent, 0,
                                 protocol::SinkBufferMessage{consumeId, sendId, surfaceId, frame},
                                 std::move(descriptors));
}

TEST_F(SinkLinkTest, ABufferAgainstItsCreditCompletesThatRequestAndComesBack) {
  auto client = startSink();
  ASSERT_TRUE(client);
  auto consumeId = credit(client->link.get());
  ASSERT_TRUE(consumeId);
  ASSERT_EQ(protocol::sendMessage(client->link.get(), sinkBuffer(*consumeId, 41, 1, sealedMemfd())),
            protocol::SendStatus::Sent);
  ASSERT_TRUE(extension_->waitForLine("consumed 1 "));
  // The extension is done with it: the send is released on the link.
  auto released = receiveWanted(client->link.get(), [](const protocol::Message& message) {
    return message.kind == protocol::MessageKind::SendReleased;
  });
  protocol::FrameTicket ticket;
  ASSERT_TRUE(released && protocol::decodePayload(*released, ticket));
  EXPECT_EQ(ticket.id, 41u);
  EXPECT_EQ(status().totals.sinkBuffers, 1u);
  EXPECT_EQ(status().totals.linkDescriptorsReceived, 1u);
}

struct LinkCase {
  const char* what;
  // What the client sends on the link, given the credit it holds.
  std::function<protocol::Message(uint64_t consumeId)> send;
};

TEST_F(SinkLinkTest, AClientBreakingTheLinksRulesLosesOnlyItsLink) {
  const LinkCase cases[] = {
      {"a buffer against a credit never given",
       [](uint64_t consumeId) { return sinkBuffer(consumeId + 1000, 1, 1, sealedMemfd()); }},
      {"a buffer naming a surface never given",
       [](uint64_t consumeId) { return sinkBuffer(consumeId, 1, 7, {}); }},
      {"a forget of a surface never given",
       [](uint64_t) {
         return protocol::encodeMessage(protocol::MessageKind::SurfaceForgotten, 0,
                                        protocol::SurfaceTicket{7});
       }},
      {"a message no link carries",
       [](uint64_t) {
         return protocol::encodeMessage(protocol::MessageKind::ListDevices, 3,
                                        protocol::ObjectIdList{});
       }},
      {"a sink buffer cut short",
       [](uint64_t) {
         protocol::Message message;
         message.kind = protocol::MessageKind::SinkBufferSent;
         message.payload.resize(9);
         return message;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = startSink();
    ASSERT_TRUE(client);
    auto consumeId = credit(client->link.get());
    ASSERT_TRUE(consumeId);
    ASSERT_EQ(protocol::sendMessage(client->link.get(), c.send(*consumeId)),
              protocol::SendStatus::Sent);
    EXPECT_TRUE(closedAfterItsReplies(client->link.get()));
    // The request the credit stood for fails; the client's connection and
    // the extension's stay.
    EXPECT_TRUE(extension_->waitForLine("consume-failed"));
    EXPECT_TRUE(stillAnswers(client->connection.get()));
  }
  EXPECT_EQ(status().totals.connectionsClosedMalformed, 0u);
  extension_->send("outstanding");
  EXPECT_TRUE(extension_->waitForLine("outstanding"));
}

TEST_F(SinkLinkTest, ABufferWhoseMemoryCannotBeUsedLeavesItsRequestWaiting) {
  auto client = startSink();
  ASSERT_TRUE(client);
  auto consumeId = credit(client->link.get());
  ASSERT_TRUE(consumeId);
  // Not sealed: the client could still change or shrink it under the reader.
  UniqueFd unsealed(::memfd_create("unsealed", MFD_CLOEXEC));
  ASSERT_EQ(::ftruncate(unsealed.get(), 4096), 0);
  ASSERT_EQ(
      protocol::sendMessage(client->link.get(), sinkBuffer(*consumeId, 1, 1, std::move(unsealed))),
      protocol::SendStatus::Sent);
  // Given back at once, and the same request gives its credit again.
  auto released = receiveWanted(client->link.get(), [](const protocol::Message& message) {
    return message.kind == protocol::MessageKind::SendReleased;
  });
  ASSERT_TRUE(released);
  auto again = receiveWanted(client->link.get(), [](const protocol::Message& message) {
    return message.kind == protocol::MessageKind::SinkCredit;
  });
  protocol::SinkCreditMessage credited;
  ASSERT_TRUE(again && protocol::decodePayload(*again, credited));
  EXPECT_EQ(credited.consumeId, *consumeId);
  EXPECT_EQ(sinkDropped(), 1u);
  EXPECT_EQ(extension_->countLines("consumed"), 0u);

  // Its id stays known (and unusable); a new surface completes the request.
  ASSERT_EQ(protocol::sendMessage(client->link.get(), sinkBuffer(*consumeId, 2, 2, sealedMemfd())),
            protocol::SendStatus::Sent);
  EXPECT_TRUE(extension_->waitForLine("consumed 1 "));
}

TEST_F(SinkLinkTest, StoppingTheStreamEndsTheSessionAndItsLink) {
  auto client = startSink();
  ASSERT_TRUE(client);
  ASSERT_TRUE(credit(client->link.get()));
  ASSERT_EQ(protocol::sendMessage(client->connection.get(),
                                  protocol::encodeMessage(protocol::MessageKind::StopStream, 4,
                                                          protocol::StreamRequest{device_, sink_})),
            protocol::SendStatus::Sent);
  EXPECT_TRUE(extension_->waitForLine("consume-failed"));
  // The extension holds none of its buffers, so it closes the link at once.
  EXPECT_TRUE(closedAfterItsReplies(client->link.get()));
}

// The client's side of the same rules: an extension speaking the wire itself
// publishes a sink stream, and the test process starts it as the host does.
class RawExtensionTest : public RawPublisherTest {
 protected:
  RawExtensionTest() : RawPublisherTest(protocol::StreamDirection::Sink) {}

  // Opens and starts the sink from this process; the extension's end of the link.
  UniqueFd startFromThisProcess() {
    // A registration needs a callback: without one the call ends it.
    auto taken = [](CMIOStreamID, void*, void*) {};
    return RawPublisherTest::startFromThisProcess(taken, nullptr);
  }

  void enqueueFrame() {
    CVPixelBufferRef buffer = makeSurfaceBuffer();
    ASSERT_TRUE(fillFrame(buffer, 1));
    CMSampleBufferRef sample = makeSample(buffer);
    CVPixelBufferRelease(buffer);
    ASSERT_EQ(CMSimpleQueueEnqueue(queue_, sample), 0);
  }
};

TEST_F(RawExtensionTest, TheClientSendsOneBufferPerCreditAndTakesItsReleaseOnTheLink) {
  UniqueFd link = startFromThisProcess();
  ASSERT_TRUE(link);
  enqueueFrame();
  ASSERT_EQ(
      protocol::sendMessage(link.get(), protocol::encodeMessage(protocol::MessageKind::SinkCredit,
                                                                0, protocol::SinkCreditMessage{9})),
      protocol::SendStatus::Sent);
  auto sent = receiveWanted(link.get(), [](const protocol::Message& message) {
    return message.kind == protocol::MessageKind::SinkBufferSent;
  });
  protocol::SinkBufferMessage buffer;
  ASSERT_TRUE(sent && protocol::decodePayload(*sent, buffer));
  EXPECT_EQ(buffer.consumeId, 9u);
  EXPECT_EQ(sent->descriptors.size(), 1u);
  EXPECT_EQ(platform_testing::outstandingSendCount(), 1u);
  ASSERT_EQ(protocol::sendMessage(link.get(),
                                  protocol::encodeMessage(protocol::MessageKind::SendReleased, 0,
                                                          protocol::FrameTicket{buffer.sendId})),
            protocol::SendStatus::Sent);
  EXPECT_TRUE(eventually([] { return platform_testing::outstandingSendCount() == 0; }));
}

TEST_F(RawExtensionTest, AnExtensionGrantingMoreCreditsThanAnyQueueCouldUseLosesItsLink) {
  UniqueFd link = startFromThisProcess();
  ASSERT_TRUE(link);
  for (uint64_t id = 1; id <= 65; ++id) {
    ASSERT_EQ(protocol::sendMessage(link.get(),
                                    protocol::encodeMessage(protocol::MessageKind::SinkCredit, 0,
                                                            protocol::SinkCreditMessage{id})),
              protocol::SendStatus::Sent);
  }
  EXPECT_TRUE(closedAfterItsReplies(link.get()));
  // The session is over: a buffer enqueued now waits, sent nowhere.
  enqueueFrame();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(CMSimpleQueueGetCount(queue_), 1);
  EXPECT_EQ(platform_testing::outstandingSendCount(), 0u);
}

TEST_F(RawExtensionTest, AtTheBoundOfSendsABufferWaitsInTheQueueUntilOneIsReleased) {
  UniqueFd link = startFromThisProcess();
  ASSERT_TRUE(link);
  // The sink buffers a process may have out unreleased.
  const uint64_t bound = 40;
  for (uint64_t id = 1; id <= bound + 1; ++id) {
    ASSERT_EQ(protocol::sendMessage(link.get(),
                                    protocol::encodeMessage(protocol::MessageKind::SinkCredit, 0,
                                                            protocol::SinkCreditMessage{id})),
              protocol::SendStatus::Sent);
  }
  auto nextBuffer = [&]() -> std::optional<protocol::SinkBufferMessage> {
    auto sent = receiveWanted(link.get(), [](const protocol::Message& message) {
      return message.kind == protocol::MessageKind::SinkBufferSent;
    });
    protocol::SinkBufferMessage buffer;
    if (!sent || !protocol::decodePayload(*sent, buffer)) return std::nullopt;
    return buffer;
  };
  std::optional<protocol::SinkBufferMessage> first;
  for (uint64_t i = 0; i < bound; ++i) {
    enqueueFrame();
    auto buffer = nextBuffer();
    ASSERT_TRUE(buffer) << "buffer " << i;
    if (!first) first = buffer;
  }
  // One more would be refused: it stays where its client can see it wait.
  enqueueFrame();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(CMSimpleQueueGetCount(queue_), 1);
  EXPECT_EQ(platform_testing::outstandingSendCount(), bound);
  ASSERT_EQ(protocol::sendMessage(link.get(),
                                  protocol::encodeMessage(protocol::MessageKind::SendReleased, 0,
                                                          protocol::FrameTicket{first->sendId})),
            protocol::SendStatus::Sent);
  auto after = nextBuffer();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->consumeId, bound + 1);
  EXPECT_EQ(CMSimpleQueueGetCount(queue_), 0);
}

}  // namespace
}  // namespace camerad_testing
