/*
 * Keeps the process's single link to camerad, opened on demand and named by a generation. Callers
 * send from their own threads and, for a request, sleep on an entry in a shared table. One
 * detached reader thread per link matches replies to those entries and passes other messages to
 * the handler for their kind. When the link ends, the reader wakes the waiters and then tells the
 * observers, so later calls can connect afresh. Locks are taken in the order connectMutex_,
 * mutex_, handlersMutex_.
 */
#include "transport/Connection.h"

#include <PlatformTesting/CameradTesting.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/Immortal.h"
#include "protocol/PacketSocket.h"
#include "protocol/SocketPath.h"
#include "transport/ChannelIds.h"

namespace platform::transport {

// Shared between the reader thread and any callers using it, so the socket stays open until the
// last of them lets go. Ending a link is therefore done by shutdown, which wakes the reader.
struct Connection::Link {
  UniqueFd socket;
  uint64_t generation = 0;
  bool inherited = false;
  protocol::Uuid clientId{};
};

// True on a thread while it runs readLoop, including the handlers and observers called from there.
thread_local bool Connection::tReading_ = false;

// One request waiting for its reply; `done` and `reply` under the
// connection's mutex_.
struct Connection::Pending {
  uint64_t generation = 0;
  bool done = false;
  std::optional<protocol::Message> reply;
  tovelin::ConditionVariable woken;
};

namespace {

// The descriptor camerad handed to a process it launched, or -1. Unset
// afterwards so that the process's own children do not take it for theirs.
int takeInheritedDescriptor() {
  const char* text = std::getenv("CAMERAD_CONNECTION_FD");
  if (text == nullptr || text[0] == '\0') return -1;
  char* end = nullptr;
  long fd = std::strtol(text, &end, 10);
  ::unsetenv("CAMERAD_CONNECTION_FD");
  // The whole text must be a number: "7" gives 7, while "7x" stops at the x and gives -1.
  if (*end != '\0' || fd < 0 || fd > 65535) return -1;
  int type = 0;
  socklen_t length = sizeof(type);
  // The number is only a claim by the environment, so it is checked to be an open packet socket
  // before the process takes ownership of it.
  if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
      type != SOCK_SEQPACKET) {
    return -1;
  }
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
}

const char* programName() {
  return program_invocation_short_name != nullptr ? program_invocation_short_name : "";
}

}  // namespace

Connection& Connection::shared() {
  static Immortal<Connection> connection;
  return *connection;
}

Connection::Connection() {
  // A forked child must not talk on its parent's socket: it starts without a
  // connection (and makes its own on its first call).
  // The analysis cannot follow locks held from one handler to another.
  pthread_atfork(
      []() TOVELIN_NO_THREAD_SAFETY_ANALYSIS {
        // Holding all three locks across the fork means that no other thread is halfway through
        // changing the tables when the child gets its copy.
        Connection& self = shared();
        self.connectMutex_.lock();
        self.mutex_.lock();
        self.handlersMutex_.lock();
      },
      []() TOVELIN_NO_THREAD_SAFETY_ANALYSIS {
        Connection& self = shared();
        self.handlersMutex_.unlock();
        self.mutex_.unlock();
        self.connectMutex_.unlock();
      },
      []() TOVELIN_NO_THREAD_SAFETY_ANALYSIS { shared().afterForkInChild(); });
}

void Connection::afterForkInChild() {
  // The parent's threads do not exist here; nobody waits on these.
  link_.reset();
  pending_.clear();
  handlersMutex_.unlock();
  mutex_.unlock();
  connectMutex_.unlock();
}

void Connection::setEventHandler(protocol::MessageKind kind, EventHandler handler) {
  tovelin::MutexLock guard(handlersMutex_);
  // A later handler for the same kind replaces the earlier one, whereas disconnect observers add
  // up. The shared pointer lets the reader finish a call to a handler that has just been replaced.
  handlers_[kind] = std::make_shared<EventHandler>(std::move(handler));
}

void Connection::addDisconnectObserver(std::function<void(uint64_t)> observer) {
  tovelin::MutexLock guard(handlersMutex_);
  disconnectObservers_.push_back(
      std::make_shared<std::function<void(uint64_t)>>(std::move(observer)));
}

uint64_t Connection::ensureConnected() {
  auto link = liveLink(true);
  return link ? link->generation : 0;
}

uint64_t Connection::currentGeneration() {
  auto link = liveLink(false);
  return link ? link->generation : 0;
}

std::optional<protocol::Uuid> Connection::clientId(uint64_t generation) {
  auto link = liveLink(false);
  // A generation that is no longer current gets nothing, and no new connection is made for the
  // question.
  if (!link || link->generation != generation) return std::nullopt;
  return link->clientId;
}

std::shared_ptr<Connection::Link> Connection::liveLink(bool connect) {
  {
    tovelin::MutexLock guard(mutex_);
    if (link_ || !connect) return link_;
  }
  // Connecting has a lock of its own because openLink waits for the Hello reply, which the reader
  // can deliver only if mutex_ is free. Threads that queued here look again below and use the link
  // that the first one opened.
  tovelin::MutexLock connecting(connectMutex_);
  {
    tovelin::MutexLock guard(mutex_);
    if (link_) return link_;
  }
  auto link = openLink();
  tovelin::MutexLock guard(mutex_);
  link_ = link;
  return link;
}

std::shared_ptr<Connection::Link> Connection::openLink() {
  auto link = std::make_shared<Link>();
  int inherited = -1;
  {
    tovelin::MutexLock guard(mutex_);
    // The inherited descriptor is tried once per process; any later link goes through the socket
    // path.
    if (!inheritedTaken_) {
      inheritedTaken_ = true;
      inherited = takeInheritedDescriptor();
    }
  }
  if (inherited >= 0) {
    link->socket.reset(inherited);
    link->inherited = true;
  } else {
    link->socket = protocol::connectToSocket(protocol::configuredSocketPath());
    if (!link->socket) return nullptr;
  }
  link->generation = newChannelId();
  // The reader must run before the Hello is sent, since it is what receives the reply.
  std::thread([this, link] { readLoop(link); }).detach();

  protocol::HelloRequest hello;
  hello.program = programName();
  protocol::Message helloMessage = protocol::encodeMessage(protocol::MessageKind::Hello, 0, hello);
  // Uses requestOn and not request, which would look for a live link and wait for connectMutex_,
  // already held by this thread.
  auto reply = requestOn(link, helloMessage, kRequestTimeout);
  int32_t status = -1;
  protocol::HelloReply answer;
  if (!reply || !protocol::decodeReply(*reply, status, answer) || status != 0) {
    ::shutdown(link->socket.get(), SHUT_RDWR);
    return nullptr;
  }
  link->clientId = answer.clientId;
  return link;
}

std::optional<protocol::Message> Connection::request(protocol::Message message,
                                                     std::chrono::milliseconds timeout) {
  // From the reader, a request would wait for a reply that only it could read.
  if (tReading_) {
    std::fprintf(stderr, "platform: a request to camerad from the connection's own thread fails\n");
    return std::nullopt;
  }
  // A request that could not even be sent (camerad just went away) is tried
  // once more on a fresh connection; one that was sent is never repeated.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto link = liveLink(true);
    if (!link) return std::nullopt;
    bool sent = true;
    auto reply = requestOn(link, message, timeout, &sent);
    // With sent true, an empty reply means a timeout or a link that ended while waiting. camerad
    // may have acted on the request, so it is not repeated.
    if (reply || sent) return reply;
    {
      tovelin::MutexLock guard(mutex_);
      // Another thread may have put a newer link in place already, and that one must stay.
      if (link_ == link) link_.reset();
    }
    ::shutdown(link->socket.get(), SHUT_RDWR);
  }
  return std::nullopt;
}

std::optional<protocol::Message> Connection::requestOn(const std::shared_ptr<Link>& link,
                                                       protocol::Message& message,
                                                       std::chrono::milliseconds timeout,
                                                       bool* sent) {
  auto pending = std::make_shared<Pending>();
  pending->generation = link->generation;
  uint64_t id;
  {
    tovelin::MutexLock guard(mutex_);
    id = ++lastRequestId_;
    // The entry has to be in the table before the message goes out, or a quick reply would find
    // nobody waiting and be dropped.
    pending_[id] = pending;
  }
  message.requestId = id;
  protocol::SendStatus status = protocol::sendMessage(link->socket.get(), message);
  tovelin::MutexLock guard(mutex_);
  if (status != protocol::SendStatus::Sent) {
    pending_.erase(id);
    if (sent != nullptr) *sent = false;
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The loop ends on a reply, on the end of the link or at the deadline. In the last two cases
  // reply is still empty. A reply arriving after the erase below finds no entry and is ignored.
  while (!pending->done && pending->woken.waitUntil(mutex_, deadline)) {
  }
  pending_.erase(id);
  return std::move(pending->reply);
}

// Never connects: a message meant for one connection must not go out on a later one, where camerad
// would not know what it refers to.
bool Connection::send(uint64_t generation, const protocol::Message& message) {
  auto link = liveLink(false);
  if (!link || link->generation != generation) return false;
  return protocol::sendMessage(link->socket.get(), message) == protocol::SendStatus::Sent;
}

void Connection::disconnect() {
  std::shared_ptr<Link> link;
  {
    tovelin::MutexLock guard(mutex_);
    // Cleared before the shutdown, so that the next request opens a new link and does not pick up
    // this one.
    link = std::move(link_);
  }
  if (link) ::shutdown(link->socket.get(), SHUT_RDWR);
}

void Connection::readLoop(std::shared_ptr<Link> link) {
  protocol::PacketReceiver receiver;
  tReading_ = true;
  for (;;) {
    protocol::ReceiveResult result = receiver.receive(link->socket.get());
    if (result.status != protocol::ReceiveStatus::Received) {
      if (result.status == protocol::ReceiveStatus::Malformed) {
        std::fprintf(stderr, "platform: malformed message from camerad (%s); disconnecting\n",
                     result.problem.c_str());
      }
      break;
    }
    protocol::Message& message = result.message;
    if (message.kind == protocol::MessageKind::Reply) {
      tovelin::MutexLock guard(mutex_);
      auto found = pending_.find(message.requestId);
      // A reply counts only for a request made on this same link.
      if (found != pending_.end() && found->second->generation == link->generation) {
        found->second->reply = std::move(message);
        found->second->done = true;
        found->second->woken.notifyAll();
      }
      continue;
    }
    std::shared_ptr<EventHandler> handler;
    {
      tovelin::MutexLock guard(handlersMutex_);
      auto found = handlers_.find(message.kind);
      if (found != handlers_.end()) handler = found->second;
    }
    // Called without handlersMutex_, so a handler may itself register handlers. Nothing more is
    // read from this link until it returns, so a slow handler delays every reply.
    if (handler) (*handler)(std::move(message), link->generation);
  }
  // Runs with tReading_ still set, so a request made by an observer fails at once.
  linkEnded(link);
  tReading_ = false;
}

void Connection::linkEnded(const std::shared_ptr<Link>& link) {
  {
    tovelin::MutexLock guard(mutex_);
    if (link_ == link) link_.reset();
    for (auto& [id, pending] : pending_) {
      if (pending->generation == link->generation && !pending->done) {
        // Marked done with no reply, so the waiting callers return empty-handed now and not at
        // their timeout.
        pending->done = true;
        pending->woken.notifyAll();
      }
    }
  }
  if (link->inherited) {
    // camerad launched this extension and has now let it go: end it, as the
    // system ends an extension whose service went away.
    std::fprintf(stderr, "platform: camerad closed this extension's connection; exiting\n");
    std::fflush(stderr);
    ::_exit(0);
  }
  std::vector<std::shared_ptr<std::function<void(uint64_t)>>> observers;
  {
    tovelin::MutexLock guard(handlersMutex_);
    // Copied so that the observers run without the lock and may add others.
    observers = disconnectObservers_;
  }
  for (auto& observer : observers) (*observer)(link->generation);
}

}  // namespace platform::transport

void platform_testing::disconnectFromCamerad() {
  platform::transport::Connection::shared().disconnect();
}
