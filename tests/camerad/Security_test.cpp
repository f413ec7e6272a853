// camerad's defences: a private socket, peers of another user refused, and
// malformed messages closing only the connection that sent them.
#include <CoreMediaIO/CMIOHardware.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>

#include "CameradFixture.h"
#include "Cmio.h"
#include "RawPeer.h"
#include "protocol/CameraMessages.h"
#include "protocol/ControlMessages.h"
#include "protocol/PacketSocket.h"
#include "protocol/SocketPath.h"
#include "protocol/WireFormat.h"

namespace camerad_testing {
namespace {

using platform::UniqueFd;
using platform::protocol::encodeHeader;
using platform::protocol::kHeaderBytes;
using platform::protocol::MessageKind;

// Builds one packet as raw bytes, so a header can claim what the rest does not bear out.
// declaredExtra is added to the declared length only: an empty payload with 4 declares four bytes
// and carries none. The descriptor count is a claim too; sendRaw is what attaches one.
std::vector<uint8_t> packet(MessageKind kind, uint16_t descriptors, std::vector<uint8_t> payload,
                            int declaredExtra = 0) {
  std::vector<uint8_t> bytes(kHeaderBytes);
  encodeHeader({static_cast<uint16_t>(kind), descriptors,
                static_cast<uint32_t>(static_cast<int>(payload.size()) + declaredExtra), 1},
               std::span<uint8_t, kHeaderBytes>(bytes.data(), kHeaderBytes));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

// Sends the bytes as a single message, with fd attached unless it is negative.
bool sendRaw(int socket, const std::vector<uint8_t>& bytes, int fd) {
  iovec io{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  msghdr header{};
  header.msg_iov = &io;
  header.msg_iovlen = 1;
  // Control data must be aligned for cmsghdr. CMSG_SPACE sizes the buffer with trailing padding,
  // while cmsg_len below takes CMSG_LEN, which leaves that padding out.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (fd >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  // Without MSG_NOSIGNAL, writing to a connection camerad has already closed would raise SIGPIPE
  // and end the test process instead of returning an error.
  return ::sendmsg(socket, &header, MSG_NOSIGNAL) >= 0;
}

// True when camerad closed the connection within a few seconds.
bool closedByPeer(int socket) {
  // A close makes the socket readable, as data does, so recv tells them apart: 0 or an error means
  // closed, a byte means camerad answered. Five seconds of silence count as still open.
  pollfd fd{socket, POLLIN, 0};
  if (::poll(&fd, 1, 5000) <= 0) return false;
  char byte;
  return ::recv(socket, &byte, 1, 0) <= 0;
}

TEST_F(CameradTest, SocketAndItsFolderArePrivate) {
  struct stat info;
  ASSERT_EQ(::stat(camerad_->socketPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The mask strips the file type bits that st_mode also carries, leaving the permissions alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(std::filesystem::path(camerad_->socketPath()).parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(CameradTest, EndedCameradRemovesItsSocket) {
  auto ended = camerad_->stop();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << "camerad did not end cleanly";
  EXPECT_FALSE(std::filesystem::exists(camerad_->socketPath()));
}

struct MalformedCase {
  const char* what;
  std::vector<uint8_t> bytes;
  bool withPipe;  // attach a descriptor that is not a surface
};

TEST_F(CameradTest, MalformedMessagesCloseOnlyTheirConnection) {
  // A well-behaved peer that stays connected through all the cases, to show afterwards that it was
  // not disturbed.
  auto extension = startExtension();
  // 120 zero bytes in all. Offset 12 follows the first 4 and 8 byte fields, and a 1 there is the
  // low byte of the next 8 byte field.
  std::vector<uint8_t> frame(4 + 8 + 8 + 16 + 3 * 24 + 8 + 4, 0);
  frame[12] = 1;  // surface id 1, given with the descriptor
  // The rows differ in what is wrong with them, and what names the row when a check fails. The
  // oversized count ends in FF FF FF 7F, 2147483647 in little-endian order, with no bytes behind
  // it.
  const MalformedCase cases[] = {
      {"a packet shorter than a header", std::vector<uint8_t>(5, 1), false},
      {"an unknown kind", packet(static_cast<MessageKind>(999), 0, {}), false},
      {"a payload length that lies", packet(MessageKind::ListDevices, 0, {}, 4), false},
      {"a kind only camerad sends",
       packet(MessageKind::SendReleased, 0, std::vector<uint8_t>(8, 0)), false},
      {"a sink buffer, which only goes on a link",
       packet(MessageKind::SinkBufferSent, 0, std::vector<uint8_t>(8, 0)), false},
      {"a truncated request", packet(MessageKind::DescribeObject, 0, {1, 0}), false},
      {"trailing bytes", packet(MessageKind::ListDevices, 0, {0}), false},
      {"a count larger than the message",
       packet(MessageKind::Publish, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F}),
       false},
      {"a frame, which only goes on a link", packet(MessageKind::FrameDelivered, 1, frame), true},
      {"a descriptor on a request that takes none", packet(MessageKind::ListDevices, 1, {}), true},
  };
  for (const auto& c : cases) {
    // A fresh connection for each case, since the previous one should have been closed.
    UniqueFd socket = platform::protocol::connectToSocket(camerad_->socketPath());
    ASSERT_TRUE(socket) << c.what;
    // Without a pipe the first end stays -1, which sendRaw takes as no descriptor.
    int pipeEnds[2] = {-1, -1};
    if (c.withPipe) {
      ASSERT_EQ(::pipe(pipeEnds), 0);
    }
    ASSERT_TRUE(sendRaw(socket.get(), c.bytes, pipeEnds[0])) << c.what;
    EXPECT_TRUE(closedByPeer(socket.get())) << c.what;
    if (c.withPipe) {
      ::close(pipeEnds[0]);
      ::close(pipeEnds[1]);
    }
  }
  // camerad and everyone else carry on.
  EXPECT_NE(findDevice(kTestDeviceUid), 0u);
  // An answer shows that the extension's process still responds after the bad packets.
  extension->send("outstanding");
  EXPECT_TRUE(extension->waitForLine("outstanding"));
  // One close per row, so the ten rows must give exactly 10; closing a bystander as malformed
  // would raise the total.
  EXPECT_EQ(status().totals.connectionsClosedMalformed, std::size(cases));
}

// A child that becomes another user but keeps the right to open the
// private socket, so that only camerad's credential check can refuse it.
// Exit status: 0 refused, 1 accepted, 2 the child could not become that user.
int connectAsAnotherUser(const std::string& socketPath) {
  // Leaving uid 0 normally empties the permitted capabilities. This flag keeps them, but the
  // effective set is still cleared, which is why capset has to raise the one needed below.
  if (::prctl(PR_SET_KEEPCAPS, 1) != 0) return 2;
  // The group changes first, because after the user change the process no longer has the effective
  // right to change it.
  if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 2;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 splits each 64-bit capability set over two 32-bit structs; CAP_DAC_OVERRIDE lies in
  // the first.
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return 2;
  data[0].effective |= 1u << CAP_DAC_OVERRIDE;
  if (::syscall(SYS_capset, &header, data) != 0) return 2;
  UniqueFd socket = platform::protocol::connectToSocket(socketPath);
  // Failing to connect says nothing about the credential check, so it counts as 2 and not as a
  // refusal.
  if (!socket) return 2;
  // A well-formed request, so a close cannot be put down to a malformed message, and an accepting
  // camerad has something to answer.
  auto hello = packet(MessageKind::ListDevices, 0, {});
  // The result is ignored because camerad may already have closed the connection; closedByPeer
  // decides.
  sendRaw(socket.get(), hello, -1);
  return closedByPeer(socket.get()) ? 0 : 1;
}

TEST_F(CameradTest, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  pid_t child = ::fork();
  // _exit ends the child without running the fixture's teardown or exit handlers, which belong to
  // the parent.
  if (child == 0) ::_exit(connectAsAnotherUser(camerad_->socketPath()));
  int waitStatus = 0;
  ASSERT_EQ(::waitpid(child, &waitStatus, 0), child);
  ASSERT_TRUE(WIFEXITED(waitStatus));
  if (WEXITSTATUS(waitStatus) == 2) GTEST_SKIP() << "could not act as another user here";
  EXPECT_EQ(WEXITSTATUS(waitStatus), 0) << "camerad accepted a peer of another user";
  // Read from the parent, whose user camerad accepts; it ties the close the child saw to a counted
  // refusal.
  EXPECT_EQ(status().totals.peersRefused, 1u);
}

}  // namespace
}  // namespace camerad_testing
