/*
 * Sends and receives whole messages, with file descriptors attached, over a packet socket. Each
 * message travels as one packet: a fixed header, then the payload, with descriptors as SCM_RIGHTS
 * control data. The sender checks a message against its kind's limits before anything goes out,
 * and the receiver checks sizes, kind and descriptor count again before it fills in a message.
 * Interrupted calls are retried, and other errors are mapped to a status for the caller.
 */
#include "protocol/PacketSocket.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

namespace platform::protocol {
namespace {

// Room for a few more descriptors than any kind allows, so that a packet
// carrying too many is seen whole (and closed) instead of cut off.
constexpr unsigned kDescriptorRoom = kMaxDescriptors + 6;

std::string describeErrno(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

// One buffer serves all receives; each payload is copied out of it, so the next packet may
// overwrite it.
PacketReceiver::PacketReceiver() : buffer_(kMaxMessageBytes) {}

ReceiveResult PacketReceiver::receive(int socket) {
  ReceiveResult result;
  iovec io{buffer_.data(), buffer_.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kDescriptorRoom)];
  msghdr header{};
  header.msg_iov = &io;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof(control);

  ssize_t length;
  do {
    // Close-on-exec is set as the descriptors arrive, leaving no gap in which a process started by
    // another thread could inherit them.
    length = ::recvmsg(socket, &header, MSG_CMSG_CLOEXEC);
  } while (length < 0 && errno == EINTR);
  if (length < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      result.status = ReceiveStatus::WouldBlock;
    } else if (errno == ECONNRESET) {
      result.status = ReceiveStatus::Closed;
    } else {
      result.status = ReceiveStatus::Failed;
      result.problem = describeErrno("recvmsg");
    }
    return result;
  }

  // Take ownership of every descriptor first, so each is closed on any rejection.
  std::vector<UniqueFd> descriptors;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len counts the control header too. With two descriptors it is CMSG_LEN(0) + 8, which
    // gives 8 / 4 = 2.
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const unsigned char* data = CMSG_DATA(c);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, data + i * sizeof(int), sizeof(int));
      descriptors.emplace_back(fd);
    }
  }

  auto malformed = [&](std::string problem) {
    result.status = ReceiveStatus::Malformed;
    result.problem = std::move(problem);
    return std::move(result);
  };
  // A hang-up and an empty packet both read as length 0; attached descriptors tell that it was a
  // packet.
  if (length == 0) {
    if (!descriptors.empty()) return malformed("descriptors without a message");
    result.status = ReceiveStatus::Closed;
    return result;
  }
  // The kernel has already dropped what did not fit, so the rest of a cut packet cannot be fetched
  // and the whole is refused.
  if (header.msg_flags & MSG_TRUNC) return malformed("packet larger than a message may be");
  if (header.msg_flags & MSG_CTRUNC) return malformed("too many descriptors");
  if (static_cast<size_t>(length) < kHeaderBytes) return malformed("packet shorter than a header");

  MessageHeader wire =
      decodeHeader(std::span<const uint8_t, kHeaderBytes>(buffer_.data(), kHeaderBytes));
  if (wire.payloadLength != static_cast<size_t>(length) - kHeaderBytes) {
    return malformed("payload length does not match the packet");
  }
  auto info = messageKindInfo(wire.kind);
  if (!info) return malformed("unknown message kind " + std::to_string(wire.kind));
  // Runs before the per-kind limit: a packet that declares 1 and carries 2 fails here, while one
  // that truthfully declares 2 for a kind taking 1 fails below.
  if (wire.descriptorCount != descriptors.size()) {
    return malformed("descriptor count does not match the header");
  }
  if (descriptors.size() > info->maxFds) {
    return malformed("too many descriptors for " + std::string(info->name));
  }

  result.status = ReceiveStatus::Received;
  result.message.kind = info->kind;
  result.message.requestId = wire.requestId;
  result.message.payload.assign(buffer_.begin() + kHeaderBytes, buffer_.begin() + length);
  result.message.descriptors = std::move(descriptors);
  return result;
}

SendStatus sendMessage(int socket, const Message& message, bool dontWait) {
  // The fds and control arrays below have kMaxDescriptors slots, so a kind's maxFds must not
  // exceed that.
  auto info = messageKindInfo(static_cast<uint16_t>(message.kind));
  if (!info || message.payload.size() > kMaxPayloadBytes ||
      message.descriptors.size() > info->maxFds) {
    return SendStatus::Failed;
  }
  MessageHeader wire;
  wire.kind = static_cast<uint16_t>(message.kind);
  wire.descriptorCount = static_cast<uint16_t>(message.descriptors.size());
  wire.payloadLength = static_cast<uint32_t>(message.payload.size());
  wire.requestId = message.requestId;
  uint8_t headerBytes[kHeaderBytes];
  encodeHeader(wire, headerBytes);

  iovec io[2] = {{headerBytes, kHeaderBytes},
                 {const_cast<uint8_t*>(message.payload.data()), message.payload.size()}};
  msghdr header{};
  header.msg_iov = io;
  header.msg_iovlen = message.payload.empty() ? 1 : 2;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
  if (!message.descriptors.empty()) {
    size_t bytes = sizeof(int) * message.descriptors.size();
    header.msg_control = control;
    header.msg_controllen = CMSG_SPACE(bytes);
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(bytes);
    int fds[kMaxDescriptors];
    // The kernel gives the receiver its own copies; these stay owned by the message and close with
    // it.
    for (size_t i = 0; i < message.descriptors.size(); ++i) fds[i] = message.descriptors[i].get();
    std::memcpy(CMSG_DATA(c), fds, bytes);
  }

  // Without MSG_NOSIGNAL a gone peer would raise SIGPIPE, which by default ends the process; with
  // it the send fails with EPIPE.
  int flags = MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0);
  ssize_t sent;
  do {
    sent = ::sendmsg(socket, &header, flags);
  } while (sent < 0 && errno == EINTR);
  // A packet socket sends all or nothing, so there is no partial length to handle.
  if (sent >= 0) return SendStatus::Sent;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return SendStatus::WouldBlock;
  if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) return SendStatus::Closed;
  return SendStatus::Failed;
}

bool makeSocketPair(UniqueFd* first, UniqueFd* second) {
  int fds[2];
  // On failure both arguments keep what they held.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
  first->reset(fds[0]);
  second->reset(fds[1]);
  return true;
}

}  // namespace platform::protocol
