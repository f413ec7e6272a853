// What camerad lets pile up at an extension on behalf of its clients: the
// test plays the extension on the wire and answers camerad's starts and
// stops by hand, while raw clients send theirs as fast as they like.
#include <poll.h>

#include <chrono>
#include <vector>

#include "RawPublisher.h"
#include "protocol/CameraMessages.h"
#include "protocol/ControlMessages.h"

namespace camerad_testing {
namespace {

namespace protocol = platform::protocol;
using platform::UniqueFd;

// camerad's own bounds: its requests unanswered at one peer, and the starts
// and stops of one client that camerad has sent on and not had answered.
constexpr size_t kRequestsInFlightAtAPeer = 32;
constexpr size_t kRequestsInFlightOfAClient = 4;

class RequestBoundsTest : public RawPublisherTest {
 protected:
  RequestBoundsTest() : RawPublisherTest(protocol::StreamDirection::Source) {}

  // The starts and stops that reach the extension until it has been quiet
  // for a while.
  std::vector<protocol::Message> requestsUntilQuiet() {
    std::vector<protocol::Message> requests;
    protocol::PacketReceiver receiver;
    pollfd entry{extension_.get(), POLLIN, 0};
    while (::poll(&entry, 1, 300) > 0) {
      protocol::ReceiveResult result = receiver.receive(extension_.get());
      if (result.status != protocol::ReceiveStatus::Received) break;
      if (result.message.kind == protocol::MessageKind::ClientStart ||
          result.message.kind == protocol::MessageKind::ClientStop) {
        requests.push_back(std::move(result.message));
      }
    }
    return requests;
  }

  void answer(const protocol::Message& request) {
    ASSERT_EQ(
        protocol::sendMessage(extension_.get(), protocol::encodeStatusReply(request.requestId, 0)),
        protocol::SendStatus::Sent);
  }

  bool extensionStillPublished() {
    for (const auto& device : status().devices) {
      if (device.id == device_) return true;
    }
    return false;
  }
};

TEST_F(RequestBoundsTest, AnExtensionHasABoundedNumberOfRequestsOutAndTheRestFollowInOrder) {
  // Clients of one start each, more of them than the extension may have out.
  std::vector<UniqueFd> clients;
  for (size_t i = 0; i < kRequestsInFlightAtAPeer + 8; ++i) {
    clients.push_back(greetedConnection(camerad_->socketPath()));
    ASSERT_TRUE(clients.back());
    ASSERT_EQ(
        protocol::sendMessage(clients.back().get(),
                              protocol::encodeMessage(protocol::MessageKind::StartStream, 2,
                                                      protocol::StreamRequest{device_, stream_})),
        protocol::SendStatus::Sent);
  }
  std::vector<protocol::Message> first = requestsUntilQuiet();
  ASSERT_EQ(first.size(), kRequestsInFlightAtAPeer);
  // Each answer lets one more through, in the order the clients asked.
  for (size_t i = 0; i < 8; ++i) {
    answer(first[i]);
    std::vector<protocol::Message> next = requestsUntilQuiet();
    ASSERT_EQ(next.size(), 1u) << "after answer " << i;
    EXPECT_GT(next.front().requestId, first.back().requestId);
  }
  EXPECT_TRUE(extensionStillPublished());
}

TEST_F(RequestBoundsTest, AClientWithItsStartsAndStopsInFlightIsReadNoFurtherWhileOthersAreServed) {
  UniqueFd eager = greetedConnection(camerad_->socketPath());
  ASSERT_TRUE(eager);
  const int pairs = 10;
  for (int i = 0; i < pairs; ++i) {
    const auto id = static_cast<uint64_t>(10 + 2 * i);
    ASSERT_EQ(protocol::sendMessage(
                  eager.get(), protocol::encodeMessage(protocol::MessageKind::StartStream, id,
                                                       protocol::StreamRequest{device_, stream_})),
              protocol::SendStatus::Sent);
    ASSERT_EQ(protocol::sendMessage(
                  eager.get(), protocol::encodeMessage(protocol::MessageKind::StopStream, id + 1,
                                                       protocol::StreamRequest{device_, stream_})),
              protocol::SendStatus::Sent);
  }
  std::vector<protocol::Message> held = requestsUntilQuiet();
  EXPECT_EQ(held.size(), kRequestsInFlightOfAClient);

  // Another client is answered meanwhile.
  UniqueFd other = greetedConnection(camerad_->socketPath());
  ASSERT_TRUE(other);
  ASSERT_EQ(
      protocol::sendMessage(other.get(), protocol::makeMessage(protocol::MessageKind::ListDevices,
                                                               3, protocol::PayloadWriter{}, {})),
      protocol::SendStatus::Sent);
  EXPECT_TRUE(receiveWanted(other.get(), [](const protocol::Message& message) {
    return message.kind == protocol::MessageKind::Reply && message.requestId == 3;
  }));

  // Answered, the eager client is read again, a few of its requests at a time.
  size_t seen = held.size();
  while (!held.empty() && seen < 2 * pairs) {
    for (const protocol::Message& request : held) answer(request);
    held = requestsUntilQuiet();
    EXPECT_LE(held.size(), kRequestsInFlightOfAClient);
    seen += held.size();
  }
  EXPECT_EQ(seen, static_cast<size_t>(2 * pairs));
  EXPECT_TRUE(extensionStillPublished());
}

}  // namespace
}  // namespace camerad_testing
