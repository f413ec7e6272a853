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

using namespace platform::transport;
using platform::UniqueFd;

// camerad's own bounds: its requests unanswered at one peer, and the starts
// and stops of one client that camerad has sent on and not had answered.
constexpr size_t kRequestsInFlightAtAPeer = 32;
constexpr size_t kRequestsInFlightOfAClient = 4;

class RequestBoundsTest : public RawPublisherTest {
 protected:
  RequestBoundsTest() : RawPublisherTest(StreamDirection::Source) {}

  // The starts and stops that reach the extension until it has been quiet
  // for a while.
  std::vector<Message> requestsUntilQuiet() {
    std::vector<Message> requests;
    PacketReceiver receiver;
    pollfd entry{extension_.get(), POLLIN, 0};
    while (::poll(&entry, 1, 300) > 0) {
      ReceiveResult result = receiver.receive(extension_.get());
      if (result.status != ReceiveStatus::Received) break;
      if (result.message.kind == MessageKind::ClientStart ||
          result.message.kind == MessageKind::ClientStop) {
        requests.push_back(std::move(result.message));
      }
    }
    return requests;
  }

  void answer(const Message& request) {
    ASSERT_EQ(sendMessage(extension_.get(), encodeStatusReply(request.requestId, 0)),
              SendStatus::Sent);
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
    ASSERT_EQ(sendMessage(clients.back().get(),
                          encodeMessage(MessageKind::StartStream, 2,
                                        StreamRequest{device_, stream_})),
              SendStatus::Sent);
  }
  std::vector<Message> first = requestsUntilQuiet();
  ASSERT_EQ(first.size(), kRequestsInFlightAtAPeer);
  // Each answer lets one more through, in the order the clients asked.
  for (size_t i = 0; i < 8; ++i) {
    answer(first[i]);
    std::vector<Message> next = requestsUntilQuiet();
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
    ASSERT_EQ(sendMessage(eager.get(), encodeMessage(MessageKind::StartStream, id,
                                                     StreamRequest{device_, stream_})),
              SendStatus::Sent);
    ASSERT_EQ(sendMessage(eager.get(), encodeMessage(MessageKind::StopStream, id + 1,
                                                     StreamRequest{device_, stream_})),
              SendStatus::Sent);
  }
  std::vector<Message> held = requestsUntilQuiet();
  EXPECT_EQ(held.size(), kRequestsInFlightOfAClient);

  // Another client is answered meanwhile.
  UniqueFd other = greetedConnection(camerad_->socketPath());
  ASSERT_TRUE(other);
  ASSERT_EQ(sendMessage(other.get(), makeMessage(MessageKind::ListDevices, 3, PayloadWriter{}, {})),
            SendStatus::Sent);
  EXPECT_TRUE(receiveWanted(other.get(), [](const Message& message) {
    return message.kind == MessageKind::Reply && message.requestId == 3;
  }));

  // Answered, the eager client is read again, a few of its requests at a time.
  size_t seen = held.size();
  while (!held.empty() && seen < 2 * pairs) {
    for (const Message& request : held) answer(request);
    held = requestsUntilQuiet();
    EXPECT_LE(held.size(), kRequestsInFlightOfAClient);
    seen += held.size();
  }
  EXPECT_EQ(seen, static_cast<size_t>(2 * pairs));
  EXPECT_TRUE(extensionStillPublished());
}

}  // namespace
}  // namespace camerad_testing
