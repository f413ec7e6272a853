#include "transport/DirectLink.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "TovelinThreadSafety.h"
#include "protocol/PacketSocket.h"
#include "transport/ChannelIds.h"
#include "transport/ReadingTurn.h"

namespace platform::transport {

struct DirectLink::Key {};

// What the reader threads share with the owner. They hold this, never the
// DirectLink, so the owner's going is what closes the link.
struct DirectLink::State {
  State(UniqueFd socketIn, Handlers handlersIn, std::string peerIn);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  bool usable() const { return !ended.load() && !forgotten.load(); }
  void close();
  // On the thread that read the end: no thread reads after it, and `ended` runs.
  void finish();
  // After a handler handed reading off: reads on if the turn is still free,
  // else waits as the standby; false when this thread should end instead.
  bool awaitReadingTurn();

  static void readLoop(std::shared_ptr<State> state);
  static void watchForks();
  // In a forked child, with the registry's lock held since before the fork.
  static void forgetAllInForkedChild() TOVELIN_REQUIRES(registryMutex);

  // Never changed while a thread may use it: in a forked child the socket is
  // closed by number and `forgotten` tells the destructor so.
  UniqueFd socket;
  const Handlers handlers;
  const std::string peer;
  ReadingTurn turn;

  std::atomic<bool> closing{false};    // close() or misbehaved() was called
  std::atomic<bool> ended{false};      // sends fail
  std::atomic<bool> forgotten{false};  // set in a forked child only

  // Every state alive, so that a forked child can close their sockets
  // without allocating or taking any lock a vanished thread might hold.
  inline static tovelin::Mutex registryMutex;
  inline static State* first TOVELIN_GUARDED_BY(registryMutex) = nullptr;
  State* previous TOVELIN_GUARDED_BY(registryMutex) = nullptr;
  State* next TOVELIN_GUARDED_BY(registryMutex) = nullptr;

  // The state the calling thread reads, while it is that link's reader; kept
  // apart from the connection's own, so neither is taken for the other.
  static thread_local const std::shared_ptr<State>* reading;
};

thread_local const std::shared_ptr<DirectLink::State>* DirectLink::State::reading = nullptr;

DirectLink::State::State(UniqueFd socketIn, Handlers handlersIn, std::string peerIn)
    : socket(std::move(socketIn)),
      handlers(std::move(handlersIn)),
      peer(std::move(peerIn)),
      turn(socket.get()) {
  tovelin::MutexLock guard(registryMutex);
  next = first;
  if (first != nullptr) first->previous = this;
  first = this;
}

DirectLink::State::~State() {
  tovelin::MutexLock guard(registryMutex);
  if (previous != nullptr) {
    previous->next = next;
  } else {
    first = next;
  }
  if (next != nullptr) next->previous = previous;
  // Under the lock, so that a fork never copies a socket no state accounts for.
  if (forgotten.load()) {
    [[maybe_unused]] int closedAlready = socket.release();
  } else {
    socket.reset();
  }
}

void DirectLink::State::watchForks() {
  // The analysis cannot follow a lock held from one handler to another.
  ::pthread_atfork([]() TOVELIN_NO_THREAD_SAFETY_ANALYSIS { registryMutex.lock(); },
                   []() TOVELIN_NO_THREAD_SAFETY_ANALYSIS { registryMutex.unlock(); },
                   []() TOVELIN_NO_THREAD_SAFETY_ANALYSIS {
                     forgetAllInForkedChild();
                     registryMutex.unlock();
                   });
}

void DirectLink::State::forgetAllInForkedChild() {
  // Only this thread exists here. close(), never shutdown(): the socket is
  // the parent's too, and its link goes on. The reading turn is left alone
  // for the same reason (its epoll and eventfd are shared with the parent).
  for (State* state = first; state != nullptr; state = state->next) {
    state->forgotten.store(true);
    ::close(state->socket.get());
  }
  // The forking thread may have been a reader: it reads no more.
  reading = nullptr;
}

void DirectLink::State::close() {
  if (forgotten.load()) return;
  closing.store(true);
  ended.store(true);
  // Wakes the reader (and a parked standby) with end of file.
  ::shutdown(socket.get(), SHUT_RDWR);
}

void DirectLink::State::readLoop(std::shared_ptr<State> state) {
  protocol::PacketReceiver receiver;
  for (;;) {
    reading = &state;
    protocol::ReceiveResult result = receiver.receive(state->socket.get());
    if (result.status != protocol::ReceiveStatus::Received) {
      if (result.status == protocol::ReceiveStatus::Malformed) {
        std::fprintf(stderr, "platform: link to %s: malformed message (%s); closing it\n",
                     state->peer.c_str(), result.problem.c_str());
      } else if (result.status != protocol::ReceiveStatus::Closed && !state->closing.load()) {
        std::fprintf(stderr, "platform: link to %s: reading failed (%s); closing it\n",
                     state->peer.c_str(), result.problem.c_str());
      }
      break;
    }
    // What was queued before close() is dropped with the link.
    if (state->closing.load()) break;
    protocol::Message& message = result.message;
    auto found = state->handlers.byKind.find(message.kind);
    if (found == state->handlers.byKind.end() || !found->second) {
      const std::string_view kind = protocol::messageKindName(message.kind);
      std::fprintf(stderr, "platform: link to %s: unexpected %.*s message; closing it\n",
                   state->peer.c_str(), static_cast<int>(kind.size()), kind.data());
      break;
    }
    found->second(std::move(message));
    // A handler that forked: in the child this thread leaves the link alone.
    if (state->forgotten.load()) return;
    if (reading == nullptr && !state->awaitReadingTurn()) return;
  }
  state->finish();
}

void DirectLink::State::finish() {
  ended.store(true);
  // The peer learns of an end it did not cause itself.
  ::shutdown(socket.get(), SHUT_RDWR);
  // From here no other thread takes the turn, so no handler starts again.
  turn.end();
  reading = nullptr;
  if (handlers.ended) handlers.ended();
}

bool DirectLink::State::awaitReadingTurn() {
  switch (turn.takeBack()) {
    case ReadingTurn::Next::Read:
      return true;
    case ReadingTurn::Next::Park:
      return turn.park();
    case ReadingTurn::Next::End:
      break;
  }
  return false;
}

DirectLink::DirectLink(const Key&, std::shared_ptr<State> state)
    : state_(std::move(state)), channelId_(newChannelId()) {}

DirectLink::~DirectLink() { state_->close(); }

std::shared_ptr<DirectLink> DirectLink::start(UniqueFd socket, Handlers handlers,
                                              std::string peer) {
  int type = 0;
  socklen_t length = sizeof(type);
  if (!socket || ::getsockopt(socket.get(), SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
      type != SOCK_SEQPACKET) {
    std::fprintf(stderr, "platform: link to %s: not a SOCK_SEQPACKET socket; refused\n",
                 peer.c_str());
    return nullptr;
  }
  ::fcntl(socket.get(), F_SETFD, FD_CLOEXEC);
  // The reader waits in recvmsg; sends ask not to wait, per message.
  const int statusFlags = ::fcntl(socket.get(), F_GETFL);
  if (statusFlags >= 0 && (statusFlags & O_NONBLOCK) != 0) {
    ::fcntl(socket.get(), F_SETFL, statusFlags & ~O_NONBLOCK);
  }

  static const bool forksWatched = (State::watchForks(), true);
  (void)forksWatched;

  auto state = std::make_shared<State>(std::move(socket), std::move(handlers), std::move(peer));
  auto link = std::make_shared<DirectLink>(Key{}, state);
  try {
    std::thread([state = std::move(state)]() mutable {
      State::readLoop(std::move(state));
    }).detach();
  } catch (const std::system_error&) {
    std::fprintf(stderr, "platform: link to %s: no thread to read it; closing it\n",
                 link->state_->peer.c_str());
    return nullptr;
  }
  return link;
}

bool DirectLink::send(const protocol::Message& message) {
  if (!state_->usable()) return false;
  protocol::SendStatus status =
      protocol::sendMessage(state_->socket.get(), message, /*dontWait=*/true);
  if (status == protocol::SendStatus::WouldBlock) {
    // A peer that keeps up never has this much unread (frames and credits
    // are bounded far below it): it stopped reading, and waiting for it
    // would hold up this thread and everyone it serves.
    misbehaved("does not read its link (its socket is full)");
    return false;
  }
  return status == protocol::SendStatus::Sent;
}

bool DirectLink::sendWithoutWaiting(const protocol::Message& message, bool* wouldBlock) {
  *wouldBlock = false;
  if (!state_->usable()) return false;
  protocol::SendStatus status =
      protocol::sendMessage(state_->socket.get(), message, /*dontWait=*/true);
  *wouldBlock = status == protocol::SendStatus::WouldBlock;
  return status == protocol::SendStatus::Sent;
}

void DirectLink::misbehaved(const char* what) {
  std::fprintf(stderr, "platform: link to %s: %s; closing it\n", state_->peer.c_str(), what);
  state_->close();
}

void DirectLink::close() { state_->close(); }

bool DirectLink::hasEnded() const { return !state_->usable(); }

bool DirectLink::handOffReading() {
  const std::shared_ptr<State>* reading = State::reading;
  if (reading == nullptr) return false;
  std::shared_ptr<State> state = *reading;
  switch (state->turn.handOff()) {
    case ReadingTurn::HandOff::Failed:
      return false;
    case ReadingTurn::HandOff::Parked:
      break;
    case ReadingTurn::HandOff::StartThread:
      try {
        std::thread([state] {
          if (state->turn.park()) State::readLoop(state);
        }).detach();
      } catch (const std::system_error&) {
        // No thread to spare: this one stays the reader, unless another
        // thread whose work ended has already read on.
        if (state->turn.threadNotStarted()) return false;
      }
      break;
  }
  State::reading = nullptr;
  return true;
}

}  // namespace platform::transport
