// camerad's connections and message dispatch: the listening socket, every
// peer, one handler table from message kind to handler, camerad's own
// requests to peers, and the processes camerad launches.
//
// Services (the camera service, the system-extension manager) attach by
// registering handlers for their message kinds and observers of peers that
// go away; nothing else in the daemon knows about them.
//
// Launching a process (an extension camerad starts itself, or a helper it
// supervises): see launch(). The child inherits one end of a socketpair as
// fd 3 with CAMERAD_CONNECTION_FD=3 in its environment; the platform library
// in the child uses that connection instead of the socket, and ends the
// child when camerad goes. For an extension the daemon marks the other end
// trusted(), which is what lets it publish devices.
//
// Bounds: camerad has at most kMaxRequestsInFlightPerPeer requests of its
// own unanswered at one peer (an extension: starts and stops for clients);
// further ones, and the messages sent to that peer behind them, wait here in
// order until a reply or a timeout makes room, so that no burst of clients
// fills the peer's outbox and has it closed as a peer that does not read.
// While kMaxHeldBackMessages wait in all, no new connection is accepted (the
// listener rests, as below); a service bounds what each client may have in
// flight by pausing its reading (pauseReading).
//
// Each user may hold at most maxConnectionsPerUser connections; one
// more is refused (closed at once, counted, logged once per interval). When
// accept fails for want of descriptors or memory, or a new connection would
// leave fewer than kReservedDescriptors free for the links camerad makes
// for the connections it has, the listener rests for kAcceptRetry and the
// failure is logged once per interval, while those connections are served
// as before. Closing a peer costs in
// proportion to what that peer held, never a pass over every peer.
//
// Thread: the daemon's event loop thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EventLoop.h"
#include "LogThrottle.h"
#include "Peer.h"
#include "protocol/MessageKind.h"

namespace camerad {

struct DaemonOptions {
  std::string root;
  std::string socketPath;
  bool allowManualPublish = false;
  size_t maxConnectionsPerUser = 256;
};

struct ConnectionTotals {
  uint64_t accepted = 0;
  uint64_t refused = 0;
  uint64_t closedMalformed = 0;
  uint64_t closedUnresponsive = 0;
};

class Daemon {
 public:
  static constexpr unsigned kReservedDescriptors = 32;
  static constexpr size_t kMaxRequestsInFlightPerPeer = 32;
  static constexpr size_t kMaxHeldBackMessages = 1024;

  // Returns false when the message is malformed: the peer is then closed.
  using Handler = std::function<bool(Peer& peer, platform::protocol::Message&& message)>;
  // The reply, or null when the peer went away or did not answer in time.
  using ReplyCallback = std::function<void(const platform::protocol::Message* reply)>;

  explicit Daemon(DaemonOptions options);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  const DaemonOptions& options() const { return options_; }
  EventLoop& loop() { return loop_; }

  // Takes SIGTERM, SIGINT and SIGCHLD (as events of the loop, on this
  // thread), creates the socket's folder (0700) and the socket (0600) and listens.
  bool listen(std::string* problem);
  // Runs until SIGTERM or SIGINT, then removes the socket.
  void run();

  void registerHandler(platform::protocol::MessageKind kind, Handler handler);
  // Runs after a peer's socket is gone, before the Peer is destroyed.
  void addPeerClosedObserver(std::function<void(Peer& peer)> observer);
  void addChildExitObserver(std::function<void(pid_t pid, int waitStatus)> observer);

  Peer* peer(PeerId id);
  std::vector<Peer*> peers();
  const ConnectionTotals& totals() const { return totals_; }

  // Sends a request to a peer and calls `callback` once with its reply (or null).
  void request(PeerId peer, platform::protocol::Message message, std::chrono::milliseconds timeout,
               ReplyCallback callback);
  // Queues a message to a peer; false when it was not taken (see Peer::send).
  bool send(PeerId peer, platform::protocol::Message message);
  // Closes a peer after the current event (so handlers may call it freely).
  void closePeer(PeerId peer);
  // Stops (or starts again) reading the peer's socket: what it sends waits
  // in its own socket, and it is closed should it hang up meanwhile.
  void pauseReading(PeerId peer, bool paused);

  struct LaunchedProcess {
    pid_t pid;
    PeerId peer;
  };
  // How a launched process is connected and what it may do.
  struct LaunchOptions {
    // Trusted processes (extensions) may publish devices; others are
    // ordinary clients that merely cannot outlive camerad.
    bool trusted = true;
    // Send the child's standard output to camerad's standard error, for
    // programs whose output would mix with camerad's own lines.
    bool stdoutToStderr = false;
  };
  // Starts `program` with `arguments` (argv[1...]) and the daemon's
  // environment plus `environment` ("NAME=value"), connected to camerad
  // through an inherited socket. Null when it could not be started.
  std::optional<LaunchedProcess> launch(const std::string& program,
                                        const std::vector<std::string>& arguments,
                                        const std::vector<std::string>& environment,
                                        LaunchOptions options);
  std::optional<LaunchedProcess> launchTrusted(const std::string& program,
                                               const std::vector<std::string>& arguments,
                                               const std::vector<std::string>& environment = {}) {
    return launch(program, arguments, environment, LaunchOptions{});
  }

 private:
  struct PendingRequest {
    ReplyCallback callback;
    EventLoop::TimerId timer;
  };
  // A request (or a plain message behind one) waiting for room at its peer.
  struct HeldBack {
    platform::protocol::Message message;
    std::chrono::milliseconds timeout;
    ReplyCallback callback;
    bool request;
  };

  static constexpr std::chrono::milliseconds kAcceptRetry{100};

  void acceptPending();
  // accept failed for want of resources: rest the listener for a while.
  void pauseAccepting(int error);
  Peer* addPeer(platform::UniqueFd socket, pid_t pid, uid_t uid, bool trusted);
  void onPeerEvent(PeerId id, uint32_t events);
  bool dispatch(Peer& peer, platform::protocol::Message&& message);
  bool handleHello(Peer& peer, platform::protocol::Message&& message);
  void handleReply(Peer& peer, platform::protocol::Message&& message);
  void updateWriteInterest(Peer& peer);
  // Sends a request now, counted in flight until its reply or its timeout.
  void issue(PeerId peer, platform::protocol::Message message, std::chrono::milliseconds timeout,
             ReplyCallback callback);
  bool sendNow(PeerId peer, platform::protocol::Message message);
  // One of the peer's requests was answered or timed out: what waits may go.
  void settled(PeerId peer);
  void sendHeldBack(PeerId peer);
  void restListener();
  void closeNow(PeerId id);
  // Closes the peers closePeer() queued.
  void closeQueued();
  void onSignal(int signal);

  DaemonOptions options_;
  EventLoop loop_;
  platform::UniqueFd listener_;
  bool listening_ = false;
  std::map<PeerId, std::unique_ptr<Peer>> peers_;
  std::map<uid_t, size_t> connectionsOfUser_;
  std::vector<PeerId> closing_;
  // One buffer for every peer's packets: they are read one at a time.
  platform::protocol::PacketReceiver receiver_;
  LogThrottle acceptFailureLog_{std::chrono::seconds(10)};
  LogThrottle overLimitLog_{std::chrono::seconds(10)};
  PeerId lastPeerId_ = 0;
  std::map<platform::protocol::MessageKind, Handler> handlers_;
  std::vector<std::function<void(Peer&)>> peerClosedObservers_;
  std::vector<std::function<void(pid_t, int)>> childExitObservers_;
  std::map<std::pair<PeerId, uint64_t>, PendingRequest> pending_;
  std::map<PeerId, size_t> requestsInFlight_;
  std::map<PeerId, std::deque<HeldBack>> heldBack_;
  size_t heldBackCount_ = 0;
  ConnectionTotals totals_;
};

}  // namespace camerad
