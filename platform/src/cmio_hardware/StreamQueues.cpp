#include "cmio_hardware/StreamQueues.h"

#include <dispatch/dispatch.h>

#include <atomic>
#include <deque>

#include "RoadSteps.h"
#include "core/DispatchInternal.h"
#include "core/Immortal.h"
#include "media/MediaInternal.h"
#include "transport/Connection.h"
#include "transport/DirectLink.h"
#include "transport/OutstandingSends.h"
#include "transport/ReceivedFrames.h"
#include "transport/ReceivedSurfaces.h"
#include "transport/SentSurfaces.h"

namespace platform::cmio_hardware {

using transport::Connection;
using transport::DirectLink;
using transport::FrameMessage;
using transport::FrameTicket;
using transport::Message;
using transport::MessageKind;
using transport::SinkCreditMessage;
using transport::StreamDirection;
using transport::StreamLinkMessage;
using transport::SurfaceTicket;

struct StreamQueues::Registration {
  CMIOStreamID stream = 0;
  StreamDirection direction = StreamDirection::Source;
  CMSimpleQueueRef queue = nullptr;  // the device's own reference
  dispatch_queue_t worker;

  tovelin::Mutex mutex;
  CMIODeviceStreamQueueAlteredProc callback TOVELIN_GUARDED_BY(mutex) = nullptr;
  void* refCon TOVELIN_GUARDED_BY(mutex) = nullptr;
  bool active TOVELIN_GUARDED_BY(mutex) = true;

  // Only on `worker`.
  CMFormatDescriptionRef format = nullptr;

  ~Registration() {
    if (format != nullptr) CFRelease(format);
    if (queue != nullptr) CFRelease(queue);
  }
};

// One session of a started stream: the link to its extension, the surfaces
// given on it, and for a sink the credits (consume requests) it holds.
struct StreamQueues::StreamLink {
  // Past this many credits waiting, the extension is misbehaving: it has no
  // use for more buffers than a stream's queue holds.
  static constexpr size_t kMaxCredits = 64;

  StreamLink(CMIOStreamID stream, StreamDirection direction)
      : stream(stream), direction(direction) {}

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

  // The link behind `weak`, once its opening is over, or null. Its reader
  // may start before onStreamLinkOpened has put the link and its surface
  // table in place (a source's first frames can be on the socket already),
  // so each handler waits for the opening's lock first.
  static std::shared_ptr<StreamLink> opened(const std::weak_ptr<StreamLink>& weak) {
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

uint64_t frameKey(const CMTime& presentation) {
  return tovelin::road_steps::frameKey(presentation.value, presentation.timescale);
}

uint64_t hostTimeNowNanoseconds() {
  CMTime now = CMClockGetTime(CMClockGetHostTimeClock());
  if (now.timescale <= 0) return 0;
  return static_cast<uint64_t>(static_cast<__int128>(now.value) * 1'000'000'000 / now.timescale);
}

}  // namespace

StreamQueues& StreamQueues::shared() {
  static Immortal<StreamQueues> queues;
  return *queues;
}

StreamQueues::StreamQueues() {
  Connection& connection = Connection::shared();
  connection.setEventHandler(MessageKind::StreamLinkOpened,
                             [this](Message&& message, uint64_t generation) {
                               onStreamLinkOpened(std::move(message), generation);
                             });
  connection.addDisconnectObserver([this](uint64_t generation) { onDisconnect(generation); });
}

std::shared_ptr<StreamQueues::Registration> StreamQueues::find(CMIOStreamID stream) {
  tovelin::MutexLock guard(mutex_);
  auto found = registrations_.find(stream);
  return found == registrations_.end() ? nullptr : found->second;
}

OSStatus StreamQueues::registerCallback(CMIOStreamID stream, StreamDirection direction,
                                        CMIODeviceStreamQueueAlteredProc callback, void* refCon,
                                        CMSimpleQueueRef* queue) {
  std::shared_ptr<Registration> registration;
  bool created = false;
  {
    tovelin::MutexLock guard(mutex_);
    auto& slot = registrations_[stream];
    if (!slot) {
      auto fresh = std::make_shared<Registration>();
      fresh->stream = stream;
      fresh->direction = direction;
      OSStatus status = CMSimpleQueueCreate(kCFAllocatorDefault, kQueueCapacity, &fresh->queue);
      if (status != noErr || fresh->queue == nullptr) {
        registrations_.erase(stream);
        return status != noErr ? status : kCMIOHardwareUnspecifiedError;
      }
      fresh->worker = dispatch_queue_create(
          "platform.cmio.stream", dispatch_queue_attr_make_with_qos_class(
                                      DISPATCH_QUEUE_SERIAL, QOS_CLASS_USER_INTERACTIVE, 0));
      slot = fresh;
      created = true;
    }
    registration = slot;
  }
  {
    tovelin::MutexLock guard(registration->mutex);
    registration->callback = callback;
    registration->refCon = refCon;
  }
  if (created && registration->direction == StreamDirection::Sink) {
    std::weak_ptr<Registration> weak = registration;
    platform::setSimpleQueueEnqueueObserver(registration->queue, [this, weak] {
      if (auto alive = weak.lock()) sendEnqueued(alive);
    });
    schedulePump(registration);  // credits may have come first
  }
  CFRetain(registration->queue);
  *queue = registration->queue;
  return kCMIOHardwareNoError;
}

CMSimpleQueueRef StreamQueues::end(CMIOStreamID stream) {
  std::shared_ptr<Registration> registration;
  {
    tovelin::MutexLock guard(mutex_);
    auto found = registrations_.find(stream);
    if (found == registrations_.end()) return nullptr;
    registration = std::move(found->second);
    registrations_.erase(found);
  }
  {
    tovelin::MutexLock guard(registration->mutex);
    registration->active = false;
    registration->callback = nullptr;
  }
  if (registration->direction == StreamDirection::Sink) {
    platform::setSimpleQueueEnqueueObserver(registration->queue, {});
  }
  // A callback in progress runs on the worker: wait for it (unless this is it).
  if (!dispatch_queue_is_current(registration->worker)) dispatch_sync(registration->worker, [] {});
  CFRetain(registration->queue);
  return registration->queue;
}

void StreamQueues::schedulePump(const std::shared_ptr<Registration>& registration) {
  dispatch_async(registration->worker, [this, registration] { pumpSink(registration); });
}

void StreamQueues::sendEnqueued(const std::shared_ptr<Registration>& registration) {
  // The enqueuing thread is awake and the frame's next stop is the extension, so
  // with the stream's queue idle this thread sends the buffer itself rather
  // than wake the queue's thread to do it: a wake-up less on the frame's road.
  // The callback still runs on the stream's queue, never inside the caller's
  // enqueue, where the caller may hold a lock of its own.
  if (dispatch::runIfIdle(registration->worker,
                          [&] { pumpSink(registration, CallbackPlace::Queued); })) {
    return;
  }
  schedulePump(registration);
}

std::shared_ptr<StreamQueues::StreamLink> StreamQueues::takeCredit(CMIOStreamID stream,
                                                                   uint64_t* consumeId) {
  std::shared_ptr<StreamLink> sink;
  {
    tovelin::MutexLock guard(mutex_);
    auto found = links_.find(stream);
    if (found == links_.end() || found->second->direction != StreamDirection::Sink) return nullptr;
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

void StreamQueues::pumpSink(const std::shared_ptr<Registration>& registration,
                            CallbackPlace place) {
  for (;;) {
    CMIODeviceStreamQueueAlteredProc callback;
    void* refCon;
    {
      tovelin::MutexLock guard(registration->mutex);
      if (!registration->active) return;
      callback = registration->callback;
      refCon = registration->refCon;
    }
    // A credit is taken only for a buffer that waits: one taken and put back
    // would pass the extension's next credit under the bound unnoticed. Only
    // this pump takes from the queue, so the buffer is still there below.
    if (CMSimpleQueueGetCount(registration->queue) == 0) return;
    uint64_t consumeId = 0;
    auto sink = takeCredit(registration->stream, &consumeId);
    if (!sink) return;
    // A send now would be refused and the buffer lost unseen: it waits in
    // the queue instead, where the client sees it wait, until a release.
    // The flag goes up before the look, so a release after it pumps again.
    sink->waitsForRoom.store(true);
    if (!transport::canSendMore()) {
      tovelin::MutexLock guard(sink->mutex);
      sink->credits.push_front(consumeId);
      return;
    }
    sink->waitsForRoom.store(false);
    const void* element = CMSimpleQueueDequeue(registration->queue);
    if (element == nullptr) {
      tovelin::MutexLock guard(sink->mutex);
      sink->credits.push_front(consumeId);
      return;
    }
    // The reference that travelled in the queue is ours now.
    auto sampleBuffer = static_cast<CMSampleBufferRef>(const_cast<void*>(element));
    uint64_t frame = tovelin::road_steps::recording()
                         ? frameKey(CMSampleBufferGetPresentationTimeStamp(sampleBuffer))
                         : 0;
    tovelin::road_steps::record(Step::SinkTaken, frame);
    if (!transport::sendSinkBuffer(consumeId, sampleBuffer, hostTimeNowNanoseconds(), *sink->link,
                                   *sink->sent)) {
      // Dropped (no surface, or the link ended): the credit is still good.
      tovelin::MutexLock guard(sink->mutex);
      sink->credits.push_front(consumeId);
    } else {
      tovelin::road_steps::record(Step::SinkSent, frame);
    }
    auto callBack = [stream = registration->stream, callback, sampleBuffer, refCon] {
      if (callback != nullptr) callback(stream, sampleBuffer, refCon);
      CFRelease(sampleBuffer);
    };
    if (place == CallbackPlace::Queued) {
      // Runs after this pump, on the queue's thread; end() waits for it.
      dispatch_async(registration->worker, std::move(callBack));
    } else {
      callBack();
    }
  }
}

DirectLink::Handlers StreamQueues::sinkHandlers(const std::shared_ptr<StreamLink>& sink) {
  std::weak_ptr<StreamLink> weak = sink;
  DirectLink::Handlers handlers;
  handlers.byKind[MessageKind::SinkCredit] = [this, weak](Message&& credit) {
    if (auto alive = StreamLink::opened(weak)) onCredit(alive, std::move(credit));
  };
  handlers.byKind[MessageKind::SendReleased] = [this, weak](Message&& released) {
    auto alive = StreamLink::opened(weak);
    FrameTicket ticket;
    if (!alive || !transport::decodePayload(released, ticket)) return;
    transport::releaseSend(alive->link->channelId(), ticket.id);
    // The extension reads again: forgets that found the link full can go now.
    alive->sent->flushPending();
    if (alive->waitsForRoom.exchange(false)) {
      if (auto registration = find(alive->stream)) schedulePump(registration);
    }
  };
  handlers.byKind[MessageKind::SurfaceForgetAsked] = [weak](Message&& asked) {
    auto alive = StreamLink::opened(weak);
    SurfaceTicket ticket;
    if (alive && transport::decodePayload(asked, ticket)) {
      alive->sent->forgetAsked(ticket.surfaceId);
    }
  };
  return handlers;
}

DirectLink::Handlers StreamQueues::sourceHandlers(const std::shared_ptr<StreamLink>& source) {
  std::weak_ptr<StreamLink> weak = source;
  DirectLink::Handlers handlers;
  handlers.byKind[MessageKind::FrameDelivered] = [this, weak](Message&& frame) {
    if (auto alive = StreamLink::opened(weak)) onFrameDelivered(alive, std::move(frame));
  };
  handlers.byKind[MessageKind::SurfaceForgotten] = [weak](Message&& forgotten) {
    if (auto alive = StreamLink::opened(weak)) alive->received->forgotten(forgotten);
  };
  return handlers;
}

void StreamQueues::onStreamLinkOpened(Message&& message, uint64_t generation) {
  StreamLinkMessage opened;
  if (!transport::decodePayload(message, opened) || message.descriptors.size() != 1) return;
  // camerad sends it only just before this process's start is answered.
  if (Connection::shared().currentGeneration() != generation) return;
  auto stream = std::make_shared<StreamLink>(opened.streamId, opened.direction);
  DirectLink::Handlers handlers =
      opened.direction == StreamDirection::Sink ? sinkHandlers(stream) : sourceHandlers(stream);
  std::weak_ptr<StreamLink> weak = stream;
  handlers.ended = [this, weak] {
    if (auto alive = StreamLink::opened(weak)) linkEnded(alive);
  };
  // Held until the link and its table are in place (see StreamLink::opened).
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
  std::shared_ptr<StreamLink> replaced;
  {
    tovelin::MutexLock guard(mutex_);
    auto& slot = links_[opened.streamId];
    replaced = std::move(slot);
    slot = stream;
  }
  if (replaced) retire(replaced);
}

void StreamQueues::onCredit(const std::shared_ptr<StreamLink>& sink, Message&& message) {
  SinkCreditMessage credit;
  if (!transport::decodePayload(message, credit)) {
    return sink->link->misbehaved("sent a credit that could not be read");
  }
  {
    tovelin::MutexLock guard(sink->mutex);
    if (sink->retired) return;
    if (sink->credits.size() >= StreamLink::kMaxCredits) {
      guard.unlock();
      return sink->link->misbehaved("granted more credits than any stream queue could use");
    }
    sink->credits.push_back(credit.consumeId);
  }
  if (auto registration = find(sink->stream);
      registration && registration->direction == StreamDirection::Sink) {
    schedulePump(registration);
  }
}

void StreamQueues::streamStopped(CMIOStreamID stream) {
  std::shared_ptr<StreamLink> link;
  {
    tovelin::MutexLock guard(mutex_);
    auto found = links_.find(stream);
    if (found == links_.end()) return;
    link = std::move(found->second);
    links_.erase(found);
  }
  retire(link);
}

void StreamQueues::retire(const std::shared_ptr<StreamLink>& link) {
  {
    tovelin::MutexLock guard(link->mutex);
    link->retired = true;
    link->credits.clear();
  }
  std::shared_ptr<StreamLink> oldest;
  {
    tovelin::MutexLock guard(mutex_);
    if (link->link->hasEnded()) return;
    retiring_.push_back(link);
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

void StreamQueues::linkEnded(const std::shared_ptr<StreamLink>& link) {
  {
    tovelin::MutexLock guard(mutex_);
    auto found = links_.find(link->stream);
    if (found != links_.end() && found->second == link) links_.erase(found);
    std::erase(retiring_, link);
  }
  {
    tovelin::MutexLock guard(link->mutex);
    link->retired = true;
    link->credits.clear();
  }
  // The extension is gone or done with every buffer of the link. (A source's
  // frames still held here stay mapped; their returns go nowhere.)
  transport::releaseChannelSends(link->link->channelId());
}

void StreamQueues::onFrameDelivered(const std::shared_ptr<StreamLink>& source, Message&& message) {
  FrameMessage frame;
  if (!transport::decodePayload(message, frame))
    return source->link->misbehaved("sent a frame that could not be read");
  if (frame.streamId != source->stream)
    return source->link->misbehaved("sent a frame of a stream its link is not for");
  tovelin::road_steps::record(Step::ViewerReceived, frameKey(frame.frame.presentationTime));
  std::weak_ptr<DirectLink> link = source->link;
  auto returnDelivery = [link, id = frame.id] {
    if (auto alive = link.lock()) {
      alive->send(transport::encodeMessage(MessageKind::DeliveryReturned, 0, FrameTicket{id}));
    }
  };
  // Here, before reading goes on: a forget of this id comes after the frame.
  IOSurfaceRef surface = nullptr;
  if (source->received->lookUp(frame.surfaceId, message.descriptors, frame.frame.surface,
                               &surface) == transport::SurfaceLookup::Misbehaved) {
    return;
  }
  auto registration = find(frame.streamId);
  if (surface == nullptr || !registration || registration->direction != StreamDirection::Source) {
    if (surface != nullptr) CFRelease(surface);
    returnDelivery();
    return;
  }
  // With the stream's queue idle the frame lands here, on the thread that
  // received it, once this thread has given up its turn to read: no wake-up
  // of the queue's thread stands between the frame and its callback.
  if (dispatch::runIfIdle(registration->worker, [&] {
        DirectLink::handOffReading();
        landFrame(registration, surface, frame.frame, returnDelivery);
      })) {
    return;
  }
  dispatch_async(registration->worker, [registration, surface, info = frame.frame, returnDelivery] {
    landFrame(registration, surface, info, returnDelivery);
  });
}

void StreamQueues::landFrame(const std::shared_ptr<Registration>& registration,
                             IOSurfaceRef surface, const transport::FrameInfo& info,
                             const std::function<void()>& returnDelivery) {
  CMIODeviceStreamQueueAlteredProc callback;
  void* refCon;
  {
    tovelin::MutexLock guard(registration->mutex);
    if (!registration->active) {
      CFRelease(surface);
      returnDelivery();
      return;
    }
    callback = registration->callback;
    refCon = registration->refCon;
  }
  CMSampleBufferRef sampleBuffer =
      transport::wrapReceivedFrame(surface, info, &registration->format, returnDelivery);
  if (sampleBuffer == nullptr) return;
  if (CMSimpleQueueEnqueue(registration->queue, sampleBuffer) != noErr) {
    CFRelease(sampleBuffer);  // full: dropped, and the delivery goes back
    return;
  }
  tovelin::road_steps::record(Step::ViewerCalledBack, frameKey(info.presentationTime));
  if (callback != nullptr) callback(registration->stream, sampleBuffer, refCon);
}

void StreamQueues::onDisconnect(uint64_t) {
  // Without camerad no stream stays started: every session is over.
  std::map<CMIOStreamID, std::shared_ptr<StreamLink>> ended;
  {
    tovelin::MutexLock guard(mutex_);
    ended.swap(links_);
  }
  for (auto& [stream, link] : ended) retire(link);
}

}  // namespace platform::cmio_hardware
