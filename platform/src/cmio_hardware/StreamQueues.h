// The device side of CMIOStreamCopyBufferQueue: one buffer queue per stream
// this process registered, and the work that moves buffers through it.
//
// Sink streams: camerad grants one credit per consume request the
// extension has outstanding for this process; for each credit the device
// takes one buffer from the queue, sends its surface, calls the
// queue-altered callback with the buffer as token, and only then releases
// the reference that travelled in the queue. Source streams: each delivered
// frame is wrapped (no copy), put in the queue with one reference for the
// dequeuer, and the callback fires with it as token; a frame that finds the
// queue full is dropped and its delivery returned at once.
//
// Thread-safety: every member may be called from any thread. Each
// registration does its work and runs its callbacks as a serial dispatch
// queue of its own; ending a registration waits for a callback in progress,
// so that none runs after end() returns. A delivered frame that finds that
// queue idle lands on the connection's thread that received it, which gives
// up its turn to read first. The client's thread that enqueues a sink
// buffer sends it itself when that queue is idle (a wake-up less on the
// frame's road), and leaves the callback to the queue's own thread.
#pragma once

#include <CoreMediaIO/CMIOHardware.h>

#include <functional>
#include <map>
#include <memory>

#include "TovelinThreadSafety.h"
#include "protocol/CameraMessages.h"
#include "protocol/UniqueFd.h"

namespace platform::cmio_hardware {

class StreamQueues {
 public:
  static StreamQueues& shared();
  // How many buffers a stream's queue holds.
  static constexpr int32_t kQueueCapacity = 8;

  // Registers (or replaces) the callback of a stream and returns its queue
  // with a reference for the caller.
  OSStatus registerCallback(CMIOStreamID stream, transport::StreamDirection direction,
                            CMIODeviceStreamQueueAlteredProc callback, void* refCon,
                            CMSimpleQueueRef* queue);
  // Ends the stream's registration, if any: returns its queue (a reference
  // for the caller) or null when none was registered. No callback of it runs
  // once this returns.
  CMSimpleQueueRef end(CMIOStreamID stream);

  StreamQueues();

 private:
  struct Registration;

  std::shared_ptr<Registration> find(CMIOStreamID stream);
  void onCredit(transport::Message&& message, uint64_t generation, bool revoked);
  void onFrameDelivered(transport::Message&& message, uint64_t generation);
  // Puts a delivered frame in the queue and calls back; on the registration's
  // queue. Takes the caller's reference to `surface`.
  static void landFrame(const std::shared_ptr<Registration>& registration, IOSurfaceRef surface,
                        const transport::FrameInfo& info,
                        const std::function<void()>& returnDelivery);
  void onDisconnect(uint64_t generation);
  // Where the pump calls back for a taken buffer: right there, when it runs
  // on the queue's own thread, or as a later item of the queue, when it runs
  // as the queue on the thread that enqueued the buffer.
  enum class CallbackPlace { Here, Queued };
  // Takes what the credits allow; on the registration's queue.
  void pumpSink(const std::shared_ptr<Registration>& registration,
                CallbackPlace place = CallbackPlace::Here);
  void schedulePump(const std::shared_ptr<Registration>& registration);
  // After an enqueue, on the enqueuing thread: pumps there if the queue is idle.
  void sendEnqueued(const std::shared_ptr<Registration>& registration);
  // Credits of a stream on the live connection; consumes one when `take`.
  bool takeCredit(CMIOStreamID stream, uint64_t* generation);
  void returnCredit(CMIOStreamID stream, uint64_t generation);

  // Never held together with a registration's own mutex, nor across a call
  // into the connection.
  tovelin::Mutex mutex_;
  std::map<CMIOStreamID, std::shared_ptr<Registration>> registrations_ TOVELIN_GUARDED_BY(mutex_);
  struct Credits {
    uint64_t generation = 0;
    uint32_t count = 0;
  };
  std::map<CMIOStreamID, Credits> credits_ TOVELIN_GUARDED_BY(mutex_);
};

}  // namespace platform::cmio_hardware
