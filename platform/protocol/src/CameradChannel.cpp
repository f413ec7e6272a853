/*
 * Connects to camerad's socket, introduces the program with a Hello, and then sends requests one
 * at a time, waiting for each answer. Opening uses the same request call as later traffic, so a
 * channel is handed out only after one full round trip has worked.
 */
#include "protocol/CameradChannel.h"

#include <poll.h>

#include <cerrno>
#include <utility>

#include "protocol/CameraMessages.h"
#include "protocol/SocketPath.h"

namespace platform::protocol {

std::optional<CameradChannel> CameradChannel::open(const std::string& socketPath,
                                                   const std::string& program) {
  UniqueFd socket = connectToSocket(socketPath);
  if (!socket) return std::nullopt;
  CameradChannel channel(std::move(socket));
  HelloRequest hello;
  hello.program = program;
  auto reply = channel.request(encodeMessage(MessageKind::Hello, 0, hello));
  int32_t status = -1;
  HelloReply answer;
  if (!reply || !decodeReply(*reply, status, answer) || status != 0) return std::nullopt;
  return channel;
}

std::optional<Message> CameradChannel::request(Message message, std::chrono::milliseconds timeout) {
  // Replaces any id the caller encoded. A reply that comes after its request timed out then
  // carries an older id and is skipped by the next call.
  message.requestId = ++lastRequestId_;
  if (sendMessage(socket_.get(), message) != SendStatus::Sent) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rounded down to whole milliseconds: 0.4 ms left becomes 0 and ends the wait. A negative
    // value must not reach poll, which would wait without limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd readable{socket_.get(), POLLIN, 0};
    int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ReceiveResult received = receiver_.receive(socket_.get());
    if (received.status != ReceiveStatus::Received) return std::nullopt;
    if (received.message.kind == MessageKind::Reply &&
        received.message.requestId == message.requestId) {
      return std::move(received.message);
    }
  }
}

}  // namespace platform::protocol
