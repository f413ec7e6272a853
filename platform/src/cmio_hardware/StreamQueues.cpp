#include "cmio_hardware/StreamQueues.h"

#include <dispatch/dispatch.h>

#include "RoadSteps.h"
#include "core/DispatchInternal.h"
#include "core/Immortal.h"
#include "media/MediaInternal.h"
#include "transport/DirectLink.h"
#include "transport/ReceivedFrames.h"

namespace platform::cmio_hardware {

using protocol::StreamDirection;
using transport::DirectLink;

// Shared by the map and by blocks waiting on the worker, so it can outlive its map entry after
// end(). The mutex covers what a client can change while the worker runs; stream, direction, queue
// and worker are set before the object is published and need no lock.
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

}  // namespace

StreamQueues& StreamQueues::shared() {
  static Immortal<StreamQueues> queues;
  return *queues;
}

StreamQueues::StreamQueues()
    : links_({[this](CMIOStreamID stream) { creditCame(stream); },
              [this](CMIOStreamID stream) { creditCame(stream); },
              [this](CMIOStreamID stream, IOSurfaceRef surface, const protocol::FrameInfo& info,
                     const std::function<void()>& returnDelivery) {
                frameCame(stream, surface, info, returnDelivery);
              }}) {}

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
    // Comes after the map entry is gone, so no new work finds the registration, and before the
    // wait below, so blocks already queued on the worker see the flag and leave without calling
    // back.
    registration->active = false;
    registration->callback = nullptr;
  }
  if (registration->direction == StreamDirection::Sink) {
    platform::setSimpleQueueEnqueueObserver(registration->queue, {});
  }
  // A callback in progress runs on the worker: wait for it (unless this is it).
  if (!dispatch_queue_is_current(registration->worker)) dispatch_sync(registration->worker, [] {});
  // The registration drops its own reference when its last holder goes, which may be on return
  // from here, so the caller needs a separate one.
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
    auto sink = links_.takeCredit(registration->stream, &consumeId);
    if (!sink) return;
    // A send now would be refused and the buffer lost unseen: it waits in
    // the queue instead, where the client sees it wait, until a release.
    if (!links_.hasRoomToSend(sink)) {
      links_.giveBackCredit(sink, consumeId);
      return;
    }
    const void* element = CMSimpleQueueDequeue(registration->queue);
    if (element == nullptr) {
      links_.giveBackCredit(sink, consumeId);
      return;
    }
    // The reference that travelled in the queue is ours now.
    auto sampleBuffer = static_cast<CMSampleBufferRef>(const_cast<void*>(element));
    uint64_t frame = tovelin::road_steps::recording()
                         ? frameKey(CMSampleBufferGetPresentationTimeStamp(sampleBuffer))
                         : 0;
    tovelin::road_steps::record(Step::SinkTaken, frame);
    // One that could not go (no surface, or the link ended) gave its credit back.
    if (links_.sendBuffer(sink, consumeId, sampleBuffer)) {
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

void StreamQueues::creditCame(CMIOStreamID stream) {
  auto registration = find(stream);
  if (!registration || registration->direction != StreamDirection::Sink) return;
  // Usually the credit comes before the client's next buffer, and that
  // buffer's enqueue pumps: nobody need wake for the credit. (The links hold
  // the credit before this runs, and a buffer leaves the queue only through
  // the pump, so one enqueued meanwhile either sees the credit or is seen here.)
  if (CMSimpleQueueGetCount(registration->queue) == 0) return;
  // With the stream's queue idle the pump runs here, on the link's reader
  // that is awake for the credit anyway, rather than wake the queue's thread;
  // the reader gives up its turn to read first, as the client's callback for
  // a buffer that waited may block.
  if (dispatch::runIfIdle(registration->worker, [&] {
        DirectLink::handOffReading();
        pumpSink(registration);
      })) {
    return;
  }
  schedulePump(registration);
}

void StreamQueues::frameCame(CMIOStreamID stream, IOSurfaceRef surface,
                             const protocol::FrameInfo& info,
                             const std::function<void()>& returnDelivery) {
  auto registration = find(stream);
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
        landFrame(registration, surface, info, returnDelivery);
      })) {
    return;
  }
  dispatch_async(registration->worker, [registration, surface, info, returnDelivery] {
    landFrame(registration, surface, info, returnDelivery);
  });
}

void StreamQueues::landFrame(const std::shared_ptr<Registration>& registration,
                             IOSurfaceRef surface, const protocol::FrameInfo& info,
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

}  // namespace platform::cmio_hardware
