#include "cmio_hardware/StreamQueues.h"

#include <dispatch/dispatch.h>

#include "RoadSteps.h"
#include "core/DispatchInternal.h"
#include "core/Immortal.h"
#include "media/MediaInternal.h"
#include "transport/Connection.h"
#include "transport/ConnectionSurfaces.h"
#include "transport/OutstandingSends.h"
#include "transport/ReceivedFrames.h"

namespace platform::cmio_hardware {

using transport::Connection;
using transport::FrameMessage;
using transport::FrameTicket;
using transport::Message;
using transport::MessageKind;
using transport::SinkCreditMessage;
using transport::StreamDirection;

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

namespace {

using tovelin::road_steps::Step;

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
  connection.setEventHandler(MessageKind::SinkCredit,
                             [this](Message&& message, uint64_t generation) {
                               onCredit(std::move(message), generation, false);
                             });
  connection.setEventHandler(MessageKind::SinkCreditsRevoked,
                             [this](Message&& message, uint64_t generation) {
                               onCredit(std::move(message), generation, true);
                             });
  connection.setEventHandler(MessageKind::FrameDelivered,
                             [this](Message&& message, uint64_t generation) {
                               onFrameDelivered(std::move(message), generation);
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
  // The enqueuing thread is awake and the frame's next stop is camerad, so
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

bool StreamQueues::takeCredit(CMIOStreamID stream, uint64_t* generation) {
  uint64_t live = Connection::shared().currentGeneration();
  tovelin::MutexLock guard(mutex_);
  Credits& credits = credits_[stream];
  if (credits.generation != live) credits = Credits{live, 0};
  if (credits.count == 0 || live == 0) return false;
  --credits.count;
  *generation = live;
  return true;
}

void StreamQueues::returnCredit(CMIOStreamID stream, uint64_t generation) {
  tovelin::MutexLock guard(mutex_);
  Credits& credits = credits_[stream];
  if (credits.generation == generation) ++credits.count;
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
    uint64_t generation = 0;
    if (!takeCredit(registration->stream, &generation)) return;
    const void* element = CMSimpleQueueDequeue(registration->queue);
    if (element == nullptr) {
      returnCredit(registration->stream, generation);
      return;
    }
    // The reference that travelled in the queue is ours now.
    auto sampleBuffer = static_cast<CMSampleBufferRef>(const_cast<void*>(element));
    uint64_t frame = tovelin::road_steps::recording()
                         ? frameKey(CMSampleBufferGetPresentationTimeStamp(sampleBuffer))
                         : 0;
    tovelin::road_steps::record(Step::SinkTaken, frame);
    if (!transport::sendSurface(MessageKind::SinkBufferSent, registration->stream, sampleBuffer,
                                hostTimeNowNanoseconds(), 0, generation)) {
      // Dropped (no surface, or camerad went away): the credit is still good.
      returnCredit(registration->stream, generation);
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

void StreamQueues::onCredit(Message&& message, uint64_t generation, bool revoked) {
  SinkCreditMessage credit;
  if (!transport::decodePayload(message, credit)) return;
  std::shared_ptr<Registration> registration;
  {
    tovelin::MutexLock guard(mutex_);
    Credits& credits = credits_[credit.streamId];
    if (credits.generation != generation) credits = Credits{generation, 0};
    credits.count = revoked ? 0 : credits.count + credit.credits;
    auto found = registrations_.find(credit.streamId);
    if (found != registrations_.end()) registration = found->second;
  }
  if (registration && !revoked && registration->direction == StreamDirection::Sink) {
    schedulePump(registration);
  }
}

void StreamQueues::onFrameDelivered(Message&& message, uint64_t generation) {
  FrameMessage frame;
  if (!transport::decodePayload(message, frame)) return;
  tovelin::road_steps::record(Step::ViewerReceived, frameKey(frame.frame.presentationTime));
  auto returnDelivery = [generation, id = frame.id] {
    Connection::shared().send(
        generation, transport::encodeMessage(MessageKind::DeliveryReturned, 0, FrameTicket{id}));
  };
  // Here, before reading goes on: a forget of this id comes after the frame.
  IOSurfaceRef surface = nullptr;
  if (transport::receivedSurface(generation, frame.surfaceId, message.descriptors,
                                 frame.frame.surface,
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
        Connection::shared().handOffReading();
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

void StreamQueues::onDisconnect(uint64_t generation) {
  tovelin::MutexLock guard(mutex_);
  for (auto& [stream, credits] : credits_) {
    if (credits.generation == generation) credits.count = 0;
  }
}

}  // namespace platform::cmio_hardware
