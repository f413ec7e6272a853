// Sending and receiving whole messages on a SOCK_SEQPACKET Unix socket.
//
// The receiving side checks every packet before anything looks at its
// payload: the size (header present, payload length matching, not
// truncated), a known kind, and the descriptors (as many as the header
// declares, no more than the kind allows, none cut off by the kernel).
// Descriptors of a rejected packet are closed. A malformed packet is the
// caller's cue to close that connection.
//
// Thread-safety: a PacketReceiver is used by one thread; sendMessage may be
// called from several threads on the same socket (each packet is atomic).
#pragma once

#include <string>
#include <vector>

#include "protocol/WireFormat.h"

namespace platform::protocol {

enum class ReceiveStatus {
  Received,    // `message` holds a checked message
  WouldBlock,  // non-blocking socket, nothing to read
  Closed,      // the peer hung up
  Malformed,   // the packet broke the framing rules; `problem` says how
  Failed,      // the socket failed; `problem` says how
};

struct ReceiveResult {
  ReceiveStatus status = ReceiveStatus::Failed;
  Message message;
  std::string problem;
};

class PacketReceiver {
 public:
  PacketReceiver();
  // Reads one packet; retries on EINTR.
  ReceiveResult receive(int socket);

 private:
  std::vector<uint8_t> buffer_;
};

enum class SendStatus {
  Sent,
  WouldBlock,  // non-blocking socket whose buffer is full; nothing was sent
  Closed,      // the peer is gone
  Failed,
};

// Sends one message as one packet, never raising SIGPIPE. Blocking or not
// depends on the socket (or pass dontWait). Rejects (Failed) a message that
// would not pass the receiver's checks.
SendStatus sendMessage(int socket, const Message& message, bool dontWait = false);

// A connected pair of SOCK_SEQPACKET sockets with close-on-exec set.
bool makeSocketPair(UniqueFd* first, UniqueFd* second);

}  // namespace platform::protocol
