// A direct link to one other process: one end of a SOCK_SEQPACKET socket
// pair that camerad made and handed to each side (see docs/ARCHITECTURE.md).
//
// Nothing on a link is trusted. Its messages go to the handler of their kind,
// fixed when the link starts; a message of a kind without a handler, a
// malformed packet (PacketReceiver's checks and bounds) or a peer that a
// handler finds misbehaving ends the link, never the process.
//
// Reading: one thread at a time reads the link and calls the handler of each
// message on that thread, in the order the messages came. A handler must not
// block unless it first calls handOffReading(): another thread then reads
// whatever arrives meanwhile (see ReadingTurn.h), so the next handler may
// start before this one returns; handlers still start in order.
//
// End: the peer hung up, reading failed, a message was malformed or of a kind
// without a handler, or close() or misbehaved() was called. `ended` runs once,
// on the thread that read the end, and no handler starts after it; messages
// still queued when the link was closed are dropped unhandled. A handler that
// handed off reading is not waited for: it may still run while `ended` runs
// and after, and its sends then fail.
//
// Lifetime: the object start() returns (and every copy of it) is the link's
// owner; when the last owner lets go the link is closed, and its state (the
// socket, the handlers) is freed once every thread reading it has returned.
// The reader threads hold that state, never the DirectLink, so a link whose
// owner forgot it does not stay open for as long as the peer keeps it open.
// Handlers must not own their link (capture a std::weak_ptr): it would own
// itself and stay open.
//
// Fork: a forked child closes every link's socket it inherited (close, not
// shutdown, so the parent's links go on) and each of its links counts as
// ended: sends fail, close() does nothing, and `ended` never runs in the
// child (the parent's reader threads, which would run it, do not exist
// there). A child's copy of a link that only the parent's threads held is
// never freed; its reading turn's descriptors are close-on-exec.
//
// Sending: no send waits. A message that finds the peer's socket full ends
// the link (the peer stopped reading: everything a peer that reads is sent
// is bounded well below what a socket holds); sendWithoutWaiting instead
// says so and leaves the link alone, for messages that can wait.
//
// Thread-safety: every member may be called from any thread, close() and
// misbehaved() also from a handler and from `ended`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "protocol/UniqueFd.h"
#include "protocol/WireFormat.h"
#include "transport/MessageChannel.h"

namespace platform::transport {

class DirectLink final : public MessageChannel, public std::enable_shared_from_this<DirectLink> {
  struct State;
  struct Key;

 public:
  using MessageHandler = std::function<void(protocol::Message&& message)>;
  struct Handlers {
    std::map<protocol::MessageKind, MessageHandler> byKind;
    // After the end: runs once, on the thread that read it.
    std::function<void()> ended;
  };

  // Takes the socket and starts reading it; `peer` names the other side in
  // log lines. Null, with the socket closed and no handler ever called, when
  // the descriptor is not a SOCK_SEQPACKET socket or no thread could be
  // started to read it.
  static std::shared_ptr<DirectLink> start(UniqueFd socket, Handlers handlers,
                                           std::string peer = "peer");

  // Closes the link: the last owner's going does it too.
  ~DirectLink() override;
  DirectLink(const DirectLink&) = delete;
  DirectLink& operator=(const DirectLink&) = delete;

  uint64_t channelId() const override { return channelId_; }
  bool send(const protocol::Message& message) override;
  bool sendWithoutWaiting(const protocol::Message& message, bool* wouldBlock) override;
  // Logs `what` and closes the link.
  void misbehaved(const char* what) override;

  // Ends the link: the peer reads end of file and this side's reader wakes to
  // run `ended`. Once called, sends fail. Idempotent.
  void close();
  // True once close() or misbehaved() was called or the reader met the end
  // (and always in a forked child): sends fail from then on.
  bool hasEnded() const;

  // From a handler of a link, on the thread that reads that link: this thread
  // stops reading, so it may block. Messages that arrive meanwhile wake a
  // parked standby thread (one is started when none is), which handles them
  // in order; when none arrives, this thread reads on once the handler
  // returns. False, and nothing changes, on any other thread, including one
  // that reads the connection to camerad.
  static bool handOffReading();

  // For start() only: nobody else can make a Key.
  DirectLink(const Key&, std::shared_ptr<State> state);

 private:
  const std::shared_ptr<State> state_;
  const uint64_t channelId_;
};

}  // namespace platform::transport
