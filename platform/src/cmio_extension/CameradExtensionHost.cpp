/*
 * Publishes an extension provider's devices and streams to camerad, then serves the clients that
 * camerad announces. A start carries a descriptor for a direct link; source frames leave over it
 * through fanOut_, and sink buffers come in over it to answer waiting consume requests. Messages
 * from camerad arrive with a connection generation, and sessions, clients and published streams
 * are matched against it so that state from an ended connection is not mixed with the next. Calls
 * that start or stop a stream, or connect or disconnect a client, run on the serial control queue.
 * The tables are shared under mutex_, which is released before extension code, the fan-out or a
 * session's end is called.
 */
#include "cmio_extension/CameradExtensionHost.h"

#include <CoreMediaIO/CMIOHardware.h>
#include <PlatformTesting/CameradTesting.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "RoadSteps.h"
#include "cmio_extension/FrameworkErrors.h"
#include "cmio_extension/PublishOptions.h"
#include "core/DispatchInternal.h"
#include "core/Immortal.h"
#include "transport/Connection.h"
#include "transport/DirectLink.h"
#include "transport/OutstandingSends.h"
#include "transport/ReceivedFrames.h"
#include "transport/ReceivedSurfaces.h"

namespace platform::cmio {

using namespace platform::transport;
using tovelin::road_steps::Step;

namespace {

// The process's host once made, for the counts tests ask for.
constinit std::atomic<CameradExtensionHost*> madeHost{nullptr};

// The value itself carries nothing; initialising it runs the lambda, which installs the factory
// during static initialisation. The factory builds the host on its first call, not here.
const bool kRegisteredAsDefault = [] {
  cmio::setDefaultExtensionHostFactory([]() -> std::shared_ptr<cmio::ExtensionHost> {
    // One host per process, never destroyed: the connection's handlers point at it.
    static Immortal<CameradExtensionHost> host;
    // Stored before the factory returns, so a count asked for from then on finds the host. The
    // pointer is atomic because that question may come from another thread.
    madeHost = &*host;
    // The deleter does nothing: the shared pointer satisfies the factory's return type but owns
    // nothing, so dropping the last copy leaves the host in place.
    return std::shared_ptr<cmio::ExtensionHost>(&*host, [](cmio::ExtensionHost*) {});
  });
  return true;
}();

// What a consume request of a sink session that ended fails with.
constexpr const char* kSessionEnded = "The client no longer streams to this stream.";

// The queues are serial, and callers depend on it: a stop queued behind a start runs after that
// start has finished, and completions queued one after another are delivered in that order.
dispatch_queue_t makeQueue(const char* label) {
  return dispatch_queue_create(label, dispatch_queue_attr_make_with_qos_class(
                                          DISPATCH_QUEUE_SERIAL, QOS_CLASS_USER_INTERACTIVE, 0));
}

// Decodes a client's request; one that cannot be decoded is answered with
// an illegal-operation status, and false is returned.
template <class Request>
bool decodeOrRefuse(const Message& message, uint64_t generation, Request& request) {
  // On failure the reply is already sent, so the caller just returns; answering again would give
  // one request two replies.
  if (decodePayload(message, request)) return true;
  Connection::shared().send(
      generation, encodeStatusReply(message.requestId, kCMIOHardwareIllegalOperationError));
  return false;
}

}  // namespace

// One client's session of a sink stream: the link its buffers come on and
// the consume requests that wait for them. Owned by the host's table while
// the session lasts, and by each buffer the extension still holds, so that
// the link outlives the session until those went back.
struct CameradExtensionHost::SinkLink {
  SinkLink(uint64_t generation, uint32_t streamId, const Uuid& clientId)
      : key(generation, streamId, clientId) {}
  // The format is the one wrapReceivedFrame leaves in this session for later buffers. It is still
  // null if no buffer was ever wrapped, and CFRelease must not be given null.
  ~SinkLink() {
    if (format != nullptr) CFRelease(format);
  }

  // A tuple of generation, stream id and client id, in that order; the std::get<0>, <1> and <2>
  // calls in this file rely on it.
  const SessionKey key;
  uint32_t streamId() const { return std::get<1>(key); }

  std::shared_ptr<DirectLink> link;
  // The surfaces the client gave on the link; they go before the link.
  std::unique_ptr<ReceivedSurfaces> surfaces;
  // The format description of the last buffer; on the link's reader only.
  CMFormatDescriptionRef format = nullptr;

  // Guards the waiting requests and the ended flag together. A request is therefore either stored
  // before the session's end collects the map, or it sees the flag and fails at once; none can be
  // left waiting in between.
  tovelin::Mutex mutex;
  // Keyed by the consume id sent to the client as a credit, which the client names again in the
  // buffer that answers it. Whoever takes an entry out of the map has to call its completion.
  std::map<uint64_t, CMIOExtensionConsumeCompletion> consumes TOVELIN_GUARDED_BY(mutex);
  // Goes from false to true once and is not reset; a new start of the same client gets a new
  // SinkLink instead.
  bool ended TOVELIN_GUARDED_BY(mutex) = false;
};

// One client's session of a source stream: the link its frames go on, and
// its place in the host's fan-out. Owned by the host's tables until its
// link ended, so that the link outlives the session while the client still
// holds frames of it.
struct CameradExtensionHost::ViewerLink {
  ViewerLink(uint64_t generation, uint32_t streamId, const Uuid& clientId)
      : key(generation, streamId, clientId) {}

  // The same key can belong to two ViewerLinks for a while, when a client starts again before its
  // old link has ended. Code that erases by key therefore also compares the pointer.
  const SessionKey key;
  const Uuid& clientId() const { return std::get<2>(key); }

  std::shared_ptr<DirectLink> link;
  // Set by openViewerLink after the link has started, since the fan-out needs the link to register
  // the viewer.
  std::shared_ptr<FanOut::Viewer> viewer;
  // Atomic because it is set by whichever thread ends the session and read by the link's handler
  // when a frame comes back, with no lock in common.
  std::atomic<bool> sessionEnded{false};
};

// The handlers registered here capture a bare this and are not removed again, so the host has to
// outlive the connection. The queues are made in the initialiser list because a handler may use
// them as soon as it is registered.
CameradExtensionHost::CameradExtensionHost()
    : controlQueue_(makeQueue("platform.cmio.extension.control")),
      completionQueue_(makeQueue("platform.cmio.extension.completion")) {
  (void)kRegisteredAsDefault;
  Connection& connection = Connection::shared();
  connection.setEventHandler(MessageKind::ClientStart,
                             [this](Message&& message, uint64_t generation) {
                               onClientStart(std::move(message), generation);
                             });
  connection.setEventHandler(MessageKind::ClientStop,
                             [this](Message&& message, uint64_t generation) {
                               onClientStop(std::move(message), generation);
                             });
  connection.setEventHandler(MessageKind::ClientGone,
                             [this](Message&& message, uint64_t generation) {
                               onClientGone(std::move(message), generation);
                             });
  connection.setEventHandler(MessageKind::LinkCountsQuery,
                             [this](Message&& message, uint64_t generation) {
                               onLinkCountsQuery(std::move(message), generation);
                             });
  connection.addDisconnectObserver([this](uint64_t generation) { onDisconnect(generation); });
}

CameradExtensionHost::~CameradExtensionHost() = default;

// Describes the provider's tree, sends it to camerad, and records the stream ids of the answer.
// Until the answer has been checked no table is changed, so a failed publish leaves the streams
// unpublished, and frames sent to them are dropped by sendSampleBuffer.
void CameradExtensionHost::publish(const std::shared_ptr<CMIOExtensionProvider>& provider) {
  if (!provider) return;
  PublishRequest request;
  std::string manufacturer;
  if (auto source = provider->source()) {
    NSErrorPtr error;
    auto properties = source->providerPropertiesForProperties(
        {CMIOExtensionPropertyProviderName, CMIOExtensionPropertyProviderManufacturer}, &error);
    if (properties) {
      request.providerName = properties->name().value_or("");
      manufacturer = properties->manufacturer().value_or("");
    }
  }
  // The streams in the order they appear in the request, flattened over the devices; camerad's ids
  // are matched to them by index. With two devices of two streams and one stream, ids[2] belongs
  // to the second device's stream.
  std::vector<std::shared_ptr<CMIOExtensionStream>> published;
  for (const auto& device : provider->devices()) {
    if (request.devices.size() == kMaxDevicesPerPublish) break;
    PublishedDevice entry;
    entry.name = device->localizedName();
    entry.uuid = device->deviceID()->bytes();
    entry.manufacturer = manufacturer;
    if (auto source = device->source()) {
      NSErrorPtr error;
      auto properties = source->devicePropertiesForProperties(
          {CMIOExtensionPropertyDeviceModel, CMIOExtensionPropertyDeviceTransportType}, &error);
      if (properties) {
        entry.model = properties->model().value_or("");
        entry.transportType = static_cast<uint32_t>(properties->transportType().value_or(0));
      }
    }
    for (const auto& stream : device->streams()) {
      // A stream past the limit is left out of both the request and the published list, so the two
      // stay aligned.
      if (entry.streams.size() == kMaxStreamsPerDevice) break;
      PublishedStream streamEntry;
      streamEntry.name = stream->localizedName();
      streamEntry.uuid = stream->streamID()->bytes();
      streamEntry.direction = stream->direction() == CMIOExtensionStreamDirectionSink
                                  ? StreamDirection::Sink
                                  : StreamDirection::Source;
      streamEntry.scopeOverride = streamScopeOverride(*stream);
      if (auto source = stream->source()) {
        for (const auto& format : source->formats()) {
          // A null format is skipped, and so are those beyond the limit; the stream is still
          // published with the formats gathered so far.
          if (!format || streamEntry.formats.size() == kMaxFormatsPerStream) continue;
          CMFormatDescriptionRef description = format->formatDescription();
          CMVideoDimensions dimensions = CMVideoFormatDescriptionGetDimensions(description);
          streamEntry.formats.push_back({CMFormatDescriptionGetMediaSubType(description),
                                         static_cast<uint32_t>(dimensions.width),
                                         static_cast<uint32_t>(dimensions.height),
                                         format->minFrameDuration(), format->maxFrameDuration()});
        }
      }
      entry.streams.push_back(std::move(streamEntry));
      published.push_back(stream);
    }
    request.devices.push_back(std::move(entry));
  }

  Connection& connection = Connection::shared();
  // The generation is taken before the request and stored with the entries below, so that later
  // messages can be matched to this connection. Zero means there is no connection.
  uint64_t generation = connection.ensureConnected();
  if (generation == 0) {
    std::fprintf(stderr, "platform: camerad is not reachable; the camera is not published\n");
    return;
  }
  {
    tovelin::MutexLock guard(mutex_);
    // Tokens start at 1 and are not reused; a publish that fails after this point just leaves a
    // gap in the numbering.
    request.providerToken = ++lastProviderToken_;
  }
  // Waits for camerad's answer, so mutex_ is not held here; handlers on the reader thread need
  // that lock.
  auto reply = connection.request(encodeMessage(MessageKind::Publish, 0, request));
  int32_t status = 0;
  PublishReply answer;
  if (!reply || !decodeReply(*reply, status, answer)) {
    std::fprintf(stderr, "platform: camerad did not answer the publish request\n");
    return;
  }
  // A differing number of ids is treated like a refusal, because without one id per stream the
  // matching by index below would give streams the wrong ids or read past the end.
  if (status != 0 || answer.streamIds.size() != published.size()) {
    std::fprintf(stderr, "platform: camerad refused to publish the camera (status %d)\n", status);
    return;
  }
  // The four tables are filled under one lock, so a start that arrives right after the answer
  // finds either the whole provider or none of it.
  tovelin::MutexLock guard(mutex_);
  providers_[request.providerToken] = {provider, generation, answer.streamIds};
  providerTokens_[provider.get()] = request.providerToken;
  for (size_t i = 0; i < published.size(); ++i) {
    streams_[answer.streamIds[i]] = {published[i], request.providerToken, generation};
    streamIds_[published[i].get()] = answer.streamIds[i];
  }
}

// Removes the provider from the tables first, so that no new start finds its streams, then ends
// the open sessions, and tells camerad last. A second call for the same provider finds no token
// and returns without a message.
void CameradExtensionHost::unpublish(const std::shared_ptr<CMIOExtensionProvider>& provider) {
  if (!provider) return;
  uint64_t token = 0;
  std::vector<uint32_t> gone;
  {
    tovelin::MutexLock guard(mutex_);
    auto found = providerTokens_.find(provider.get());
    if (found == providerTokens_.end()) return;
    token = found->second;
    providerTokens_.erase(found);
    // A copy, because the providers_ entry is erased below while the filter still needs the ids
    // after the lock is released.
    gone = providers_[token].streamIds;
    for (uint32_t id : providers_[token].streamIds) {
      auto stream = streams_.find(id);
      if (stream == streams_.end()) continue;
      if (auto alive = stream->second.stream.lock()) streamIds_.erase(alive.get());
      streams_.erase(stream);
    }
    providers_.erase(token);
  }
  // Runs after the lock above is released, since endSessions takes mutex_ itself.
  endSessions([&gone](const SessionKey& key) {
    return std::find(gone.begin(), gone.end(), std::get<1>(key)) != gone.end();
  });
  Connection::shared().request(encodeMessage(MessageKind::Unpublish, 0, UnpublishRequest{token}));
}

// Leaves both outputs untouched when it returns false, so callers must check the result before
// using them.
bool CameradExtensionHost::publishedId(const CMIOExtensionStream& stream, uint32_t* id,
                                       uint64_t* generation) {
  tovelin::MutexLock guard(mutex_);
  auto found = streamIds_.find(&stream);
  if (found == streamIds_.end()) return false;
  *id = found->second;
  *generation = streams_.at(found->second).generation;
  return true;
}

// Returns null for an unknown id, for an id published on another generation, and for a stream the
// extension has already let go. For example, a request of generation 1 naming a stream published
// on generation 2 finds nothing. The tables hold weak pointers, so the returned pointer is what
// keeps the stream alive during the call.
std::shared_ptr<CMIOExtensionStream> CameradExtensionHost::streamWithId(uint32_t id,
                                                                        uint64_t generation,
                                                                        uint64_t* providerToken) {
  tovelin::MutexLock guard(mutex_);
  auto found = streams_.find(id);
  if (found == streams_.end() || found->second.generation != generation) return nullptr;
  *providerToken = found->second.providerToken;
  return found->second.stream.lock();
}

void CameradExtensionHost::sendSampleBuffer(CMIOExtensionStream& stream,
                                            CMSampleBufferRef sampleBuffer,
                                            CMIOExtensionStreamDiscontinuityFlags discontinuity,
                                            uint64_t hostTimeInNanoseconds) {
  uint32_t id = 0;
  uint64_t generation = 0;  // a stream's id names one generation's stream
  // A frame for an unpublished stream is dropped silently; the extension may well send before
  // publishing succeeded or after camerad went away.
  if (!publishedId(stream, &id, &generation)) return;
  uint64_t frame = 0;
  // The key is worked out just while steps are being recorded; otherwise it stays 0.
  if (tovelin::road_steps::recording() && sampleBuffer != nullptr) {
    CMTime presented = CMSampleBufferGetPresentationTimeStamp(sampleBuffer);
    frame = tovelin::road_steps::frameKey(presented.value, presented.timescale);
  }
  tovelin::road_steps::record(Step::ExtensionForwarded, frame);
  // A buffer without a surface cannot cross processes: it goes to nobody.
  CVImageBufferRef image =
      sampleBuffer != nullptr ? CMSampleBufferGetImageBuffer(sampleBuffer) : nullptr;
  IOSurfaceRef surface = image != nullptr ? CVPixelBufferGetIOSurface(image) : nullptr;
  FrameInfo info;
  // Without a surface the info keeps its defaults, and the fan-out is still called, with a null
  // surface.
  if (surface != nullptr) {
    info = describeFrame(surface, sampleBuffer, hostTimeInNanoseconds, discontinuity);
  }
  if (fanOut_.send(id, surface, info) > 0) tovelin::road_steps::record(Step::ExtensionSent, frame);
}

// Delivers the failure from the completion queue rather than on the caller's stack. That allows
// calls made with a session's mutex held, as in consumeSampleBuffer: the extension's completion
// may ask for the next buffer right away, which takes the same mutex.
void CameradExtensionHost::failConsume(CMIOExtensionConsumeCompletion completion, const char* why) {
  NSErrorPtr error = cmio::frameworkError(CMIOExtensionErrorHostGone, why);
  dispatch_async(completionQueue_, [completion = std::move(completion), error] {
    completion(nullptr, 0, CMIOExtensionStreamDiscontinuityFlagNone, false, error);
  });
}

// Files the completion under a new consume id and sends that id to the client as a credit for one
// buffer. The completion is called later, by onSinkBuffer when the buffer arrives or by
// endSinkSession when the session ends first.
void CameradExtensionHost::consumeSampleBuffer(CMIOExtensionStream& stream,
                                               const std::shared_ptr<CMIOExtensionClient>& client,
                                               CMIOExtensionConsumeCompletion completion) {
  uint32_t id = 0;
  uint64_t generation = 0;
  if (!publishedId(stream, &id, &generation)) {
    return failConsume(std::move(completion), "The stream is not published.");
  }
  // A null client is handled like one without a session: the request fails through its completion.
  auto sink = client ? sinkLinkFor(generation, id, client->clientID()->bytes()) : nullptr;
  if (!sink)
    return failConsume(std::move(completion), "The client does not stream to this stream.");
  uint64_t consumeId;
  {
    tovelin::MutexLock guard(mutex_);
    // One counter serves the whole host, so an id is not shared by two sessions, and a client that
    // starts again cannot answer a request of its former session by accident.
    consumeId = ++lastConsumeId_;
  }
  {
    tovelin::MutexLock guard(sink->mutex);
    if (sink->ended) {
      return failConsume(std::move(completion), kSessionEnded);
    }
    // Filed before the credit goes out, because the client's buffer can arrive on the link's
    // reader before send returns; it would then look like a buffer without a credit.
    sink->consumes.emplace(consumeId, std::move(completion));
  }
  if (sink->link->send(encodeMessage(MessageKind::SinkCredit, 0, SinkCreditMessage{consumeId}))) {
    return;
  }
  // The link has ended: its end fails what waits, unless that ran already.
  CMIOExtensionConsumeCompletion unsent;
  {
    tovelin::MutexLock guard(sink->mutex);
    auto found = sink->consumes.find(consumeId);
    // Not found means endSinkSession already took the completion and fails it. Failing it here as
    // well would call it twice.
    if (found == sink->consumes.end()) return;
    unsent = std::move(found->second);
    sink->consumes.erase(found);
  }
  failConsume(std::move(unsent), kSessionEnded);
}

std::shared_ptr<CameradExtensionHost::SinkLink> CameradExtensionHost::sinkLinkFor(
    uint64_t generation, uint32_t streamId, const Uuid& clientId) {
  tovelin::MutexLock guard(mutex_);
  auto found = sinkLinks_.find({generation, streamId, clientId});
  return found == sinkLinks_.end() ? nullptr : found->second;
}

// Works in two passes: matching sessions are moved out of the tables under the lock, then ended
// without it, because the functions that end them lock mutex_ again. The filter runs with mutex_
// held and so must not take it. Calling this again with the same filter is harmless, as the
// sessions are no longer in the tables.
void CameradExtensionHost::endSessions(const std::function<bool(const SessionKey&)>& ends) {
  std::vector<std::shared_ptr<SinkLink>> sinks;
  std::vector<std::shared_ptr<ViewerLink>> viewers;
  {
    tovelin::MutexLock guard(mutex_);
    auto take = [&ends](auto& sessions, auto& into) {
      for (auto it = sessions.begin(); it != sessions.end();) {
        if (ends(it->first)) {
          into.push_back(std::move(it->second));
          // erase returns the next position; advancing the iterator after erasing its element
          // would be invalid.
          it = sessions.erase(it);
        } else {
          ++it;
        }
      }
    };
    take(sinkLinks_, sinks);
    take(viewerSessions_, viewers);
  }
  for (const auto& sink : sinks) endSinkSession(sink);
  for (const auto& viewer : viewers) endViewerSession(viewer);
}

// Takes the viewer out of the fan-out but leaves its link open while the client still holds
// frames. The viewerLinks_ entry stays until the link itself ends, which keeps the object alive to
// receive those returns.
void CameradExtensionHost::endViewerSession(const std::shared_ptr<ViewerLink>& viewer) {
  {
    tovelin::MutexLock guard(mutex_);
    auto found = viewerSessions_.find(viewer->key);
    // The pointer is compared because a newer start may already hold this key. When openViewerLink
    // replaces a session, the slot has the new viewer by now, and erasing by key alone would
    // remove that one.
    if (found != viewerSessions_.end() && found->second == viewer) viewerSessions_.erase(found);
  }
  fanOut_.removeViewer(*viewer->viewer);
  // Set before the check that follows. In the other order, a last frame returned between check and
  // store would find the flag still false, and neither side would close the link.
  viewer->sessionEnded = true;
  closeViewerIfDone(*viewer);
}

// Called after the session ended and after each returned frame. If the client holds two frames
// when its session ends, the link stays open past the first return and is closed at the second.
void CameradExtensionHost::closeViewerIfDone(const ViewerLink& viewer) {
  // Whichever of the session's end and the last return comes second closes it.
  if (viewer.sessionEnded && fanOut_.viewerCounts(*viewer.viewer).framesHeld == 0) {
    viewer.link->close();
  }
}

void CameradExtensionHost::onDeliveryReturned(const std::shared_ptr<ViewerLink>& viewer,
                                              Message&& message) {
  FrameTicket ticket;
  if (!decodePayload(message, ticket))
    return viewer->link->misbehaved("returned a frame that could not be read");
  // The return is counted before the check below, or the last frame would still be seen as held
  // and the link would stay open.
  fanOut_.deliveryReturned(*viewer->viewer, ticket.id);
  closeViewerIfDone(*viewer);
}

// Runs when the link is gone, whether this side closed it or the client did. The drop count is
// moved to the client's entry, so a client that starts and stops repeatedly keeps its total.
void CameradExtensionHost::onViewerLinkEnded(const std::shared_ptr<ViewerLink>& viewer) {
  // The frames the client missed stay its own after its link.
  uint64_t dropped = fanOut_.viewerCounts(*viewer->viewer).framesDropped;
  // What the client held counts as given back: it is gone, or done with it.
  fanOut_.viewerLinkEnded(*viewer->viewer);
  // Erasing the link and adding its drops happen under one lock, so onLinkCountsQuery sees the
  // frames either on the link or in the client's total, not in both. After a link that dropped 3,
  // a new one that dropped 2 gives the client 5.
  tovelin::MutexLock guard(mutex_);
  viewerLinks_.erase(viewer->link->channelId());
  auto client = clients_.find(viewer->clientId());
  // The same client id may have come back on a later connection; its new entry must not inherit
  // drops of the old generation.
  if (client != clients_.end() && client->second.generation == std::get<0>(viewer->key)) {
    client->second.framesDroppedBefore += dropped;
  }
}

// Starts the link, registers its viewer with the fan-out and enters it in both tables. Returns
// null if the link cannot be started; nothing has been entered by then, so there is nothing to
// undo.
std::shared_ptr<CameradExtensionHost::ViewerLink> CameradExtensionHost::openViewerLink(
    const ClientStartRequest& request, uint64_t generation, UniqueFd linkEnd) {
  auto viewer = std::make_shared<ViewerLink>(generation, request.streamId, request.client.clientId);
  // The handlers hold a weak pointer because the viewer owns the link that owns them; a strong one
  // would form a cycle and keep the viewer from being freed.
  std::weak_ptr<ViewerLink> weak = viewer;
  DirectLink::Handlers handlers;
  handlers.byKind[MessageKind::DeliveryReturned] = [this, weak](Message&& message) {
    if (auto alive = weak.lock()) onDeliveryReturned(alive, std::move(message));
  };
  handlers.byKind[MessageKind::SurfaceForgetAsked] = [this, weak](Message&& message) {
    auto alive = weak.lock();
    SurfaceTicket ticket;
    if (!alive) return;
    if (!decodePayload(message, ticket))
      return alive->link->misbehaved(
          "asked to forget a surface in a message that could not be read");
    fanOut_.forgetAsked(*alive->viewer, ticket.surfaceId);
  };
  handlers.ended = [this, weak] {
    if (auto alive = weak.lock()) onViewerLinkEnded(alive);
  };
  viewer->link = DirectLink::start(std::move(linkEnd), std::move(handlers), "viewing client");
  if (!viewer->link) return nullptr;
  // The handlers find the viewer in place: the client gets its end only once
  // this start is answered, so nothing can arrive before.
  viewer->viewer = fanOut_.addViewer(request.streamId, *viewer->link);
  std::shared_ptr<ViewerLink> replaced;
  {
    tovelin::MutexLock guard(mutex_);
    // Two tables with different lifetimes: this one, by channel id, lasts until the link ends,
    // while the session table, by key, holds the client's current session. A replaced viewer
    // leaves the second but stays in the first while frames are out.
    viewerLinks_[viewer->link->channelId()] = viewer;
    auto& slot = viewerSessions_[viewer->key];
    // Looking up a missing key creates an empty slot, so replaced is null for a first start.
    replaced = std::move(slot);
    slot = viewer;
  }
  if (replaced) endViewerSession(replaced);
  return viewer;
}

// Can be reached by a stop, a replacement, a failed start and the link's end, even for the same
// session; later calls find the map empty and do nothing more. The link is not closed here:
// buffers the extension still holds keep the SinkLink alive, and must be given back on it.
void CameradExtensionHost::endSinkSession(const std::shared_ptr<SinkLink>& sink) {
  {
    tovelin::MutexLock guard(mutex_);
    auto found = sinkLinks_.find(sink->key);
    // As with viewers, the slot may already belong to the client's next session, which must stay.
    if (found != sinkLinks_.end() && found->second == sink) sinkLinks_.erase(found);
  }
  std::map<uint64_t, CMIOExtensionConsumeCompletion> waiting;
  {
    tovelin::MutexLock guard(sink->mutex);
    sink->ended = true;
    // The requests are swapped out so that they can be failed after the lock is released, and so
    // that no other path can still find them.
    waiting.swap(sink->consumes);
  }
  for (auto& [id, completion] : waiting) {
    failConsume(std::move(completion), kSessionEnded);
  }
}

// Prepares a session but does not enter it in sinkLinks_; startForClient does that, and until then
// consumeSampleBuffer cannot find it.
std::shared_ptr<CameradExtensionHost::SinkLink> CameradExtensionHost::openSinkLink(
    const ClientStartRequest& request, uint64_t generation, UniqueFd linkEnd) {
  auto sink = std::make_shared<SinkLink>(generation, request.streamId, request.client.clientId);
  std::weak_ptr<SinkLink> weak = sink;
  DirectLink::Handlers handlers;
  handlers.byKind[MessageKind::SinkBufferSent] = [this, weak](Message&& message) {
    if (auto alive = weak.lock()) onSinkBuffer(alive, std::move(message));
  };
  handlers.byKind[MessageKind::SurfaceForgotten] = [weak](Message&& message) {
    if (auto alive = weak.lock()) alive->surfaces->forgotten(message);
  };
  // For a sink the link's end is also the session's end: no buffer can come any more, so the
  // waiting requests have to fail now.
  handlers.ended = [this, weak] {
    if (auto alive = weak.lock()) endSinkSession(alive);
  };
  // The client gets its end only once this start is answered, so nothing
  // can arrive before the session is complete.
  sink->link = DirectLink::start(std::move(linkEnd), std::move(handlers), "sink client");
  if (!sink->link) return nullptr;
  sink->surfaces = std::make_unique<ReceivedSurfaces>(*sink->link);
  return sink;
}

// A missing output or an unpublished stream is ignored. The message is sent for the generation the
// stream was published on, since its id has a meaning there and not on a later connection.
void CameradExtensionHost::scheduledOutputChanged(
    CMIOExtensionStream& stream, const std::shared_ptr<CMIOExtensionScheduledOutput>& output) {
  uint32_t id = 0;
  uint64_t generation = 0;
  if (!output || !publishedId(stream, &id, &generation)) return;
  Connection::shared().send(generation,
                            encodeMessage(MessageKind::ScheduledOutput, 0,
                                          ScheduledOutputMessage{id, output->sequenceNumber(),
                                                                 output->hostTimeInNanoseconds()}));
}

// Finds or creates the client object and makes sure that the provider's source has been asked to
// connect it. It runs on the control queue, so two starts of one client cannot both connect it. If
// the source refuses, refused is set and null is returned.
std::shared_ptr<CMIOExtensionClient> CameradExtensionHost::clientFor(const ClientIdentity& identity,
                                                                     uint64_t generation,
                                                                     uint64_t providerToken,
                                                                     bool* refused) {
  std::shared_ptr<CMIOExtensionClient> client;
  std::shared_ptr<CMIOExtensionProvider> provider;
  {
    tovelin::MutexLock guard(mutex_);
    ClientEntry& entry = clients_[identity.clientId];
    // An entry from an earlier connection is replaced, and its empty provider set makes the source
    // be asked to connect the client again.
    if (!entry.client || entry.generation != generation) {
      entry = ClientEntry{
          std::make_shared<CMIOExtensionClient>(NSUUID::initWithUUIDBytes(identity.clientId),
                                                identity.signingId, identity.pid),
          generation,
          {},
          0};
    }
    client = entry.client;
    // Connected to this provider before: the source is not called a second time. A client using
    // two providers has two tokens here and was connected to both.
    if (entry.providers.count(providerToken) != 0) return client;
    if (auto found = providers_.find(providerToken); found != providers_.end()) {
      provider = found->second.provider.lock();
    }
  }
  // First sight of this client by this provider: it connects first.
  if (provider) {
    if (auto source = provider->source()) {
      NSErrorPtr error;
      // Called without the lock, as it is extension code that may call back into the host. After a
      // refusal the token is not recorded, so the client's next start asks again.
      if (!source->connectClient(client, &error)) {
        *refused = true;
        return nullptr;
      }
    }
  }
  tovelin::MutexLock guard(mutex_);
  clients_[identity.clientId].providers.insert(providerToken);
  return client;
}

// Checks the stream, connects and authorises the client, opens the session and starts the source
// last. The early returns come before any session exists; after that point a failed start has to
// end the session it opened.
int32_t CameradExtensionHost::startForClient(const ClientStartRequest& request, uint64_t generation,
                                             UniqueFd linkEnd) {
  uint64_t providerToken = 0;
  auto stream = streamWithId(request.streamId, generation, &providerToken);
  if (!stream) return kCMIOHardwareBadStreamError;
  auto source = stream->source();
  if (!source) return kCMIOHardwareUnspecifiedError;
  bool refused = false;
  auto client = clientFor(request.client, generation, providerToken, &refused);
  // The order of the two conditions matters: after a refusal client is null, and the source is not
  // asked about it.
  if (refused || !source->authorizedToStartStreamForClient(client))
    return kCMIODevicePermissionsError;
  // A sink's session is in place before the stream starts: its source may
  // ask for the client's buffers from within its start.
  std::shared_ptr<SinkLink> sink;
  if (stream->direction() == CMIOExtensionStreamDirectionSink) {
    // Without the descriptor no link can be made, so the start is refused before the source hears
    // of it.
    if (!linkEnd.valid()) return kCMIOHardwareIllegalOperationError;
    sink = openSinkLink(request, generation, std::move(linkEnd));
    if (!sink) return kCMIOHardwareUnspecifiedError;
    std::shared_ptr<SinkLink> replaced;
    {
      tovelin::MutexLock guard(mutex_);
      auto& slot = sinkLinks_[sink->key];
      replaced = std::move(slot);
      slot = sink;
    }
    // The client started the same stream again: requests waiting on the older session fail, and
    // later ones find the new session.
    if (replaced) endSinkSession(replaced);
  }
  // A viewer takes the frames the stream sends from its start on.
  std::shared_ptr<ViewerLink> viewer;
  if (stream->direction() == CMIOExtensionStreamDirectionSource) {
    if (!linkEnd.valid()) return kCMIOHardwareIllegalOperationError;
    viewer = openViewerLink(request, generation, std::move(linkEnd));
    if (!viewer) return kCMIOHardwareUnspecifiedError;
  }
  NSErrorPtr error;
  if (!source->startStreamAndReturnError(&error)) {
    // Undoes the session opened above. A sink's requests made during the failed start are failed
    // too, instead of waiting for a client that was told it did not start.
    if (sink) endSinkSession(sink);
    if (viewer) endViewerSession(viewer);
    return kCMIOHardwareUnspecifiedError;
  }
  return kCMIOHardwareNoError;
}

// Calls the source alone; ending sessions and updating started_ is left to the callers,
// onClientStop and onDisconnect. A stream that was unpublished or freed in the meantime gives a
// bad-stream status.
int32_t CameradExtensionHost::stopForClient(const ClientStopRequest& request, uint64_t generation) {
  uint64_t providerToken = 0;
  auto stream = streamWithId(request.streamId, generation, &providerToken);
  if (!stream) return kCMIOHardwareBadStreamError;
  auto source = stream->source();
  if (!source) return kCMIOHardwareUnspecifiedError;
  NSErrorPtr error;
  return source->stopStreamAndReturnError(&error) ? kCMIOHardwareNoError
                                                  : kCMIOHardwareUnspecifiedError;
}

void CameradExtensionHost::onClientStart(Message&& message, uint64_t generation) {
  ClientStartRequest request;
  uint64_t requestId = message.requestId;
  if (!decodeOrRefuse(message, generation, request)) return;
  // Kept behind a shared pointer because a lambda's captures are const inside it, while the
  // descriptor has to be moved out there. If the message brought none, it stays invalid and
  // startForClient refuses the start.
  auto linkEnd = std::make_shared<UniqueFd>();
  if (!message.descriptors.empty()) *linkEnd = std::move(message.descriptors.front());
  dispatch_async(controlQueue_, [this, request, requestId, generation, linkEnd] {
    int32_t status = startForClient(request, generation, std::move(*linkEnd));
    if (status == kCMIOHardwareNoError) {
      tovelin::MutexLock guard(mutex_);
      // Recorded so that onDisconnect can stop the stream if camerad goes away before the client
      // stops it. A failed start is not recorded, as there is nothing to stop.
      started_.insert({generation, request.streamId, request.client.clientId});
    }
    Connection::shared().send(generation, encodeStatusReply(requestId, status));
  });
}

void CameradExtensionHost::onClientStop(Message&& message, uint64_t generation) {
  ClientStopRequest request;
  uint64_t requestId = message.requestId;
  if (!decodeOrRefuse(message, generation, request)) return;
  auto ends = [request, generation](const SessionKey& key) {
    return key == SessionKey{generation, request.streamId, request.clientId};
  };
  // Done at once on the reader thread, without waiting for the control queue. That queue may be
  // busy in a source's start that waits for a buffer; failing its request here lets it go on.
  endSessions(ends);
  dispatch_async(controlQueue_, [this, request, requestId, generation, ends] {
    // Again after the start before it, which may have been on this queue
    // still: a stop right behind its start must not leave its session open.
    endSessions(ends);
    {
      tovelin::MutexLock guard(mutex_);
      auto found = started_.find({generation, request.streamId, request.clientId});
      if (found != started_.end()) started_.erase(found);
    }
    int32_t status = stopForClient(request, generation);
    Connection::shared().send(generation, encodeStatusReply(requestId, status));
  });
}

// Carries no reply, so a message that cannot be decoded is simply dropped. The filter covers every
// stream of the client on this generation.
void CameradExtensionHost::onClientGone(Message&& message, uint64_t generation) {
  ClientGoneMessage gone;
  if (!decodePayload(message, gone)) return;
  auto ends = [clientId = gone.clientId, generation](const SessionKey& key) {
    return std::get<0>(key) == generation && std::get<2>(key) == clientId;
  };
  endSessions(ends);
  dispatch_async(controlQueue_, [this, gone, generation, ends] {
    // Again after the starts still on this queue (see onClientStop).
    endSessions(ends);
    ClientEntry entry;
    {
      tovelin::MutexLock guard(mutex_);
      auto found = clients_.find(gone.clientId);
      // If the client has an entry of a later generation, that one is in use and stays.
      if (found == clients_.end() || found->second.generation != generation) return;
      entry = std::move(found->second);
      clients_.erase(found);
    }
    disconnectEverywhere(entry);
  });
}

// Calls each source without holding mutex_, taking it just to look the provider up. Providers that
// were unpublished or freed since are skipped. The entry must already be out of clients_, so that
// a later start connects the client anew.
void CameradExtensionHost::disconnectEverywhere(const ClientEntry& entry) {
  for (uint64_t token : entry.providers) {
    std::shared_ptr<CMIOExtensionProvider> provider;
    {
      tovelin::MutexLock guard(mutex_);
      if (auto found = providers_.find(token); found != providers_.end()) {
        provider = found->second.provider.lock();
      }
    }
    if (provider) {
      if (auto source = provider->source()) source->disconnectClient(entry.client);
    }
  }
}

// Matches the client's buffer to the request whose credit it uses, wraps its surface in a sample
// buffer and passes that to the extension. It runs on the link's reader, which is why it may use
// the session's cached format without a lock.
void CameradExtensionHost::onSinkBuffer(const std::shared_ptr<SinkLink>& sink, Message&& message) {
  SinkBufferMessage buffer;
  if (!decodePayload(message, buffer))
    return sink->link->misbehaved("sent a sink buffer that could not be read");
  uint64_t frame = tovelin::road_steps::frameKey(buffer.frame.presentationTime.value,
                                                 buffer.frame.presentationTime.timescale);
  tovelin::road_steps::record(Step::ExtensionReceived, frame);
  if (!message.descriptors.empty()) {
    tovelin::MutexLock guard(mutex_);
    linkDescriptors_ += message.descriptors.size();
  }
  // Here, before reading goes on: a forget of this id comes after the buffer.
  IOSurfaceRef surface = nullptr;
  // Two outcomes besides success: a misbehaving client ends the handling here, while a surface
  // that could not be used leaves the pointer null and is dealt with further down.
  if (sink->surfaces->lookUp(buffer.surfaceId, message.descriptors, buffer.frame.surface,
                             &surface) == SurfaceLookup::Misbehaved) {
    return;
  }
  CMIOExtensionConsumeCompletion completion;
  bool ended = false;
  {
    tovelin::MutexLock guard(sink->mutex);
    ended = sink->ended;
    // The request is taken out, so one credit pays for one buffer; a second buffer with the same
    // id finds nothing and counts as misbehaviour.
    if (auto found = sink->consumes.find(buffer.consumeId); found != sink->consumes.end()) {
      completion = std::move(found->second);
      sink->consumes.erase(found);
    }
  }
  // Weak, so that the release function alone does not keep the link open; the buffer's own
  // callback below adds the strong hold on the session.
  std::weak_ptr<DirectLink> link = sink->link;
  auto release = [link, sendId = buffer.sendId] {
    if (auto alive = link.lock()) {
      alive->send(encodeMessage(MessageKind::SendReleased, 0, FrameTicket{sendId}));
    }
  };
  if (!completion) {
    // The surface goes no further on this path, so the reference obtained from lookUp is dropped
    // here.
    if (surface != nullptr) CFRelease(surface);
    // Sent before the client learnt that its session ended: given back.
    if (ended) return release();
    return sink->link->misbehaved("sent a sink buffer without a credit");
  }
  if (surface == nullptr) {
    // Its memory could not be used: given back, and the request waits on
    // with a new credit.
    {
      tovelin::MutexLock guard(mutex_);
      ++sinkCounts_[sink->streamId()].dropped;
    }
    release();
    bool waitsOn = false;
    {
      tovelin::MutexLock guard(sink->mutex);
      // The session may have ended since the request was taken out. Putting it back then would
      // leave it in a map nobody collects again, and its completion would not be called.
      if (!sink->ended) {
        // Filed again under the same id, and before the credit is sent, for the same reason as in
        // consumeSampleBuffer.
        sink->consumes.emplace(buffer.consumeId, std::move(completion));
        waitsOn = true;
      }
    }
    if (waitsOn) {
      sink->link->send(
          encodeMessage(MessageKind::SinkCredit, 0, SinkCreditMessage{buffer.consumeId}));
    } else {
      failConsume(std::move(completion), kSessionEnded);
    }
    return;
  }
  uint64_t sequenceNumber;
  {
    tovelin::MutexLock guard(mutex_);
    // Numbers count up from 1 per stream, across its clients and sessions, until onDisconnect
    // clears the counts. Buffers with an unusable surface took the path above and use up no
    // number.
    sequenceNumber = ++sinkCounts_[sink->streamId()].buffers;
  }
  // The buffer keeps its session's link open until it goes back.
  auto returned = [sink, release] { release(); };
  CMSampleBufferRef sampleBuffer =
      wrapReceivedFrame(surface, buffer.frame, &sink->format, returned);
  auto complete = [completion = std::move(completion), sampleBuffer, sequenceNumber] {
    NSErrorPtr error;
    // Wrapping can fail too; the request is then answered with an error, not left waiting.
    if (sampleBuffer == nullptr) {
      error = cmio::frameworkError(CMIOExtensionErrorHostGone,
                                   "The client's buffer could not be received.");
    }
    completion(sampleBuffer, sequenceNumber, CMIOExtensionStreamDiscontinuityFlagNone, false,
               error);
    // Drops the reference made by wrapping. An extension that wants the buffer beyond the
    // completion has to retain it.
    if (sampleBuffer != nullptr) CFRelease(sampleBuffer);
  };
  // With no completion ahead of it, this one runs here, on the thread that
  // received the buffer, once this thread has given up its turn to read;
  // that spares the buffer a wake-up of the completion queue's thread.
  if (dispatch::runIfIdle(completionQueue_, [&] {
        // Reading is handed off first, so that a slow completion does not hold up the link. From
        // then on another thread may be handling the next buffer, so nothing after this may touch
        // reader-only state such as the session's format.
        DirectLink::handOffReading();
        complete();
      })) {
    return;
  }
  // Other completions are ahead; queueing behind them keeps the buffers in the order they arrived.
  dispatch_async(completionQueue_, std::move(complete));
}

// Collects ids, viewers and totals under mutex_, then asks the fan-out for its counts after
// releasing it. The shared pointers collected keep the viewers valid if their links end in
// between.
void CameradExtensionHost::onLinkCountsQuery(Message&& message, uint64_t generation) {
  LinkCountsReply reply;
  std::vector<uint32_t> sources;
  std::map<Uuid, std::vector<std::shared_ptr<FanOut::Viewer>>> viewersByClient;
  std::map<Uuid, uint64_t> droppedBefore;
  {
    tovelin::MutexLock guard(mutex_);
    for (const auto& [streamId, counts] : sinkCounts_) {
      // A sink's row uses the same columns as a source's: received buffers stand where a source
      // has its sent frames, and the delivered column is 0.
      reply.streams.push_back({streamId, counts.buffers, 0, counts.dropped});
    }
    for (const auto& [streamId, entry] : streams_) {
      auto stream = entry.stream.lock();
      if (entry.generation == generation && stream &&
          stream->direction() == CMIOExtensionStreamDirectionSource) {
        sources.push_back(streamId);
      }
    }
    for (const auto& [clientId, entry] : clients_) {
      if (entry.generation != generation || entry.framesDroppedBefore == 0) continue;
      if (droppedBefore.size() == kMaxLinkViewers) break;
      droppedBefore[clientId] = entry.framesDroppedBefore;
      // Creates an empty list on purpose: a client whose links have all ended still gets a row
      // with its earlier drops.
      viewersByClient[clientId];
    }
    for (const auto& [channelId, viewer] : viewerLinks_) {
      if (std::get<0>(viewer->key) != generation) continue;
      // With the reply full, new clients are left out, but a further link of a client already
      // listed is still added to its row.
      if (viewersByClient.size() == kMaxLinkViewers && !viewersByClient.count(viewer->clientId()))
        continue;
      viewersByClient[viewer->clientId()].push_back(viewer->viewer);
    }
    reply.descriptorsReceived = linkDescriptors_;
  }
  for (uint32_t streamId : sources) {
    FanOut::StreamCounts counts = fanOut_.streamCounts(streamId);
    reply.streams.push_back(
        {streamId, counts.framesSent, counts.framesDelivered, counts.framesDropped});
    reply.descriptorsSent += counts.descriptorsSent;
  }
  for (const auto& [clientId, viewers] : viewersByClient) {
    // The lookup gives 0 for a client without earlier drops. With 3 from earlier links and two
    // open links that dropped 1 and 2, the row shows 6.
    LinkViewerCounts counted{clientId, 0, droppedBefore[clientId]};
    for (const auto& viewer : viewers) {
      FanOut::ViewerCounts counts = fanOut_.viewerCounts(*viewer);
      counted.framesHeld += static_cast<uint32_t>(counts.framesHeld);
      counted.framesDropped += counts.framesDropped;
    }
    reply.viewers.push_back(counted);
  }
  reply.framesHeld = fanOut_.framesHeld();
  Connection::shared().send(generation, encodeReply(message.requestId, 0, reply));
}

// Ends the sessions right away, so waiting consume requests fail without delay, and takes this
// generation's starts and clients out of the tables. The calls into the extension follow on the
// control queue, behind any starts and stops already there.
void CameradExtensionHost::onDisconnect(uint64_t generation) {
  endSessions([generation](const SessionKey& key) { return std::get<0>(key) == generation; });
  std::vector<ClientEntry> clients;
  std::vector<ClientStopRequest> stops;
  {
    tovelin::MutexLock guard(mutex_);
    sinkCounts_.clear();
    for (auto it = started_.begin(); it != started_.end();) {
      if (std::get<0>(*it) == generation) {
        stops.push_back({std::get<1>(*it), std::get<2>(*it)});
        it = started_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (it->second.generation == generation) {
        clients.push_back(std::move(it->second));
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Without camerad nobody streams any more: stop what clients had started,
  // let them go, then forget the published streams.
  dispatch_async(controlQueue_, [this, stops, clients, generation] {
    // The order is needed: stopping looks streams up in streams_ and disconnecting looks providers
    // up in providers_, so both have to come before the erasing below.
    for (const auto& stop : stops) stopForClient(stop, generation);
    for (const auto& client : clients) disconnectEverywhere(client);
    tovelin::MutexLock guard(mutex_);
    for (auto it = streams_.begin(); it != streams_.end();) {
      // A provider may have been published again on a new connection before this block runs;
      // entries of that generation stay.
      if (it->second.generation == generation) {
        if (auto alive = it->second.stream.lock()) streamIds_.erase(alive.get());
        it = streams_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = providers_.begin(); it != providers_.end();) {
      if (it->second.generation == generation) {
        if (auto alive = it->second.provider.lock()) providerTokens_.erase(alive.get());
        it = providers_.erase(it);
      } else {
        ++it;
      }
    }
  });
}

}  // namespace platform::cmio

// Answers 0 while no host has been made, and does not cause one to be made by asking.
size_t platform_testing::framesHeldByViewers() {
  auto* host = platform::cmio::madeHost.load();
  return host != nullptr ? host->framesHeldByViewers() : 0;
}
