/*
 * Turns a flat byte string into a real packet on a socket and back into a message. makeInput
 * writes the layout that receiveInput reads. receiveInput has makeDescriptor build the descriptors
 * the input names, sends them with the raw packet through a fresh socket pair, and hands over what
 * PacketReceiver makes of it. No state is kept between calls, and the descriptors made for an
 * input close when receiveInput returns.
 */
#include "FuzzPacket.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace platform::fuzzing {
namespace {

UniqueFd makeDescriptor(DescriptorKind kind) {
  switch (kind) {
    case DescriptorKind::SealedMemfd:
    case DescriptorKind::UnsealedMemfd: {
      UniqueFd memory(::memfd_create("fuzz-surface", MFD_CLOEXEC | MFD_ALLOW_SEALING));
      if (!memory || ::ftruncate(memory.get(), 4096) != 0) return UniqueFd();
      if (kind == DescriptorKind::SealedMemfd) {
        ::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
      }
      return memory;
    }
    case DescriptorKind::Pipe: {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return UniqueFd();
      ::close(ends[1]);
      // The write end is already closed, so a read from this pipe meets end of file instead of
      // blocking.
      return UniqueFd(ends[0]);
    }
    case DescriptorKind::Socket: {
      UniqueFd first, second;
      if (!protocol::makeSocketPair(&first, &second)) return UniqueFd();
      return first;
    }
  }
  return UniqueFd();
}

}  // namespace

std::vector<uint8_t> makeInput(std::span<const DescriptorKind> descriptors,
                               std::span<const uint8_t> packet) {
  std::vector<uint8_t> input;
  input.push_back(static_cast<uint8_t>(descriptors.size()));
  for (DescriptorKind kind : descriptors) input.push_back(static_cast<uint8_t>(kind));
  input.insert(input.end(), packet.begin(), packet.end());
  return input;
}

std::optional<protocol::Message> receiveInput(const uint8_t* data, size_t size) {
  if (size == 0) return std::nullopt;
  // For data {10, 5, 2, ...}, 10 % 8 gives two descriptors, 5 % 4 is UnsealedMemfd, 2 is Pipe, and
  // the packet starts at data + 3.
  size_t count = std::min<size_t>(data[0] % 8, kMostDescriptors);
  if (size < 1 + count) return std::nullopt;
  std::vector<UniqueFd> descriptors;
  for (size_t i = 0; i < count; ++i) {
    UniqueFd descriptor =
        makeDescriptor(static_cast<DescriptorKind>(data[1 + i] % kDescriptorKinds));
    if (!descriptor) return std::nullopt;
    descriptors.push_back(std::move(descriptor));
  }
  const uint8_t* packet = data + 1 + count;
  size_t length = size - 1 - count;

  UniqueFd sender, receiver;
  if (!protocol::makeSocketPair(&sender, &receiver)) return std::nullopt;
  // Room for the largest packet the fuzzer makes.
  int room = 1 << 20;
  ::setsockopt(sender.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));

  iovec io{const_cast<uint8_t*>(packet), length};
  msghdr header{};
  header.msg_iov = &io;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostDescriptors)];
  if (!descriptors.empty()) {
    size_t bytes = sizeof(int) * descriptors.size();
    header.msg_control = control;
    header.msg_controllen = CMSG_SPACE(bytes);
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(bytes);
    for (size_t i = 0; i < descriptors.size(); ++i) {
      int fd = descriptors[i].get();
      // Copied bytewise, because CMSG_DATA need not be aligned for an int.
      std::memcpy(CMSG_DATA(c) + i * sizeof(int), &fd, sizeof(int));
    }
  }
  // Nothing reads the other end until this call is over, so a send that blocked would hang the
  // run. A packet too big for the buffer fails here and the input is dropped.
  if (::sendmsg(sender.get(), &header, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) return std::nullopt;
  sender.reset();  // an empty packet then reads as the peer hanging up

  protocol::PacketReceiver packets;
  protocol::ReceiveResult result = packets.receive(receiver.get());
  if (result.status != protocol::ReceiveStatus::Received) return std::nullopt;
  return std::move(result.message);
}

}  // namespace platform::fuzzing
