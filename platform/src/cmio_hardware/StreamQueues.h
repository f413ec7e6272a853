// The device side of CMIOStreamCopyBufferQueue: one buffer queue per stream
// this process registered, and the work that moves buffers between it and
// the stream's link (see StreamLinks.h, which holds the sessions on links).
//
// Sink streams: for each credit the extension granted, the queue takes one
// buffer, sends its surface against that credit, calls the queue-altered
// callback with the buffer as token, and only then releases the reference
// that travelled in the queue.
//
// Source streams: each delivered frame is wrapped (no copy), put in the
// queue with one reference for the dequeuer, and the callback fires with it
// as token; once the frame's last reference goes, its delivery is returned
// on the link it came on. A frame that finds the queue full is dropped and
// its delivery returned at once.
//
// Thread-safety: every member may be called from any thread. Each
// registration does its work and runs its callbacks as a serial dispatch
// queue of its own; ending a registration waits for a callback in progress,
// so that none runs after end() returns. A delivered frame that finds that
// queue idle lands on the link's thread that received it, which gives up its
// turn to read first. The client's thread that enqueues a sink buffer sends
// it itself when that queue is idle (a wake-up less on the frame's road),
// and leaves the callback to the queue's own thread. A credit that finds no
// buffer waiting wakes nobody (the next enqueue takes it); one that finds a
// buffer and that queue idle is pumped on the link's reader that received
// it, which gives up its turn to read first.
#pragma once

#include <CoreMediaIO/CMIOHardware.h>

#include <functional>
#include <map>
#include <memory>

#include "TovelinThreadSafety.h"
#include "cmio_hardware/StreamLinks.h"
#include "protocol/CameraMessages.h"
#include "protocol/LinkMessages.h"

namespace platform::cmio_hardware {

class StreamQueues {
 public:
  static StreamQueues& shared();
  // How many buffers a stream's queue holds.
  static constexpr int32_t kQueueCapacity = 8;

  // Registers (or replaces) the callback of a stream and returns its queue
  // with a reference for the caller.
  OSStatus registerCallback(CMIOStreamID stream, protocol::StreamDirection direction,
                            CMIODeviceStreamQueueAlteredProc callback, void* refCon,
                            CMSimpleQueueRef* queue);
  // Ends the stream's registration, if any: returns its queue (a reference
  // for the caller) or null when none was registered. No callback of it runs
  // once this returns.
  CMSimpleQueueRef end(CMIOStreamID stream);
  // This process stopped the stream: its session is over (no buffer goes on
  // a sink's link any more).
  void streamStopped(CMIOStreamID stream) { links_.streamStopped(stream); }

  StreamQueues();

 private:
  struct Registration;

  std::shared_ptr<Registration> find(CMIOStreamID stream);
  // From the links: a sink's credit came; a source's frame came (taking the
  // reference to `surface`).
  void creditCame(CMIOStreamID stream);
  void frameCame(CMIOStreamID stream, IOSurfaceRef surface, const protocol::FrameInfo& info,
                 const std::function<void()>& returnDelivery);
  // Puts a delivered frame in the queue and calls back; on the registration's
  // queue. Takes the caller's reference to `surface`.
  static void landFrame(const std::shared_ptr<Registration>& registration, IOSurfaceRef surface,
                        const protocol::FrameInfo& info,
                        const std::function<void()>& returnDelivery);
  // Where the pump calls back for a taken buffer: right there, when it runs
  // on the queue's own thread or as the queue on a link's reader, or as a
  // later item of the queue, when it runs as the queue on the thread that
  // enqueued the buffer.
  enum class CallbackPlace { Here, Queued };
  // Takes what the credits allow; on the registration's queue.
  void pumpSink(const std::shared_ptr<Registration>& registration,
                CallbackPlace place = CallbackPlace::Here);
  void schedulePump(const std::shared_ptr<Registration>& registration);
  // After an enqueue, on the enqueuing thread: pumps there if the queue is idle.
  void sendEnqueued(const std::shared_ptr<Registration>& registration);

  // Never held together with a registration's own mutex, nor across a call
  // into the links or the connection.
  tovelin::Mutex mutex_;
  std::map<CMIOStreamID, std::shared_ptr<Registration>> registrations_ TOVELIN_GUARDED_BY(mutex_);
  // Declared last: its handlers, registered on the connection as it is
  // made, reach the registrations.
  StreamLinks links_;
};

}  // namespace platform::cmio_hardware
