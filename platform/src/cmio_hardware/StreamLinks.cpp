#include "cmio_hardware/StreamLinks.h"

#include <atomic>
#include <deque>

#include "RoadSteps.h"
#include "transport/Connection.h"
#include "transport/OutstandingSends.h"
#include "transport/ReceivedSurfaces.h"
#include "transport/SentSurfaces.h"

namespace platform::cmio_hardware {

using protocol::FrameMessage;
using protocol::FrameTicket;
using protocol::Message;
using protocol::MessageKind;
using protocol::SinkCreditMessage;
using protocol::StreamDirection;
using protocol::StreamLinkMessage;
using protocol::SurfaceTicket;
using transport::Connection;
using transport::DirectLink;

// One session of a started stream: the link to its extension, the surfaces
// given on it, and for a sink the credits (consume requests) it holds.
struct StreamLinks::Session {
  // Past this many credits waiting, the extension is misbehaving: it has no
  // use for more buffers than a stream's queue holds.
  static constexpr size_t kMaxCredits = 64;

  Session(CMIOStreamID stream, StreamDirection direction) : stream(stream), direction(direction) {}

  const CMIOStreamID stream;
  const StreamDirection direction;
  std::shared_ptr<DirectLink> link;
  // Its surfaces, a sink's buffers' or a source's frames'; they go before the link.
  std::unique_ptr<transport::SentSurfaces> sent;
  std::unique_ptr<transport::ReceivedSurfaces> received;

  tovelin::Mutex mutex;
  std::deque<uint64_t> credits TOVELIN_GUARDED_BY(mutex);
  bool retired TOVELIN_GUARDED_BY(mutex) = false;
  // The pump left a buffer in the queue because the process's sends were at
  // their bound: the next release pumps again.
  std::atomic<bool> waitsForRoom{false};

  // The session behind `weak`, once its opening is over, or null. Its
  // link's reader may start before onStreamLinkOpened has put the link and
  // its surface table in place (a source's first frames can be on the
  // socket already), so each handler waits for the opening's lock first.
  static std::shared_ptr<Session> opened(const std::weak_ptr<Session>& weak) {
    auto alive = weak.lock();
    if (alive) {
      tovelin::MutexLock wait(alive->mutex);
    }
    return alive;
  }
};

namespace {

using tovelin::road_steps::Step;

// Links whose session is over and that the extension keeps open (it still
// holds buffers of theirs): past this many the oldest is closed, and its
// surfaces count as given back.
constexpr size_t kMaxRetiringLinks = 8;

uint64_t hostTimeNowNanoseconds() {
  CMTime now = CMClockGetTime(CMClockGetHostTimeClock());
  if (now.timescale <= 0) return 0;
  return static_cast<uint64_t>(static_cast<__int128>(now.value) * 1'000'000'000 / now.timescale);
}

}  // namespace

StreamLinks::StreamLinks(Queues queues) : queues_(std::move(queues)) {
  Connection& connection = Connection::shared();
  connection.setEventHandler(MessageKind::StreamLinkOpened,
                             [this](Message&& message, uint64_t generation) {
                               onStreamLinkOpened(std::move(message), generation);
                             });
  connection.addDisconnectObserver([this](uint64_t generation) { onDisconnect(generation); });
}

std::shared_ptr<StreamLinks::Session> StreamLinks::takeCredit(CMIOStreamID stream,
                                                              uint64_t* consumeId) {
  std::shared_ptr<Session> sink;
  {
    tovelin::MutexLock guard(mutex_);
    auto found = sessions_.find(stream);
    if (found == sessions_.end() || found->second->direction != StreamDirection::Sink) {
      return nullptr;
    }
    sink = found->second;
  }
  // A link that ended gives no credits, even before its end is handled:
  // a buffer sent on it would be lost.
  if (sink->link->hasEnded()) return nullptr;
  tovelin::MutexLock guard(sink->mutex);
  if (sink->retired || sink->credits.empty()) return nullptr;
  *consumeId = sink->credits.front();
  sink->credits.pop_front();
  return sink;
}

void StreamLinks::giveBackCredit(const std::shared_ptr<Session>& session, uint64_t consumeId) {
  tovelin::MutexLock guard(session->mutex);
  session->credits.push_front(consumeId);
}

bool StreamLinks::hasRoomToSend(const std::shared_ptr<Session>& session) {
  // The flag goes up before the look, so a release after the look finds it
  // and the pump runs again.
  session->waitsForRoom.store(true);
  if (!transport::canSendMore()) return false;
  session->waitsForRoom.store(false);
  return true;
}

bool StreamLinks::sendBuffer(const std::shared_ptr<Session>& session, uint64_t consumeId,
                             CMSampleBufferRef sampleBuffer) {
  if (transport::sendSinkBuffer(consumeId, sampleBuffer, hostTimeNowNanoseconds(), *session->link,
                                *session->sent)) {
    return true;
  }
  // Dropped (no surface, or the link ended): the credit is still good.
  giveBackCredit(session, consumeId);
  return false;
}

DirectLink::Handlers StreamLinks::sinkHandlers(const std::shared_ptr<Session>& sink) {
  std::weak_ptr<Session> weak = sink;
  DirectLink::Handlers handlers;
  handlers.byKind[MessageKind::SinkCredit] = [this, weak](Message&& credit) {
    if (auto alive = Session::opened(weak)) onCredit(alive, std::move(credit));
  };
  handlers.byKind[MessageKind::SendReleased] = [this, weak](Message&& released) {
    auto alive = Session::opened(weak);
    FrameTicket ticket;
    if (!alive || !protocol::decodePayload(released, ticket)) return;
    transport::releaseSend(alive->link->channelId(), ticket.id);
    // The extension reads again: forgets that found the link full can go now.
    alive->sent->flushPending();
    if (alive->waitsForRoom.exchange(false)) queues_.roomCame(alive->stream);
  };
  handlers.byKind[MessageKind::SurfaceForgetAsked] = [weak](Message&& asked) {
    auto alive = Session::opened(weak);
    SurfaceTicket ticket;
    if (alive && protocol::decodePayload(asked, ticket)) {
      alive->sent->forgetAsked(ticket.surfaceId);
    }
  };
  return handlers;
}

DirectLink::Handlers StreamLinks::sourceHandlers(const std::shared_ptr<Session>& source) {
  std::weak_ptr<Session> weak = source;
  DirectLink::Handlers handlers;
  handlers.byKind[MessageKind::FrameDelivered] = [this, weak](Message&& frame) {
    if (auto alive = Session::opened(weak)) onFrameDelivered(alive, std::move(frame));
  };
  handlers.byKind[MessageKind::SurfaceForgotten] = [weak](Message&& forgotten) {
    if (auto alive = Session::opened(weak)) alive->received->forgotten(forgotten);
  };
  return handlers;
}

void StreamLinks::onStreamLinkOpened(Message&& message, uint64_t generation) {
  StreamLinkMessage opened;
  if (!protocol::decodePayload(message, opened) || message.descriptors.size() != 1) return;
  // camerad sends it only just before this process's start is answered.
  if (Connection::shared().currentGeneration() != generation) return;
  auto stream = std::make_shared<Session>(opened.streamId, opened.direction);
  DirectLink::Handlers handlers =
      opened.direction == StreamDirection::Sink ? sinkHandlers(stream) : sourceHandlers(stream);
  std::weak_ptr<Session> weak = stream;
  handlers.ended = [this, weak] {
    if (auto alive = Session::opened(weak)) linkEnded(alive);
  };
  // Held until the link and its table are in place (see Session::opened).
  tovelin::MutexLock opening(stream->mutex);
  stream->link = DirectLink::start(std::move(message.descriptors.front()), std::move(handlers),
                                   "stream's extension");
  if (!stream->link) return;
  if (opened.direction == StreamDirection::Sink) {
    stream->sent = std::make_unique<transport::SentSurfaces>(*stream->link);
  } else {
    stream->received = std::make_unique<transport::ReceivedSurfaces>(*stream->link);
  }
  opening.unlock();
  std::shared_ptr<Session> replaced;
  {
    tovelin::MutexLock guard(mutex_);
    auto& slot = sessions_[opened.streamId];
    replaced = std::move(slot);
    slot = stream;
  }
  if (replaced) retire(replaced);
}

void StreamLinks::onCredit(const std::shared_ptr<Session>& sink, Message&& message) {
  SinkCreditMessage credit;
  if (!protocol::decodePayload(message, credit)) {
    return sink->link->misbehaved("sent a credit that could not be read");
  }
  {
    tovelin::MutexLock guard(sink->mutex);
    if (sink->retired) return;
    if (sink->credits.size() >= Session::kMaxCredits) {
      guard.unlock();
      return sink->link->misbehaved("granted more credits than any stream queue could use");
    }
    sink->credits.push_back(credit.consumeId);
  }
  queues_.creditCame(sink->stream);
}

void StreamLinks::streamStopped(CMIOStreamID stream) {
  std::shared_ptr<Session> session;
  {
    tovelin::MutexLock guard(mutex_);
    auto found = sessions_.find(stream);
    if (found == sessions_.end()) return;
    session = std::move(found->second);
    sessions_.erase(found);
  }
  retire(session);
}

void StreamLinks::retire(const std::shared_ptr<Session>& session) {
  {
    tovelin::MutexLock guard(session->mutex);
    session->retired = true;
    session->credits.clear();
  }
  std::shared_ptr<Session> oldest;
  {
    tovelin::MutexLock guard(mutex_);
    if (session->link->hasEnded()) return;
    retiring_.push_back(session);
    if (retiring_.size() > kMaxRetiringLinks) {
      oldest = std::move(retiring_.front());
      retiring_.erase(retiring_.begin());
    }
  }
  if (oldest) {
    oldest->link->close();
    transport::releaseChannelSends(oldest->link->channelId());
  }
}

void StreamLinks::linkEnded(const std::shared_ptr<Session>& session) {
  {
    tovelin::MutexLock guard(mutex_);
    auto found = sessions_.find(session->stream);
    if (found != sessions_.end() && found->second == session) sessions_.erase(found);
    std::erase(retiring_, session);
  }
  {
    tovelin::MutexLock guard(session->mutex);
    session->retired = true;
    session->credits.clear();
  }
  // The extension is gone or done with every buffer of the link. (A source's
  // frames still held here stay mapped; their returns go nowhere.)
  transport::releaseChannelSends(session->link->channelId());
}

void StreamLinks::onFrameDelivered(const std::shared_ptr<Session>& source, Message&& message) {
  FrameMessage frame;
  if (!protocol::decodePayload(message, frame))
    return source->link->misbehaved("sent a frame that could not be read");
  if (frame.streamId != source->stream)
    return source->link->misbehaved("sent a frame of a stream its link is not for");
  tovelin::road_steps::record(
      Step::ViewerReceived, tovelin::road_steps::frameKey(frame.frame.presentationTime.value,
                                                          frame.frame.presentationTime.timescale));
  std::weak_ptr<DirectLink> link = source->link;
  auto returnDelivery = [link, id = frame.id] {
    if (auto alive = link.lock()) {
      alive->send(protocol::encodeMessage(MessageKind::DeliveryReturned, 0, FrameTicket{id}));
    }
  };
  // Here, before reading goes on: a forget of this id comes after the frame.
  IOSurfaceRef surface = nullptr;
  if (source->received->lookUp(frame.surfaceId, message.descriptors, frame.frame.surface,
                               &surface) == transport::SurfaceLookup::Misbehaved) {
    return;
  }
  queues_.frameCame(frame.streamId, surface, frame.frame, returnDelivery);
}

void StreamLinks::onDisconnect(uint64_t) {
  // Without camerad no stream stays started: every session is over.
  std::map<CMIOStreamID, std::shared_ptr<Session>> ended;
  {
    tovelin::MutexLock guard(mutex_);
    ended.swap(sessions_);
  }
  for (auto& [stream, session] : ended) retire(session);
}

}  // namespace platform::cmio_hardware
