// camerad_faulty_peer: a peer that misbehaves on camerad's socket the way a
// careless or hostile program would, speaking the wire protocol itself.
// Used by the suites that check camerad stays bounded. camerad's socket is
// CAMERAD_SOCKET.
//
//   camerad_faulty_peer burst --connections N --open-at-once K
//       connects N times, K held open at once, each greeted then closed
//   camerad_faulty_peer hold-open --connections N
//       opens and greets N connections and keeps them until stdin closes
//   camerad_faulty_peer mute --clients N --queries Q
//       N greeted connections each send Q status queries and never read
//   camerad_faulty_peer before-hello
//       sends a status query without a hello and says whether it was answered
//   camerad_faulty_peer claim --program NAME
//       greets claiming to be NAME and stays until stdin closes
//
// Each mode prints one line of "key value" pairs on stdout when it has done
// its part ("ready ..."), and the modes that stay wait for stdin to close.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "protocol/CameraMessages.h"
#include "protocol/ControlMessages.h"
#include "protocol/PacketSocket.h"
#include "protocol/SocketPath.h"

namespace {

using platform::UniqueFd;
using platform::protocol::encodeMessage;
using platform::protocol::HelloRequest;
using platform::protocol::MessageKind;
using platform::protocol::PacketReceiver;
using platform::protocol::ReceiveStatus;
using platform::protocol::SendStatus;

struct Options {
  int connections = 1;
  int openAtOnce = 1;
  int queries = 1;
  std::string program = "camerad_faulty_peer";
};

std::string socketPath() { return platform::protocol::configuredSocketPath(); }

// A connection that said hello and got its answer; invalid when camerad
// refused or closed it.
UniqueFd greetedConnection(const std::string& program) {
  UniqueFd socket = platform::protocol::connectToSocket(socketPath());
  if (!socket) return socket;
  timeval timeout{5, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  HelloRequest hello;
  hello.program = program;
  if (platform::protocol::sendMessage(socket.get(), encodeMessage(MessageKind::Hello, 1, hello)) !=
      SendStatus::Sent) {
    return UniqueFd();
  }
  PacketReceiver receiver;
  if (receiver.receive(socket.get()).status != ReceiveStatus::Received) return UniqueFd();
  return socket;
}

void waitForStdinToClose() {
  char chunk[64];
  while (::read(STDIN_FILENO, chunk, sizeof(chunk)) > 0) {
  }
}

// Whether camerad has closed its end: a send fails once it has.
bool closedByCamerad(int socket) {
  pollfd entry{socket, POLLOUT, 0};
  if (::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR))) return true;
  auto status = platform::protocol::sendMessage(
      socket, encodeMessage(MessageKind::StatusQuery, 9, platform::protocol::StatusQueryRequest{}),
      true);
  return status == SendStatus::Closed || status == SendStatus::Failed;
}

int burst(const Options& options) {
  int refused = 0;
  std::deque<UniqueFd> open;
  for (int i = 0; i < options.connections; ++i) {
    UniqueFd socket = greetedConnection(options.program);
    if (!socket) ++refused;
    open.push_back(std::move(socket));
    if (static_cast<int>(open.size()) >= options.openAtOnce) open.clear();
  }
  open.clear();
  std::printf("ready connections %d refused %d\n", options.connections, refused);
  return 0;
}

int holdOpen(const Options& options) {
  // All at once: those past what camerad can accept wait in its backlog,
  // and a hello left unanswered after two seconds counts as refused.
  std::vector<UniqueFd> open;
  for (int i = 0; i < options.connections; ++i) {
    UniqueFd socket = platform::protocol::connectToSocket(socketPath());
    if (!socket) continue;
    HelloRequest hello;
    hello.program = options.program;
    platform::protocol::sendMessage(socket.get(), encodeMessage(MessageKind::Hello, 1, hello),
                                    true);
    open.push_back(std::move(socket));
  }
  ::usleep(2'000'000);
  size_t greeted = 0;
  PacketReceiver receiver;
  for (auto& socket : open) {
    ::fcntl(socket.get(), F_SETFL, ::fcntl(socket.get(), F_GETFL) | O_NONBLOCK);
    if (receiver.receive(socket.get()).status == ReceiveStatus::Received) ++greeted;
  }
  std::printf("ready holding %zu greeted %zu\n", open.size(), greeted);
  std::fflush(stdout);
  waitForStdinToClose();
  return 0;
}

int mute(const Options& options) {
  std::vector<UniqueFd> clients;
  for (int i = 0; i < options.connections; ++i) {
    if (UniqueFd socket = greetedConnection(options.program)) clients.push_back(std::move(socket));
  }
  // For a while, as many queries as each socket takes; camerad answers each,
  // and the replies pile up on its side.
  long sent = 0;
  std::vector<int> left(clients.size(), options.queries);
  for (int round = 0; round < 150; ++round) {
    for (size_t c = 0; c < clients.size(); ++c) {
      while (left[c] > 0 && platform::protocol::sendMessage(
                                clients[c].get(),
                                encodeMessage(MessageKind::StatusQuery, 100 + left[c],
                                              platform::protocol::StatusQueryRequest{}),
                                true) == SendStatus::Sent) {
        --left[c];
        ++sent;
      }
    }
    ::usleep(10'000);
  }
  int closed = 0;
  for (auto& socket : clients) closed += closedByCamerad(socket.get()) ? 1 : 0;
  std::printf("ready clients %zu sent %ld closed %d\n", clients.size(), sent, closed);
  std::fflush(stdout);
  waitForStdinToClose();
  return 0;
}

int beforeHello() {
  UniqueFd socket = platform::protocol::connectToSocket(socketPath());
  if (!socket) return 1;
  timeval timeout{3, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  platform::protocol::sendMessage(
      socket.get(),
      encodeMessage(MessageKind::StatusQuery, 1, platform::protocol::StatusQueryRequest{}));
  PacketReceiver receiver;
  auto result = receiver.receive(socket.get());
  const char* outcome = result.status == ReceiveStatus::Received ? "answered"
                        : result.status == ReceiveStatus::Closed ? "closed"
                                                                 : "silent";
  std::printf("ready %s\n", outcome);
  return 0;
}

int claim(const Options& options) {
  UniqueFd socket = greetedConnection(options.program);
  std::printf("ready %s\n", socket ? "greeted" : "refused");
  std::fflush(stdout);
  waitForStdinToClose();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: camerad_faulty_peer MODE [options]\n");
    return 2;
  }
  std::string mode = argv[1];
  Options options;
  for (int i = 2; i < argc; ++i) {
    std::string option = argv[i];
    const char* value = i + 1 < argc ? argv[++i] : "";
    if (option == "--connections" || option == "--clients") {
      options.connections = std::atoi(value);
    } else if (option == "--open-at-once") {
      options.openAtOnce = std::atoi(value);
    } else if (option == "--queries") {
      options.queries = std::atoi(value);
    } else if (option == "--program") {
      options.program = value;
    } else {
      std::fprintf(stderr, "camerad_faulty_peer: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  int result = 2;
  if (mode == "burst")
    result = burst(options);
  else if (mode == "hold-open")
    result = holdOpen(options);
  else if (mode == "mute")
    result = mute(options);
  else if (mode == "before-hello")
    result = beforeHello();
  else if (mode == "claim")
    result = claim(options);
  else
    std::fprintf(stderr, "camerad_faulty_peer: unknown mode %s\n", mode.c_str());
  std::fflush(stdout);
  return result;
}
