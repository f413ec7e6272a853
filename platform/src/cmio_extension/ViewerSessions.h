// The extension's sessions of source streams: each client that started a
// source stream takes its frames on a link of its own (see DirectLink.h),
// whose end the start brought. Each frame a stream sends goes to every
// client viewing it, through the fan-out (see FanOut.h, which keeps the
// bounds); camerad never sees it.
//
// When a client's session ends (it stops the stream, goes away, or camerad
// does), no frame goes to it any more, and its link is closed once the
// client gave back every frame it held, so that no surface is reused while
// the client may still read it. The frames a client missed stay counted as
// its own after its link ended, until camerad says it is gone.
//
// Threads: open() runs on the control queue, a link's messages on its
// reader, send() on the thread the extension sends the frame from.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <CoreMedia/CoreMedia.h>
#include <CoreMediaIO/CMIOExtension.h>

#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "TovelinThreadSafety.h"
#include "cmio_extension/LinkSessionKey.h"
#include "protocol/CameraMessages.h"
#include "protocol/UniqueFd.h"
#include "transport/FanOut.h"

namespace platform::cmio {

class ViewerSessions {
 public:
  struct Session;

  ViewerSessions() = default;
  ViewerSessions(const ViewerSessions&) = delete;
  ViewerSessions& operator=(const ViewerSessions&) = delete;

  // The session of a client's start, on the link end the start brought: the
  // client takes the frames the stream sends from now on. It replaces (and
  // ends) one of the same key. Null when the link cannot be read.
  std::shared_ptr<Session> open(const LinkSessionKey& key, UniqueFd linkEnd);
  void end(const std::shared_ptr<Session>& session);
  // Ends the sessions the filter picks.
  void endSessions(const LinkSessionFilter& ends);

  // Sends a frame of the published stream `streamId` to its viewers.
  void send(uint32_t streamId, CMSampleBufferRef sampleBuffer,
            CMIOExtensionStreamDiscontinuityFlags discontinuity, uint64_t hostTimeInNanoseconds);

  // The client left (camerad said so): what it missed is no longer counted.
  void forgetClient(uint64_t generation, const protocol::Uuid& clientId);
  // The connection of `generation` ended, and with it every client of it.
  void forgetClients(uint64_t generation);

  // The counts of the sources among `sourceStreams`, of the clients viewing
  // on the connection of `generation`, the descriptors sent and the frames
  // held, for a LinkCountsReply.
  void countInto(uint64_t generation, const std::vector<uint32_t>& sourceStreams,
                 protocol::LinkCountsReply& reply);
  size_t framesHeld() const { return fanOut_.framesHeld(); }

 private:
  void onDeliveryReturned(const std::shared_ptr<Session>& session, protocol::Message&& message);
  void onLinkEnded(const std::shared_ptr<Session>& session);
  // Closes a session's link once the session is over and it holds no frame.
  void closeIfDone(const Session& session);

  tovelin::Mutex mutex_;
  // Sessions by key while they last, and by link until that link ends.
  std::map<LinkSessionKey, std::shared_ptr<Session>> sessions_ TOVELIN_GUARDED_BY(mutex_);
  std::map<uint64_t, std::shared_ptr<Session>> links_ TOVELIN_GUARDED_BY(mutex_);
  // Frames each client missed on links that have ended, by generation and
  // client, from its first session until it is forgotten.
  std::map<std::pair<uint64_t, protocol::Uuid>, uint64_t> droppedBefore_ TOVELIN_GUARDED_BY(mutex_);
  // Declared last: destroyed first, while the links its viewers send on live.
  transport::FanOut fanOut_;
};

}  // namespace platform::cmio
