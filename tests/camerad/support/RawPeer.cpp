#include "RawPeer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol/CameraMessages.h"
#include "protocol/SocketPath.h"

namespace camerad_testing {

using namespace platform::transport;
using platform::UniqueFd;

UniqueFd greetedConnection(const std::string& socketPath) {
  UniqueFd socket = connectToSocket(socketPath);
  if (!socket) return socket;
  HelloRequest hello;
  hello.program = "camerad_tests";
  if (sendMessage(socket.get(), encodeMessage(MessageKind::Hello, 1, hello)) != SendStatus::Sent) {
    return UniqueFd();
  }
  if (!receiveWanted(socket.get(), [](const Message& message) {
        return message.kind == MessageKind::Reply && message.requestId == 1;
      })) {
    return UniqueFd();
  }
  return socket;
}

std::optional<Message> receiveWanted(int socket,
                                     const std::function<bool(const Message&)>& wanted) {
  pollfd fd{socket, POLLIN, 0};
  PacketReceiver receiver;
  while (::poll(&fd, 1, 5000) > 0) {
    auto result = receiver.receive(socket);
    if (result.status != ReceiveStatus::Received) return std::nullopt;
    if (wanted(result.message)) return std::move(result.message);
  }
  return std::nullopt;
}

bool closedAfterItsReplies(int socket) {
  pollfd fd{socket, POLLIN, 0};
  char packet[512];
  while (::poll(&fd, 1, 5000) > 0) {
    if (::recv(socket, packet, sizeof(packet), 0) <= 0) return true;
  }
  return false;
}

UniqueFd sealedMemfd() {
  UniqueFd fd(::memfd_create("test-surface", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd && ::ftruncate(fd.get(), 4096) == 0) {
    ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
  }
  return fd;
}

}  // namespace camerad_testing
