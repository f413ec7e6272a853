// One connection to camerad: its socket, who is on the other end, and the
// messages waiting to be written.
//
// Writes never block the daemon: a message that does not fit the socket
// buffer waits in the outbox until the peer reads. Frame deliveries are
// refused (and counted as dropped by the caller) once the outbox holds
// kMaxQueuedFrames messages, so one slow viewer cannot hold back others; a
// peer whose outbox overflows kMaxQueuedMessages is closed as unresponsive.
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
  static constexpr size_t kMaxQueuedFrames = 16;
  static constexpr size_t kMaxQueuedMessages = 4096;

  Peer(PeerId id, platform::UniqueFd socket, pid_t pid, uid_t uid, bool trusted);

  PeerId id() const { return id_; }
  int fd() const { return socket_.get(); }
  pid_t pid() const { return pid_; }
  uid_t uid() const { return uid_; }
  // Made by camerad for a process it launched (CAMERAD_CONNECTION_FD).
  bool trusted() const { return trusted_; }

  // What the peer said about itself in its Hello.
  const std::string& program() const { return program_; }
  void setProgram(std::string program) { program_ = std::move(program); }
  const platform::transport::Uuid& clientId() const { return clientId_; }

  // Writes at once or queues. A frame (droppable) is refused when the outbox
  // is already long. Returns false when the message was not taken.
  bool send(platform::transport::Message message, bool droppable = false);
  // Writes what the outbox holds, as far as the socket takes it.
  void flush();
  bool wantsWrite() const { return !outbox_.empty(); }
  // Whether the event loop is asked to report the socket writable (kept by the daemon).
  bool watchingWrite() const { return watchingWrite_; }
  void setWatchingWrite(bool watching) { watchingWrite_ = watching; }
  // The peer stopped reading (outbox overflow) or its socket failed.
  bool broken() const { return broken_; }

  platform::transport::PacketReceiver& receiver() { return receiver_; }

  // Request ids camerad uses for its own requests to this peer.
  uint64_t nextRequestId() { return ++lastRequestId_; }

 private:
  PeerId id_;
  platform::UniqueFd socket_;
  pid_t pid_;
  uid_t uid_;
  bool trusted_;
  std::string program_;
  platform::transport::Uuid clientId_{};
  std::deque<platform::transport::Message> outbox_;
  platform::transport::PacketReceiver receiver_;
  uint64_t lastRequestId_ = 0;
  bool broken_ = false;
  bool watchingWrite_ = false;
};

}  // namespace camerad
