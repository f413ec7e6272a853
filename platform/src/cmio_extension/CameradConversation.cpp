/*
 * Speaks with camerad on behalf of the extension's providers. publish() describes the tree, sends
 * it and records the ids that come back; later client messages name streams by those ids. Messages
 * are decoded where they arrive, while calls that start or stop a source run on one serial queue,
 * in order of arrival. mutex_ guards the maps and is released before any source is called. Each
 * record carries the generation of its connection, so that messages and cleanup touch only what
 * belongs to that connection.
 */
#include "cmio_extension/CameradConversation.h"

#include <CoreMediaIO/CMIOHardware.h>

#include <algorithm>
#include <cstdio>

#include "cmio_extension/PublishOptions.h"
#include "transport/Connection.h"

namespace platform::cmio {

using transport::Connection;

namespace {

// Decodes a client's request; one that cannot be decoded is answered with
// an illegal-operation status, and false is returned.
template <class Request>
bool decodeOrRefuse(const protocol::Message& message, uint64_t generation, Request& request) {
  // On failure the reply is already sent, so the caller just returns; answering again would give
  // one request two replies.
  if (protocol::decodePayload(message, request)) return true;
  Connection::shared().send(generation, protocol::encodeStatusReply(
                                            message.requestId, kCMIOHardwareIllegalOperationError));
  return false;
}

}  // namespace

// The queue exists before the first handler is registered, since a handler may dispatch to it
// right away. The handlers capture this, so the object has to outlive their use by the connection.
CameradConversation::CameradConversation(SinkSessions& sinks, ViewerSessions& viewers)
    : sinks_(sinks),
      viewers_(viewers),
      controlQueue_(
          dispatch_queue_create("platform.cmio.extension.control",
                                dispatch_queue_attr_make_with_qos_class(
                                    DISPATCH_QUEUE_SERIAL, QOS_CLASS_USER_INTERACTIVE, 0))) {
  Connection& connection = Connection::shared();
  connection.setEventHandler(protocol::MessageKind::ClientStart,
                             [this](protocol::Message&& message, uint64_t generation) {
                               onClientStart(std::move(message), generation);
                             });
  connection.setEventHandler(protocol::MessageKind::ClientStop,
                             [this](protocol::Message&& message, uint64_t generation) {
                               onClientStop(std::move(message), generation);
                             });
  connection.setEventHandler(protocol::MessageKind::ClientGone,
                             [this](protocol::Message&& message, uint64_t generation) {
                               onClientGone(std::move(message), generation);
                             });
  connection.setEventHandler(protocol::MessageKind::LinkCountsQuery,
                             [this](protocol::Message&& message, uint64_t generation) {
                               onLinkCountsQuery(std::move(message), generation);
                             });
  connection.addDisconnectObserver([this](uint64_t generation) { onDisconnect(generation); });
}

// Works in three phases: describe the tree, ask camerad to publish it, and record the ids it
// assigned. Every early return comes before the recording, so a failed publish leaves no entries
// in the maps.
void CameradConversation::publish(const std::shared_ptr<CMIOExtensionProvider>& provider) {
  if (!provider) return;
  protocol::PublishRequest request;
  std::string manufacturer;
  // A source that is gone, or gives no properties, is no reason to stop: the name and manufacturer
  // just stay empty.
  if (auto source = provider->source()) {
    NSErrorPtr error;
    auto properties = source->providerPropertiesForProperties(
        {CMIOExtensionPropertyProviderName, CMIOExtensionPropertyProviderManufacturer}, &error);
    if (properties) {
      request.providerName = properties->name().value_or("");
      manufacturer = properties->manufacturer().value_or("");
    }
  }
  // Collects the streams in the order in which they are written to the request. The reply lists
  // bare ids, so this order is the only link between an id and its stream.
  std::vector<std::shared_ptr<CMIOExtensionStream>> published;
  for (const auto& device : provider->devices()) {
    // Devices beyond the limit are left out and the rest are still published; streams and formats
    // are capped in the same way below.
    if (request.devices.size() == protocol::kMaxDevicesPerPublish) break;
    protocol::PublishedDevice entry;
    entry.name = device->localizedName();
    entry.uuid = device->deviceID()->bytes();
    entry.manufacturer = manufacturer;
    if (auto source = device->source()) {
      NSErrorPtr error;
      auto properties = source->devicePropertiesForProperties(
          {CMIOExtensionPropertyDeviceModel, CMIOExtensionPropertyDeviceTransportType}, &error);
      if (properties) {
        entry.model = properties->model().value_or("");
        // A source that states no transport type is published with 0.
        entry.transportType = static_cast<uint32_t>(properties->transportType().value_or(0));
      }
    }
    for (const auto& stream : device->streams()) {
      if (entry.streams.size() == protocol::kMaxStreamsPerDevice) break;
      protocol::PublishedStream streamEntry;
      streamEntry.name = stream->localizedName();
      streamEntry.uuid = stream->streamID()->bytes();
      streamEntry.direction = stream->direction() == CMIOExtensionStreamDirectionSink
                                  ? protocol::StreamDirection::Sink
                                  : protocol::StreamDirection::Source;
      streamEntry.scopeOverride = streamScopeOverride(*stream);
      if (auto source = stream->source()) {
        for (const auto& format : source->formats()) {
          if (!format || streamEntry.formats.size() == protocol::kMaxFormatsPerStream) continue;
          CMFormatDescriptionRef description = format->formatDescription();
          CMVideoDimensions dimensions = CMVideoFormatDescriptionGetDimensions(description);
          streamEntry.formats.push_back({CMFormatDescriptionGetMediaSubType(description),
                                         static_cast<uint32_t>(dimensions.width),
                                         static_cast<uint32_t>(dimensions.height),
                                         format->minFrameDuration(), format->maxFrameDuration()});
        }
      }
      entry.streams.push_back(std::move(streamEntry));
      // Pushed together with the entry, and only for streams that passed the cap. A stream listed
      // in one place but not the other would shift all ids after it.
      published.push_back(stream);
    }
    request.devices.push_back(std::move(entry));
  }

  Connection& connection = Connection::shared();
  uint64_t generation = connection.ensureConnected();
  // Zero means there is no connection, so no stored record can have generation 0.
  if (generation == 0) {
    std::fprintf(stderr, "platform: camerad is not reachable; the camera is not published\n");
    return;
  }
  {
    // The lock covers only the token, not the request below, which waits for camerad's answer. A
    // token used by a failed publish is not handed out again.
    tovelin::MutexLock guard(mutex_);
    request.providerToken = ++lastProviderToken_;
  }
  auto reply =
      connection.request(protocol::encodeMessage(protocol::MessageKind::Publish, 0, request));
  int32_t status = 0;
  protocol::PublishReply answer;
  if (!reply || !protocol::decodeReply(*reply, status, answer)) {
    std::fprintf(stderr, "platform: camerad did not answer the publish request\n");
    return;
  }
  // Ids are matched by position, so their number must agree: with three streams and two ids, the
  // third stream would have none.
  if (status != 0 || answer.streamIds.size() != published.size()) {
    std::fprintf(stderr, "platform: camerad refused to publish the camera (status %d)\n", status);
    return;
  }
  // Fills the maps in both directions: by id or token for messages from camerad, and by object
  // address for calls from the extension. The ids are kept with the provider so that unpublish can
  // find its streams.
  tovelin::MutexLock guard(mutex_);
  providers_[request.providerToken] = {provider, generation, answer.streamIds};
  providerTokens_[provider.get()] = request.providerToken;
  for (size_t i = 0; i < published.size(); ++i) {
    streams_[answer.streamIds[i]] = {published[i], request.providerToken, generation};
    streamIds_[published[i].get()] = answer.streamIds[i];
  }
}

// Removes the provider from the maps first, then ends its sessions, then tells camerad. From the
// first step on, a client start for one of its streams finds no stream.
void CameradConversation::unpublish(const std::shared_ptr<CMIOExtensionProvider>& provider) {
  if (!provider) return;
  uint64_t token = 0;
  std::vector<uint32_t> gone;
  {
    tovelin::MutexLock guard(mutex_);
    auto found = providerTokens_.find(provider.get());
    // A provider that was never published, or already unpublished, has no token, so there is
    // nothing to end or send.
    if (found == providerTokens_.end()) return;
    token = found->second;
    providerTokens_.erase(found);
    // Copied because the provider's entry is erased below, while the ids are still needed once the
    // lock is released.
    gone = providers_[token].streamIds;
    for (uint32_t id : providers_[token].streamIds) {
      auto stream = streams_.find(id);
      if (stream == streams_.end()) continue;
      // The reverse map is keyed by address, which only a living stream can supply.
      if (auto alive = stream->second.stream.lock()) streamIds_.erase(alive.get());
      streams_.erase(stream);
    }
    providers_.erase(token);
  }
  // Ends the sessions of every client on these streams, sinks and viewers alike.
  endSessions([&gone](const LinkSessionKey& key) {
    return std::find(gone.begin(), gone.end(), sessionStream(key)) != gone.end();
  });
  Connection::shared().request(protocol::encodeMessage(protocol::MessageKind::Unpublish, 0,
                                                       protocol::UnpublishRequest{token}));
}

// Finds the id of a stream and the generation it was published under. Both outputs are written
// only when true is returned.
bool CameradConversation::publishedId(const CMIOExtensionStream& stream, uint32_t* id,
                                      uint64_t* generation) {
  tovelin::MutexLock guard(mutex_);
  auto found = streamIds_.find(&stream);
  if (found == streamIds_.end()) return false;
  *id = found->second;
  *generation = streams_.at(found->second).generation;
  return true;
}

std::shared_ptr<CMIOExtensionStream> CameradConversation::streamWithId(uint32_t id,
                                                                       uint64_t generation,
                                                                       uint64_t* providerToken) {
  tovelin::MutexLock guard(mutex_);
  auto found = streams_.find(id);
  // The generation must match as well, so a message from an old connection cannot reach a stream
  // published on a newer one, even if the id is the same.
  if (found == streams_.end() || found->second.generation != generation) return nullptr;
  *providerToken = found->second.providerToken;
  // May still be null when the entry exists but the stream has been destroyed, so callers test the
  // result and not the token.
  return found->second.stream.lock();
}

void CameradConversation::scheduledOutputChanged(
    CMIOExtensionStream& stream, const std::shared_ptr<CMIOExtensionScheduledOutput>& output) {
  uint32_t id = 0;
  uint64_t generation = 0;
  // A stream that is not published has no id camerad would know, so its notification is dropped.
  if (!output || !publishedId(stream, &id, &generation)) return;
  Connection::shared().send(
      generation,
      protocol::encodeMessage(protocol::MessageKind::ScheduledOutput, 0,
                              protocol::ScheduledOutputMessage{id, output->sequenceNumber(),
                                                               output->hostTimeInNanoseconds()}));
}

// Returns the client object for an identity, creating it if needed, and connects it to the
// provider the first time the two meet. Starts reach this through the serial control queue, so two
// of them cannot both find the connection missing and make it twice.
std::shared_ptr<CMIOExtensionClient> CameradConversation::clientFor(
    const protocol::ClientIdentity& identity, uint64_t generation, uint64_t providerToken,
    bool* refused) {
  std::shared_ptr<CMIOExtensionClient> client;
  std::shared_ptr<CMIOExtensionProvider> provider;
  {
    tovelin::MutexLock guard(mutex_);
    ClientEntry& entry = clients_[identity.clientId];
    // The lookup above creates an empty entry for an unknown client, so new and outdated entries
    // are handled alike. Replacing an outdated entry also empties its provider set, so the client
    // connects again on the new connection.
    if (!entry.client || entry.generation != generation) {
      entry = ClientEntry{
          std::make_shared<CMIOExtensionClient>(NSUUID::initWithUUIDBytes(identity.clientId),
                                                identity.signingId, identity.pid),
          generation,
          {}};
    }
    client = entry.client;
    // This provider has already accepted the client, so connectClient is not called again.
    if (entry.providers.count(providerToken) != 0) return client;
    if (auto found = providers_.find(providerToken); found != providers_.end()) {
      provider = found->second.provider.lock();
    }
  }
  // First sight of this client by this provider: it connects first.
  if (provider) {
    if (auto source = provider->source()) {
      NSErrorPtr error;
      // Runs with mutex_ released, because the source may call back into this class, for example
      // through scheduledOutputChanged, which locks it.
      if (!source->connectClient(client, &error)) {
        *refused = true;
        // Nothing is recorded for a refusal, so the client's next start asks the provider again.
        return nullptr;
      }
    }
  }
  tovelin::MutexLock guard(mutex_);
  clients_[identity.clientId].providers.insert(providerToken);
  return client;
}

// Checks in order that the stream exists, has a source, and that both provider and stream accept
// the client; only then does it open a session and start the source. Each failure has its own
// place in that order and returns a status for camerad to pass on.
int32_t CameradConversation::startForClient(const protocol::ClientStartRequest& request,
                                            uint64_t generation, UniqueFd linkEnd) {
  uint64_t providerToken = 0;
  auto stream = streamWithId(request.streamId, generation, &providerToken);
  if (!stream) return kCMIOHardwareBadStreamError;
  auto source = stream->source();
  if (!source) return kCMIOHardwareUnspecifiedError;
  bool refused = false;
  auto client = clientFor(request.client, generation, providerToken, &refused);
  // The refusal is tested first because client is null in that case and must not reach the source.
  if (refused || !source->authorizedToStartStreamForClient(client))
    return kCMIODevicePermissionsError;
  // A sink's session is in place before the stream starts: its source may
  // ask for the client's buffers from within its start.
  const LinkSessionKey key{generation, request.streamId, request.client.clientId};
  std::shared_ptr<SinkSessions::Session> sink;
  if (stream->direction() == CMIOExtensionStreamDirectionSink) {
    // A sink start must bring the descriptor of its link; without one there is nothing to carry
    // the client's buffers.
    if (!linkEnd.valid()) return kCMIOHardwareIllegalOperationError;
    // The session takes over the descriptor here, so this function has no descriptor of its own to
    // close on later failures.
    sink = sinks_.open(key, std::move(linkEnd));
    if (!sink) return kCMIOHardwareUnspecifiedError;
  }
  // A viewer takes the frames the stream sends from its start on.
  std::shared_ptr<ViewerSessions::Session> viewer;
  if (stream->direction() == CMIOExtensionStreamDirectionSource) {
    if (!linkEnd.valid()) return kCMIOHardwareIllegalOperationError;
    viewer = viewers_.open(key, std::move(linkEnd));
    if (!viewer) return kCMIOHardwareUnspecifiedError;
  }
  NSErrorPtr error;
  // A failed start ends the session opened just above, so no link stays open for a stream that is
  // not running for this client. At most one of the two sessions is set, depending on the
  // direction.
  if (!source->startStreamAndReturnError(&error)) {
    if (sink) sinks_.end(sink);
    if (viewer) viewers_.end(viewer);
    return kCMIOHardwareUnspecifiedError;
  }
  return kCMIOHardwareNoError;
}

// Passes the stop on to the source and turns its answer into a status. Sessions and the started_
// record are the callers' business; onDisconnect relies on this and calls it for a connection that
// has already ended.
int32_t CameradConversation::stopForClient(const protocol::ClientStopRequest& request,
                                           uint64_t generation) {
  uint64_t providerToken = 0;
  auto stream = streamWithId(request.streamId, generation, &providerToken);
  if (!stream) return kCMIOHardwareBadStreamError;
  auto source = stream->source();
  if (!source) return kCMIOHardwareUnspecifiedError;
  NSErrorPtr error;
  return source->stopStreamAndReturnError(&error) ? kCMIOHardwareNoError
                                                  : kCMIOHardwareUnspecifiedError;
}

void CameradConversation::onClientStart(protocol::Message&& message, uint64_t generation) {
  protocol::ClientStartRequest request;
  uint64_t requestId = message.requestId;
  if (!decodeOrRefuse(message, generation, request)) return;
  // Held through a shared pointer so that copies of the block share one owner of the descriptor.
  // It stays invalid if the message brought none, which startForClient then refuses where a link
  // is needed.
  auto linkEnd = std::make_shared<UniqueFd>();
  if (!message.descriptors.empty()) *linkEnd = std::move(message.descriptors.front());
  dispatch_async(controlQueue_, [this, request, requestId, generation, linkEnd] {
    int32_t status = startForClient(request, generation, std::move(*linkEnd));
    if (status == kCMIOHardwareNoError) {
      tovelin::MutexLock guard(mutex_);
      // Only successful starts are recorded, because onDisconnect sends the source a stop for each
      // record. The record is made before the reply goes out.
      started_.insert({generation, request.streamId, request.client.clientId});
    }
    Connection::shared().send(generation, protocol::encodeStatusReply(requestId, status));
  });
}

void CameradConversation::onClientStop(protocol::Message&& message, uint64_t generation) {
  protocol::ClientStopRequest request;
  uint64_t requestId = message.requestId;
  if (!decodeOrRefuse(message, generation, request)) return;
  // Matches this client's session on this stream and connection only; its other streams go on.
  auto ends = [request, generation](const LinkSessionKey& key) {
    return key == LinkSessionKey{generation, request.streamId, request.clientId};
  };
  // Ends the session at once, without waiting for work ahead on the control queue, such as a
  // source that is slow to start.
  endSessions(ends);
  dispatch_async(controlQueue_, [this, request, requestId, generation, ends] {
    // Again after the start before it, which may have been on this queue
    // still: a stop right behind its start must not leave its session open.
    endSessions(ends);
    {
      tovelin::MutexLock guard(mutex_);
      auto found = started_.find({generation, request.streamId, request.clientId});
      // Erased even if the stop below fails, so a later disconnect does not stop the same start a
      // second time.
      if (found != started_.end()) started_.erase(found);
    }
    int32_t status = stopForClient(request, generation);
    Connection::shared().send(generation, protocol::encodeStatusReply(requestId, status));
  });
}

void CameradConversation::onClientGone(protocol::Message&& message, uint64_t generation) {
  protocol::ClientGoneMessage gone;
  // This message has no reply, so one that cannot be decoded is dropped instead of being answered
  // as in onClientStart.
  if (!protocol::decodePayload(message, gone)) return;
  auto ends = [clientId = gone.clientId, generation](const LinkSessionKey& key) {
    // Compares no stream id: all of the client's sessions on this connection end.
    return sessionGeneration(key) == generation && sessionClient(key) == clientId;
  };
  endSessions(ends);
  dispatch_async(controlQueue_, [this, gone, generation, ends] {
    // Again after the starts still on this queue (see onClientStop).
    endSessions(ends);
    ClientEntry entry;
    {
      tovelin::MutexLock guard(mutex_);
      auto found = clients_.find(gone.clientId);
      // If the client has come back on a newer connection, its entry has that generation and must
      // stay. A client that never started a stream has no entry at all.
      if (found == clients_.end() || found->second.generation != generation) return;
      // Moved out so that the sources can be called below without the lock, while entry keeps the
      // client object alive.
      entry = std::move(found->second);
      clients_.erase(found);
    }
    viewers_.forgetClient(generation, gone.clientId);
    disconnectEverywhere(entry);
  });
}

// Tells each provider the client was connected to that it is gone. The lock is taken anew for each
// token and released before the source is called. Providers that were unpublished or destroyed in
// the meantime are skipped.
void CameradConversation::disconnectEverywhere(const ClientEntry& entry) {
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

void CameradConversation::onLinkCountsQuery(protocol::Message&& message, uint64_t generation) {
  std::vector<uint32_t> sources;
  {
    tovelin::MutexLock guard(mutex_);
    for (const auto& [streamId, entry] : streams_) {
      auto stream = entry.stream.lock();
      // Counts only source streams published on the connection that asks, and skips those already
      // destroyed.
      if (entry.generation == generation && stream &&
          stream->direction() == CMIOExtensionStreamDirectionSource) {
        sources.push_back(streamId);
      }
    }
  }
  protocol::LinkCountsReply reply;
  sinks_.countInto(reply);
  viewers_.countInto(generation, sources, reply);
  // Answered right here, not on the control queue, so a source busy starting does not delay the
  // counts.
  Connection::shared().send(generation, protocol::encodeReply(message.requestId, 0, reply));
}

// Does camerad's part once it is gone: ends the sessions at once, takes this generation's starts
// and clients out of the maps, and leaves the calls into the sources to the control queue.
void CameradConversation::onDisconnect(uint64_t generation) {
  endSessions(
      [generation](const LinkSessionKey& key) { return sessionGeneration(key) == generation; });
  sinks_.clearCounts();
  std::vector<ClientEntry> clients;
  std::vector<protocol::ClientStopRequest> stops;
  {
    tovelin::MutexLock guard(mutex_);
    // erase returns the next element, so the iterator advances by hand only for entries that stay;
    // advancing in both branches would skip one.
    for (auto it = started_.begin(); it != started_.end();) {
      if (sessionGeneration(*it) == generation) {
        // Rebuilds from the key the stop request that camerad can no longer send.
        stops.push_back({sessionStream(*it), sessionClient(*it)});
        it = started_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (it->second.generation == generation) {
        // Collected rather than disconnected here, because disconnectEverywhere takes mutex_
        // itself.
        clients.push_back(std::move(it->second));
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  viewers_.forgetClients(generation);
  // Without camerad nobody streams any more: stop what clients had started,
  // let them go, then forget the published streams.
  dispatch_async(controlQueue_, [this, stops, clients, generation] {
    // Has to come before the maps are cleared: stopForClient finds the stream by id and
    // generation, and would otherwise return a bad-stream status without reaching the source.
    for (const auto& stop : stops) stopForClient(stop, generation);
    // Likewise needs the provider entries, which are erased further down. Clients leave after
    // their streams have stopped.
    for (const auto& client : clients) disconnectEverywhere(client);
    // Taken only now, since both loops above lock mutex_ in the functions they call.
    tovelin::MutexLock guard(mutex_);
    for (auto it = streams_.begin(); it != streams_.end();) {
      // Entries with another generation were published on another connection and stay in the map.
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

// Applies one filter to both kinds of session, so callers need not know whether a stream is a sink
// or a source. A filter that matches nothing ends nothing, which lets onClientStop and
// onClientGone call this twice.
void CameradConversation::endSessions(const LinkSessionFilter& ends) {
  sinks_.endSessions(ends);
  viewers_.endSessions(ends);
}

}  // namespace platform::cmio
