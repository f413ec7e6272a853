// The extension host that serves a Camera Extension process through camerad
// (the default host; registered at library load).
//
// publish() sends the provider's tree to camerad and learns the object ids
// camerad gave its streams. camerad's client starts and stops call the
// stream source (authorise, then start; or stop) on the host's control
// queue, a serial dispatch queue, never on the connection's reader thread;
// a client seen for the first time is connected to the provider source
// first, and disconnected when camerad says it is gone.
//
// Source streams: a client's start of one brings the extension's end of a
// link to that client (see DirectLink.h), which camerad made. Each frame the
// stream sends goes to every client viewing it, each on its own link, through
// the host's fan-out (see FanOut.h, which keeps the bounds); camerad never
// sees it. When the client's session ends (as below), no frame goes to it
// any more, and its link is closed once the client gave back every frame it
// held, so that no surface is reused while the client may still read it.
//
// Sink streams: a client's start of one brings the extension's end of a
// link to that client (see DirectLink.h), which camerad made; the client's
// buffers travel on it and camerad never sees them. A consume request for a
// client gives that client a credit on its link (SinkCredit, naming the
// request); the client's buffer names the credit it was sent against and
// completes exactly that request, on the host's completion queue, wrapped
// around the received read-only surface, with the stream's next sequence
// number (from 1, per published stream). Once the extension is done with a
// buffer (its last wrapper went), SendReleased goes back on the link. A
// buffer without a credit, a surface id never given, or anything malformed
// closes that link, never the connection.
//
// A session ends when the client stops the stream, goes away or hangs up the
// link, or camerad goes away: its consume requests fail at once; the link
// stays open until every buffer the extension still holds went back, so
// that the client does not reuse a surface the extension still reads.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <dispatch/dispatch.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "TovelinThreadSafety.h"
#include "cmio_extension/ExtensionHost.h"
#include "protocol/CameraMessages.h"
#include "protocol/UniqueFd.h"
#include "transport/FanOut.h"

namespace platform::cmio {

class CameradExtensionHost final : public ExtensionHost {
 public:
  CameradExtensionHost();
  ~CameradExtensionHost() override;

  void publish(const std::shared_ptr<CMIOExtensionProvider>& provider) override;
  void unpublish(const std::shared_ptr<CMIOExtensionProvider>& provider) override;
  void sendSampleBuffer(CMIOExtensionStream& stream, CMSampleBufferRef sampleBuffer,
                        CMIOExtensionStreamDiscontinuityFlags discontinuity,
                        uint64_t hostTimeInNanoseconds) override;
  void consumeSampleBuffer(CMIOExtensionStream& stream,
                           const std::shared_ptr<CMIOExtensionClient>& client,
                           CMIOExtensionConsumeCompletion completion) override;
  void scheduledOutputChanged(CMIOExtensionStream& stream,
                              const std::shared_ptr<CMIOExtensionScheduledOutput>& output) override;

  size_t framesHeldByViewers() const { return fanOut_.framesHeld(); }

 private:
  struct StreamEntry {
    std::weak_ptr<CMIOExtensionStream> stream;
    uint64_t providerToken = 0;
    uint64_t generation = 0;
  };
  struct ProviderEntry {
    std::weak_ptr<CMIOExtensionProvider> provider;
    uint64_t generation = 0;
    std::vector<uint32_t> streamIds;
  };
  struct ClientEntry {
    std::shared_ptr<CMIOExtensionClient> client;
    uint64_t generation = 0;
    std::set<uint64_t> providers;  // provider tokens it was connected to
    // Frames it missed as a viewer of links that have ended.
    uint64_t framesDroppedBefore = 0;
  };
  struct SinkLink;
  struct ViewerLink;
  // A sink stream's buffers that came by link: completed, and unusable.
  struct SinkCounts {
    uint64_t buffers = 0;
    uint64_t dropped = 0;
  };
  using SessionKey = std::tuple<uint64_t, uint32_t, protocol::Uuid>;  // generation, stream, client

  // The stream's camerad id and connection generation, or false when not published.
  bool publishedId(const CMIOExtensionStream& stream, uint32_t* id, uint64_t* generation);
  std::shared_ptr<CMIOExtensionStream> streamWithId(uint32_t id, uint64_t generation,
                                                    uint64_t* providerToken);
  std::shared_ptr<CMIOExtensionClient> clientFor(const protocol::ClientIdentity& identity,
                                                 uint64_t generation, uint64_t providerToken,
                                                 bool* refused);

  // On the reader thread.
  void onClientStart(protocol::Message&& message, uint64_t generation);
  void onClientStop(protocol::Message&& message, uint64_t generation);
  void onClientGone(protocol::Message&& message, uint64_t generation);
  void onLinkCountsQuery(protocol::Message&& message, uint64_t generation);
  void onDisconnect(uint64_t generation);

  // On a sink link's reader.
  void onSinkBuffer(const std::shared_ptr<SinkLink>& sink, protocol::Message&& message);
  // On a viewer's link's reader.
  void onDeliveryReturned(const std::shared_ptr<ViewerLink>& viewer, protocol::Message&& message);
  void onViewerLinkEnded(const std::shared_ptr<ViewerLink>& viewer);

  // On the control queue. `linkEnd` is the start's descriptor, if any.
  int32_t startForClient(const protocol::ClientStartRequest& request, uint64_t generation,
                         UniqueFd linkEnd);
  // The sink session of a start; null when the link cannot be read.
  std::shared_ptr<SinkLink> openSinkLink(const protocol::ClientStartRequest& request,
                                         uint64_t generation, UniqueFd linkEnd);
  // The viewer session of a start; null when the link cannot be read.
  std::shared_ptr<ViewerLink> openViewerLink(const protocol::ClientStartRequest& request,
                                             uint64_t generation, UniqueFd linkEnd);
  int32_t stopForClient(const protocol::ClientStopRequest& request, uint64_t generation);

  std::shared_ptr<SinkLink> sinkLinkFor(uint64_t generation, uint32_t streamId,
                                        const protocol::Uuid& clientId);
  // Ends the sessions, of either direction, the predicate picks: a sink's
  // consume requests fail, a viewer takes no more frames.
  void endSessions(const std::function<bool(const SessionKey&)>& ends);
  void endSinkSession(const std::shared_ptr<SinkLink>& sink);
  void endViewerSession(const std::shared_ptr<ViewerLink>& viewer);
  // Closes a viewer's link once its session is over and it holds no frame.
  void closeViewerIfDone(const ViewerLink& viewer);
  void disconnectEverywhere(const ClientEntry& entry);
  void failConsume(CMIOExtensionConsumeCompletion completion, const char* why);

  dispatch_queue_t controlQueue_;
  dispatch_queue_t completionQueue_;

  tovelin::Mutex mutex_;
  uint64_t lastProviderToken_ TOVELIN_GUARDED_BY(mutex_) = 0;
  uint64_t lastConsumeId_ TOVELIN_GUARDED_BY(mutex_) = 0;
  uint64_t linkDescriptors_ TOVELIN_GUARDED_BY(mutex_) = 0;
  std::map<uint32_t, StreamEntry> streams_ TOVELIN_GUARDED_BY(mutex_);
  std::map<const CMIOExtensionStream*, uint32_t> streamIds_ TOVELIN_GUARDED_BY(mutex_);
  std::map<uint64_t, ProviderEntry> providers_ TOVELIN_GUARDED_BY(mutex_);
  std::map<const CMIOExtensionProvider*, uint64_t> providerTokens_ TOVELIN_GUARDED_BY(mutex_);
  std::map<protocol::Uuid, ClientEntry> clients_ TOVELIN_GUARDED_BY(mutex_);
  std::map<SessionKey, std::shared_ptr<SinkLink>> sinkLinks_ TOVELIN_GUARDED_BY(mutex_);
  std::map<uint32_t, SinkCounts> sinkCounts_ TOVELIN_GUARDED_BY(mutex_);
  // Viewers by session while it lasts, and by link until that link ends.
  std::map<SessionKey, std::shared_ptr<ViewerLink>> viewerSessions_ TOVELIN_GUARDED_BY(mutex_);
  std::map<uint64_t, std::shared_ptr<ViewerLink>> viewerLinks_ TOVELIN_GUARDED_BY(mutex_);
  // Declared last: destroyed first, while the links its viewers send on live.
  transport::FanOut fanOut_;
  // Client starts not yet stopped: generation, stream, client.
  std::multiset<std::tuple<uint64_t, uint32_t, protocol::Uuid>> started_ TOVELIN_GUARDED_BY(mutex_);
};

}  // namespace platform::cmio
