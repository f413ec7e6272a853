#include "FrameRouter.h"

#include <CoreMedia/CoreMedia.h>
#include <CoreMediaIO/CMIOHardware.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "RoadSteps.h"

namespace camerad {

using platform::UniqueFd;
using platform::transport::ConsumeCompletedMessage;
using platform::transport::ConsumeRequestMessage;
using platform::transport::decodePayload;
using platform::transport::encodeMessage;
using platform::transport::FrameMessage;
using platform::transport::FrameTicket;
using platform::transport::Message;
using platform::transport::MessageKind;
using platform::transport::SinkCreditMessage;
using platform::transport::SurfaceTicket;
using tovelin::road_steps::Step;

namespace {

// The host time of this machine, as senders stamp their frames.
uint64_t hostNowNanoseconds() {
  CMTime now = CMClockGetTime(CMClockGetHostTimeClock());
  if (now.timescale <= 0) return 0;
  return static_cast<uint64_t>(static_cast<__int128>(now.value) * 1'000'000'000 / now.timescale);
}

uint64_t frameKey(const platform::transport::FrameInfo& frame) {
  return tovelin::road_steps::frameKey(frame.presentationTime.value,
                                       frame.presentationTime.timescale);
}

bool isStale(const platform::transport::FrameInfo& frame) {
  uint64_t now = hostNowNanoseconds();
  auto limit = static_cast<uint64_t>(std::chrono::nanoseconds(FrameRouter::kStaleFrameAge).count());
  return frame.hostTimeNanoseconds != 0 && frame.hostTimeNanoseconds < now &&
         now - frame.hostTimeNanoseconds > limit;
}

}  // namespace

FrameRouter::FrameRouter(Daemon& daemon, CameraRegistry& registry)
    : daemon_(daemon), registry_(registry), surfaces_(daemon) {}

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

void FrameRouter::finishFanOut(uint64_t send) {
  if (sends_.at(send).outstanding == 0) {
    ++sends_.at(send).outstanding;
    releaseOne(send);
  }
}

void FrameRouter::releaseOne(uint64_t sendKey) {
  auto found = sends_.find(sendKey);
  if (found == sends_.end()) return;
  if (--found->second.outstanding > 0) return;
  if (auto by = sendsBy_.find(found->second.sender); by != sendsBy_.end()) {
    by->second.erase(sendKey);
    if (by->second.empty()) sendsBy_.erase(by);
  }
  if (found->second.sender != 0) {
    daemon_.send(found->second.sender, encodeMessage(MessageKind::SendReleased, 0,
                                                     FrameTicket{found->second.senderSendId}));
  }
  ++sendsReleased_;
  sends_.erase(found);
}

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
    ++stream->framesDropped;
    releaseUnrouted(extension.id(), frame.id);
    return true;
  }
  ++framesSent_;
  ++stream->framesSent;
  uint64_t send = beginSend(extension.id(), frame.id);
  for (const auto& [client, token] : stream->startedBy) {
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
    if (!taken && fresh) surfaces_.unname(client, *surface);
    countDelivery(taken, *stream, deliveryId, client, send);
  }
  finishFanOut(send);
  return true;
}

bool FrameRouter::onSinkBufferSent(Peer& client, Message&& message) {
  FrameMessage frame;
  if (!decodePayload(message, frame)) return false;
  auto surface = surfaces_.received(client.id(), frame.surfaceId, message.descriptors);
  if (!surface) return false;
  tovelin::road_steps::record(Step::CameradSinkReceived, frameKey(frame.frame));
  StreamRecord* stream = registry_.stream(frame.streamId);
  auto queue = consumes_.find({frame.streamId, client.id()});
  if (stream == nullptr || !stream->isSink() || queue == consumes_.end() || queue->second.empty()) {
    // No consume request waits for it (the stream stopped or vanished meanwhile).
    if (stream != nullptr) ++stream->framesDropped;
    releaseUnrouted(client.id(), frame.id);
    return true;
  }
  std::vector<UniqueFd> descriptors;
  bool fresh = false;
  uint64_t surfaceId = surfaces_.name(stream->owner, *surface, descriptors, &fresh);
  if (surfaceId == 0) {
    // camerad could not keep or copy its descriptor: the buffer goes
    // nowhere, and the consume request it was for waits on, with a credit.
    ++stream->framesDropped;
    releaseUnrouted(client.id(), frame.id);
    daemon_.send(client.id(),
                 encodeMessage(MessageKind::SinkCredit, 0, SinkCreditMessage{frame.streamId, 1}));
    return true;
  }
  uint64_t consumeId = queue->second.front();
  queue->second.pop_front();

  ++sinkBuffers_;
  ++stream->framesSent;
  uint64_t send = beginSend(client.id(), frame.id);
  ConsumeCompletedMessage completed;
  completed.consumeId = consumeId;
  completed.hasBuffer = true;
  completed.sequenceNumber = ++stream->lastSequenceNumber;
  completed.deliveryId = ++lastDelivery_;
  completed.surfaceId = surfaceId;
  completed.frame = frame.frame;
  tovelin::road_steps::record(Step::CameradSinkSending, frameKey(frame.frame));
  bool taken = daemon_.send(stream->owner, encodeMessage(MessageKind::ConsumeCompleted, 0,
                                                         completed, std::move(descriptors)));
  if (taken) tovelin::road_steps::record(Step::CameradSinkSent, frameKey(frame.frame));
  if (!taken && fresh) surfaces_.unname(stream->owner, *surface);
  countDelivery(taken, *stream, completed.deliveryId, stream->owner, send);
  finishFanOut(send);
  return true;
}

bool FrameRouter::onDeliveryReturned(Peer& receiver, Message&& message) {
  FrameTicket ticket;
  if (!decodePayload(message, ticket)) return false;
  auto found = deliveries_.find(ticket.id);
  // A late return of a delivery already settled (or someone else's) changes nothing.
  if (found == deliveries_.end() || found->second.receiver != receiver.id()) return true;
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

void FrameRouter::completeConsume(PeerId extension, uint64_t consumeId, int32_t status) {
  ConsumeCompletedMessage completed;
  completed.consumeId = consumeId;
  completed.status = status;
  daemon_.send(extension, encodeMessage(MessageKind::ConsumeCompleted, 0, completed));
}

bool FrameRouter::onConsumeRequest(Peer& extension, Message&& message) {
  ConsumeRequestMessage request;
  if (!decodePayload(message, request)) return false;
  StreamRecord* stream = registry_.stream(request.streamId);
  Peer* client = daemon_.peerWithClientId(request.clientId);
  if (stream == nullptr || stream->owner != extension.id() || !stream->isSink() ||
      client == nullptr || stream->startedBy.count(client->id()) == 0) {
    completeConsume(extension.id(), request.consumeId, kCMIOHardwareNotRunningError);
    return true;
  }
  consumes_[{request.streamId, client->id()}].push_back(request.consumeId);
  daemon_.send(client->id(),
               encodeMessage(MessageKind::SinkCredit, 0, SinkCreditMessage{request.streamId, 1}));
  return true;
}

void FrameRouter::endConsumes(uint32_t streamId, PeerId client) {
  auto found = consumes_.find({streamId, client});
  if (found == consumes_.end()) return;
  std::deque<uint64_t> ended = std::move(found->second);
  consumes_.erase(found);
  if (StreamRecord* stream = registry_.stream(streamId)) {
    for (uint64_t consumeId : ended) {
      completeConsume(stream->owner, consumeId, kCMIOHardwareNotRunningError);
    }
  }
  daemon_.send(client,
               encodeMessage(MessageKind::SinkCreditsRevoked, 0, SinkCreditMessage{streamId, 0}));
}

void FrameRouter::streamRemoved(const StreamRecord& stream) {
  for (auto it = consumes_.begin(); it != consumes_.end();) {
    if (it->first.first != stream.id) {
      ++it;
      continue;
    }
    for (uint64_t consumeId : it->second) {
      completeConsume(stream.owner, consumeId, kCMIOHardwareNotRunningError);
    }
    daemon_.send(it->first.second, encodeMessage(MessageKind::SinkCreditsRevoked, 0,
                                                 SinkCreditMessage{stream.id, 0}));
    it = consumes_.erase(it);
  }
}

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
  // Consume requests: one entry per sink stream and client, a handful.
  for (auto it = consumes_.begin(); it != consumes_.end();) {
    if (it->first.second != peer) {
      ++it;
      continue;
    }
    if (StreamRecord* stream = registry_.stream(it->first.first)) {
      for (uint64_t consumeId : it->second) {
        completeConsume(stream->owner, consumeId, kCMIOHardwareNotRunningError);
      }
    }
    it = consumes_.erase(it);
  }
}

void FrameRouter::addTotals(platform::transport::DaemonTotals& totals) const {
  totals.framesSent = framesSent_;
  totals.framesDelivered = framesDelivered_;
  totals.framesDropped = framesDropped_;
  totals.sinkBuffers = sinkBuffers_;
  totals.sendsReleased = sendsReleased_;
  totals.sendsOutstanding = sends_.size();
  totals.frameDescriptorsReceived = surfaces_.descriptorsReceived();
  totals.frameDescriptorsSent = surfaces_.descriptorsSent();
}

}  // namespace camerad
