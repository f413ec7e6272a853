#include "transport/DirectLink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TovelinThreadSafety.h"
#include "protocol/PacketSocket.h"

namespace platform::transport {
namespace {

using namespace std::chrono_literals;

// Only a fault waits this long.
constexpr auto kPatience = 10s;
constexpr int kPatienceMs = 10000;

// The kinds the fixture's link handles: two that are recorded, and one that
// runs the test's own action (on the reader thread).
constexpr protocol::MessageKind kRecorded = protocol::MessageKind::SinkCredit;
constexpr protocol::MessageKind kAlsoRecorded = protocol::MessageKind::SendReleased;
constexpr protocol::MessageKind kAction = protocol::MessageKind::SurfaceForgotten;
constexpr protocol::MessageKind kWithDescriptor = protocol::MessageKind::SinkBufferSent;

protocol::Message numbered(protocol::MessageKind kind, uint32_t number,
                           std::vector<UniqueFd> descriptors = {}) {
  protocol::PayloadWriter writer;
  writer.u32(number);
  return protocol::makeMessage(kind, 0, std::move(writer), std::move(descriptors));
}

uint32_t numberOf(const protocol::Message& message) {
  protocol::PayloadReader reader(message.payload);
  uint32_t number = reader.u32();
  return reader.finished() ? number : ~0u;
}

bool readableWithin(int fd, int milliseconds = kPatienceMs) {
  pollfd watched{fd, POLLIN, 0};
  return ::poll(&watched, 1, milliseconds) == 1;
}

// What the raw end reads next, giving up (as Failed) when nothing comes.
protocol::ReceiveResult receiveOn(int fd) {
  if (!readableWithin(fd)) return protocol::ReceiveResult{};
  protocol::PacketReceiver receiver;
  return receiver.receive(fd);
}

// A packet sendMessage would refuse to send: a header saying `kind` with the
// descriptors attached.
void sendRawPacket(int fd, uint16_t kind, std::vector<int> descriptors) {
  protocol::MessageHeader header;
  header.kind = kind;
  header.descriptorCount = static_cast<uint16_t>(descriptors.size());
  uint8_t bytes[protocol::kHeaderBytes];
  protocol::encodeHeader(header, bytes);
  iovec io{bytes, sizeof(bytes)};
  msghdr packet{};
  packet.msg_iov = &io;
  packet.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  if (!descriptors.empty()) {
    const size_t length = sizeof(int) * descriptors.size();
    packet.msg_control = control;
    packet.msg_controllen = CMSG_SPACE(length);
    cmsghdr* c = CMSG_FIRSTHDR(&packet);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(length);
    std::memcpy(CMSG_DATA(c), descriptors.data(), length);
  }
  ASSERT_EQ(::sendmsg(fd, &packet, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(bytes)));
}

// A link on one end of a socket pair, its raw peer on the other. The handlers
// record what they saw; the test's action runs for kAction messages. Every
// test ends with the link's state freed, so no reader outlives the fixture.
class DirectLinkTest : public ::testing::Test {
 protected:
  struct Seen {
    protocol::MessageKind kind;
    uint32_t number;
    bool operator==(const Seen&) const = default;
  };

  void SetUp() override { ASSERT_TRUE(protocol::makeSocketPair(&ours_, &peer_)); }

  void TearDown() override {
    setLink(nullptr);
    peer_.reset();
    if (started_) {
      EXPECT_TRUE(waitUntilFreed()) << "the link's state was never freed";
    }
  }

  // Handlers that record, and set `freed_` once the handlers themselves go.
  DirectLink::Handlers recordingHandlers() {
    auto canary = std::shared_ptr<void>(nullptr, [this](void*) {
      tovelin::MutexLock guard(mutex_);
      freed_ = true;
      changed_.notifyAll();
    });
    DirectLink::Handlers handlers;
    for (protocol::MessageKind kind : {kRecorded, kAlsoRecorded}) {
      handlers.byKind[kind] = [this](protocol::Message&& message) { record(message); };
    }
    handlers.byKind[kWithDescriptor] = [this](protocol::Message&& message) {
      for (const UniqueFd& descriptor : message.descriptors) {
        EXPECT_EQ(::write(descriptor.get(), "x", 1), 1);
      }
      record(message);
    };
    handlers.byKind[kAction] = [this](protocol::Message&& message) {
      record(message);
      action_(numberOf(message));
    };
    handlers.ended = [this, canary] {
      tovelin::MutexLock guard(mutex_);
      ++endedCount_;
      changed_.notifyAll();
    };
    return handlers;
  }

  void startLink(DirectLink::Handlers handlers) {
    auto link = DirectLink::start(std::move(ours_), std::move(handlers), "test peer");
    ASSERT_NE(link, nullptr);
    started_ = true;
    setLink(std::move(link));
  }
  void startLink() { startLink(recordingHandlers()); }

  void setLink(std::shared_ptr<DirectLink> link) {
    {
      tovelin::MutexLock guard(mutex_);
      std::swap(link_, link);
      changed_.notifyAll();
    }
    // The old link goes unlocked: its state may be freed with it.
  }
  // The link once startLink() has set it: a message already waiting on the
  // socket reaches its handler on the reader as soon as the link starts,
  // before start() has returned it.
  std::shared_ptr<DirectLink> startedLink() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    tovelin::MutexLock guard(mutex_);
    while (!link_ && changed_.waitUntil(mutex_, deadline)) {
    }
    return link_;
  }
  std::shared_ptr<DirectLink> link() {
    tovelin::MutexLock guard(mutex_);
    return link_;
  }

  void record(const protocol::Message& message) {
    tovelin::MutexLock guard(mutex_);
    seen_.push_back({message.kind, numberOf(message)});
    changed_.notifyAll();
  }
  std::vector<Seen> seen() {
    tovelin::MutexLock guard(mutex_);
    return seen_;
  }
  bool waitForSeen(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    tovelin::MutexLock guard(mutex_);
    while (seen_.size() < count && changed_.waitUntil(mutex_, deadline)) {
    }
    return seen_.size() >= count;
  }
  bool waitForEnded() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    tovelin::MutexLock guard(mutex_);
    while (endedCount_ == 0 && changed_.waitUntil(mutex_, deadline)) {
    }
    return endedCount_ > 0;
  }
  int endedCount() {
    tovelin::MutexLock guard(mutex_);
    return endedCount_;
  }
  bool freed() {
    tovelin::MutexLock guard(mutex_);
    return freed_;
  }
  bool waitUntilFreed() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    tovelin::MutexLock guard(mutex_);
    while (!freed_ && changed_.waitUntil(mutex_, deadline)) {
    }
    return freed_;
  }

  // Blocks a handler until the test opens the gate (or gives up).
  void waitAtGate() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    tovelin::MutexLock guard(mutex_);
    ++atGate_;
    changed_.notifyAll();
    while (!gateOpen_ && changed_.waitUntil(mutex_, deadline)) {
    }
    --atGate_;
  }
  bool waitForAtGate(int count) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    tovelin::MutexLock guard(mutex_);
    while (atGate_ < count && changed_.waitUntil(mutex_, deadline)) {
    }
    return atGate_ >= count;
  }
  void openGate() {
    tovelin::MutexLock guard(mutex_);
    gateOpen_ = true;
    changed_.notifyAll();
  }

  void sendFromPeer(const protocol::Message& message) {
    ASSERT_EQ(protocol::sendMessage(peer_.get(), message), protocol::SendStatus::Sent);
  }
  // The raw peer reads the end of the link, and nothing before it.
  void expectPeerSeesEnd() {
    protocol::ReceiveResult result = receiveOn(peer_.get());
    EXPECT_EQ(result.status, protocol::ReceiveStatus::Closed) << result.problem;
  }

  UniqueFd ours_;
  UniqueFd peer_;
  // Set before the link starts; runs on the reader thread.
  std::function<void(uint32_t number)> action_ = [](uint32_t) {};

 private:
  bool started_ = false;
  tovelin::Mutex mutex_;
  tovelin::ConditionVariable changed_;
  std::shared_ptr<DirectLink> link_ TOVELIN_GUARDED_BY(mutex_);
  std::vector<Seen> seen_ TOVELIN_GUARDED_BY(mutex_);
  int endedCount_ TOVELIN_GUARDED_BY(mutex_) = 0;
  bool freed_ TOVELIN_GUARDED_BY(mutex_) = false;
  int atGate_ TOVELIN_GUARDED_BY(mutex_) = 0;
  bool gateOpen_ TOVELIN_GUARDED_BY(mutex_) = false;
};

TEST_F(DirectLinkTest, MessagesReachTheHandlersOfTheirKindsInOrder) {
  startLink();
  std::vector<Seen> sent;
  for (uint32_t i = 0; i < 100; ++i) {
    const protocol::MessageKind kind = i % 3 == 0 ? kAlsoRecorded : kRecorded;
    sendFromPeer(numbered(kind, i));
    sent.push_back({kind, i});
  }
  ASSERT_TRUE(waitForSeen(sent.size()));
  EXPECT_EQ(seen(), sent);
  EXPECT_EQ(endedCount(), 0);
  EXPECT_FALSE(link()->hasEnded());
}

TEST_F(DirectLinkTest, EachLinkHasANewChannelId) {
  startLink();
  UniqueFd second, secondPeer;
  ASSERT_TRUE(protocol::makeSocketPair(&second, &secondPeer));
  auto other = DirectLink::start(std::move(second), {});
  ASSERT_NE(other, nullptr);
  EXPECT_GT(other->channelId(), link()->channelId());
}

TEST_F(DirectLinkTest, SendsReachThePeer) {
  startLink();
  ASSERT_TRUE(link()->send(numbered(kRecorded, 1)));
  bool wouldBlock = true;
  ASSERT_TRUE(link()->sendWithoutWaiting(numbered(kAlsoRecorded, 2), &wouldBlock));
  EXPECT_FALSE(wouldBlock);
  for (auto [kind, number] : {std::pair{kRecorded, 1u}, std::pair{kAlsoRecorded, 2u}}) {
    protocol::ReceiveResult result = receiveOn(peer_.get());
    ASSERT_EQ(result.status, protocol::ReceiveStatus::Received) << result.problem;
    EXPECT_EQ(result.message.kind, kind);
    EXPECT_EQ(numberOf(result.message), number);
  }
}

TEST_F(DirectLinkTest, AFullSocketSaysSoWithoutWaiting) {
  startLink();
  bool wouldBlock = false;
  int sent = 0;
  // The peer reads nothing: the socket's buffer fills within a few hundred.
  while (sent < 100000 && link()->sendWithoutWaiting(numbered(kRecorded, 0), &wouldBlock)) ++sent;
  EXPECT_TRUE(wouldBlock);
  EXPECT_FALSE(link()->hasEnded());
}

TEST_F(DirectLinkTest, APeerThatDoesNotReadLosesItsLinkInsteadOfHoldingTheSender) {
  startLink();
  // The peer reads nothing: a send that waited would wait for ever.
  auto sending = std::async(std::launch::async, [this] {
    int sent = 0;
    while (sent < 100000 && link()->send(numbered(kRecorded, 0))) ++sent;
    return sent;
  });
  if (sending.wait_for(kPatience) != std::future_status::ready) {
    ::shutdown(peer_.get(), SHUT_RDWR);  // lets the waiting send go, to fail the test
    FAIL() << "a send waited for a peer that does not read";
  }
  EXPECT_LT(sending.get(), 100000);
  EXPECT_TRUE(link()->hasEnded());
  EXPECT_TRUE(waitForEnded());
}

// Every way a link ends: `ended` runs once, messages behind the end are not
// handled, sends fail, and the peer reads the end. The link's first message
// is handled before the end, so each case ends a running link.
class DirectLinkEndingTest;
struct Ending {
  const char* name;
  // Sent by the peer before the link starts, behind the first message.
  std::function<void(DirectLinkEndingTest*)> inBand;
  // Done once the first message was handled.
  std::function<void(DirectLinkEndingTest*)> outOfBand;
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class DirectLinkEndingTest : public DirectLinkTest, public ::testing::WithParamInterface<Ending> {
 public:
  using DirectLinkTest::link;
  using DirectLinkTest::peer_;
  using DirectLinkTest::sendFromPeer;
};

TEST_P(DirectLinkEndingTest, EndedRunsOnceAndSendsFail) {
  action_ = [this](uint32_t number) {
    if (number == 1) startedLink()->close();
    if (number == 2) startedLink()->misbehaved("sent a test's complaint");
  };
  sendFromPeer(numbered(kRecorded, 0));
  if (GetParam().inBand) {
    GetParam().inBand(this);
    // Must not be handled: it comes after the end.
    sendFromPeer(numbered(kRecorded, 99));
  }
  startLink();
  ASSERT_TRUE(waitForSeen(1));
  if (GetParam().outOfBand) GetParam().outOfBand(this);

  ASSERT_TRUE(waitForEnded());
  for (const Seen& seen : seen()) EXPECT_NE(seen.number, 99u);
  EXPECT_TRUE(link()->hasEnded());
  EXPECT_FALSE(link()->send(numbered(kRecorded, 5)));
  bool wouldBlock = true;
  EXPECT_FALSE(link()->sendWithoutWaiting(numbered(kRecorded, 6), &wouldBlock));
  EXPECT_FALSE(wouldBlock);
  if (peer_) expectPeerSeesEnd();
  // Closing an ended link changes nothing.
  link()->close();

  setLink(nullptr);
  ASSERT_TRUE(waitUntilFreed());
  EXPECT_EQ(endedCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    , DirectLinkEndingTest,
    ::testing::Values(
        Ending{"PeerCloses", nullptr, [](DirectLinkEndingTest* test) { test->peer_.reset(); }},
        Ending{"CloseFromOutside", nullptr,
               [](DirectLinkEndingTest* test) { test->link()->close(); }},
        Ending{"MisbehavedFromOutside", nullptr,
               [](DirectLinkEndingTest* test) { test->link()->misbehaved("told by the test"); }},
        Ending{"CloseFromAHandler",
               [](DirectLinkEndingTest* test) { test->sendFromPeer(numbered(kAction, 1)); },
               nullptr},
        Ending{"MisbehavedFromAHandler",
               [](DirectLinkEndingTest* test) { test->sendFromPeer(numbered(kAction, 2)); },
               nullptr},
        Ending{"MalformedBytes",
               [](DirectLinkEndingTest* test) {
                 ASSERT_EQ(::send(test->peer_.get(), "abc", 3, MSG_NOSIGNAL), 3);
               },
               nullptr},
        Ending{"KindWithoutAHandler",
               [](DirectLinkEndingTest* test) {
                 test->sendFromPeer(protocol::makeMessage(protocol::MessageKind::Hello, 0,
                                                          protocol::PayloadWriter{}));
               },
               nullptr},
        Ending{"ReplyWithoutAHandler",
               [](DirectLinkEndingTest* test) {
                 test->sendFromPeer(protocol::makeMessage(protocol::MessageKind::Reply, 7,
                                                          protocol::PayloadWriter{}));
               },
               nullptr},
        Ending{"DescriptorOnAKindThatCarriesNone",
               [](DirectLinkEndingTest* test) {
                 sendRawPacket(test->peer_.get(), static_cast<uint16_t>(kRecorded),
                               {STDERR_FILENO});
               },
               nullptr}),
    [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

struct Refusal {
  const char* name;
  // The descriptor offered, and the other end when it has one.
  std::function<void(UniqueFd* offered, UniqueFd* other)> make;
  // Whether `other` shows the offered end was closed.
  std::function<bool(int other)> showsClosed;
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class DirectLinkRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(DirectLinkRefusalTest, OnlyASeqpacketSocketIsTakenAndARefusedOneIsClosed) {
  UniqueFd offered, other;
  GetParam().make(&offered, &other);
  bool handled = false;
  DirectLink::Handlers handlers;
  handlers.ended = [&handled] { handled = true; };
  EXPECT_EQ(DirectLink::start(std::move(offered), std::move(handlers)), nullptr);
  EXPECT_FALSE(handled);
  if (other) {
    EXPECT_TRUE(GetParam().showsClosed(other.get()));
  }
}

void makeSocketPairOf(int type, UniqueFd* offered, UniqueFd* other) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends), 0);
  offered->reset(ends[0]);
  other->reset(ends[1]);
}

bool readsEndOfFile(int fd) {
  char byte;
  return readableWithin(fd) && ::read(fd, &byte, 1) == 0;
}

INSTANTIATE_TEST_SUITE_P(
    , DirectLinkRefusalTest,
    ::testing::Values(Refusal{"StreamSocket",
                              [](UniqueFd* offered, UniqueFd* other) {
                                makeSocketPairOf(SOCK_STREAM, offered, other);
                              },
                              readsEndOfFile},
                      Refusal{"DatagramSocket",
                              [](UniqueFd* offered, UniqueFd* other) {
                                makeSocketPairOf(SOCK_DGRAM, offered, other);
                              },
                              [](int other) {
                                return ::send(other, "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
                                       errno == ECONNREFUSED;
                              }},
                      Refusal{"Pipe",
                              [](UniqueFd* offered, UniqueFd* other) {
                                int ends[2];
                                ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
                                other->reset(ends[0]);
                                offered->reset(ends[1]);
                              },
                              readsEndOfFile},
                      Refusal{"NoDescriptor", [](UniqueFd*, UniqueFd*) {}, nullptr}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(DirectLinkTest, TheSocketIsMadeCloseOnExecAndBlocking) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, ends), 0);
  const int fd = ends[0];
  ours_.reset(ends[0]);
  peer_.reset(ends[1]);
  startLink();
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  // A reader on a non-blocking socket would take "nothing yet" for an error.
  std::this_thread::sleep_for(20ms);
  sendFromPeer(numbered(kRecorded, 1));
  ASSERT_TRUE(waitForSeen(1));
  EXPECT_EQ(endedCount(), 0);
}

TEST_F(DirectLinkTest, DescriptorsTravelBothWays) {
  startLink();
  int ends[2];
  // To the link: its handler writes to the descriptor it was given.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd fromHandler(ends[0]);
  std::vector<UniqueFd> descriptors;
  descriptors.emplace_back(ends[1]);
  sendFromPeer(numbered(kWithDescriptor, 1, std::move(descriptors)));
  char byte = 0;
  ASSERT_TRUE(readableWithin(fromHandler.get()));
  ASSERT_EQ(::read(fromHandler.get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'x');

  // From the link: the peer gets one that works.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd fromPeer(ends[0]);
  descriptors.clear();
  descriptors.emplace_back(ends[1]);
  ASSERT_TRUE(link()->send(numbered(kWithDescriptor, 2, std::move(descriptors))));
  protocol::ReceiveResult result = receiveOn(peer_.get());
  ASSERT_EQ(result.status, protocol::ReceiveStatus::Received) << result.problem;
  ASSERT_EQ(result.message.descriptors.size(), 1u);
  ASSERT_EQ(::write(result.message.descriptors[0].get(), "y", 1), 1);
  ASSERT_TRUE(readableWithin(fromPeer.get()));
  ASSERT_EQ(::read(fromPeer.get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
}

TEST_F(DirectLinkTest, AHandlerThatHandsOffAndBlocksDoesNotHoldUpTheNext) {
  // Two handlers block at once: the second is read by the first's standby.
  action_ = [this](uint32_t) {
    ASSERT_TRUE(DirectLink::handOffReading());
    waitAtGate();
  };
  startLink();
  sendFromPeer(numbered(kAction, 1));
  sendFromPeer(numbered(kAction, 2));
  sendFromPeer(numbered(kRecorded, 3));
  ASSERT_TRUE(waitForSeen(3));
  EXPECT_TRUE(waitForAtGate(2));
  openGate();
  // The threads that blocked go back to reading or standing by; order holds.
  for (uint32_t i = 4; i < 20; ++i) {
    sendFromPeer(numbered(i % 2 == 0 ? kAction : kRecorded, i));
  }
  ASSERT_TRUE(waitForSeen(19));
  std::vector<Seen> expected = {{kAction, 1}, {kAction, 2}, {kRecorded, 3}};
  for (uint32_t i = 4; i < 20; ++i) expected.push_back({i % 2 == 0 ? kAction : kRecorded, i});
  EXPECT_EQ(seen(), expected);
}

TEST_F(DirectLinkTest, OnlyTheLinksReaderCanHandOff) {
  EXPECT_FALSE(DirectLink::handOffReading());
  std::promise<std::vector<bool>> answers;
  action_ = [&answers](uint32_t) {
    std::vector<bool> answered;
    answered.push_back(DirectLink::handOffReading());
    // Once handed off, this thread reads nothing to hand off.
    answered.push_back(DirectLink::handOffReading());
    answers.set_value(answered);
  };
  startLink();
  sendFromPeer(numbered(kAction, 1));
  sendFromPeer(numbered(kRecorded, 2));
  ASSERT_TRUE(waitForSeen(2));
  auto answered = answers.get_future();
  ASSERT_EQ(answered.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(answered.get(), (std::vector<bool>{true, false}));
}

// A handler that handed off is not waited for: the end may come while it
// still runs, and its link (state) lasts until it returns.
TEST_F(DirectLinkTest, AHandlerThatHandedOffMayOutliveTheEnd) {
  bool sentAfterTheEnd = true;
  action_ = [this, &sentAfterTheEnd](uint32_t) {
    std::shared_ptr<DirectLink> held = link();
    ASSERT_TRUE(DirectLink::handOffReading());
    waitAtGate();
    sentAfterTheEnd = held->send(numbered(kRecorded, 7));
  };
  startLink();
  sendFromPeer(numbered(kAction, 1));
  ASSERT_TRUE(waitForAtGate(1));
  peer_.reset();
  ASSERT_TRUE(waitForEnded());
  setLink(nullptr);
  EXPECT_FALSE(freed());
  openGate();
  ASSERT_TRUE(waitUntilFreed());
  EXPECT_FALSE(sentAfterTheEnd);
  EXPECT_EQ(endedCount(), 1);
}

TEST_F(DirectLinkTest, DroppingTheLastOwnerClosesTheLink) {
  startLink();
  std::weak_ptr<DirectLink> watched = link();
  setLink(nullptr);
  // The readers never hold the owner itself.
  EXPECT_TRUE(watched.expired());
  expectPeerSeesEnd();
  ASSERT_TRUE(waitUntilFreed());
  EXPECT_EQ(endedCount(), 1);
}

TEST_F(DirectLinkTest, ALinkMayBeDroppedFromItsOwnHandler) {
  action_ = [this](uint32_t) { setLink(nullptr); };
  startLink();
  sendFromPeer(numbered(kAction, 1));
  sendFromPeer(numbered(kRecorded, 99));
  expectPeerSeesEnd();
  ASSERT_TRUE(waitUntilFreed());
  EXPECT_EQ(seen(), (std::vector<Seen>{{kAction, 1}}));
  EXPECT_EQ(endedCount(), 1);
}

TEST_F(DirectLinkTest, TwoLinksTalkAndOnesEndIsTheOthersEnd) {
  // The far side answers each message with the next number.
  std::weak_ptr<DirectLink> far;
  tovelin::Mutex farMutex;
  bool farEnded = false;
  tovelin::ConditionVariable farChanged;
  DirectLink::Handlers farHandlers;
  farHandlers.byKind[kRecorded] = [&](protocol::Message&& message) {
    std::shared_ptr<DirectLink> self;
    {
      tovelin::MutexLock guard(farMutex);
      self = far.lock();
    }
    if (self) {
      EXPECT_TRUE(self->send(numbered(kAlsoRecorded, numberOf(message) + 1)));
    }
  };
  farHandlers.ended = [&] {
    tovelin::MutexLock guard(farMutex);
    farEnded = true;
    farChanged.notifyAll();
  };
  // Held by the test until the end, so `far` stays set while messages come.
  std::shared_ptr<DirectLink> farLink;
  {
    tovelin::MutexLock guard(farMutex);
    farLink = DirectLink::start(std::move(peer_), std::move(farHandlers), "far side");
    ASSERT_NE(farLink, nullptr);
    far = farLink;
  }
  startLink();
  for (uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(link()->send(numbered(kRecorded, i * 2)));
  ASSERT_TRUE(waitForSeen(10));
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(seen()[i], (Seen{kAlsoRecorded, i * 2 + 1}));

  farLink.reset();
  ASSERT_TRUE(waitForEnded());
  EXPECT_FALSE(link()->send(numbered(kRecorded, 0)));
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  tovelin::MutexLock guard(farMutex);
  while (!farEnded && farChanged.waitUntil(farMutex, deadline)) {
  }
  EXPECT_TRUE(farEnded);
}

// A forked child inherits the link but may neither read nor write it, and
// what it does with its copy leaves the parent's link working.
enum class ForkFrom { TheTestsThread, AHandler };

class DirectLinkForkTest : public DirectLinkTest, public ::testing::WithParamInterface<ForkFrom> {
 protected:
  // Exit status of a child: one bit per broken promise.
  static int checkInChild(DirectLink& link, int linkFd) {
    int broken = 0;
    if (link.send(numbered(kRecorded, 98))) broken |= 1;
    bool wouldBlock = false;
    if (link.sendWithoutWaiting(numbered(kRecorded, 98), &wouldBlock)) broken |= 2;
    if (!link.hasEnded()) broken |= 4;
    if (::fcntl(linkFd, F_GETFD) != -1 || errno != EBADF) broken |= 8;
    if (DirectLink::handOffReading()) broken |= 16;
    // Neither may end the parent's link.
    link.close();
    link.misbehaved("closed in a forked child");
    return broken;
  }
};

TEST_P(DirectLinkForkTest, AForkedChildCannotUseTheLinkAndLeavesTheParentsAlone) {
  const int linkFd = ours_.get();
  pid_t child = -1;
  std::promise<pid_t> forkedFromHandler;
  action_ = [&](uint32_t) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(checkInChild(*link(), linkFd));
    forkedFromHandler.set_value(pid);
  };
  startLink();
  if (GetParam() == ForkFrom::AHandler) {
    sendFromPeer(numbered(kAction, 1));
    auto forked = forkedFromHandler.get_future();
    ASSERT_EQ(forked.wait_for(kPatience), std::future_status::ready);
    child = forked.get();
  } else {
    sendFromPeer(numbered(kRecorded, 1));
    ASSERT_TRUE(waitForSeen(1));
    child = ::fork();
    if (child == 0) {
      std::shared_ptr<DirectLink> inherited = link();
      int broken = checkInChild(*inherited, linkFd);
      // Nor may its going.
      setLink(nullptr);
      inherited.reset();
      ::_exit(broken);
    }
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "broken promises (bits) in the child";

  // Nothing came from the child, and the link still works both ways.
  ASSERT_TRUE(link()->send(numbered(kAlsoRecorded, 3)));
  protocol::ReceiveResult result = receiveOn(peer_.get());
  ASSERT_EQ(result.status, protocol::ReceiveStatus::Received) << result.problem;
  EXPECT_EQ(numberOf(result.message), 3u);
  sendFromPeer(numbered(kRecorded, 4));
  ASSERT_TRUE(waitForSeen(2));
  EXPECT_EQ(seen().back(), (Seen{kRecorded, 4}));
  EXPECT_EQ(endedCount(), 0);
  EXPECT_FALSE(link()->hasEnded());
}

INSTANTIATE_TEST_SUITE_P(, DirectLinkForkTest,
                         ::testing::Values(ForkFrom::TheTestsThread, ForkFrom::AHandler),
                         [](const ::testing::TestParamInfo<ForkFrom>& info) {
                           return info.param == ForkFrom::AHandler ? "FromAHandler"
                                                                   : "FromTheTestsThread";
                         });

}  // namespace
}  // namespace platform::transport
