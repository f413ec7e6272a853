/*
 * Serves camerad's socket from one event loop: it accepts peers, reads their messages and matches
 * replies to the requests it sent. A message goes from onPeerEvent to dispatch, which hands a
 * reply to the callback waiting in pending_ and anything else to the handler registered for its
 * kind. Outgoing messages pass through send and request, which queue them in heldBack_, in order,
 * once a peer has too many unanswered requests. Closing has two steps: closePeer marks and queues,
 * and closeNow destroys the Peer after the current event. listen() has to succeed before run().
 */
#include "Daemon.h"

#include <CoreMediaIO/CMIOHardware.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "protocol/CameraMessages.h"
#include "protocol/SocketPath.h"

extern char** environ;

namespace camerad {

using platform::UniqueFd;
using platform::protocol::Message;
using platform::protocol::MessageKind;
using platform::protocol::ReceiveStatus;

namespace {

// Bounds how long one busy peer holds the loop. What it sent beyond this stays in the socket and
// is reported again, after other peers had a turn.
constexpr int kMessagesPerTurn = 64;
// The descriptor number a launched process finds its connection on.
constexpr int kInheritedConnectionFd = 3;

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Descriptors are handed out lowest first, so every number below a new
// descriptor is in use: past the limit less the reserve, too few are left.
bool descriptorsToSpare(int newest) {
  // Were the reserve 64 and the limit 1024, descriptor 959 would pass and 960 would not. Without a
  // known limit the answer is yes.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  return static_cast<rlim_t>(newest) + Daemon::kReservedDescriptors < limit.rlim_cur;
}

// The socket's folder must be ours and writable by nobody else; it is created 0700.
bool preparePrivateFolder(const std::filesystem::path& folder, std::string* problem) {
  std::error_code error;
  if (!std::filesystem::exists(folder, error)) {
    std::filesystem::create_directories(folder.parent_path(), error);
    // Only this last folder gets 0700; missing parents get the default mode. EEXIST is no failure,
    // because the checks below judge whatever folder is there.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      *problem = errnoText("cannot create " + folder.string());
      return false;
    }
  }
  struct stat info;
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    *problem = folder.string() + " is not a folder";
    return false;
  }
  // Only write permission for others counts: a folder of mode 0755 passes, one of 0775 is refused.
  if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *problem = folder.string() + " is not private to this user";
    return false;
  }
  return true;
}

}  // namespace

// The Hello uses the same handler table as every other kind; dispatch only adds the rule about
// when it may come.
Daemon::Daemon(DaemonOptions options) : options_(std::move(options)) {
  registerHandler(MessageKind::Hello, [this](Peer& peer, Message&& message) {
    return handleHello(peer, std::move(message));
  });
}

Daemon::~Daemon() {
  // run() clears listening_ once it has removed the socket file, so a file that appears under this
  // path later is not deleted here.
  if (listening_) ::unlink(options_.socketPath.c_str());
}

bool Daemon::listen(std::string* problem) {
  if (!loop_.valid()) {
    *problem = errnoText("epoll_create1");
    return false;
  }
  // Before anyone can know the socket: a SIGTERM right after "ready" must
  // find the handler that removes it.
  if (!loop_.handleSignals([this](int signal) { onSignal(signal); })) {
    *problem = errnoText("signalfd");
    return false;
  }
  std::filesystem::path path(options_.socketPath);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero has to fit as well, since size() + 1 bytes are copied below. With Linux's
  // 108 bytes the longest path has 107 characters.
  if (options_.socketPath.size() >= sizeof(address.sun_path)) {
    *problem = "socket path too long: " + options_.socketPath;
    return false;
  }
  std::memcpy(address.sun_path, options_.socketPath.c_str(), options_.socketPath.size() + 1);
  if (!preparePrivateFolder(path.parent_path().empty() ? "." : path.parent_path(), problem)) {
    return false;
  }

  struct stat existing;
  // lstat looks at the entry itself, so a symbolic link counts as something that is not a socket
  // and is refused. For a real socket, a connection that succeeds means a live listener; otherwise
  // the file is removed, because bind fails on an existing path.
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      *problem = options_.socketPath + " exists and is not a socket";
      return false;
    }
    if (platform::protocol::connectToSocket(options_.socketPath)) {
      *problem = "another camerad is listening on " + options_.socketPath;
      return false;
    }
    ::unlink(path.c_str());  // left over from a camerad that ended without cleaning up
  }

  // SOCK_SEQPACKET keeps message boundaries. Non-blocking matters for acceptPending, which accepts
  // until told that nothing is waiting.
  listener_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener_) {
    *problem = errnoText("socket");
    return false;
  }
  // Makes bind create the file as 0600 at once, with no moment at which it has wider permissions.
  // The umask belongs to the whole process, so it is put back straight after.
  mode_t previous = ::umask(0177);
  int bound = ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  ::umask(previous);
  if (bound != 0) {
    *problem = errnoText("bind " + options_.socketPath);
    return false;
  }
  // Set as soon as bind has made the file, so that the destructor removes it even when a later
  // step fails.
  listening_ = true;
  ::chmod(path.c_str(), 0600);
  if (::listen(listener_.get(), 128) != 0) {
    *problem = errnoText("listen");
    return false;
  }
  return loop_.watch(listener_.get(), EPOLLIN, [this](uint32_t) { acceptPending(); });
}

void Daemon::run() {
  loop_.run();
  // closeNow erases from peers_, so the ids are copied before any peer is closed.
  std::vector<PeerId> ids;
  for (auto& [id, peer] : peers_) ids.push_back(id);
  for (PeerId id : ids) closeNow(id);
  closing_.clear();
  if (listening_) {
    ::unlink(options_.socketPath.c_str());
    listening_ = false;
  }
}

void Daemon::onSignal(int signal) {
  if (signal == SIGCHLD) {
    int status;
    pid_t pid;
    // Pending SIGCHLDs merge into one, so a single delivery can stand for several children: reap
    // until none is left.
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
      for (auto& observer : childExitObservers_) observer(pid, status);
    }
    return;
  }
  loop_.stop();
}

// One handler per kind: registering a kind again replaces the earlier handler.
void Daemon::registerHandler(MessageKind kind, Handler handler) {
  handlers_[kind] = std::move(handler);
}

void Daemon::addPeerClosedObserver(std::function<void(Peer&)> observer) {
  peerClosedObservers_.push_back(std::move(observer));
}

void Daemon::addChildExitObserver(std::function<void(pid_t, int)> observer) {
  childExitObservers_.push_back(std::move(observer));
}

// The pointer is good until closeNow destroys the peer. Code that runs later, such as a timer,
// should keep the id and look it up again.
Peer* Daemon::peer(PeerId id) {
  auto found = peers_.find(id);
  return found == peers_.end() ? nullptr : found->second.get();
}

std::vector<Peer*> Daemon::peers() {
  std::vector<Peer*> all;
  for (auto& [id, peer] : peers_) all.push_back(peer.get());
  return all;
}

void Daemon::acceptPending() {
  for (;;) {
    // Clients that went away leave their stops to send: while too many wait,
    // no new client adds to them.
    if (heldBackCount_ >= kMaxHeldBackMessages) {
      restListener();
      return;
    }
    UniqueFd socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!socket) {
      // EINTR and ECONNABORTED concern one attempt, so the next is tried at once. EAGAIN means the
      // queue is empty. Other errors, such as EMFILE, would repeat immediately and therefore pause
      // accepting.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      pauseAccepting(errno);
      return;
    }
    // Each start makes a link, two descriptors until both ends went: a
    // connection that would leave fewer than kReservedDescriptors free is
    // refused, or the streams of the connections camerad has could not start.
    if (!descriptorsToSpare(socket.get())) {
      ++totals_.refused;
      // Closed before the pause, so its descriptor is free again. The pause is logged as EMFILE
      // although accept4 itself succeeded.
      socket.reset();
      pauseAccepting(EMFILE);
      return;
    }
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.uid != ::geteuid()) {
      ++totals_.refused;
      std::fprintf(stderr, "camerad: refused a peer of uid %u (pid %d)\n",
                   static_cast<unsigned>(credentials.uid), static_cast<int>(credentials.pid));
      continue;  // closing the socket is the refusal
    }
    // A peer counts from addPeer until closeNow, so one that is queued for closing still takes a
    // place. With a limit of 10, the connection that finds 9 open is accepted and the one that
    // finds 10 is refused.
    if (connectionsOfUser_[credentials.uid] >= options_.maxConnectionsPerUser) {
      ++totals_.refused;
      uint64_t heldBack = 0;
      if (overLimitLog_.admit(&heldBack)) {
        std::fprintf(stderr,
                     "camerad: refused a connection of pid %d: uid %u already has %zu open (the "
                     "limit; %llu more refused since the last report)\n",
                     static_cast<int>(credentials.pid), static_cast<unsigned>(credentials.uid),
                     options_.maxConnectionsPerUser, static_cast<unsigned long long>(heldBack));
      }
      continue;
    }
    addPeer(std::move(socket), credentials.pid, credentials.uid, false);
  }
}

void Daemon::pauseAccepting(int error) {
  uint64_t heldBack = 0;
  if (acceptFailureLog_.admit(&heldBack)) {
    std::fprintf(stderr,
                 "camerad: accept4: %s; new connections wait %lld ms between attempts (%llu more "
                 "failures since the last report)\n",
                 std::strerror(error), static_cast<long long>(kAcceptRetry.count()),
                 static_cast<unsigned long long>(heldBack));
  }
  restListener();
}

void Daemon::restListener() {
  // The listener stays readable while connections wait: without a rest the
  // loop would spin on the same failure.
  loop_.modify(listener_.get(), 0);
  // Within this class only this timer turns the listener on again. If the cause persists,
  // acceptPending comes back here and the next attempt waits another kAcceptRetry.
  loop_.addTimer(kAcceptRetry, [this] {
    if (loop_.modify(listener_.get(), EPOLLIN)) acceptPending();
  });
}

// Ids count up and are not reused, so an id kept by a timer or callback after its peer went finds
// nobody rather than a different peer. Returns null, with the socket closed, when the loop cannot
// watch it.
Peer* Daemon::addPeer(UniqueFd socket, pid_t pid, uid_t uid, bool trusted) {
  PeerId id = ++lastPeerId_;
  auto created = std::make_unique<Peer>(id, std::move(socket), pid, uid, trusted);
  Peer* raw = created.get();
  if (!loop_.watch(raw->fd(), EPOLLIN, [this, id](uint32_t events) { onPeerEvent(id, events); })) {
    return nullptr;
  }
  // Counted only once the watch is in place, so the failure above has nothing to undo.
  ++connectionsOfUser_[uid];
  peers_.emplace(id, std::move(created));
  ++totals_.accepted;
  return raw;
}

void Daemon::onPeerEvent(PeerId id, uint32_t events) {
  // Stays valid down to closeQueued at the end: until then handlers and failed sends only mark
  // peers as closing.
  Peer* current = peer(id);
  if (current == nullptr) return;
  if (events & EPOLLOUT) current->flush();
  // epoll reports EPOLLHUP and EPOLLERR even when nothing is asked for. A paused peer is not read,
  // so without this branch its hangup would be reported over and over.
  if (current->readingPaused() && (events & (EPOLLHUP | EPOLLERR))) {
    // Gone while it waited for its requests: what it sent after them goes with it.
    closePeer(id);
  } else if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
    // Both conditions are tested before each message, because the handler of the previous one may
    // have closed or paused this peer.
    for (int i = 0; i < kMessagesPerTurn && !current->closing() && !current->readingPaused(); ++i) {
      auto result = receiver_.receive(current->fd());
      if (result.status == ReceiveStatus::WouldBlock) break;
      if (result.status == ReceiveStatus::Received) {
        // Kept for the log line, since dispatch takes the message away.
        MessageKind kind = result.message.kind;
        if (!dispatch(*current, std::move(result.message))) {
          ++totals_.closedMalformed;
          std::fprintf(stderr, "camerad: closing peer %d: unexpected or malformed %s message\n",
                       static_cast<int>(current->pid()),
                       std::string(messageKindName(kind)).c_str());
          closePeer(id);
          break;
        }
        continue;
      }
      if (result.status == ReceiveStatus::Malformed) {
        ++totals_.closedMalformed;
        std::fprintf(stderr, "camerad: closing peer %d: %s\n", static_cast<int>(current->pid()),
                     result.problem.c_str());
      }
      // Every status other than WouldBlock and Received ends the connection, but only a malformed
      // message is counted and logged.
      closePeer(id);
      break;
    }
  }
  // Sends to other peers settled their own write interest (Daemon::send);
  // only this peer's flush is left to look at.
  if (current->broken()) {
    closePeer(id);
  } else {
    updateWriteInterest(*current);
  }
  closeQueued();
}

// False makes onPeerEvent close the peer as malformed. Replies skip the greeting rule, and one
// that matches no request is dropped. For the rest, equality means refusal: a peer not yet greeted
// that sends something else gives false == false, and a greeted one that repeats the Hello gives
// true == true.
bool Daemon::dispatch(Peer& peer, Message&& message) {
  if (message.kind == MessageKind::Reply) {
    handleReply(peer, std::move(message));
    return true;
  }
  // Nothing but the Hello is answered before the Hello, and it comes once.
  if (peer.greeted() == (message.kind == MessageKind::Hello)) return false;
  auto found = handlers_.find(message.kind);
  if (found == handlers_.end()) return false;  // a kind no peer may send to camerad
  return found->second(peer, std::move(message));
}

bool Daemon::handleHello(Peer& peer, Message&& message) {
  platform::protocol::HelloRequest hello;
  // The hello's program name is the peer's own claim and is not used: the
  // kernel says who the peer is (Peer::program()).
  if (!platform::protocol::decodePayload(message, hello)) return false;
  // A wrong version is answered with a status before the close is queued. Returning true keeps it
  // from being counted as malformed.
  if (hello.protocolVersion != platform::protocol::kProtocolVersion) {
    send(peer.id(), platform::protocol::encodeStatusReply(message.requestId,
                                                          kCMIOHardwareUnsupportedOperationError));
    closePeer(peer.id());
    return true;
  }
  platform::protocol::HelloReply reply{peer.clientId()};
  send(peer.id(), platform::protocol::encodeReply(message.requestId, 0, reply));
  peer.setGreeted();
  return true;
}

void Daemon::handleReply(Peer& peer, Message&& message) {
  // The key includes the peer, so a peer can only answer requests that were sent to it.
  auto found = pending_.find({peer.id(), message.requestId});
  if (found == pending_.end()) return;  // answered after its time ran out
  ReplyCallback callback = std::move(found->second.callback);
  loop_.cancelTimer(found->second.timer);
  pending_.erase(found);
  // The entry is gone and the free slot offered to held-back messages before the callback runs.
  // The callback may send new requests, which then queue behind the older ones.
  settled(peer.id());
  callback(&message);
}

// The callback gets the reply, or null when the peer is gone, the send fails or the time runs out.
// Null can arrive before this call returns. The timeout starts when the request is issued, not
// while it is held back.
void Daemon::request(PeerId id, Message message, std::chrono::milliseconds timeout,
                     ReplyCallback callback) {
  if (peer(id) == nullptr) {
    callback(nullptr);
    return;
  }
  auto waiting = heldBack_.find(id);
  // The second condition keeps the order: a request does not overtake held-back messages even when
  // a slot is free.
  if (requestsInFlight_[id] >= kMaxRequestsInFlightPerPeer ||
      (waiting != heldBack_.end() && !waiting->second.empty())) {
    heldBack_[id].push_back(HeldBack{std::move(message), timeout, std::move(callback), true});
    ++heldBackCount_;
    return;
  }
  issue(id, std::move(message), timeout, std::move(callback));
}

void Daemon::settled(PeerId id) {
  auto count = requestsInFlight_.find(id);
  if (count == requestsInFlight_.end()) return;
  if (--count->second == 0) requestsInFlight_.erase(count);
  sendHeldBack(id);
}

// Sends from the front until the next entry is a request with no slot free; plain messages need no
// slot. With one slot free and request, message, request waiting, the first two go out and the
// last stays.
void Daemon::sendHeldBack(PeerId id) {
  auto waiting = heldBack_.find(id);
  while (waiting != heldBack_.end() && !waiting->second.empty()) {
    HeldBack& next = waiting->second.front();
    if (next.request && requestsInFlight_[id] >= kMaxRequestsInFlightPerPeer) return;
    // Taken out of the queue before it is sent: a failing send can run callbacks that come back
    // into this function, and they must not find the same entry in front.
    HeldBack taken = std::move(next);
    waiting->second.pop_front();
    --heldBackCount_;
    if (taken.request) {
      issue(id, std::move(taken.message), taken.timeout, std::move(taken.callback));
    } else {
      sendNow(id, std::move(taken.message));
    }
    // Issuing may have run callbacks that changed the map.
    waiting = heldBack_.find(id);
  }
  if (waiting != heldBack_.end()) heldBack_.erase(waiting);
}

void Daemon::issue(PeerId id, Message message, std::chrono::milliseconds timeout,
                   ReplyCallback callback) {
  Peer* target = peer(id);
  if (target == nullptr) {
    callback(nullptr);
    return;
  }
  ++requestsInFlight_[id];
  uint64_t requestId = target->nextRequestId();
  // Replaces whatever id the message carried with one from the peer's own sequence.
  message.requestId = requestId;
  std::pair<PeerId, uint64_t> key{id, requestId};
  // Works from the key, not from a pointer, as the entry may be gone by then. Once it has fired, a
  // late reply finds no entry and is ignored by handleReply.
  EventLoop::TimerId timer = loop_.addTimer(timeout, [this, key] {
    auto found = pending_.find(key);
    if (found == pending_.end()) return;
    ReplyCallback late = std::move(found->second.callback);
    pending_.erase(found);
    settled(key.first);
    late(nullptr);
  });
  pending_.emplace(key, PendingRequest{std::move(callback), timer});
  // The request is in pending_ before it is sent, so failure, reply, timeout and closing all find
  // it in one place. A refused send is reported here at once; one that was accepted and then lost
  // with its peer is reported by closeNow.
  if (!sendNow(id, std::move(message))) {
    auto found = pending_.find(key);
    if (found == pending_.end()) return;
    ReplyCallback failed = std::move(found->second.callback);
    loop_.cancelTimer(timer);
    pending_.erase(found);
    settled(id);
    failed(nullptr);
  }
}

bool Daemon::send(PeerId id, Message message) {
  // Behind requests held back: a message keeps its place among them.
  if (auto waiting = heldBack_.find(id); waiting != heldBack_.end() && !waiting->second.empty()) {
    if (peer(id) == nullptr) return false;
    waiting->second.push_back(HeldBack{std::move(message), {}, nullptr, false});
    ++heldBackCount_;
    // True means only that the message is queued; it is dropped if the peer closes first.
    return true;
  }
  return sendNow(id, std::move(message));
}

bool Daemon::sendNow(PeerId id, Message message) {
  Peer* target = peer(id);
  if (target == nullptr) return false;
  bool taken = target->send(std::move(message));
  if (target->broken()) {
    closePeer(id);
  } else {
    updateWriteInterest(*target);
  }
  return taken;
}

// Only a change costs a system call: most sends go out at once and leave
// the outbox empty.
void Daemon::updateWriteInterest(Peer& peer) {
  bool wanted = peer.wantsWrite();
  if (wanted == peer.watchingWrite()) return;
  // modify sets the whole event mask, so the read interest has to be stated again, and left out
  // while reading is paused.
  if (loop_.modify(peer.fd(), (peer.readingPaused() ? 0u : EPOLLIN) | (wanted ? EPOLLOUT : 0u)))
    peer.setWatchingWrite(wanted);
}

void Daemon::pauseReading(PeerId id, bool paused) {
  Peer* target = peer(id);
  if (target == nullptr || target->readingPaused() == paused) return;
  target->setReadingPaused(paused);
  // Level-triggered: what waits on the socket is reported again at once.
  loop_.modify(target->fd(), (paused ? 0u : EPOLLIN) | (target->watchingWrite() ? EPOLLOUT : 0u));
}

// Only marks and queues: the peer stays in peers_, and pointers to it stay valid, until closeNow.
// A second call does nothing.
void Daemon::closePeer(PeerId id) {
  Peer* closing = peer(id);
  if (closing == nullptr || closing->closing()) return;
  closing->setClosing();
  // Closed from a timer or a reply as well as from a peer's event: a timer
  // due at once makes sure the close happens after the current event.
  if (closing_.empty()) loop_.addTimer(std::chrono::milliseconds(0), [this] { closeQueued(); });
  // One timer serves the whole batch, hence only for the first entry. If onPeerEvent empties the
  // queue earlier, the timer finds nothing to do.
  closing_.push_back(id);
}

void Daemon::closeQueued() {
  while (!closing_.empty()) {
    std::vector<PeerId> batch;
    // closeNow runs callbacks and observers that may close further peers. They land in the emptied
    // closing_ instead of the vector being walked, and the outer loop takes them next.
    batch.swap(closing_);
    for (PeerId id : batch) closeNow(id);
  }
}

void Daemon::closeNow(PeerId id) {
  auto found = peers_.find(id);
  if (found == peers_.end()) return;
  // Out of peers_ first, so callbacks that use this id get a null peer and their new requests fail
  // at once. The local pointer keeps the Peer alive for the observers.
  std::unique_ptr<Peer> closing = std::move(found->second);
  peers_.erase(found);
  if (auto count = connectionsOfUser_.find(closing->uid()); count != connectionsOfUser_.end()) {
    if (--count->second == 0) connectionsOfUser_.erase(count);
  }
  if (closing->unresponsive()) {
    ++totals_.closedUnresponsive;
    std::fprintf(stderr, "camerad: closing peer %d (%s): it does not read what camerad sends\n",
                 static_cast<int>(closing->pid()), closing->program().c_str());
  }
  // Before the Peer and its descriptor go, since the system may soon give the same number to
  // another connection.
  loop_.unwatch(closing->fd());

  std::vector<ReplyCallback> unanswered;
  // Keys sort by peer first, so one peer's requests lie together: for peer 7 they run from {7, 0}
  // up to the first key of a higher id.
  auto first = pending_.lower_bound({id, 0});
  for (auto it = first; it != pending_.end() && it->first.first == id;) {
    loop_.cancelTimer(it->second.timer);
    unanswered.push_back(std::move(it->second.callback));
    it = pending_.erase(it);
  }
  requestsInFlight_.erase(id);
  if (auto waiting = heldBack_.find(id); waiting != heldBack_.end()) {
    for (HeldBack& held : waiting->second) {
      --heldBackCount_;
      if (held.callback) unanswered.push_back(std::move(held.callback));
    }
    heldBack_.erase(waiting);
  }
  // Run only after pending_, requestsInFlight_ and heldBack_ hold nothing of this peer, because a
  // callback may change those maps. The observers come last, when each unanswered request has been
  // reported.
  for (auto& callback : unanswered) callback(nullptr);
  for (auto& observer : peerClosedObservers_) observer(*closing);
}

// Starts a program with one end of a socket pair already open in it. Its peer skips acceptPending,
// so the per-user limit does not stop it, yet it counts towards that user's connections. It still
// has to send a Hello like any other peer.
std::optional<Daemon::LaunchedProcess> Daemon::launch(const std::string& program,
                                                      const std::vector<std::string>& arguments,
                                                      const std::vector<std::string>& environment,
                                                      LaunchOptions options) {
  UniqueFd ours, theirs;
  if (!platform::protocol::makeSocketPair(&ours, &theirs)) return std::nullopt;
  if (theirs.get() == kInheritedConnectionFd) {
    // dup2 onto itself would keep close-on-exec; move it out of the way first.
    theirs.reset(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, kInheritedConnectionFd + 1));
    if (!theirs) return std::nullopt;
  }

  // The daemon's environment, then ours, then the caller's; a later entry wins.
  std::vector<std::string> entries;
  auto put = [&entries](const std::string& entry) {
    std::string name = entry.substr(0, entry.find('='));
    // The '=' is part of the comparison, so putting A=1 removes an older A=0 but leaves AB=2.
    std::erase_if(entries, [&](const std::string& e) {
      return e.compare(0, name.size() + 1, name + "=") == 0;
    });
    entries.push_back(entry);
  };
  for (char** e = environ; *e != nullptr; ++e) put(*e);
  put("CAMERAD_CONNECTION_FD=" + std::to_string(kInheritedConnectionFd));
  put("CAMERAD_SOCKET=" + options_.socketPath);
  put("TOVELIN_MACHINE_ROOT=" + options_.root);
  for (const auto& entry : environment) put(entry);
  // These pointers lead into the strings of `entries`, so they are collected only after the last
  // put; adding an entry could move the strings. The same holds for argv and argvStorage.
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<std::string> argvStorage{program};
  argvStorage.insert(argvStorage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : argvStorage) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate made in the child does not have close-on-exec, so this end survives the exec
  // under the agreed number.
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), kInheritedConnectionFd);
  if (options.stdoutToStderr)
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  // The child starts with the signals camerad blocks for its signalfd unblocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno, and it takes the path as given,
  // without searching PATH.
  int spawned =
      ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    std::fprintf(stderr, "camerad: cannot start %s: %s\n", program.c_str(), std::strerror(spawned));
    return std::nullopt;
  }
  // While camerad held a copy of the child's end, it would not see the hangup when the child goes.
  theirs.reset();
  // The pid is known only now. Whatever the child has sent meanwhile waits in the socket until the
  // loop reads it.
  Peer* added = addPeer(std::move(ours), pid, ::geteuid(), options.trusted);
  if (added == nullptr) return std::nullopt;
  return LaunchedProcess{pid, added->id()};
}

}  // namespace camerad
