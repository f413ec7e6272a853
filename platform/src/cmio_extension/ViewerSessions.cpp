/*
 * Carries source streams' frames to the clients that view them, each on a link of its own. open()
 * starts the link, adds a viewer to the fan-out and enters the session in two tables: sessions_
 * for those still started, links_ for those whose link has not ended. send() hands a frame to the
 * fan-out, and the clients' returns come back through the link's handlers. Ending a session stops
 * its viewing, but its link closes only when no frame is held. Frames missed on ended links are
 * kept per client and generation, so that countInto() can still report them.
 */
#include "cmio_extension/ViewerSessions.h"

#include "RoadSteps.h"
#include "protocol/LinkMessages.h"
#include "transport/DirectLink.h"
#include "transport/OutstandingSends.h"

namespace platform::cmio {

using tovelin::road_steps::Step;
using transport::DirectLink;
using transport::FanOut;

// One client's session of a source stream: the link its frames go on, and
// its place in the fan-out. Owned by the tables until its link ended, so
// that the link outlives the session while the client still holds frames
// of it.
struct ViewerSessions::Session {
  explicit Session(const LinkSessionKey& key) : key(key) {}

  const LinkSessionKey key;

  std::shared_ptr<DirectLink> link;
  std::shared_ptr<FanOut::Viewer> viewer;
  // Atomic because end() sets it while a returned delivery may be testing it on another thread,
  // with no common lock.
  std::atomic<bool> ended{false};
};

std::shared_ptr<ViewerSessions::Session> ViewerSessions::open(const LinkSessionKey& key,
                                                              UniqueFd linkEnd) {
  auto session = std::make_shared<Session>(key);
  // The handlers hold the session weakly: the session owns the link that owns them, and a strong
  // reference would keep both alive for good.
  std::weak_ptr<Session> weak = session;
  DirectLink::Handlers handlers;
  handlers.byKind[protocol::MessageKind::DeliveryReturned] = [this,
                                                              weak](protocol::Message&& message) {
    if (auto alive = weak.lock()) onDeliveryReturned(alive, std::move(message));
  };
  handlers.byKind[protocol::MessageKind::SurfaceForgetAsked] = [this,
                                                                weak](protocol::Message&& message) {
    auto alive = weak.lock();
    protocol::SurfaceTicket ticket;
    if (!alive) return;
    if (!protocol::decodePayload(message, ticket))
      return alive->link->misbehaved(
          "asked to forget a surface in a message that could not be read");
    fanOut_.forgetAsked(*alive->viewer, ticket.surfaceId);
  };
  handlers.ended = [this, weak] {
    if (auto alive = weak.lock()) onLinkEnded(alive);
  };
  session->link = DirectLink::start(std::move(linkEnd), std::move(handlers), "viewing client");
  // Nothing has been entered in the tables or the fan-out yet, so a failed start leaves nothing to
  // undo.
  if (!session->link) return nullptr;
  // The handlers find the viewer in place: the client gets its end only once
  // this start is answered, so nothing can arrive before.
  session->viewer = fanOut_.addViewer(sessionStream(key), *session->link);
  std::shared_ptr<Session> replaced;
  {
    tovelin::MutexLock guard(mutex_);
    // This entry keeps the session alive after end() took it out of sessions_, so that the weak
    // handlers still find it when the last frames come back.
    links_[session->link->channelId()] = session;
    // Leaves an existing total alone, so a client that starts again keeps the misses of its
    // earlier links.
    droppedBefore_.try_emplace({sessionGeneration(key), sessionClient(key)}, 0);
    auto& slot = sessions_[key];
    replaced = std::move(slot);
    slot = session;
  }
  // Called after the lock is released, because end() takes mutex_ itself.
  if (replaced) end(replaced);
  return session;
}

void ViewerSessions::end(const std::shared_ptr<Session>& session) {
  {
    tovelin::MutexLock guard(mutex_);
    auto found = sessions_.find(session->key);
    // A replaced session finds its successor under the same key; comparing the pointers keeps the
    // successor in the table.
    if (found != sessions_.end() && found->second == session) sessions_.erase(found);
  }
  fanOut_.removeViewer(*session->viewer);
  // Set before the check below, just as a return is booked before its own check. Testing first on
  // either side could let both miss each other and leave the link open.
  session->ended = true;
  closeIfDone(*session);
}

void ViewerSessions::endSessions(const LinkSessionFilter& ends) {
  std::vector<std::shared_ptr<Session>> ended;
  {
    tovelin::MutexLock guard(mutex_);
    ended = takeSessions(sessions_, ends);
  }
  for (const auto& session : ended) end(session);
}

void ViewerSessions::closeIfDone(const Session& session) {
  // Whichever of the session's end and the last return comes second closes it.
  if (session.ended && fanOut_.viewerCounts(*session.viewer).framesHeld == 0) {
    session.link->close();
  }
}

void ViewerSessions::send(uint32_t streamId, CMSampleBufferRef sampleBuffer,
                          CMIOExtensionStreamDiscontinuityFlags discontinuity,
                          uint64_t hostTimeInNanoseconds) {
  // Stays 0 unless steps are being recorded, which spares the timestamp lookup on ordinary frames.
  uint64_t frame = 0;
  if (tovelin::road_steps::recording() && sampleBuffer != nullptr) {
    CMTime presented = CMSampleBufferGetPresentationTimeStamp(sampleBuffer);
    frame = tovelin::road_steps::frameKey(presented.value, presented.timescale);
  }
  tovelin::road_steps::record(Step::ExtensionForwarded, frame);
  // A buffer without a surface cannot cross processes: it goes to nobody.
  CVImageBufferRef image =
      sampleBuffer != nullptr ? CMSampleBufferGetImageBuffer(sampleBuffer) : nullptr;
  IOSurfaceRef surface = image != nullptr ? CVPixelBufferGetIOSurface(image) : nullptr;
  protocol::FrameInfo info;
  if (surface != nullptr) {
    info = transport::describeFrame(surface, sampleBuffer, hostTimeInNanoseconds, discontinuity);
  }
  // The step is recorded only if the fan-out reports at least one send; a stream nobody views
  // leaves just the forwarded step.
  if (fanOut_.send(streamId, surface, info) > 0) {
    tovelin::road_steps::record(Step::ExtensionSent, frame);
  }
}

void ViewerSessions::onDeliveryReturned(const std::shared_ptr<Session>& session,
                                        protocol::Message&& message) {
  protocol::FrameTicket ticket;
  if (!protocol::decodePayload(message, ticket))
    return session->link->misbehaved("returned a frame that could not be read");
  // Booked before closeIfDone(), so that the return of the last held frame is seen as zero held
  // and closes an ended session's link.
  fanOut_.deliveryReturned(*session->viewer, ticket.id);
  closeIfDone(*session);
}

void ViewerSessions::onLinkEnded(const std::shared_ptr<Session>& session) {
  // The frames the client missed stay its own after its link.
  uint64_t dropped = fanOut_.viewerCounts(*session->viewer).framesDropped;
  // What the client held counts as given back: it is gone, or done with it.
  fanOut_.viewerLinkEnded(*session->viewer);
  // Removing the link and adding its misses under one lock means that countInto() finds them
  // either on the viewer or in the client's total, not in both.
  tovelin::MutexLock guard(mutex_);
  links_.erase(session->link->channelId());
  auto client = droppedBefore_.find({sessionGeneration(session->key), sessionClient(session->key)});
  // With 3 misses from earlier links and 2 on this one, the client's total becomes 5. A client
  // already forgotten has no entry, and its misses are discarded rather than bringing it back.
  if (client != droppedBefore_.end()) client->second += dropped;
}

void ViewerSessions::forgetClient(uint64_t generation, const protocol::Uuid& clientId) {
  tovelin::MutexLock guard(mutex_);
  droppedBefore_.erase({generation, clientId});
}

void ViewerSessions::forgetClients(uint64_t generation) {
  tovelin::MutexLock guard(mutex_);
  std::erase_if(droppedBefore_,
                [generation](const auto& entry) { return entry.first.first == generation; });
}

// Works in two steps: the viewers and old totals are copied under mutex_, then the fan-out is
// asked for its counts without that lock. The shared pointers keep the viewers valid if their
// links end in between.
void ViewerSessions::countInto(uint64_t generation, const std::vector<uint32_t>& sourceStreams,
                               protocol::LinkCountsReply& reply) {
  std::map<protocol::Uuid, std::vector<std::shared_ptr<FanOut::Viewer>>> viewersByClient;
  std::map<protocol::Uuid, uint64_t> droppedBefore;
  {
    tovelin::MutexLock guard(mutex_);
    for (const auto& [client, dropped] : droppedBefore_) {
      if (client.first != generation || dropped == 0) continue;
      if (droppedBefore.size() == protocol::kMaxLinkViewers) break;
      droppedBefore[client.second] = dropped;
      // Makes an empty list, so that a client with misses but no remaining link is still reported.
      viewersByClient[client.second];
    }
    for (const auto& [channelId, session] : links_) {
      if (sessionGeneration(session->key) != generation) continue;
      const protocol::Uuid& clientId = sessionClient(session->key);
      // At the limit no new client is added, but further links of a client already listed still
      // count towards it.
      if (viewersByClient.size() == protocol::kMaxLinkViewers && !viewersByClient.count(clientId))
        continue;
      viewersByClient[clientId].push_back(session->viewer);
    }
  }
  for (uint32_t streamId : sourceStreams) {
    FanOut::StreamCounts counts = fanOut_.streamCounts(streamId);
    reply.streams.push_back(
        {streamId, counts.framesSent, counts.framesDelivered, counts.framesDropped});
    reply.descriptorsSent += counts.descriptorsSent;
  }
  for (const auto& [clientId, viewers] : viewersByClient) {
    // One entry sums up a client across its links: 4 earlier misses and two viewers with 1 and 2
    // give framesDropped 7. A client without earlier misses starts from 0.
    protocol::LinkViewerCounts counted{clientId, 0, droppedBefore[clientId]};
    for (const auto& viewer : viewers) {
      FanOut::ViewerCounts counts = fanOut_.viewerCounts(*viewer);
      counted.framesHeld += static_cast<uint32_t>(counts.framesHeld);
      counted.framesDropped += counts.framesDropped;
    }
    reply.viewers.push_back(counted);
  }
  // Asked of the fan-out rather than summed from the entries above, which leave out clients past
  // the limit.
  reply.framesHeld = fanOut_.framesHeld();
}

}  // namespace platform::cmio
