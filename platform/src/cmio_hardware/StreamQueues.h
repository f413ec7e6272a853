// The device side of CMIOStreamCopyBufferQueue: one buffer queue per stream
// this process registered, and the work that moves buffers through it.
//
// Sink streams: starting one brings a link to its extension (see
// DirectLink.h), which camerad made; the buffers travel on it, not through
// camerad. The extension grants one credit per consume request it has
// outstanding for this process; for each credit the device takes one buffer
// from the queue, sends its surface against that credit, calls the
// queue-altered callback with the buffer as token, and only then releases
// the reference that travelled in the queue. Stopping the stream (or losing
// camerad) ends the credits; the link stays until the extension closes it,
// which it does once it gave back every buffer it held, so that no surface
// is reused while the extension may still read it.
//
// Source streams: starting one brings a link from its extension in the same
// way, on which the stream's frames come. Each delivered frame is wrapped
// (no copy), put in the queue with one reference for the dequeuer, and the
// callback fires with it as token; once the frame's last reference goes, its
// delivery is returned on the link it came on. A frame that finds the queue
// full is dropped and its delivery returned at once. Stopping the stream
// ends the session; the extension closes the link once every frame came back.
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
#include <vector>

#include "TovelinThreadSafety.h"
#include "protocol/CameraMessages.h"
#include "protocol/LinkMessages.h"
#include "protocol/UniqueFd.h"
#include "transport/DirectLink.h"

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
  void streamStopped(CMIOStreamID stream);

  StreamQueues();

 private:
  struct Registration;
  struct StreamLink;

  std::shared_ptr<Registration> find(CMIOStreamID stream);
  void onStreamLinkOpened(protocol::Message&& message, uint64_t generation);
  transport::DirectLink::Handlers sinkHandlers(const std::shared_ptr<StreamLink>& sink);
  transport::DirectLink::Handlers sourceHandlers(const std::shared_ptr<StreamLink>& source);
  void onCredit(const std::shared_ptr<StreamLink>& sink, protocol::Message&& message);
  // The link's session is over: it gives no credits; the link itself stays
  // until the extension closes it.
  void retire(const std::shared_ptr<StreamLink>& link);
  void linkEnded(const std::shared_ptr<StreamLink>& link);
  // On the link's reader.
  void onFrameDelivered(const std::shared_ptr<StreamLink>& source, protocol::Message&& message);
  // Puts a delivered frame in the queue and calls back; on the registration's
  // queue. Takes the caller's reference to `surface`.
  static void landFrame(const std::shared_ptr<Registration>& registration, IOSurfaceRef surface,
                        const protocol::FrameInfo& info,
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
  // The stream's link with a credit taken from it (*consumeId), or null.
  std::shared_ptr<StreamLink> takeCredit(CMIOStreamID stream, uint64_t* consumeId);

  // Never held together with a registration's own mutex, nor across a call
  // into the connection.
  tovelin::Mutex mutex_;
  std::map<CMIOStreamID, std::shared_ptr<Registration>> registrations_ TOVELIN_GUARDED_BY(mutex_);
  // The live session of each started stream, and links whose session is
  // over but which the extension has not closed yet.
  std::map<CMIOStreamID, std::shared_ptr<StreamLink>> links_ TOVELIN_GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<StreamLink>> retiring_ TOVELIN_GUARDED_BY(mutex_);
};

}  // namespace platform::cmio_hardware
