/*
 * Drives ClientRequests from both ends without camerad: a fake channel records what is sent, and
 * the fixture feeds encoded messages straight into handle(). Delegate calls arrive asynchronously
 * on a serial queue, so a test delivers its messages, calls drain(), and only then looks at the
 * recorded events. Tokens are read back from the sent messages, as they are given out inside
 * submit(). The last test checks the message encoding alone, with no channel or delegate.
 */
#include "sysext/ClientRequests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "protocol/SystemExtensionMessages.h"

namespace platform::sysext {
namespace {

using protocol::MessageKind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Stands in for the connection with two switches: reachable decides whether connect() succeeds,
// and generation says which connection is live. Raising generation acts as a reconnect, after
// which send() refuses the older number.
class FakeChannel : public ManagerChannel {
 public:
  uint64_t connect(std::string* problem) override {
    std::lock_guard lock(mutex);
    if (!reachable) *problem = "camerad is not running";
    return reachable ? generation : 0;
  }
  bool send(uint64_t onGeneration, const protocol::Message& message) override {
    std::lock_guard lock(mutex);
    if (onGeneration != generation) return false;
    // Keeps the kind, request id and payload; the fourth member is left empty here and in
    // messages().
    sent.push_back({message.kind, message.requestId, message.payload, {}});
    return true;
  }
  std::vector<protocol::Message> messages() {
    std::lock_guard lock(mutex);
    std::vector<protocol::Message> copy;
    for (const auto& m : sent) copy.push_back({m.kind, m.requestId, m.payload, {}});
    return copy;
  }

  // Guards the calls above, since submit() sends on the test's thread while replacement answers
  // are sent from the delegate queue.
  std::mutex mutex;
  bool reachable = true;
  uint64_t generation = 1;
  std::vector<protocol::Message> sent;
};

// Records every callback, and whether it came on the request's queue.
class RecordingDelegate : public OSSystemExtensionRequestDelegate {
 public:
  explicit RecordingDelegate(dispatch_queue_t queue) : queue_(std::move(queue)) {}

  OSSystemExtensionReplacementAction requestActionForReplacingExtension(
      const std::shared_ptr<OSSystemExtensionRequest>&,
      const std::shared_ptr<OSSystemExtensionProperties>& existing,
      const std::shared_ptr<OSSystemExtensionProperties>& replacement) override {
    record("replace " + existing->bundleVersion()->str() + " at " + existing->URL()->path()->str() +
           " with " + replacement->bundleVersion()->str());
    return answer;
  }
  void requestNeedsUserApproval(const std::shared_ptr<OSSystemExtensionRequest>&) override {
    record("needs approval");
  }
  void requestDidFinishWithResult(const std::shared_ptr<OSSystemExtensionRequest>&,
                                  OSSystemExtensionRequestResult result) override {
    record("finished " + std::to_string(result));
  }
  // Writes domain, code and description into one string, so a single match checks all three, as in
  // "failed OSSystemExtensionErrorDomain 3 ...".
  void requestDidFailWithError(const std::shared_ptr<OSSystemExtensionRequest>&,
                               const std::shared_ptr<NSError>& error) override {
    record("failed " + error->domain() + " " + std::to_string(error->code()) + " " +
           error->localizedDescription()->str());
  }

  OSSystemExtensionReplacementAction answer = OSSystemExtensionReplacementActionReplace;
  // Has no lock: it is filled on the serial delegate queue and is to be read after drain().
  std::vector<std::string> events;
  // Counts calls that came on some other queue. It is atomic because such a call could run at the
  // same time as one on the right queue.
  std::atomic<int> offQueue{0};

 private:
  void record(std::string event) {
    if (!dispatch_queue_is_current(queue_)) ++offQueue;
    events.push_back(std::move(event));
  }
  dispatch_queue_t queue_;
};

// Each test gets a fresh table, channel, queue and delegate. The delegate member is the strong
// reference that keeps the delegate alive, so resetting it is how a test makes the delegate go
// away.
class ClientRequestsTest : public ::testing::Test {
 protected:
  std::shared_ptr<OSSystemExtensionRequest> submit(
      OSSystemExtensionRequest::Kind kind = OSSystemExtensionRequest::Kind::Activation,
      std::string identifier = "com.example.camera-extension") {
    auto request =
        kind == OSSystemExtensionRequest::Kind::Activation
            ? OSSystemExtensionRequest::activationRequestForExtension(identifier, queue)
            : OSSystemExtensionRequest::deactivationRequestForExtension(identifier, queue);
    request->setDelegate(delegate);
    requests.submit(request);
    return request;
  }
  // Reads the newest sent message, which has to be a submission: call it after submit() and before
  // a replacement answer is sent. The emptiness check comes first because back() on an empty
  // vector is undefined.
  uint64_t lastToken() {
    const auto sent = channel->messages();
    protocol::SubmitExtensionRequestMessage body;
    EXPECT_TRUE(!sent.empty() && protocol::decodePayload(sent.back(), body));
    return body.token;
  }
  // Runs handle() on the test's own thread, in the place of the connection's receiving thread, and
  // passes on its verdict.
  template <class T>
  bool deliver(MessageKind kind, const T& body) {
    return requests.handle(protocol::encodeMessage(kind, 0, body));
  }
  // Everything queued on the request's queue so far has run.
  void drain() {
    // The queue is serial, so this empty block runs after every block queued earlier, and
    // dispatch_sync returns once it has run.
    dispatch_sync(queue, [] {});
  }

  // Members are initialized in the order they are declared: queue has to precede delegate, and
  // channel has to precede requests, because each is passed to the later one's constructor.
  dispatch_queue_t queue = dispatch_queue_create("test.sysext.delegate", DISPATCH_QUEUE_SERIAL);
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
  ClientRequests requests{channel};
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>(queue);
};

TEST_F(ClientRequestsTest, SubmitSendsTheKindTheIdentifierAndTheMainBundle) {
  // Deactivation is not the helper's default, so the check on body.kind shows that the request's
  // own kind is sent.
  submit(OSSystemExtensionRequest::Kind::Deactivation);
  const auto sent = channel->messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, MessageKind::SubmitExtensionRequest);
  protocol::SubmitExtensionRequestMessage body;
  ASSERT_TRUE(protocol::decodePayload(sent[0], body));
  EXPECT_EQ(body.kind, protocol::ExtensionRequestKind::Deactivation);
  EXPECT_EQ(body.identifier, "com.example.camera-extension");
  EXPECT_EQ(body.bundlePath, NSBundle::mainBundle()->bundlePath()->str());
  EXPECT_EQ(requests.inFlight(), 1u);
}

TEST_F(ClientRequestsTest, EventsReachTheDelegateInOrderOnTheRequestsQueue) {
  // The caller keeps no reference: the table keeps the request alive.
  submit();
  const uint64_t token = lastToken();
  // The same approval message goes in twice to show that it leaves the entry in the table. The
  // finish then removes it, so the late failure still returns true, being well formed, but adds no
  // event.
  EXPECT_TRUE(deliver(MessageKind::ExtensionNeedsApproval, protocol::ExtensionRequestToken{token}));
  EXPECT_TRUE(deliver(MessageKind::ExtensionNeedsApproval, protocol::ExtensionRequestToken{token}));
  EXPECT_TRUE(deliver(MessageKind::ExtensionRequestFinished,
                      protocol::ExtensionRequestFinishedMessage{token, 1}));
  // Once finished, the token names nothing.
  EXPECT_TRUE(deliver(MessageKind::ExtensionRequestFailed,
                      protocol::ExtensionRequestFailedMessage{token, 1, "late"}));
  drain();
  EXPECT_THAT(delegate->events, ElementsAre("needs approval", "needs approval", "finished 1"));
  EXPECT_EQ(delegate->offQueue, 0);
  EXPECT_EQ(requests.inFlight(), 0u);
}

TEST_F(ClientRequestsTest, AFailureCarriesTheDomainCodeAndDescription) {
  submit();
  // The code and text come from the message unchanged, while the domain is added on this side; the
  // constant sent here appears as 3 in the expected string.
  deliver(MessageKind::ExtensionRequestFailed,
          protocol::ExtensionRequestFailedMessage{
              lastToken(), OSSystemExtensionErrorUnsupportedParentBundleLocation,
              "The application must be in /Applications to activate system extensions."});
  drain();
  EXPECT_THAT(delegate->events,
              ElementsAre("failed OSSystemExtensionErrorDomain 3 The application must be in "
                          "/Applications to activate system extensions."));
}

// Each round submits a new request, asks the question and reads the answer from the channel. In
// the third round the delegate would have said Replace, but it is gone before the question
// arrives, so the answer has to be false.
TEST_F(ClientRequestsTest, TheReplacementAnswerGoesBackToCamerad) {
  struct Case {
    OSSystemExtensionReplacementAction answer;
    bool keepDelegate;
    bool replace;
  };
  for (const Case& c : {Case{OSSystemExtensionReplacementActionReplace, true, true},
                        Case{OSSystemExtensionReplacementActionCancel, true, false},
                        // Nobody left to ask: what is installed stays.
                        Case{OSSystemExtensionReplacementActionReplace, false, false}}) {
    // A new delegate for each round, so that events holds just that round's question.
    delegate = std::make_shared<RecordingDelegate>(queue);
    delegate->answer = c.answer;
    submit();
    const uint64_t token = lastToken();
    if (!c.keepDelegate) delegate.reset();
    protocol::ReplacementQuestionMessage question{
        token,
        {"com.example.camera-extension", "1.9", "1.9", "/old"},
        {"com.example.camera-extension", "1.10", "1.10", "/new"}};
    EXPECT_TRUE(deliver(MessageKind::ExtensionReplacementQuestion, question));
    drain();
    if (c.keepDelegate) {
      EXPECT_THAT(delegate->events, ElementsAre("replace 1.9 at /old with 1.10"));
    }
    // Read after drain(), because the answer is sent from the block on the delegate queue and not
    // by handle() itself.
    const auto sent = channel->messages();
    ASSERT_EQ(sent.back().kind, MessageKind::ExtensionReplacementAnswer);
    protocol::ReplacementAnswerMessage answer;
    ASSERT_TRUE(protocol::decodePayload(sent.back(), answer));
    EXPECT_EQ(answer.token, token);
    EXPECT_EQ(answer.replace, c.replace);
  }
}

TEST_F(ClientRequestsTest, AnUnreachableManagerFailsTheRequestAtOnce) {
  // connect() now returns 0, so submit() fails before it gives out a token or adds an entry, which
  // is why inFlight() stays at 0.
  channel->reachable = false;
  submit();
  drain();
  ASSERT_EQ(delegate->events.size(), 1u);
  EXPECT_THAT(delegate->events[0],
              StartsWith("failed OSSystemExtensionErrorDomain 1 The system extension manager is "
                         "not reachable: camerad is not running."));
  EXPECT_EQ(requests.inFlight(), 0u);
}

TEST_F(ClientRequestsTest, ALostConnectionFailsEveryRequestMadeOnIt) {
  submit();
  submit(OSSystemExtensionRequest::Kind::Deactivation);
  // The first two requests carry generation 1; the third is submitted after this change and
  // carries 2. Losing connection 1 must therefore produce two failures and leave one request in
  // flight.
  channel->generation = 2;
  submit();
  requests.connectionLost(1);
  drain();
  EXPECT_EQ(requests.inFlight(), 1u) << "a request on the next connection lives on";
  EXPECT_EQ(delegate->events.size(), 2u);
  for (const auto& event : delegate->events) {
    EXPECT_THAT(event, StartsWith("failed OSSystemExtensionErrorDomain 1 The system extension "
                                  "manager (camerad) went away"));
  }
}

TEST_F(ClientRequestsTest, ADelegateThatIsGoneIsNotCalled) {
  submit();
  const uint64_t token = lastToken();
  // Once the fixture's reference is dropped, an expired weak_ptr proves that neither the request
  // nor the table held the delegate strongly.
  std::weak_ptr<RecordingDelegate> weak = delegate;
  delegate.reset();
  EXPECT_TRUE(weak.expired()) << "the request holds its delegate weakly";
  // With no delegate to tell, the finish still has to remove the entry.
  deliver(MessageKind::ExtensionRequestFinished,
          protocol::ExtensionRequestFinishedMessage{token, 0});
  drain();
  EXPECT_EQ(requests.inFlight(), 0u);
}

TEST_F(ClientRequestsTest, AnIdentifierTheWireWouldCutIsRefusedLocally) {
  // 300 bytes is over the identifier limit, so the request is refused before anything is sent. The
  // 9 expected below is OSSystemExtensionErrorValidationFailed.
  submit(OSSystemExtensionRequest::Kind::Activation, std::string(300, 'a'));
  drain();
  EXPECT_THAT(channel->messages(), IsEmpty());
  ASSERT_EQ(delegate->events.size(), 1u);
  EXPECT_THAT(delegate->events[0], StartsWith("failed OSSystemExtensionErrorDomain 9 "));
}

TEST_F(ClientRequestsTest, MalformedOrForeignMessagesAreRejected) {
  submit();
  protocol::Message truncated =
      protocol::encodeMessage(MessageKind::ExtensionRequestFinished, 0,
                              protocol::ExtensionRequestFinishedMessage{lastToken(), 0});
  // One byte short is enough to make decoding fail. That happens before the table is touched, so
  // the request named by the token is still in flight at the end.
  truncated.payload.pop_back();
  EXPECT_FALSE(requests.handle(truncated));
  EXPECT_FALSE(requests.handle(
      protocol::encodeMessage(MessageKind::ListDevices, 0, protocol::EmptyExtensionMessage{})));
  EXPECT_EQ(requests.inFlight(), 1u);
}

TEST(SystemExtensionMessages, RejectsValuesOutOfRange) {
  protocol::PayloadWriter out;
  // Written field by field in the order of a submission: token 7, kind 2, identifier, path. Only
  // the kind is out of range, so it is what makes read() fail.
  out.u64(7).u8(2).string("com.example").string("/Applications/Example.app");
  const auto bytes = out.take();
  protocol::PayloadReader in(bytes);
  protocol::SubmitExtensionRequestMessage body;
  EXPECT_FALSE(read(in, body)) << "kind 2 does not exist";

  // An entry with valid values has to survive encoding and decoding. The same payload with one
  // extra zero byte must then be refused, so decodePayload() has to account for the whole payload
  // and not just its start.
  protocol::PendingExtensionRequests list{
      {{1, protocol::ExtensionRequestKind::Deactivation,
        protocol::ExtensionRequestState::AwaitingReplacementAnswer, "com.example",
        "/Applications/Example.app"}}};
  protocol::Message message = protocol::encodeMessage(MessageKind::Reply, 0, list);
  protocol::PendingExtensionRequests decoded;
  ASSERT_TRUE(protocol::decodePayload(message, decoded));
  ASSERT_EQ(decoded.requests.size(), 1u);
  EXPECT_EQ(decoded.requests[0].state, protocol::ExtensionRequestState::AwaitingReplacementAnswer);
  EXPECT_EQ(decoded.requests[0].applicationPath, "/Applications/Example.app");
  message.payload.push_back(0);
  EXPECT_FALSE(protocol::decodePayload(message, decoded)) << "trailing bytes";
}

}  // namespace
}  // namespace platform::sysext
