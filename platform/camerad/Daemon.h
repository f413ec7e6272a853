// camerad's connections and message dispatch: the listening socket, every
// peer, one handler table from message kind to handler, camerad's own
// requests to peers, and the processes camerad launches.
//
// Services (the camera service, the system-extension manager) attach by
// registering handlers for their message kinds and observers of peers that
// go away; nothing else in the daemon knows about them.
//
// Launching a trusted process (an extension camerad starts itself): see
// launchTrusted(). The child inherits one end of a socketpair as fd 3 with
// CAMERAD_CONNECTION_FD=3 in its environment; the platform library in the
// child uses that connection instead of the socket, and the daemon marks the
// other end trusted(), which is what lets it publish devices.
//
// Thread: the daemon's event loop thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EventLoop.h"
#include "Peer.h"
#include "protocol/MessageKind.h"

namespace camerad {

struct DaemonOptions {
  std::string root;
  std::string socketPath;
  bool allowManualPublish = false;
};

struct ConnectionTotals {
  uint64_t accepted = 0;
  uint64_t refused = 0;
  uint64_t closedMalformed = 0;
};

class Daemon {
 public:
  // Returns false when the message is malformed: the peer is then closed.
  using Handler = std::function<bool(Peer& peer, platform::transport::Message&& message)>;
  // The reply, or null when the peer went away or did not answer in time.
  using ReplyCallback = std::function<void(const platform::transport::Message* reply)>;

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

  void registerHandler(platform::transport::MessageKind kind, Handler handler);
  // Runs after a peer's socket is gone, before the Peer is destroyed.
  void addPeerClosedObserver(std::function<void(Peer& peer)> observer);
  void addChildExitObserver(std::function<void(pid_t pid, int waitStatus)> observer);

  Peer* peer(PeerId id);
  Peer* peerWithClientId(const platform::transport::Uuid& clientId);
  std::vector<Peer*> peers();
  const ConnectionTotals& totals() const { return totals_; }

  // Sends a request to a peer and calls `callback` once with its reply (or null).
  void request(PeerId peer, platform::transport::Message message, std::chrono::milliseconds timeout,
               ReplyCallback callback);
  // Queues a message to a peer; false when it was not taken (see Peer::send).
  bool send(PeerId peer, platform::transport::Message message, bool droppable = false);
  // Closes a peer after the current event (so handlers may call it freely).
  void closePeer(PeerId peer);

  struct LaunchedProcess {
    pid_t pid;
    PeerId peer;
  };
  // Starts `program` with `arguments` (argv[1...]) and the daemon's
  // environment plus `environment` ("NAME=value"), connected to camerad
  // through an inherited trusted socket. Null when it could not be started.
  std::optional<LaunchedProcess> launchTrusted(const std::string& program,
                                               const std::vector<std::string>& arguments,
                                               const std::vector<std::string>& environment = {});

 private:
  struct PendingRequest {
    ReplyCallback callback;
    EventLoop::TimerId timer;
  };

  void acceptPending();
  Peer* addPeer(platform::UniqueFd socket, pid_t pid, uid_t uid, bool trusted);
  void onPeerEvent(PeerId id, uint32_t events);
  bool dispatch(Peer& peer, platform::transport::Message&& message);
  bool handleHello(Peer& peer, platform::transport::Message&& message);
  void handleReply(Peer& peer, platform::transport::Message&& message);
  void updateWriteInterest(Peer& peer);
  void closeNow(PeerId id);
  void sweepClosed();
  void onSignal(int signal);

  DaemonOptions options_;
  EventLoop loop_;
  platform::UniqueFd listener_;
  bool listening_ = false;
  std::map<PeerId, std::unique_ptr<Peer>> peers_;
  std::vector<PeerId> closing_;
  PeerId lastPeerId_ = 0;
  std::map<platform::transport::MessageKind, Handler> handlers_;
  std::vector<std::function<void(Peer&)>> peerClosedObservers_;
  std::vector<std::function<void(pid_t, int)>> childExitObservers_;
  std::map<std::pair<PeerId, uint64_t>, PendingRequest> pending_;
  ConnectionTotals totals_;
};

}  // namespace camerad
