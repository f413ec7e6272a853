/*
 * Checks opening a channel and pairing replies with requests against a scripted peer on a real
 * Unix socket. Each test starts the peer thread first and then opens the channel, and the thread's
 * script decides what is answered. The thread ends by closing its connection, and tear-down waits
 * for it before removing the folder.
 */
#include "protocol/CameradChannel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "protocol/CameraMessages.h"
#include "protocol/ControlMessages.h"

namespace platform::protocol {
namespace {

using namespace std::chrono_literals;

// A listening socket in a private folder and one thread that plays camerad
// for the single connection the test makes.
class CameradChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // A writable array, because mkdtemp replaces the six X characters in place.
    char folder[] = "/tmp/channel-test-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    path_ = folder_ / "camerad.sock";
    listener_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Listening before the thread starts lets the client connect even if accept4 has not been
    // reached yet.
    ASSERT_EQ(::listen(listener_.get(), 1), 0);
  }
  void TearDown() override {
    // A std::thread destroyed while joinable ends the process. RefusedIntroductionOpensNothing
    // joins it itself, hence the check.
    if (camerad_.joinable()) camerad_.join();
    std::filesystem::remove_all(folder_);
  }

  // Runs `serve` on the accepted connection after answering its Hello with `helloStatus`.
  void serve(int32_t helloStatus, std::function<void(int socket, PacketReceiver&)> serve) {
    camerad_ = std::thread([this, helloStatus, serve = std::move(serve)] {
      UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      PacketReceiver receiver;
      auto hello = receiver.receive(peer.get());
      if (hello.status != ReceiveStatus::Received || hello.message.kind != MessageKind::Hello) {
        return;
      }
      sendMessage(peer.get(), encodeReply(hello.message.requestId, helloStatus, HelloReply{}));
      // Names the captured function here, not the method; nullptr makes it empty, and the
      // connection then closes right after the Hello reply.
      if (serve) serve(peer.get(), receiver);
    });
  }

  std::filesystem::path folder_;
  std::filesystem::path path_;
  UniqueFd listener_;
  std::thread camerad_;
};

TEST_F(CameradChannelTest, ReplyIsTheOneMatchingTheRequestNotAnEventOrAnotherReply) {
  serve(0, [](int socket, PacketReceiver& receiver) {
    auto request = receiver.receive(socket);
    ASSERT_EQ(request.message.kind, MessageKind::StatusQuery);
    const uint64_t id = request.message.requestId;
    sendMessage(socket, encodeStatusReply(0, 0));  // an event: request id 0
    // Carries status -1, so taking this reply by mistake would show up as -1 instead of 42.
    sendMessage(socket, encodeStatusReply(id + 7, -1));
    sendMessage(socket, encodeStatusReply(id, 42));
  });
  auto channel = CameradChannel::open(path_, "channel-test");
  ASSERT_TRUE(channel.has_value());
  auto reply = channel->request(encodeMessage(MessageKind::StatusQuery, 0, StatusQueryRequest{}));
  ASSERT_TRUE(reply.has_value());
  int32_t status = 0;
  ASSERT_TRUE(decodeStatusReply(*reply, status));
  EXPECT_EQ(status, 42);
}

TEST_F(CameradChannelTest, NoReplyWhenCameradHangsUpOrStaysSilent) {
  serve(0, [](int socket, PacketReceiver& receiver) {
    receiver.receive(socket);  // the first request goes unanswered
    // Arrives after the client gave up on the first at 100 ms; shutting down now wakes its second
    // wait.
    auto second = receiver.receive(socket);
    if (second.status == ReceiveStatus::Received) ::shutdown(socket, SHUT_RDWR);
  });
  auto channel = CameradChannel::open(path_, "channel-test");
  ASSERT_TRUE(channel.has_value());
  auto query = [] { return encodeMessage(MessageKind::StatusQuery, 0, StatusQueryRequest{}); };
  EXPECT_FALSE(channel->request(query(), 100ms).has_value()) << "silence times out";
  EXPECT_FALSE(channel->request(query()).has_value()) << "a hang-up ends the wait at once";
}

TEST_F(CameradChannelTest, RefusedIntroductionOpensNothing) {
  serve(-1, nullptr);
  EXPECT_FALSE(CameradChannel::open(path_, "channel-test").has_value());
  // The path still exists in the folder after the listener is closed, so the second open fails at
  // connect, not at the Hello.
  camerad_.join();
  listener_.reset();
  EXPECT_FALSE(CameradChannel::open(path_, "channel-test").has_value()) << "nobody listens";
}

}  // namespace
}  // namespace platform::protocol
