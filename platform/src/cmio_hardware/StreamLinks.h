// This process's sessions on the links to the extensions of the streams it
// started. camerad sends the link's end (StreamLinkOpened) just before it
// answers the start; what travels on the link never passes camerad.
//
// Sink streams: the extension grants one credit per consume request it has
// outstanding for this process; the stream's queue (StreamQueues.h) takes a
// credit for each buffer it sends, and the buffer names it. Stopping the
// stream (or losing camerad) ends the credits; the link stays until the
// extension closes it, which it does once it gave back every buffer it
// held, so that no surface is reused while the extension may still read it.
// Past a few such links (kMaxRetiringLinks) the oldest is closed, and its
// surfaces count as given back.
//
// Source streams: each delivered frame's surface is looked up (or mapped)
// on the link's reader and handed to the stream's queue with the means to
// return the delivery on the link it came on. Stopping the stream ends the
// session; the extension closes the link once every frame came back.
//
// A link that breaks the rules (a frame of another stream, more credits than
// any queue could use, a message that cannot be read) is closed; the
// connection to camerad is not.
//
// Threads: StreamLinkOpened and the end of the connection come on the
// connection's reader thread, a link's messages on that link's reader,
// takeCredit() and sendBuffer() on a stream queue's pump.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <CoreMediaIO/CMIOHardware.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "TovelinThreadSafety.h"
#include "protocol/CameraMessages.h"
#include "protocol/LinkMessages.h"
#include "transport/DirectLink.h"

namespace platform::cmio_hardware {

class StreamLinks {
 public:
  struct Session;

  // Where the links hand what came for a stream.
  struct Queues {
    // A sink's link got a credit.
    std::function<void(CMIOStreamID stream)> creditCame;
    // A sink that found the process's sends at their bound may send again.
    std::function<void(CMIOStreamID stream)> roomCame;
    // A source's frame came, its surface (null when it could not be mapped)
    // with a reference for the callee; `returnDelivery` gives it back.
    std::function<void(CMIOStreamID stream, IOSurfaceRef surface, const protocol::FrameInfo& info,
                       const std::function<void()>& returnDelivery)>
        frameCame;
  };

  // Registers for the links' openings and the connection's end.
  explicit StreamLinks(Queues queues);
  StreamLinks(const StreamLinks&) = delete;
  StreamLinks& operator=(const StreamLinks&) = delete;

  // This process stopped the stream: its session is over (no buffer goes on
  // a sink's link any more).
  void streamStopped(CMIOStreamID stream);

  // The sink stream's live session with a credit taken from it (*consumeId),
  // or null when it has none to give.
  std::shared_ptr<Session> takeCredit(CMIOStreamID stream, uint64_t* consumeId);
  // Puts an unused credit back, first in line.
  void giveBackCredit(const std::shared_ptr<Session>& session, uint64_t consumeId);
  // True when the process may have another send out; otherwise false, and
  // the next release on the session's link calls Queues::roomCame.
  bool hasRoomToSend(const std::shared_ptr<Session>& session);
  // Sends the buffer against the credit; false (the credit is given back)
  // when it could not go: no surface, or the link ended.
  bool sendBuffer(const std::shared_ptr<Session>& session, uint64_t consumeId,
                  CMSampleBufferRef sampleBuffer);

 private:
  void onStreamLinkOpened(protocol::Message&& message, uint64_t generation);
  transport::DirectLink::Handlers sinkHandlers(const std::shared_ptr<Session>& sink);
  transport::DirectLink::Handlers sourceHandlers(const std::shared_ptr<Session>& source);
  // On the link's reader.
  void onCredit(const std::shared_ptr<Session>& sink, protocol::Message&& message);
  void onFrameDelivered(const std::shared_ptr<Session>& source, protocol::Message&& message);
  // The session is over: it gives no credits; the link itself stays until
  // the extension closes it.
  void retire(const std::shared_ptr<Session>& session);
  void linkEnded(const std::shared_ptr<Session>& session);
  void onDisconnect(uint64_t generation);

  const Queues queues_;

  tovelin::Mutex mutex_;
  // The live session of each started stream, and links whose session is
  // over but which the extension has not closed yet.
  std::map<CMIOStreamID, std::shared_ptr<Session>> sessions_ TOVELIN_GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<Session>> retiring_ TOVELIN_GUARDED_BY(mutex_);
};

}  // namespace platform::cmio_hardware
