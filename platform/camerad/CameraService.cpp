/*
 * Answers camera clients and the extensions that publish cameras, with the registry as the shared
 * state between them. Starts and stops are passed on to the owning extension and answered from a
 * callback, so those paths keep peer and stream ids and look the objects up again later. Each
 * change to startedBy is bracketed by a before and after reading of the device's running state,
 * which decides whether watchers hear of it. Status queries first gather counts from the
 * extensions, then build the report. Handlers return false only for a payload that does not
 * decode; a refusal is sent as a status and returns true.
 */
#include "CameraService.h"

#include <CoreMediaIO/CMIOHardware.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "ObjectIdRange.h"
#include "SigningIdentity.h"

namespace camerad {

using platform::UniqueFd;
using platform::protocol::ClientGoneMessage;
using platform::protocol::ClientIdentity;
using platform::protocol::ClientStartRequest;
using platform::protocol::ClientStopRequest;
using platform::protocol::decodePayload;
using platform::protocol::decodeReply;
using platform::protocol::decodeStatusReply;
using platform::protocol::encodeMessage;
using platform::protocol::encodeReply;
using platform::protocol::encodeStatusReply;
using platform::protocol::LinkCountsReply;
using platform::protocol::Message;
using platform::protocol::MessageKind;
using platform::protocol::ObjectIdList;
using platform::protocol::ObjectRequest;
using platform::protocol::PublishReply;
using platform::protocol::PublishRequest;
using platform::protocol::ScheduledOutputMessage;
using platform::protocol::StatusQueryRequest;
using platform::protocol::StatusReport;
using platform::protocol::StreamLinkMessage;
using platform::protocol::StreamRequest;
using platform::protocol::UnpublishRequest;
using platform::protocol::Uuid;

namespace {

// How long an extension may take to answer a start or stop.
constexpr std::chrono::milliseconds kExtensionTimeout{5000};
// How long a status report waits for an extension's counts of its links,
// how long counts are used before they are asked for again, and how many
// status queries may wait for them.
constexpr std::chrono::milliseconds kLinkCountsTimeout{1000};
constexpr std::chrono::milliseconds kLinkCountsFreshness{100};
constexpr size_t kMaxLinkCountsWaiters = 64;

}  // namespace

CameraService::CameraService(Daemon& daemon)
    : daemon_(daemon), registry_(firstObjectIdOfThisRun(daemon.options().root, kFirstObjectId)) {
  // Turns a member handler into a plain callable. It captures this, as the closed-peer observer
  // below does, so the service has to stay alive for as long as the daemon may call either.
  auto bind = [this](bool (CameraService::*handler)(Peer&, Message &&)) {
    return [this, handler](Peer& peer, Message&& message) {
      return (this->*handler)(peer, std::move(message));
    };
  };
  daemon_.registerHandler(MessageKind::ListDevices, bind(&CameraService::onListDevices));
  daemon_.registerHandler(MessageKind::DescribeObject, bind(&CameraService::onDescribeObject));
  daemon_.registerHandler(MessageKind::StartStream, bind(&CameraService::onStartStream));
  daemon_.registerHandler(MessageKind::StopStream, bind(&CameraService::onStopStream));
  daemon_.registerHandler(MessageKind::WatchDevices, bind(&CameraService::onWatchDevices));
  daemon_.registerHandler(MessageKind::Publish, bind(&CameraService::onPublish));
  daemon_.registerHandler(MessageKind::Unpublish, bind(&CameraService::onUnpublish));
  daemon_.registerHandler(MessageKind::ScheduledOutput, bind(&CameraService::onScheduledOutput));
  daemon_.registerHandler(MessageKind::StatusQuery, bind(&CameraService::onStatusQuery));
  daemon_.addPeerClosedObserver([this](Peer& peer) { onPeerClosed(peer); });
}

void CameraService::reply(Peer& peer, uint64_t requestId, int32_t status) {
  daemon_.send(peer.id(), encodeStatusReply(requestId, status));
}

void CameraService::propertiesChanged(uint32_t objectId, std::vector<uint32_t> selectors) {
  // Request id 0 marks this as a notice, not the answer to something the watcher asked.
  platform::protocol::PropertiesChangedMessage change{objectId, std::move(selectors)};
  for (PeerId watcher : watchers_) {
    daemon_.send(watcher, encodeMessage(MessageKind::PropertiesChanged, 0, change));
  }
}

// Callers read the running state, change startedBy, then call this, so only a real switch is
// announced. With two clients on a device, the first stop compares true with true and stays
// silent; the second compares true with false and tells the watchers. The null check matters
// because an unknown device reads as not running and would otherwise look like one that just
// stopped.
void CameraService::runningMayHaveChanged(uint32_t deviceId, bool wasRunning) {
  if (registry_.device(deviceId) != nullptr && registry_.runningSomewhere(deviceId) != wasRunning)
    propertiesChanged(deviceId, {kCMIODevicePropertyDeviceIsRunningSomewhere});
}

bool CameraService::onWatchDevices(Peer& peer, Message&& message) {
  if (!message.payload.empty()) return false;
  // A set, so a peer that asks twice still gets each notice once.
  watchers_.insert(peer.id());
  reply(peer, message.requestId, 0);
  return true;
}

bool CameraService::onListDevices(Peer& peer, Message&& message) {
  if (!message.payload.empty()) return false;
  // Observers run before the ids are read, so the answer shows the registry as they leave it.
  for (const auto& observer : deviceListObservers_) observer();
  daemon_.send(peer.id(), encodeReply(message.requestId, 0, ObjectIdList{registry_.deviceIds()}));
  return true;
}

bool CameraService::onDescribeObject(Peer& peer, Message&& message) {
  ObjectRequest request;
  if (!decodePayload(message, request)) return false;
  auto description = registry_.describe(request.objectId);
  if (!description) {
    reply(peer, message.requestId, kCMIOHardwareBadObjectError);
  } else {
    daemon_.send(peer.id(), encodeReply(message.requestId, 0, *description));
  }
  return true;
}

// Finds the stream a request names. On null the refusal has already been sent, so the caller must
// return true without replying again.
StreamRecord* CameraService::streamOrRefuse(Peer& client, uint64_t requestId,
                                            const StreamRequest& request) {
  DeviceRecord* device = registry_.device(request.deviceId);
  if (device == nullptr) {
    reply(client, requestId, kCMIOHardwareBadDeviceError);
    return nullptr;
  }
  StreamRecord* stream = registry_.stream(request.streamId);
  // The stream must belong to the device named with it; a valid stream id paired with another
  // device is refused like an unknown one.
  if (stream == nullptr || stream->deviceId != device->id) {
    reply(client, requestId, kCMIOHardwareBadStreamError);
    return nullptr;
  }
  return stream;
}

bool CameraService::onStartStream(Peer& client, Message&& message) {
  StreamRequest request;
  if (!decodePayload(message, request)) return false;
  StreamRecord* stream = streamOrRefuse(client, message.requestId, request);
  if (stream == nullptr) return true;
  // One client holds at most one start per stream, which lets a stop be matched by client id
  // alone.
  if (stream->startedBy.count(client.id()) != 0) {
    reply(client, message.requestId, kCMIOHardwareIllegalOperationError);
    return true;
  }
  // The stream's frames go between the client and the extension on a link
  // of their own: the extension gets one end with the start, the client the
  // other once the extension has started it, and camerad keeps neither.
  std::vector<UniqueFd> extensionEnd;
  // Shared because the answer callback below copies what it captures and sees its copies as const;
  // through the pointer the descriptor can still be moved out once the start succeeds. After a
  // failed start nobody takes it and it goes with the callback.
  std::shared_ptr<UniqueFd> clientEnd;
  {
    int ends[2];
    // Made before anything is recorded, so a failure here needs no undoing. SEQPACKET keeps
    // message boundaries, and CLOEXEC keeps the ends out of programs camerad launches.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
      reply(client, message.requestId, kCMIOHardwareUnspecifiedError);
      return true;
    }
    extensionEnd.emplace_back(ends[0]);
    clientEnd = std::make_shared<UniqueFd>(ends[1]);
  }
  // Counted as started from now on, so a second start while the extension
  // is still answering is refused, and a client that goes away meanwhile
  // gets its stop sent after this start.
  uint64_t token = ++lastStartToken_;
  const uint32_t deviceId = stream->deviceId;
  // Has to be read before the client is added on the next line, or the switch from idle to running
  // could not be noticed.
  const bool wasRunning = registry_.runningSomewhere(deviceId);
  stream->startedBy[client.id()] = token;
  runningMayHaveChanged(deviceId, wasRunning);
  // Remembered even if the start later fails: when the client closes, each extension that was sent
  // a start for it is told.
  extensionsOfClient_[client.id()].insert(stream->owner);

  // The extension decides by the client's signing identifier, which the
  // kernel's word about the process gives, never the process's own.
  const std::string signingId =
      camerad::sysext::signingIdentifierOfProcess(daemon_.options().root, client.pid());
  ClientStartRequest start{stream->id, ClientIdentity{client.clientId(), client.pid(), signingId}};
  // The values below are copied because the answer may come after the client has closed or the
  // stream has been unpublished, when the references held here would no longer be good.
  const std::string streamName = stream->published.name;
  const std::string program = client.program();
  PeerId clientPeer = client.id();
  const pid_t clientPid = client.pid();
  PeerId extension = stream->owner;
  uint32_t streamId = stream->id;
  platform::protocol::StreamDirection direction = stream->published.direction;
  uint64_t requestId = message.requestId;
  Uuid clientId = client.clientId();
  // Counted before the request goes out, so that an answer arriving at once finds a count to take
  // down.
  streamRequestSent(clientPeer);
  daemon_.request(
      extension, encodeMessage(MessageKind::ClientStart, 0, start, std::move(extensionEnd)),
      kExtensionTimeout, [=, this](const Message* answer) {
        // Comes first so that every outcome, timeouts included, gives the client its slot back.
        streamRequestAnswered(clientPeer);
        int32_t status = kCMIOHardwareUnspecifiedError;
        // A null answer means none came; one that does not decode is a protocol error, and the
        // extension is dropped for it.
        if (answer != nullptr && !decodeStatusReply(*answer, status)) {
          status = kCMIOHardwareUnspecifiedError;
          daemon_.closePeer(extension);
        }
        // Looked up by id now, since the record may have been erased while the extension was
        // answering. No answer and no stream together mean the camera went away, which is reported
        // as a bad device, not as an unspecified failure.
        StreamRecord* current = registry_.stream(streamId);
        if (answer == nullptr && current == nullptr) status = kCMIOHardwareBadDeviceError;
        if (status == kCMIODevicePermissionsError) {
          std::fprintf(stderr,
                       "camerad: the extension refused pid %d (%s, signing identifier \"%s\") "
                       "permission to start stream \"%s\"\n",
                       static_cast<int>(clientPid), program.c_str(), signingId.c_str(),
                       streamName.c_str());
        }
        if (status != 0 && current != nullptr) {
          auto started = current->startedBy.find(clientPeer);
          // The token shows whether the entry still belongs to this start. If the client started
          // with token 5, stopped, and started again with token 6, a late failure of 5 finds 6 and
          // leaves the newer start alone.
          if (started != current->startedBy.end() && started->second == token) {
            const bool wasRunning = registry_.runningSomewhere(current->deviceId);
            current->startedBy.erase(started);
            runningMayHaveChanged(current->deviceId, wasRunning);
            // The extension may still start it after all: make sure it stops again.
            if (answer == nullptr) {
              // Nobody waits for this stop, so its result is ignored; the client has its failure
              // from the reply below.
              daemon_.request(
                  extension,
                  encodeMessage(MessageKind::ClientStop, 0, ClientStopRequest{streamId, clientId}),
                  kExtensionTimeout, [](const Message*) {});
            }
          }
        }
        // The client may have closed meanwhile; then there is nobody to answer and its end of the
        // link is not sent.
        if (Peer* waiting = daemon_.peer(clientPeer)) {
          // The link's end comes first, so the client has it once started.
          if (status == 0) {
            std::vector<UniqueFd> end;
            end.push_back(std::move(*clientEnd));
            daemon_.send(clientPeer,
                         encodeMessage(MessageKind::StreamLinkOpened, 0,
                                       StreamLinkMessage{streamId, direction}, std::move(end)));
          }
          reply(*waiting, requestId, status);
        }
      });
  return true;
}

// Asks the owning extension to stop the stream for this client. The caller has already removed the
// client from startedBy, and done may be null when nobody waits for the result. Only the stream's
// id is kept for the answer, since the record may be erased before it comes.
void CameraService::sendClientStop(StreamRecord& stream, Peer& client,
                                   std::function<void(int32_t)> done) {
  uint32_t streamId = stream.id;
  daemon_.request(
      stream.owner,
      encodeMessage(MessageKind::ClientStop, 0, ClientStopRequest{stream.id, client.clientId()}),
      kExtensionTimeout, [this, streamId, done](const Message* answer) {
        // No answer is an error only while the stream is still published; otherwise the
        // extension's own status is passed on as it came.
        int32_t status = 0;
        if (answer == nullptr) {
          // Gone with its extension counts as stopped.
          status = registry_.stream(streamId) != nullptr ? kCMIOHardwareUnspecifiedError : 0;
        } else if (!decodeStatusReply(*answer, status)) {
          status = kCMIOHardwareUnspecifiedError;
        }
        if (done) done(status);
      });
}

bool CameraService::onStopStream(Peer& client, Message&& message) {
  StreamRequest request;
  if (!decodePayload(message, request)) return false;
  StreamRecord* stream = streamOrRefuse(client, message.requestId, request);
  if (stream == nullptr) return true;
  const bool wasRunning = registry_.runningSomewhere(stream->deviceId);
  // Removed before the extension is asked, so the client stops counting as a user at once and may
  // start the stream again without waiting. An error from the extension is passed to the client
  // but does not put the entry back.
  if (stream->startedBy.erase(client.id()) == 0) {
    reply(client, message.requestId, kCMIOHardwareNotRunningError);
    return true;
  }
  runningMayHaveChanged(stream->deviceId, wasRunning);
  PeerId clientPeer = client.id();
  uint64_t requestId = message.requestId;
  // Counted first for the same reason as a start: the answer may come before the call returns.
  streamRequestSent(clientPeer);
  sendClientStop(*stream, client, [this, clientPeer, requestId](int32_t status) {
    streamRequestAnswered(clientPeer);
    if (Peer* waiting = daemon_.peer(clientPeer)) reply(*waiting, requestId, status);
  });
  return true;
}

// Limits how many starts and stops one client can have waiting on extensions. The request that
// reaches the limit is still sent, but reading from the client pauses after it: with a limit of 4,
// the fourth pauses and the first answer, leaving 3, resumes.
void CameraService::streamRequestSent(PeerId client) {
  if (++streamRequestsInFlight_[client] >= kMaxStreamRequestsInFlight) {
    daemon_.pauseReading(client, true);
  }
}

void CameraService::streamRequestAnswered(PeerId client) {
  auto found = streamRequestsInFlight_.find(client);
  // The entry is dropped when a client closes, so an answer that comes after that finds nothing to
  // count down.
  if (found == streamRequestsInFlight_.end()) return;
  if (--found->second < kMaxStreamRequestsInFlight) daemon_.pauseReading(client, false);
  // Idle clients keep no entry, so the map holds only clients with requests under way.
  if (found->second == 0) streamRequestsInFlight_.erase(found);
}

bool CameraService::onPublish(Peer& extension, Message&& message) {
  PublishRequest request;
  if (!decodePayload(message, request)) return false;
  // Checked before the registry is touched, so a refused peer takes up no object ids. The option
  // lets peers that camerad did not launch publish as well.
  if (!extension.trusted() && !daemon_.options().allowManualPublish) {
    std::fprintf(stderr,
                 "camerad: refused to publish for pid %d: not an extension camerad launched\n",
                 static_cast<int>(extension.pid()));
    reply(extension, message.requestId, kCMIODevicePermissionsError);
    return true;
  }
  PublishReply answer;
  // On refusal the answer carries the status with empty id lists, since the registry fills them
  // only after its checks pass.
  int32_t status = registry_.publish(extension.id(), request, &answer);
  if (status == 0) publishers_.insert(extension.id());
  daemon_.send(extension.id(), encodeReply(message.requestId, status, answer));
  // Sent after the reply, so an extension that also watches has the ids of its own devices before
  // it hears that the list changed.
  if (status == 0) propertiesChanged(kSystemObjectId, {kCMIOHardwarePropertyDevices});
  return true;
}

bool CameraService::onUnpublish(Peer& extension, Message&& message) {
  UnpublishRequest request;
  if (!decodePayload(message, request)) return false;
  // Only devices of the calling peer can go, whatever token it sends; a token that matches nothing
  // removes nothing and still gets status 0.
  removeStreams(registry_.unpublish(extension.id(), request.providerToken));
  reply(extension, message.requestId, 0);
  return true;
}

bool CameraService::onScheduledOutput(Peer& extension, Message&& message) {
  ScheduledOutputMessage report;
  if (!decodePayload(message, report)) return false;
  StreamRecord* stream = registry_.stream(report.streamId);
  // A report can cross with an unpublish, so one for an unknown stream is dropped without closing
  // the peer. One for another extension's stream is ignored too, which keeps each extension to its
  // own counters. No reply is sent in either case.
  if (stream != nullptr && stream->owner == extension.id()) {
    ++stream->scheduledOutputs;
    stream->lastScheduledSequenceNumber = report.sequenceNumber;
    stream->lastScheduledHostTime = report.hostTimeNanoseconds;
  }
  return true;
}

bool CameraService::onStatusQuery(Peer& peer, Message&& message) {
  StatusQueryRequest request;
  if (!decodePayload(message, request)) return false;
  PeerId asker = peer.id();
  uint64_t requestId = message.requestId;
  // The report may be built much later or before this call returns, so only ids are captured, and
  // the asker is looked up again in case it left while the counts were being gathered.
  withLinkCounts([this, asker, requestId] {
    if (daemon_.peer(asker) != nullptr)
      daemon_.send(asker, encodeReply(requestId, 0, statusReport()));
  });
  return true;
}

void CameraService::withLinkCounts(std::function<void()> then) {
  // Frames never reach camerad: each extension counts what its links
  // carried, and is asked. The answers are kept for a short while
  // and asked for once for every status query waiting meanwhile, so that
  // clients asking for status in a loop do not keep the extensions busy.
  const auto now = std::chrono::steady_clock::now();
  // While a round is under way the caller joins it instead, even if the last counts are still
  // fresh.
  if (linkCountsPending_ == 0 && now - linkCountsAt_ < kLinkCountsFreshness) return then();
  // Past the bound, older counts rather than more memory held for askers.
  if (linkCountsWaiters_.size() >= kMaxLinkCountsWaiters) return then();
  linkCountsWaiters_.push_back(std::move(then));
  // The waiter is already queued, so the round under way will serve it with no second question to
  // the extensions.
  if (linkCountsPending_ > 0) return;
  std::set<PeerId> owners;
  for (const auto& [id, stream] : registry_.streams()) owners.insert(stream.owner);
  // Counts of extensions that no longer own a stream are dropped here, or they would go on being
  // added to the totals of later reports.
  std::erase_if(linkCounts_, [&](const auto& entry) { return owners.count(entry.first) == 0; });
  // With no streams published there is nobody to ask, and the waiter just queued is served at
  // once.
  if (owners.empty()) return linkCountsArrived();
  // One more than the questions, so that an answer that comes at once (its
  // extension just went) cannot end the round before every question went.
  linkCountsPending_ = owners.size() + 1;
  for (PeerId owner : owners) {
    Message query;
    query.kind = MessageKind::LinkCountsQuery;
    // One that does not answer in time keeps the counts it gave last.
    daemon_.request(owner, std::move(query), kLinkCountsTimeout,
                    [this, owner](const Message* reply) {
                      int32_t status = -1;
                      LinkCountsReply counts;
                      if (reply != nullptr && decodeReply(*reply, status, counts) && status == 0) {
                        linkCounts_[owner] = std::move(counts);
                      }
                      if (--linkCountsPending_ == 0) linkCountsArrived();
                    });
  }
  // Takes back the extra one. It ends the round here only if every question was already answered
  // during the loop.
  if (--linkCountsPending_ == 0) linkCountsArrived();
}

void CameraService::linkCountsArrived() {
  // Stamped before the waiters run, so one that asks for counts again is served from these at
  // once.
  linkCountsAt_ = std::chrono::steady_clock::now();
  std::vector<std::function<void()>> waiting;
  // The list is emptied before any waiter runs, because a waiter may call withLinkCounts and add
  // to it, which would upset a loop over the member itself.
  waiting.swap(linkCountsWaiters_);
  for (auto& then : waiting) then();
}

// Adds the extensions' last counts to a report whose streams and clients are already filled in;
// entries it cannot match there are skipped. The map below points into report.clients, so that
// list must not grow while this runs.
void CameraService::addLinkCounts(StatusReport& report) {
  std::map<Uuid, platform::protocol::ClientStatus*> clients;
  for (auto& client : report.clients) {
    // Extensions know a viewer by its client id while the report lists connections, so the peer is
    // used to get from one to the other.
    if (Peer* peer = daemon_.peer(client.connectionId)) clients[peer->clientId()] = &client;
  }
  for (const auto& [owner, counts] : linkCounts_) {
    for (const auto& counted : counts.streams) {
      const StreamRecord* stream = registry_.stream(counted.streamId);
      // Counts can be older than the registry, so a stream unpublished since is passed over, as is
      // one that another extension owns.
      if (stream == nullptr || stream->owner != owner) continue;
      for (auto& status : report.streams) {
        if (status.id != counted.streamId) continue;
        status.framesSent = counted.frames;
        status.framesDelivered = counted.delivered;
        status.framesDropped = counted.dropped;
        // A sink stream's frames go into a total of their own and stay out of the sent, delivered
        // and dropped totals, which cover source streams only. The stream's own entry gets all
        // three numbers either way.
        if (stream->isSink()) {
          report.totals.sinkBuffers += counted.frames;
        } else {
          report.totals.framesSent += counted.frames;
          report.totals.framesDelivered += counted.delivered;
          report.totals.framesDropped += counted.dropped;
        }
      }
    }
    for (const auto& viewer : counts.viewers) {
      auto found = clients.find(viewer.clientId);
      if (found == clients.end()) continue;
      // Added up, not assigned, because one client may view streams of several extensions: 2
      // frames held through one and 3 through another show as 5.
      found->second->framesHeld += viewer.framesHeld;
      found->second->framesDropped += viewer.framesDropped;
    }
    report.totals.linkDescriptorsReceived += counts.descriptorsReceived;
    report.totals.linkDescriptorsSent += counts.descriptorsSent;
    report.totals.framesHeld += counts.framesHeld;
  }
}

// Tells watchers about streams the registry has already let go of, so a watcher that asks in
// response no longer finds them.
void CameraService::removeStreams(std::vector<StreamRecord> removed) {
  std::set<uint32_t> goneDevices;
  for (const StreamRecord& stream : removed) {
    // A set, so that a device with streams 33 and 34 is announced once, not once per stream.
    goneDevices.insert(stream.deviceId);
  }
  for (uint32_t deviceId : goneDevices) {
    propertiesChanged(deviceId, {kCMIODevicePropertyDeviceIsAlive});
  }
  // One notice covers the whole batch, and comes after the notices for the single devices.
  if (!goneDevices.empty()) propertiesChanged(kSystemObjectId, {kCMIOHardwarePropertyDevices});
}

void CameraService::onPeerClosed(Peer& peer) {
  // As an extension: its cameras vanish.
  if (publishers_.erase(peer.id()) > 0) removeStreams(registry_.unpublish(peer.id()));
  watchers_.erase(peer.id());
  streamRequestsInFlight_.erase(peer.id());
  // As a client: every stream it started is stopped, then its extensions hear it is gone.
  for (auto& [id, stream] : registry_.streams()) {
    const bool wasRunning = registry_.runningSomewhere(stream.deviceId);
    // Erasing tells whether this client had the stream started; other streams get no stop and no
    // notice.
    if (stream.startedBy.erase(peer.id()) > 0) {
      runningMayHaveChanged(stream.deviceId, wasRunning);
      // No callback is passed, since the client that would have been answered is the one that
      // closed.
      sendClientStop(stream, peer, nullptr);
    }
  }
  // Sent after the stops above, and to each extension once, however many of its streams the client
  // had started.
  if (auto found = extensionsOfClient_.find(peer.id()); found != extensionsOfClient_.end()) {
    for (PeerId extension : found->second) {
      daemon_.send(extension,
                   encodeMessage(MessageKind::ClientGone, 0, ClientGoneMessage{peer.clientId()}));
    }
    extensionsOfClient_.erase(found);
  }
}

StatusReport CameraService::statusReport() {
  StatusReport report;
  report.daemonPid = ::getpid();
  for (const auto& [id, device] : registry_.devices()) {
    // The owner may no longer be connected; its process id is then given as 0.
    Peer* owner = daemon_.peer(device.owner);
    report.devices.push_back({id, device.published.name,
                              platform::protocol::uuidText(device.published.uuid),
                              device.published.manufacturer, device.published.model,
                              owner != nullptr ? owner->pid() : 0});
  }
  for (const auto& [id, stream] : registry_.streams()) {
    platform::protocol::StreamStatus status;
    status.id = id;
    status.deviceId = stream.deviceId;
    status.name = stream.published.name;
    status.direction = stream.published.direction;
    status.scopes = stream.scopes;
    // Counts clients, including those whose start the extension has not answered yet.
    status.startedBy = static_cast<uint32_t>(stream.startedBy.size());
    status.scheduledOutputs = stream.scheduledOutputs;
    status.lastSequenceNumber = stream.lastScheduledSequenceNumber;
    status.lastHostTimeNanoseconds = stream.lastScheduledHostTime;
    report.streams.push_back(std::move(status));
  }
  for (Peer* peer : daemon_.peers()) {
    platform::protocol::ClientStatus client;
    client.connectionId = peer->id();
    client.pid = peer->pid();
    client.program = peer->program();
    client.trusted = peer->trusted();
    client.publishes = publishers_.count(peer->id()) != 0;
    // The registry keeps starts by stream, so the streams of one client are found by going through
    // them all.
    for (const auto& [id, stream] : registry_.streams()) {
      if (stream.startedBy.count(peer->id()) != 0) client.startedStreams.push_back(id);
    }
    report.clients.push_back(std::move(client));
  }
  const ConnectionTotals& connections = daemon_.totals();
  report.totals.connectionsAccepted = connections.accepted;
  report.totals.peersRefused = connections.refused;
  report.totals.connectionsClosedMalformed = connections.closedMalformed;
  report.totals.connectionsClosedUnresponsive = connections.closedUnresponsive;
  // Has to come last: it looks up the stream and client entries filled in above and adds to the
  // totals.
  addLinkCounts(report);
  return report;
}

}  // namespace camerad
