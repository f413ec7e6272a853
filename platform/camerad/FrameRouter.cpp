#include "FrameRouter.h"

#include <CoreMediaIO/CMIOHardware.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

// A frame's descriptor must be a memfd whose size is sealed and that nobody
// can map writable any more; camerad checks this before handing it on.
bool isSealedSurface(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) return false;
  int seals = ::fcntl(fd, F_GET_SEALS);
  constexpr int kRequired = F_SEAL_SHRINK | F_SEAL_GROW;
  return seals >= 0 && (seals & kRequired) == kRequired &&
         (seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) != 0;
}

}  // namespace

FrameRouter::FrameRouter(Daemon& daemon, CameraRegistry& registry)
    : daemon_(daemon), registry_(registry) {}

uint64_t FrameRouter::beginSend(PeerId sender, uint64_t senderSendId) {
  uint64_t key = ++lastSend_;
  sends_.emplace(key, Send{sender, senderSendId, 0});
  return key;
}

void FrameRouter::addDelivery(uint64_t deliveryId, PeerId receiver, uint64_t send) {
  deliveries_.emplace(deliveryId, Delivery{receiver, send});
  ++sends_.at(send).outstanding;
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
  if (!decodePayload(message, frame) || message.descriptors.size() != 1 ||
      !isSealedSurface(message.descriptors[0].get())) {
    return false;
  }
  StreamRecord* stream = registry_.stream(frame.streamId);
  if (stream == nullptr || stream->owner != extension.id() || stream->isSink()) {
    // A stream that has just gone away, or not this sender's: nobody gets it.
    releaseUnrouted(extension.id(), frame.id);
    return true;
  }
  ++framesSent_;
  ++stream->framesSent;
  uint64_t send = beginSend(extension.id(), frame.id);
  for (const auto& [client, token] : stream->startedBy) {
    UniqueFd copy(::fcntl(message.descriptors[0].get(), F_DUPFD_CLOEXEC, 0));
    uint64_t deliveryId = ++lastDelivery_;
    FrameMessage delivered{frame.streamId, deliveryId, frame.frame};
    std::vector<UniqueFd> descriptors;
    descriptors.push_back(std::move(copy));
    bool taken =
        descriptors[0].valid() && daemon_.send(client,
                                               encodeMessage(MessageKind::FrameDelivered, 0,
                                                             delivered, std::move(descriptors)),
                                               /*droppable=*/true);
    countDelivery(taken, *stream, deliveryId, client, send);
  }
  finishFanOut(send);
  return true;
}

bool FrameRouter::onSinkBufferSent(Peer& client, Message&& message) {
  FrameMessage frame;
  if (!decodePayload(message, frame) || message.descriptors.size() != 1 ||
      !isSealedSurface(message.descriptors[0].get())) {
    return false;
  }
  StreamRecord* stream = registry_.stream(frame.streamId);
  auto queue = consumes_.find({frame.streamId, client.id()});
  if (stream == nullptr || !stream->isSink() || queue == consumes_.end() || queue->second.empty()) {
    // No consume request waits for it (the stream stopped or vanished meanwhile).
    if (stream != nullptr) ++stream->framesDropped;
    releaseUnrouted(client.id(), frame.id);
    return true;
  }
  uint64_t consumeId = queue->second.front();
  queue->second.pop_front();
  if (queue->second.empty()) consumes_.erase(queue);

  ++sinkBuffers_;
  ++stream->framesSent;
  uint64_t send = beginSend(client.id(), frame.id);
  ConsumeCompletedMessage completed;
  completed.consumeId = consumeId;
  completed.hasBuffer = true;
  completed.sequenceNumber = ++stream->lastSequenceNumber;
  completed.deliveryId = ++lastDelivery_;
  completed.frame = frame.frame;
  std::vector<UniqueFd> descriptors;
  descriptors.push_back(std::move(message.descriptors[0]));
  bool taken = daemon_.send(stream->owner, encodeMessage(MessageKind::ConsumeCompleted, 0,
                                                         completed, std::move(descriptors)));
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
  releaseOne(send);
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
  std::vector<uint64_t> held;
  for (auto it = deliveries_.begin(); it != deliveries_.end();) {
    if (it->second.receiver == peer) {
      held.push_back(it->second.send);
      it = deliveries_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [key, send] : sends_) {
    if (send.sender == peer) send.sender = 0;
  }
  for (uint64_t send : held) releaseOne(send);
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
}

}  // namespace camerad
