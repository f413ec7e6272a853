#include "RawPeer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol/CameraMessages.h"
#include "protocol/ControlMessages.h"
#include "protocol/SocketPath.h"

namespace camerad_testing {

namespace protocol = platform::protocol;
using platform::UniqueFd;

UniqueFd greetedConnection(const std::string& socketPath) {
  UniqueFd socket = protocol::connectToSocket(socketPath);
  if (!socket) return socket;
  protocol::HelloRequest hello;
  hello.program = "camerad_tests";
  if (protocol::sendMessage(socket.get(),
                            protocol::encodeMessage(protocol::MessageKind::Hello, 1, hello)) !=
      protocol::SendStatus::Sent) {
    return UniqueFd();
  }
  if (!receiveWanted(socket.get(), [](const protocol::Message& message) {
        return message.kind == protocol::MessageKind::Reply && message.requestId == 1;
      })) {
    return UniqueFd();
  }
  return socket;
}

std::optional<protocol::Message> receiveWanted(
    int socket, const std::function<bool(const protocol::Message&)>& wanted) {
  pollfd fd{socket, POLLIN, 0};
  protocol::PacketReceiver receiver;
  while (::poll(&fd, 1, 5000) > 0) {
    auto result = receiver.receive(socket);
    if (result.status != protocol::ReceiveStatus::Received) return std::nullopt;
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

bool stillAnswers(int connection) {
  constexpr uint64_t kRequestId = 9;
  if (protocol::sendMessage(connection,
                            protocol::encodeMessage(protocol::MessageKind::StatusQuery, kRequestId,
                                                    protocol::StatusQueryRequest{})) !=
      protocol::SendStatus::Sent) {
    return false;
  }
  auto reply = receiveWanted(connection, [](const protocol::Message& message) {
    return message.kind == protocol::MessageKind::Reply && message.requestId == kRequestId;
  });
  return reply.has_value();
}

UniqueFd sealedMemfd() {
  UniqueFd fd(::memfd_create("test-surface", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd && ::ftruncate(fd.get(), 4096) == 0) {
    ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
  }
  return fd;
}

std::optional<RawStreamClient> startStreamRaw(const std::string& socketPath, CMIODeviceID device,
                                              CMIOStreamID stream) {
  RawStreamClient client{greetedConnection(socketPath), {}};
  if (!client.connection ||
      protocol::sendMessage(client.connection.get(),
                            protocol::encodeMessage(protocol::MessageKind::StartStream, 2,
                                                    protocol::StreamRequest{device, stream})) !=
          protocol::SendStatus::Sent) {
    return std::nullopt;
  }
  auto reply = receiveWanted(client.connection.get(), [&](const protocol::Message& message) {
    if (message.kind == protocol::MessageKind::StreamLinkOpened &&
        message.descriptors.size() == 1) {
      client.link = UniqueFd(::dup(message.descriptors[0].get()));
    }
    return message.kind == protocol::MessageKind::Reply && message.requestId == 2;
  });
  int32_t status = -1;
  if (!reply || !protocol::decodeStatusReply(*reply, status) || status != 0 || !client.link) {
    return std::nullopt;
  }
  return client;
}

std::optional<RawCamera> publishRawCamera(int socket, protocol::StreamDirection direction) {
  protocol::PublishRequest publish;
  publish.providerToken = 1;
  publish.providerName = "Raw Provider";
  protocol::PublishedDevice device;
  device.name = "Raw Camera";
  device.uuid = protocol::Uuid{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  protocol::PublishedStream stream;
  stream.name = direction == protocol::StreamDirection::Sink ? "Raw Sink" : "Raw Out";
  stream.uuid = protocol::Uuid{8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
  stream.direction = direction;
  stream.formats.push_back({FourCC("BGRA"), 1280, 720, CMTimeMake(1, 30), CMTimeMake(1, 30)});
  device.streams.push_back(stream);
  publish.devices.push_back(device);
  if (protocol::sendMessage(socket,
                            protocol::encodeMessage(protocol::MessageKind::Publish, 5, publish)) !=
      protocol::SendStatus::Sent) {
    return std::nullopt;
  }
  auto reply = receiveWanted(socket, [](const protocol::Message& message) {
    return message.kind == protocol::MessageKind::Reply && message.requestId == 5;
  });
  int32_t status = -1;
  protocol::PublishReply published;
  if (!reply || !protocol::decodeReply(*reply, status, published) || status != 0 ||
      published.streamIds.size() != 1 || published.deviceIds.size() != 1) {
    return std::nullopt;
  }
  return RawCamera{published.deviceIds[0], published.streamIds[0]};
}

UniqueFd answerClientStart(int socket) {
  UniqueFd link;
  auto start = receiveWanted(socket, [&](const protocol::Message& message) {
    if (message.kind != protocol::MessageKind::ClientStart || message.descriptors.size() != 1)
      return false;
    link = UniqueFd(::dup(message.descriptors[0].get()));
    return true;
  });
  if (!start || protocol::sendMessage(socket, protocol::encodeStatusReply(start->requestId, 0)) !=
                    protocol::SendStatus::Sent) {
    return {};
  }
  return link;
}

}  // namespace camerad_testing
