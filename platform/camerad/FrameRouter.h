// Frames through camerad: source frames fanned out from an extension to
// every client that has the stream started. (A sink stream's buffers go
// from its client to its extension on a link camerad brokered at the start;
// camerad does not see them.)
//
// Accounting: every frame that enters camerad is a "send" (the sender's
// sendId); every copy of it handed to a receiver is a "delivery" with an id
// of camerad's. A frame names its surface by an id of
// its connection (see SurfaceTables.h). When each delivery of a send has come
// back (DeliveryReturned) or its holder died, camerad tells the sender
// SendReleased(sendId), which lets the sender reuse the surface. camerad
// never maps a frame; it only checks that the descriptor is a sealed memfd.
//
// Bounds: a client holds at most kMaxFramesHeldPerClient deliveries that it
// has not returned (queued for it or with it); while it does, further frames
// skip that client and are counted as dropped for it, and neither the
// sender nor the other clients notice. A frame that reaches camerad more
// than kStaleFrameAge after its host time (it waited in a stalled camerad's
// socket) goes to nobody and is released at once. Everything a peer held or
// sent is indexed by that peer, so its going costs what it held.
//
// Thread: the daemon's event loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "CameraRegistry.h"
#include "Daemon.h"
#include "RecyclingAllocator.h"
#include "SurfaceTables.h"
#include "protocol/ControlMessages.h"

namespace camerad {

class FrameRouter {
 public:
  // A client's stream queue holds 8 frames: more than that it would drop anyway.
  static constexpr size_t kMaxFramesHeldPerClient = 8;
  static constexpr std::chrono::milliseconds kStaleFrameAge{1000};

  FrameRouter(Daemon& daemon, CameraRegistry& registry);

  // Handlers; false means the message was malformed.
  bool onFrameSent(Peer& extension, platform::transport::Message&& message);
  bool onDeliveryReturned(Peer& receiver, platform::transport::Message&& message);
  bool onSurfaceForgotten(Peer& sender, platform::transport::Message&& message);
  bool onSurfaceForgetAsked(Peer& receiver, platform::transport::Message&& message);

  // Returns every delivery the peer held and forgets the sends it made.
  void peerGone(PeerId peer);

  void addTotals(platform::transport::DaemonTotals& totals) const;
  // Deliveries the peer holds, and frames dropped for it while it held too many.
  size_t framesHeldBy(PeerId peer) const;
  uint64_t framesDroppedFor(PeerId peer) const;

 private:
  struct Send {
    PeerId sender = 0;  // 0 once the sender is gone
    uint64_t senderSendId = 0;
    uint32_t outstanding = 0;
  };
  struct Delivery {
    PeerId receiver = 0;
    uint64_t send = 0;
  };
  // The books below gain and lose entries with every frame; their nodes are
  // recycled blocks, so a frame's routing does not go to the heap. The
  // largest node, a peer's entry with its set of ids, fits 96 bytes.
  static constexpr size_t kBookNodeBytes = 96;
  template <class Key, class Value>
  using BookMap =
      std::map<Key, Value, std::less<Key>,
               tovelin::RecyclingAllocator<std::pair<const Key, Value>, kBookNodeBytes>>;
  template <class Key>
  using BookSet = std::set<Key, std::less<Key>, tovelin::RecyclingAllocator<Key, kBookNodeBytes>>;

  uint64_t beginSend(PeerId sender, uint64_t senderSendId);
  void addDelivery(uint64_t deliveryId, PeerId receiver, uint64_t send);
  // Counts one delivery of the send: delivered and tracked when the receiver
  // took it, else dropped.
  void countDelivery(bool taken, StreamRecord& stream, uint64_t deliveryId, PeerId receiver,
                     uint64_t send);
  // Releases the send at once when nothing was delivered.
  void finishFanOut(uint64_t send);
  void releaseOne(uint64_t send);
  void releaseUnrouted(PeerId sender, uint64_t senderSendId);

  Daemon& daemon_;
  CameraRegistry& registry_;
  SurfaceTables surfaces_;
  BookMap<uint64_t, Send> sends_;
  BookMap<uint64_t, Delivery> deliveries_;
  BookMap<PeerId, BookSet<uint64_t>> deliveriesHeldBy_;
  BookMap<PeerId, BookSet<uint64_t>> sendsBy_;
  std::map<PeerId, uint64_t> droppedFor_;
  uint64_t lastSend_ = 0;
  uint64_t lastDelivery_ = 0;
  uint64_t framesSent_ = 0;
  uint64_t framesDelivered_ = 0;
  uint64_t framesDropped_ = 0;
  uint64_t sendsReleased_ = 0;
};

}  // namespace camerad
