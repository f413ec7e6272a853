// One connection to camerad: its socket, who is on the other end, and the
// messages waiting to be written.
//
// Who is on the other end comes from the kernel: the uid and pid of the
// socket's peer credentials (or of the process camerad launched), and the
// program is the name of that pid's executable. What a peer says about
// itself in its Hello is never believed.
//
// Bounds: writes never block the daemon; a message that does not fit the
// socket buffer waits in the outbox until the peer reads. (Frames never pass
// through camerad: they go on links between clients and extensions.) A peer
// whose outbox passes kMaxQueuedMessages messages or kMaxQueuedBytes payload
// bytes does not read: it is marked broken and the daemon closes it. A peer costs its
// socket, this object and its outbox; there is no per-peer receive buffer.
//
// Thread: the daemon's event loop thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <string>

#include "protocol/PacketSocket.h"
#include "protocol/UniqueFd.h"

namespace camerad {

using PeerId = uint64_t;

class Peer {
 public:
  static constexpr size_t kMaxQueuedMessages = 256;
  static constexpr size_t kMaxQueuedBytes = 256 * 1024;

  Peer(PeerId id, platform::UniqueFd socket, pid_t pid, uid_t uid, bool trusted);

  PeerId id() const { return id_; }
  int fd() const { return socket_.get(); }
  pid_t pid() const { return pid_; }
  uid_t uid() const { return uid_; }
  // Made by camerad for a process it launched (CAMERAD_CONNECTION_FD).
  bool trusted() const { return trusted_; }

  // The name of the peer's executable, as the kernel reports it.
  const std::string& program() const { return program_; }
  const platform::protocol::Uuid& clientId() const { return clientId_; }
  // Until its Hello is answered a peer may send nothing else.
  bool greeted() const { return greeted_; }
  void setGreeted() { greeted_ = true; }

  // Writes at once or queues. Returns false when the message was not taken.
  bool send(platform::protocol::Message message);
  // Writes what the outbox holds, as far as the socket takes it.
  void flush();
  bool wantsWrite() const { return !outbox_.empty(); }
  // Whether the event loop is asked to report the socket writable (kept by the daemon).
  bool watchingWrite() const { return watchingWrite_; }
  void setWatchingWrite(bool watching) { watchingWrite_ = watching; }
  // The peer stopped reading (outbox past its bound) or its socket failed.
  bool broken() const { return broken_; }
  // Why it is broken: it stopped reading (as opposed to a failed socket).
  bool unresponsive() const { return unresponsive_; }
  // Whether the daemon has stopped reading it for now (Daemon::pauseReading).
  bool readingPaused() const { return readingPaused_; }
  void setReadingPaused(bool paused) { readingPaused_ = paused; }
  // Set by the daemon once the peer is on its way out.
  bool closing() const { return closing_; }
  void setClosing() { closing_ = true; }

  // Request ids camerad uses for its own requests to this peer.
  uint64_t nextRequestId() { return ++lastRequestId_; }

 private:
  void dropOutbox();

  PeerId id_;
  platform::UniqueFd socket_;
  pid_t pid_;
  uid_t uid_;
  bool trusted_;
  std::string program_;
  platform::protocol::Uuid clientId_{};
  std::deque<platform::protocol::Message> outbox_;
  size_t outboxBytes_ = 0;
  uint64_t lastRequestId_ = 0;
  bool greeted_ = false;
  bool broken_ = false;
  bool unresponsive_ = false;
  bool closing_ = false;
  bool watchingWrite_ = false;
  bool readingPaused_ = false;
};

// The file name of the executable of `pid` (from /proc), or "" when it
// cannot be read (the process is gone).
std::string executableName(pid_t pid);

}  // namespace camerad
