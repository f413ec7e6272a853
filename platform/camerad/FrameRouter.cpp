/*
 * Fans each frame an extension sends out to the clients that started its stream, and gives the
 * frame back to the extension once the last of them is done with it. A routed frame becomes a
 * send, which counts its outstanding deliveries; each delivery a client took points back to its
 * send. The count falls as clients return deliveries or go away, and at zero the sender gets
 * SendReleased with the id it chose itself. The maps keyed by peer mirror the sends and
 * deliveries, so both sides change together.
 */
#include "FrameRouter.h"

#include <CoreMedia/CoreMedia.h>
#include <CoreMediaIO/CMIOHardware.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "RoadSteps.h"

namespace camerad {

using platform::UniqueFd;
using platform::transport::decodePayload;
using platform::transport::encodeMessage;
using platform::transport::FrameMessage;
using platform::transport::FrameTicket;
using platform::transport::Message;
using platform::transport::MessageKind;
using platform::transport::SurfaceTicket;
using tovelin::road_steps::Step;

namespace {

// The host time of this machine, as senders stamp their frames.
uint64_t hostNowNanoseconds() {
  CMTime now = CMClockGetTime(CMClockGetHostTimeClock());
  // Avoids a division by zero; with 0 as the present time, isStale finds no frame stale.
  if (now.timescale <= 0) return 0;
  // The product needs 128 bits: a value of 10^13 at a timescale of 10^9 (under three hours) gives
  // 10^22, past the 64-bit range, before the division brings it back to 10^13.
  return static_cast<uint64_t>(static_cast<__int128>(now.value) * 1'000'000'000 / now.timescale);
}

uint64_t frameKey(const platform::transport::FrameInfo& frame) {
  return tovelin::road_steps::frameKey(frame.presentationTime.value,
                                       frame.presentationTime.timescale);
}

bool isStale(const platform::transport::FrameInfo& frame) {
  uint64_t now = hostNowNanoseconds();
  auto limit = static_cast<uint64_t>(std::chrono::nanoseconds(FrameRouter::kStaleFrameAge).count());
  // A stamp of 0 never counts as stale. A stamp ahead of the clock is ruled out before the
  // subtraction, which is unsigned and would wrap to a huge age.
  return frame.hostTimeNanoseconds != 0 && frame.hostTimeNanoseconds < now &&
         now - frame.hostTimeNanoseconds > limit;
}

}  // namespace

FrameRouter::FrameRouter(Daemon& daemon, CameraRegistry& registry)
    : daemon_(daemon), registry_(registry), surfaces_(daemon) {}

// Keys are the router's own because two senders may choose the same id. The count starts at 0, so
// the caller must end with finishFanOut, or a send nobody took would stay for good.
uint64_t FrameRouter::beginSend(PeerId sender, uint64_t senderSendId) {
  uint64_t key = ++lastSend_;
  sends_.emplace(key, Send{sender, senderSendId, 0});
  sendsBy_[sender].insert(key);
  return key;
}

void FrameRouter::addDelivery(uint64_t deliveryId, PeerId receiver, uint64_t send) {
  deliveries_.emplace(deliveryId, Delivery{receiver, send});
  deliveriesHeldBy_[receiver].insert(deliveryId);
  ++sends_.at(send).outstanding;
}

size_t FrameRouter::framesHeldBy(PeerId peer) const {
  auto found = deliveriesHeldBy_.find(peer);
  return found == deliveriesHeldBy_.end() ? 0 : found->second.size();
}

uint64_t FrameRouter::framesDroppedFor(PeerId peer) const {
  auto found = droppedFor_.find(peer);
  return found == droppedFor_.end() ? 0 : found->second;
}

// Only a taken delivery is recorded and counted as outstanding, since only that one can come back;
// a dropped one must not hold up the send.
void FrameRouter::countDelivery(bool taken, StreamRecord& stream, uint64_t deliveryId,
                                PeerId receiver, uint64_t send) {
  if (taken) {
    addDelivery(deliveryId, receiver, send);
    ++framesDelivered_;
    ++stream.framesDelivered;
  } else {
    ++framesDropped_;
    ++stream.framesDropped;
    ++droppedFor_[receiver];
  }
}

// When nobody took the frame, no return will ever release it, so the count is raised to 1 for
// releaseOne to bring to 0. Otherwise the last return does the release.
void FrameRouter::finishFanOut(uint64_t send) {
  if (sends_.at(send).outstanding == 0) {
    ++sends_.at(send).outstanding;
    releaseOne(send);
  }
}

// With two takers the count goes from 2 to 1 on the first return, which ends here, and to 0 on the
// second, which releases the send.
void FrameRouter::releaseOne(uint64_t sendKey) {
  auto found = sends_.find(sendKey);
  if (found == sends_.end()) return;
  if (--found->second.outstanding > 0) return;
  if (auto by = sendsBy_.find(found->second.sender); by != sendsBy_.end()) {
    by->second.erase(sendKey);
    if (by->second.empty()) sendsBy_.erase(by);
  }
  // Sender 0 is the mark peerGone leaves on sends whose sender has gone.
  if (found->second.sender != 0) {
    daemon_.send(found->second.sender, encodeMessage(MessageKind::SendReleased, 0,
                                                     FrameTicket{found->second.senderSendId}));
  }
  ++sendsReleased_;
  sends_.erase(found);
}

// For frames that never became a send: the sender gets its frame back at once. These count as
// released but not as sent, so the released total can exceed the sent one.
void FrameRouter::releaseUnrouted(PeerId sender, uint64_t senderSendId) {
  ++framesDropped_;
  ++sendsReleased_;
  daemon_.send(sender, encodeMessage(MessageKind::SendReleased, 0, FrameTicket{senderSendId}));
}

bool FrameRouter::onFrameSent(Peer& extension, Message&& message) {
  FrameMessage frame;
  if (!decodePayload(message, frame)) return false;
  auto surface = surfaces_.received(extension.id(), frame.surfaceId, message.descriptors);
  if (!surface) return false;
  tovelin::road_steps::record(Step::CameradFrameReceived, frameKey(frame.frame));
  StreamRecord* stream = registry_.stream(frame.streamId);
  if (stream == nullptr || stream->owner != extension.id() || stream->isSink()) {
    // A stream that has just gone away, or not this sender's: nobody gets it.
    releaseUnrouted(extension.id(), frame.id);
    return true;
  }
  if (isStale(frame.frame)) {
    // releaseUnrouted raises only the router's total, so the stream's own count is raised here.
    ++stream->framesDropped;
    releaseUnrouted(extension.id(), frame.id);
    return true;
  }
  ++framesSent_;
  ++stream->framesSent;
  uint64_t send = beginSend(extension.id(), frame.id);
  for (const auto& [client, token] : stream->startedBy) {
    // A client at its limit misses this frame while the others still get it. The check precedes
    // naming, so nothing has to be undone.
    if (framesHeldBy(client) >= kMaxFramesHeldPerClient) {
      countDelivery(false, *stream, 0, client, send);
      continue;
    }
    std::vector<UniqueFd> descriptors;
    bool fresh = false;
    uint64_t surfaceId = surfaces_.name(client, *surface, descriptors, &fresh);
    uint64_t deliveryId = ++lastDelivery_;
    FrameMessage delivered{frame.streamId, deliveryId, surfaceId, frame.frame};
    tovelin::road_steps::record(Step::CameradFrameSending, frameKey(frame.frame));
    bool taken = surfaceId != 0 && daemon_.send(client,
                                                encodeMessage(MessageKind::FrameDelivered, 0,
                                                              delivered, std::move(descriptors)),
                                                /*droppable=*/true);
    if (taken) tovelin::road_steps::record(Step::CameradFrameSent, frameKey(frame.frame));
    // The client never saw a name made for this message, so it is withdrawn; a name from an
    // earlier frame stays.
    if (!taken && fresh) surfaces_.unname(client, *surface);
    countDelivery(taken, *stream, deliveryId, client, send);
  }
  // Must follow the loop: only then is it known whether anybody took the frame.
  finishFanOut(send);
  return true;
}

bool FrameRouter::onDeliveryReturned(Peer& receiver, Message&& message) {
  FrameTicket ticket;
  if (!decodePayload(message, ticket)) return false;
  auto found = deliveries_.find(ticket.id);
  // A late return of a delivery already settled (or someone else's) changes nothing.
  if (found == deliveries_.end() || found->second.receiver != receiver.id()) return true;
  // Copied out because the erase below invalidates the iterator.
  uint64_t send = found->second.send;
  deliveries_.erase(found);
  if (auto held = deliveriesHeldBy_.find(receiver.id()); held != deliveriesHeldBy_.end()) {
    held->second.erase(ticket.id);
    if (held->second.empty()) deliveriesHeldBy_.erase(held);
  }
  releaseOne(send);
  return true;
}

bool FrameRouter::onSurfaceForgotten(Peer& sender, Message&& message) {
  SurfaceTicket ticket;
  return decodePayload(message, ticket) && surfaces_.forget(sender.id(), ticket.surfaceId);
}

bool FrameRouter::onSurfaceForgetAsked(Peer& receiver, Message&& message) {
  SurfaceTicket ticket;
  if (!decodePayload(message, ticket)) return false;
  surfaces_.forgetAsked(receiver.id(), ticket.surfaceId);
  return true;
}

// Handles the peer as receiver and as sender. Releases come last: by then its own sends carry
// sender 0, so it is sent nothing, and releaseOne cannot erase from a set still being walked.
void FrameRouter::peerGone(PeerId peer) {
  surfaces_.peerGone(peer);
  std::vector<uint64_t> held;
  if (auto found = deliveriesHeldBy_.find(peer); found != deliveriesHeldBy_.end()) {
    for (uint64_t deliveryId : found->second) {
      auto delivery = deliveries_.find(deliveryId);
      if (delivery == deliveries_.end()) continue;
      held.push_back(delivery->second.send);
      deliveries_.erase(delivery);
    }
    deliveriesHeldBy_.erase(found);
  }
  if (auto found = sendsBy_.find(peer); found != sendsBy_.end()) {
    // Those sends are still out with their receivers; nobody is told when they come back.
    for (uint64_t send : found->second) sends_.at(send).sender = 0;
    sendsBy_.erase(found);
  }
  droppedFor_.erase(peer);
  for (uint64_t send : held) releaseOne(send);
}

void FrameRouter::addTotals(platform::transport::DaemonTotals& totals) const {
  totals.framesSent = framesSent_;
  totals.framesDelivered = framesDelivered_;
  totals.framesDropped = framesDropped_;
  totals.sendsReleased = sendsReleased_;
  // The sends still out at this moment, unlike the running totals around it.
  totals.sendsOutstanding = sends_.size();
  totals.frameDescriptorsReceived = surfaces_.descriptorsReceived();
  totals.frameDescriptorsSent = surfaces_.descriptorsSent();
}

}  // namespace camerad
