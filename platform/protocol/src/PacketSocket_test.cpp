/*
 * Runs sendMessage and PacketReceiver against each other over a connected socket pair. Well-formed
 * messages go through sendMessage; broken ones are built by hand and pushed out by sendRaw, since
 * sendMessage would not produce them. Pipes are used to follow descriptors: whether a write at one
 * end succeeds shows if a passed descriptor works or is still open somewhere.
 */
#include "protocol/PacketSocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "protocol/CameraMessages.h"
#include "protocol/LinkMessages.h"

namespace platform::protocol {
namespace {

class PacketSocketTest : public ::testing::Test {
 protected:
  // SIGPIPE is ignored so that writing to a pipe without readers returns EPIPE instead of ending
  // the test program.
  void SetUp() override {
    ASSERT_TRUE(makeSocketPair(&sender_, &receiver_));
    ::signal(SIGPIPE, SIG_IGN);
  }

  // Sends raw bytes with `fds` attached, bypassing sendMessage's own checks.
  void sendRaw(const std::vector<uint8_t>& bytes, const std::vector<int>& fds) {
    iovec io{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    // Room for eight descriptors; the largest case below attaches seven.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    if (!fds.empty()) {
      header.msg_control = control;
      header.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
      cmsghdr* c = CMSG_FIRSTHDR(&header);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    ASSERT_GE(::sendmsg(sender_.get(), &header, 0), 0) << std::strerror(errno);
  }

  // The declared and the real payload length are separate so that they can disagree: packet(reply,
  // 0, 4, 8) announces 4 bytes and carries 8. The request id is 1 throughout.
  static std::vector<uint8_t> packet(uint16_t kind, uint16_t fds, uint32_t declaredPayload,
                                     size_t actualPayload) {
    std::vector<uint8_t> bytes(kHeaderBytes + actualPayload, 0);
    encodeHeader({kind, fds, declaredPayload, 1},
                 std::span<uint8_t, kHeaderBytes>(bytes.data(), kHeaderBytes));
    return bytes;
  }

  UniqueFd sender_;
  UniqueFd receiver_;
  PacketReceiver reader_;
};

TEST_F(PacketSocketTest, MessageWithDescriptorArrivesWhole) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  UniqueFd readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);

  FrameMessage frame;
  frame.streamId = 34;
  frame.id = 77;
  // 1280 pixels at 4 bytes each make a row of 5120.
  frame.frame.surface = {1280, 720, 5120, FourCC("BGRA")};
  std::vector<UniqueFd> fds;
  // A duplicate goes into the message, which will close it, while the test keeps its own write
  // end.
  fds.emplace_back(::dup(writeEnd.get()));
  ASSERT_EQ(sendMessage(sender_.get(),
                        encodeMessage(MessageKind::FrameDelivered, 5, frame, std::move(fds))),
            SendStatus::Sent);

  ReceiveResult result = reader_.receive(receiver_.get());
  ASSERT_EQ(result.status, ReceiveStatus::Received) << result.problem;
  EXPECT_EQ(result.message.kind, MessageKind::FrameDelivered);
  EXPECT_EQ(result.message.requestId, 5u);
  FrameMessage decoded;
  ASSERT_TRUE(decodePayload(result.message, decoded));
  EXPECT_EQ(decoded.id, 77u);
  EXPECT_EQ(decoded.frame.surface.bytesPerRow, 5120u);
  ASSERT_EQ(result.message.descriptors.size(), 1u);

  // The received descriptor is the same pipe.
  ASSERT_EQ(::write(result.message.descriptors[0].get(), "x", 1), 1);
  char byte = 0;
  ASSERT_EQ(::read(readEnd.get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
}

TEST_F(PacketSocketTest, HangUpIsClosed) {
  sender_.reset();
  EXPECT_EQ(reader_.receive(receiver_.get()).status, ReceiveStatus::Closed);
}

struct MalformedCase {
  const char* what;
  std::vector<uint8_t> bytes;
  // How many copies of the pipe's read end to attach, which need not match the count in the
  // header.
  int descriptors;
};

// Every broken packet is refused, and the descriptors it carried are closed.
TEST_F(PacketSocketTest, MalformedPacketsAreRefusedAndTheirDescriptorsClosed) {
  const uint16_t reply = static_cast<uint16_t>(MessageKind::Reply);
  const uint16_t frameDelivered = static_cast<uint16_t>(MessageKind::FrameDelivered);
  // The last case sends kHeaderBytes + kMaxMessageBytes, which overruns the receive buffer by
  // exactly one header.
  const MalformedCase cases[] = {
      {"shorter than a header", std::vector<uint8_t>(kHeaderBytes - 1, 0), 0},
      {"payload longer than declared", packet(reply, 0, 4, 8), 0},
      {"payload shorter than declared", packet(reply, 0, 8, 4), 0},
      {"unknown kind", packet(999, 0, 0, 0), 0},
      {"kind zero", packet(0, 0, 0, 0), 0},
      {"descriptor the header does not declare", packet(frameDelivered, 0, 0, 0), 1},
      {"declared descriptor that is missing", packet(frameDelivered, 1, 0, 0), 0},
      {"descriptor on a kind that takes none", packet(reply, 1, 0, 0), 1},
      {"more descriptors than the kind takes", packet(frameDelivered, 2, 0, 0), 2},
      {"far more descriptors than any kind takes", packet(frameDelivered, 7, 0, 0), 7},
      {"descriptors without a message", {}, 1},
      {"larger than a message may be", packet(reply, 0, kMaxMessageBytes, kMaxMessageBytes), 0},
  };
  // A packet has to fit the socket's send buffer or sendmsg fails with EMSGSIZE, so 1 MiB is asked
  // for to get the oversized case out.
  int sndbuf = 1 << 20;
  ::setsockopt(sender_.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
  for (const auto& c : cases) {
    int pipeEnds[2];
    // A fresh pipe for each case, so the result of one cannot depend on descriptors from another.
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    UniqueFd readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);
    // The parentheses matter: this makes c.descriptors entries that all hold the same descriptor,
    // whereas braces would list two values.
    std::vector<int> fds(c.descriptors, readEnd.get());
    sendRaw(c.bytes, fds);
    readEnd.reset();  // only the receiver holds the read end now

    // One connection serves all cases: a refused packet has been consumed whole, so the next
    // receive starts at the next packet.
    ReceiveResult result = reader_.receive(receiver_.get());
    EXPECT_EQ(result.status, ReceiveStatus::Malformed) << c.what;
    EXPECT_FALSE(result.problem.empty()) << c.what;
    if (c.descriptors > 0) {
      // No read end is left open anywhere: writing fails with EPIPE.
      EXPECT_EQ(::write(writeEnd.get(), "x", 1), -1) << c.what;
      EXPECT_EQ(errno, EPIPE) << c.what;
    }
  }
}

TEST_F(PacketSocketTest, SendRefusesWhatTheReceiverWouldReject) {
  Message tooManyFds;
  tooManyFds.kind = MessageKind::Hello;
  // Hello takes no descriptors, so a single one is enough to be refused.
  tooManyFds.descriptors.emplace_back(::dup(0));
  EXPECT_EQ(sendMessage(sender_.get(), tooManyFds), SendStatus::Failed);

  Message tooLong;
  tooLong.kind = MessageKind::Reply;
  // One byte past the limit here, and exactly the limit further down, so both sides of the
  // boundary are tested.
  tooLong.payload.resize(kMaxPayloadBytes + 1);
  EXPECT_EQ(sendMessage(sender_.get(), tooLong), SendStatus::Failed);

  Message largest;
  largest.kind = MessageKind::Reply;
  largest.payload.resize(kMaxPayloadBytes);
  int sndbuf = 1 << 20;
  ::setsockopt(sender_.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
  ASSERT_EQ(sendMessage(sender_.get(), largest), SendStatus::Sent);
  ReceiveResult result = reader_.receive(receiver_.get());
  EXPECT_EQ(result.status, ReceiveStatus::Received) << result.problem;
  EXPECT_EQ(result.message.payload.size(), kMaxPayloadBytes);
}

TEST_F(PacketSocketTest, SendToAGonePeerIsClosed) {
  // The peer is gone before the first send, which then fails with EPIPE and is reported as Closed.
  receiver_.reset();
  Message message;
  message.kind = MessageKind::ListDevices;
  EXPECT_EQ(sendMessage(sender_.get(), message), SendStatus::Closed);
}

}  // namespace
}  // namespace platform::protocol
