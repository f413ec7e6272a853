// A source stream's link: the frames go from the extension straight to each
// client that started the stream, on a link camerad made at the start, and
// neither end trusts anything on it. A raw viewer, then a raw extension,
// speaks the link itself.
#include <CoreMediaIO/CMIOHardware.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CameradFixture.h"
#include "Cmio.h"
#include "RawPeer.h"
#include "RawPublisher.h"
#include "protocol/CameraMessages.h"
#include "protocol/ControlMessages.h"
#include "protocol/LinkMessages.h"

namespace camerad_testing {
namespace {

namespace protocol = platform::protocol;
using platform::UniqueFd;

// A surface's shape that a one-page memfd holds exactly.
constexpr protocol::SurfaceShape kShape{16, 16, 64, FourCC("BGRA")};

// A missing message and a payload that does not decode both give nullopt. withDescriptor is
// written on success alone, so a caller has to set its own starting value. It turns true for
// exactly one descriptor: none or two both read as false.
std::optional<protocol::FrameMessage> nextFrame(int link, bool* withDescriptor = nullptr) {
  auto message = receiveWanted(link, [](const protocol::Message& message) {
    return message.kind == protocol::MessageKind::FrameDelivered;
  });
  protocol::FrameMessage frame;
  if (!message || !protocol::decodePayload(*message, frame)) return std::nullopt;
  if (withDescriptor != nullptr) *withDescriptor = message->descriptors.size() == 1;
  return frame;
}

// True says the message was sent, not that the other end accepted the id. The tests that return a
// wrong or repeated id rely on this: they still expect true here and look for the effect in the
// extension's count.
bool giveBack(int link, uint64_t deliveryId) {
  return protocol::sendMessage(link,
                               protocol::encodeMessage(protocol::MessageKind::DeliveryReturned, 0,
                                                       protocol::FrameTicket{deliveryId})) ==
         protocol::SendStatus::Sent;
}

// Still open a while after whatever the other end sent last.
bool staysOpen(int link) {
  // Zero from poll means 300 ms went by with nothing to read and no hangup, which poll reports
  // even though only POLLIN is asked for. An unread message also ends the wait and gives false, so
  // callers first read the frames they expect. In return, true also shows that no further frame
  // came.
  pollfd fd{link, POLLIN, 0};
  return ::poll(&fd, 1, 300) == 0;
}

class ViewerLinkTest : public CameradTest {
 protected:
  void SetUp() override {
    CameradTest::SetUp();
    extension_ = startExtension();
    device_ = findDevice(kTestDeviceUid);
    output_ = findStream(device_, "Test Out");
    // A fatal failure in SetUp keeps the test body from running, so the tests use output_ without
    // checking it again.
    ASSERT_NE(output_, 0u);
  }

  std::optional<RawStreamClient> startViewing() {
    auto client = startStreamRaw(camerad_->socketPath(), device_, output_);
    // Waiting for the extension's own line means the stream has started on its side before a test
    // tells it to send. A frame sent earlier could find no viewer.
    if (client && !extension_->waitForLine("start out")) return std::nullopt;
    return client;
  }

  // Has the extension send `count` frames; the viewer's, as they came.
  std::vector<protocol::FrameMessage> framesSent(const RawStreamClient& viewer, int count) {
    // Stops at the first frame that fails to come, so the result can be shorter than count.
    // Callers assert the size before they index into it. Nothing is given back here: the viewer
    // still holds every frame returned.
    extension_->send("send " + std::to_string(count));
    std::vector<protocol::FrameMessage> frames;
    for (int i = 0; i < count; ++i) {
      auto frame = nextFrame(viewer.link.get());
      if (!frame) break;
      frames.push_back(*frame);
    }
    return frames;
  }

  // Returns travel on the link while this question goes to the extension by another way, so one
  // early answer may still show the old count. The question is therefore put afresh on each try,
  // and the whole line is compared: "outstanding 1" does not pass for 10.
  bool outstandingIs(size_t expected) {
    return eventually([&] {
      extension_->send("outstanding");
      return extension_->waitForLine("outstanding") == "outstanding " + std::to_string(expected);
    });
  }

  // The status of the client that started the output stream.
  std::optional<protocol::ClientStatus> viewerStatus() {
    // Matches a client whose started streams are exactly this one. A client that started nothing,
    // or another stream besides, is passed over.
    for (const auto& client : status().clients) {
      if (client.startedStreams == std::vector<uint32_t>{output_}) return client;
    }
    return std::nullopt;
  }

  std::unique_ptr<ChildProcess> extension_;
  CMIODeviceID device_ = 0;
  CMIOStreamID output_ = 0;
};

TEST_F(ViewerLinkTest, FramesComeOnTheLinkEachSurfaceGivenOnceAndGoBackOnIt) {
  auto viewer = startViewing();
  ASSERT_TRUE(viewer);
  std::set<uint64_t> given;
  std::set<uint64_t> deliveries;
  for (int i = 1; i <= 6; ++i) {
    extension_->send("send 1");
    // The number in the line is a running total, not the size of the last request: six requests
    // for one frame give 1 to 6. The space at the end keeps "sent 1 " from also matching "sent 10
    // ".
    ASSERT_TRUE(extension_->waitForLine("sent " + std::to_string(i) + " "));
    bool withDescriptor = false;
    auto frame = nextFrame(viewer->link.get(), &withDescriptor);
    ASSERT_TRUE(frame) << "frame " << i;
    EXPECT_EQ(frame->streamId, output_);
    // A descriptor gives a new id; a frame without one names an id given before.
    EXPECT_EQ(given.count(frame->surfaceId), withDescriptor ? 0u : 1u) << "frame " << i;
    given.insert(frame->surfaceId);
    EXPECT_TRUE(deliveries.insert(frame->id).second) << "a delivery id came twice";
    ASSERT_TRUE(giveBack(viewer->link.get(), frame->id));
  }
  // Given back at once, the pool's surfaces come round again.
  EXPECT_LT(given.size(), 6u);
  EXPECT_TRUE(outstandingIs(0));
  auto report = status();
  EXPECT_EQ(report.totals.framesDelivered, 6u);
  // A surface's descriptor crosses the link once, however many frames use it. If the six frames
  // went round three surfaces, this total would be 3 while framesDelivered is 6.
  EXPECT_EQ(report.totals.linkDescriptorsSent, given.size());
}

TEST_F(ViewerLinkTest, AReturnNeverGivenOrGivenTwiceChangesNothing) {
  auto viewer = startViewing();
  ASSERT_TRUE(viewer);
  auto frames = framesSent(*viewer, 2);
  ASSERT_EQ(frames.size(), 2u);
  const protocol::FrameMessage& first = frames[0];
  const protocol::FrameMessage& second = frames[1];
  ASSERT_TRUE(giveBack(viewer->link.get(), first.id));
  // With two frames out, the first return brings the count to 1. This repeat and the unknown id
  // after it must leave it there; were the repeat counted, the second frame would be taken as free
  // while the viewer still reads it.
  ASSERT_TRUE(giveBack(viewer->link.get(), first.id));
  ASSERT_TRUE(giveBack(viewer->link.get(), second.id + 1000));
  // The second frame is still held, and the link still serves.
  EXPECT_TRUE(outstandingIs(1));
  EXPECT_TRUE(staysOpen(viewer->link.get()));
  ASSERT_TRUE(giveBack(viewer->link.get(), second.id));
  EXPECT_TRUE(outstandingIs(0));
}

struct ViewerLinkCase {
  const char* what;
  protocol::Message message;
};

// The kind is a real one and just the payload is too short, so the case tests the decoding of that
// message and not the refusal of an unknown kind.
protocol::Message cutShort(protocol::MessageKind kind) {
  protocol::Message message;
  message.kind = kind;
  message.payload.resize(3);
  return message;
}

TEST_F(ViewerLinkTest, AViewerBreakingTheLinksRulesLosesOnlyItsLink) {
  const ViewerLinkCase cases[] = {
      {"a return cut short", cutShort(protocol::MessageKind::DeliveryReturned)},
      {"a forget asked for in a message cut short",
       cutShort(protocol::MessageKind::SurfaceForgetAsked)},
      {"a message no viewer's link carries",
       protocol::encodeMessage(protocol::MessageKind::SinkCredit, 0,
                               protocol::SinkCreditMessage{1})},
  };
  // Every round needs a viewer of its own, since the one before has lost its link. The extension
  // and camerad run on through all the cases, so damage left by one case would show in the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto viewer = startViewing();
    ASSERT_TRUE(viewer);
    extension_->send("send 1");
    // The viewer takes a frame and keeps it, so that there is something to reclaim when its link
    // breaks. Without it the count of 0 below would prove nothing.
    ASSERT_TRUE(nextFrame(viewer->link.get()));
    ASSERT_EQ(protocol::sendMessage(viewer->link.get(), c.message), protocol::SendStatus::Sent);
    EXPECT_TRUE(closedAfterItsReplies(viewer->link.get()));
    // The frame it held counts as given back; its connection stays.
    EXPECT_TRUE(outstandingIs(0));
    EXPECT_TRUE(stillAnswers(viewer->connection.get()));
  }
  // A breach on a link is not charged to the client's connection: after all the cases this total
  // is still 0.
  EXPECT_EQ(status().totals.connectionsClosedMalformed, 0u);
}

TEST_F(ViewerLinkTest, AStoppedViewersLinkStaysUntilEveryFrameItHeldCameBack) {
  auto viewer = startViewing();
  ASSERT_TRUE(viewer);
  auto frames = framesSent(*viewer, 2);
  ASSERT_EQ(frames.size(), 2u);
  const protocol::FrameMessage& first = frames[0];
  const protocol::FrameMessage& second = frames[1];
  ASSERT_EQ(
      protocol::sendMessage(viewer->connection.get(),
                            protocol::encodeMessage(protocol::MessageKind::StopStream, 4,
                                                    protocol::StreamRequest{device_, output_})),
      protocol::SendStatus::Sent);
  // The next frame must be sent after the extension has seen the stop, or it could still go to
  // this viewer and raise the count to 3.
  ASSERT_TRUE(extension_->waitForLine("stop out"));
  // No frame goes to it any more, but the surfaces it reads stay its own.
  extension_->send("send 1");
  ASSERT_TRUE(extension_->waitForLine("sent 3 "));
  EXPECT_TRUE(staysOpen(viewer->link.get()));
  // Three frames were sent but two are out: the third had no viewer to hold it.
  EXPECT_TRUE(outstandingIs(2));
  ASSERT_TRUE(giveBack(viewer->link.get(), first.id));
  // One of two frames is back, which is not enough to end the link. The return of the second one
  // closes it.
  EXPECT_TRUE(staysOpen(viewer->link.get()));
  ASSERT_TRUE(giveBack(viewer->link.get(), second.id));
  EXPECT_TRUE(closedAfterItsReplies(viewer->link.get()));
  EXPECT_TRUE(outstandingIs(0));
}

TEST_F(ViewerLinkTest, AViewerHoldingEightFramesMissesTheNextOnesAndTheyAreCountedForIt) {
  auto viewer = startViewing();
  ASSERT_TRUE(viewer);
  extension_->send("send 10");
  ASSERT_TRUE(extension_->waitForLine("sent 10 "));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(nextFrame(viewer->link.get())) << "frame " << i;
  EXPECT_TRUE(staysOpen(viewer->link.get())) << "more than eight frames came";
  std::optional<protocol::ClientStatus> counted;
  // The counts may reach the status a little after the frames reach the viewer, hence the retries.
  // Ten frames sent and eight held leave two dropped. The last status seen is kept outside the
  // lambda so that a failure can print it.
  EXPECT_TRUE(eventually([&] {
    counted = viewerStatus();
    return counted && counted->framesHeld == 8 && counted->framesDropped == 2;
  })) << (counted ? std::to_string(counted->framesHeld) + " held, " +
                        std::to_string(counted->framesDropped) + " dropped"
                  : "no such client");
}

TEST_F(ViewerLinkTest, TheFramesAViewerMissedStayCountedForItAfterItsLinkEnded) {
  auto viewer = startViewing();
  ASSERT_TRUE(viewer);
  extension_->send("send 10");
  ASSERT_TRUE(extension_->waitForLine("sent 10 "));
  std::vector<protocol::FrameMessage> held;
  for (int i = 0; i < 8; ++i) {
    auto frame = nextFrame(viewer->link.get());
    ASSERT_TRUE(frame) << "frame " << i;
    held.push_back(*frame);
  }
  ASSERT_EQ(
      protocol::sendMessage(viewer->connection.get(),
                            protocol::encodeMessage(protocol::MessageKind::StopStream, 4,
                                                    protocol::StreamRequest{device_, output_})),
      protocol::SendStatus::Sent);
  ASSERT_TRUE(extension_->waitForLine("stop out"));
  // Stopping is not enough to end the link while frames are held. All eight go back first, and
  // then the close can be awaited.
  for (const auto& frame : held) ASSERT_TRUE(giveBack(viewer->link.get(), frame.id));
  ASSERT_TRUE(closedAfterItsReplies(viewer->link.get()));
  // Its link is gone, its connection is not: the two it missed are still its own.
  std::vector<protocol::ClientStatus> clients;
  EXPECT_TRUE(eventually([&] {
    clients = status().clients;
    // The viewer has stopped its stream, so viewerStatus, which looks for a client by its started
    // stream, does not fit here. The client is found by its counts instead: 2 dropped and, after
    // the eight returns, 0 held.
    return std::any_of(clients.begin(), clients.end(), [](const protocol::ClientStatus& client) {
      return client.framesDropped == 2 && client.framesHeld == 0;
    });
  })) << "no client has the two frames it missed";
}

// The viewer's side of the same rules: an extension speaking the wire itself
// publishes a source stream, and the test process views it as an
// application does.
struct SurfaceStep {
  enum Kind { Frame, Forget } kind;
  uint64_t surfaceId;
  // Left out, it makes a frame that refers to a surface by id alone, as {S::Frame, 5} does in the
  // scripts below.
  bool withDescriptor = false;
};

struct SurfaceScript {
  const char* what;
  std::vector<SurfaceStep> steps;
  // Whether the viewer must have closed the link by the end of the steps.
  bool closed;
};

// Ids start at 1 because 0 is itself refused. No step forgets a surface, so all of them count
// against the link's bound together.
std::vector<SurfaceStep> manySurfaces(uint64_t count) {
  std::vector<SurfaceStep> steps;
  for (uint64_t id = 1; id <= count; ++id) steps.push_back({SurfaceStep::Frame, id, true});
  return steps;
}

class RawSourceTest : public RawPublisherTest, public ::testing::WithParamInterface<SurfaceScript> {
 protected:
  RawSourceTest() : RawPublisherTest(protocol::StreamDirection::Source) {}

  // Views the stream from this process; the extension's end of the link.
  // Every frame that lands is taken from the queue and let go at once.
  UniqueFd startFromThisProcess() {
    // The callback is given the address of queue_ and reads it at each call, not a copy made when
    // it was registered. It owns what it dequeues: without the CFRelease the frame would stay in
    // use and its delivery would not come back.
    auto drain = [](CMIOStreamID, void*, void* refCon) {
      auto queue = *static_cast<CMSimpleQueueRef*>(refCon);
      while (const void* frame = CMSimpleQueueDequeue(queue)) CFRelease(frame);
    };
    return RawPublisherTest::startFromThisProcess(drain, &queue_);
  }

  // A forget carries no delivery id, so deliveryId goes unused there. Each step with a descriptor
  // makes a new memfd, so giving one id twice offers two different pieces of memory under it.
  protocol::Message step(const SurfaceStep& step, uint64_t deliveryId) {
    if (step.kind == SurfaceStep::Forget) {
      return protocol::encodeMessage(protocol::MessageKind::SurfaceForgotten, 0,
                                     protocol::SurfaceTicket{step.surfaceId});
    }
    protocol::FrameInfo info;
    info.surface = kShape;
    std::vector<UniqueFd> descriptors;
    if (step.withDescriptor) descriptors.push_back(sealedMemfd());
    return protocol::encodeMessage(
        protocol::MessageKind::FrameDelivered, 0,
        protocol::FrameMessage{stream_, deliveryId, step.surfaceId, info}, std::move(descriptors));
  }
};

TEST_P(RawSourceTest, AnExtensionThatNamesASurfaceItNeverGaveLosesItsLink) {
  const SurfaceScript& script = GetParam();
  UniqueFd link = startFromThisProcess();
  ASSERT_TRUE(link);
  uint64_t deliveryId = 0;
  for (const auto& next : script.steps) {
    // The viewer may close the link before the script is through, so a failed send ends the loop
    // without failing the test. The checks below decide.
    if (protocol::sendMessage(link.get(), step(next, ++deliveryId)) != protocol::SendStatus::Sent)
      break;
  }
  if (script.closed) {
    EXPECT_TRUE(closedAfterItsReplies(link.get()));
    return;
  }
  // Still served: a frame of a new surface lands and its delivery comes back.
  const uint64_t last = 1000;
  // Surface and delivery id 1000 must not occur in a script that stays open. After the script of
  // kBound - 1 surfaces this frame is number kBound, so it also shows that the bound itself may be
  // reached.
  ASSERT_EQ(protocol::sendMessage(link.get(), step({SurfaceStep::Frame, 1000, true}, last)),
            protocol::SendStatus::Sent);
  // The script's own deliveries come back on the same link, so the kind alone is not enough: the
  // id has to be that of the last frame.
  EXPECT_TRUE(receiveWanted(link.get(), [&](const protocol::Message& message) {
    protocol::FrameTicket ticket;
    return message.kind == protocol::MessageKind::DeliveryReturned &&
           protocol::decodePayload(message, ticket) && ticket.id == last;
  }));
}

// Runs once, outside the scripts, although the fixture takes a parameter. GetParam must not be
// called here, as there is none.
TEST_F(RawSourceTest, AnExtensionSendingAFrameOfAnotherStreamOnTheLinkLosesIt) {
  UniqueFd link = startFromThisProcess();
  ASSERT_TRUE(link);
  // All but the stream id is in order: a new surface with a nonzero id, a known shape and a sealed
  // descriptor. The link can thus be lost for the wrong stream alone.
  protocol::FrameMessage other{stream_ + 1, 1, 1, {}};
  other.frame.surface = kShape;
  std::vector<UniqueFd> descriptors;
  descriptors.push_back(sealedMemfd());
  ASSERT_EQ(protocol::sendMessage(
                link.get(), protocol::encodeMessage(protocol::MessageKind::FrameDelivered, 0, other,
                                                    std::move(descriptors))),
            protocol::SendStatus::Sent);
  EXPECT_TRUE(closedAfterItsReplies(link.get()));
}

using S = SurfaceStep;
constexpr uint64_t kBound = protocol::kMaxSurfacesPerLink;
INSTANTIATE_TEST_SUITE_P(
    Scripts, RawSourceTest,
    ::testing::Values(
        SurfaceScript{"gives, names and forgets a surface",
                      {{S::Frame, 5, true}, {S::Frame, 5}, {S::Forget, 5}},
                      false},
        SurfaceScript{"names an id it never gave", {{S::Frame, 5}}, true},
        SurfaceScript{
            "names an id it forgot", {{S::Frame, 5, true}, {S::Forget, 5}, {S::Frame, 5}}, true},
        SurfaceScript{"gives one id twice", {{S::Frame, 5, true}, {S::Frame, 5, true}}, true},
        SurfaceScript{"gives id 0", {{S::Frame, 0, true}}, true},
        SurfaceScript{"forgets an id it never gave", {{S::Forget, 5}}, true},
        SurfaceScript{"gives one surface fewer than the bound", manySurfaces(kBound - 1), false},
        SurfaceScript{"gives one surface past the bound", manySurfaces(kBound + 1), true}),
    [](const ::testing::TestParamInfo<SurfaceScript>& info) {
      // A test name may not hold spaces or punctuation, so those are dropped: "gives id 0" becomes
      // "givesid0". Two scripts must still differ after that, since gtest refuses duplicate names.
      std::string name;
      for (const char* c = info.param.what; *c != '\0'; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      }
      return name;
    });

}  // namespace
}  // namespace camerad_testing
