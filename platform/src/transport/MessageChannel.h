// One channel of this process to another process, as the tables of surfaces
// and sends use it: a direct link between a stream's client and its
// extension (see DirectLink.h), the only road frames take.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>

#include "protocol/WireFormat.h"

namespace platform::transport {

class MessageChannel {
 public:
  virtual ~MessageChannel() = default;

  // Unique in the process and never reused (see ChannelIds.h).
  virtual uint64_t channelId() const = 0;
  // False when the channel has ended or the message could not go.
  virtual bool send(const protocol::Message& message) = 0;
  // The same without waiting: *wouldBlock tells that the socket was full.
  virtual bool sendWithoutWaiting(const protocol::Message& message, bool* wouldBlock) = 0;
  // The peer broke the rules of the channel (`what` says how): it is closed,
  // as for a malformed message.
  virtual void misbehaved(const char* what) = 0;
};

}  // namespace platform::transport
