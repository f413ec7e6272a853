#include "cmio_extension/SinkSessions.h"

#include "RoadSteps.h"
#include "cmio_extension/FrameworkErrors.h"
#include "core/DispatchInternal.h"
#include "protocol/LinkMessages.h"
#include "transport/DirectLink.h"
#include "transport/ReceivedFrames.h"
#include "transport/ReceivedSurfaces.h"

namespace platform::cmio {

using tovelin::road_steps::Step;
using transport::DirectLink;

namespace {

// What a consume request of a sink session that ended fails with.
constexpr const char* kSessionEnded = "The client no longer streams to this stream.";

}  // namespace

// One client's session of a sink stream: the link its buffers come on and
// the consume requests that wait for them. Owned by the table while the
// session lasts, and by each buffer the extension still holds, so that the
// link outlives the session until those went back.
struct SinkSessions::Session {
  explicit Session(const LinkSessionKey& key) : key(key) {}
  ~Session() {
    if (format != nullptr) CFRelease(format);
  }

  const LinkSessionKey key;

  std::shared_ptr<DirectLink> link;
  // The surfaces the client gave on the link; they go before the link.
  std::unique_ptr<transport::ReceivedSurfaces> surfaces;
  // The format description of the last buffer; on the link's reader only.
  CMFormatDescriptionRef format = nullptr;

  tovelin::Mutex mutex;
  std::map<uint64_t, CMIOExtensionConsumeCompletion> consumes TOVELIN_GUARDED_BY(mutex);
  bool ended TOVELIN_GUARDED_BY(mutex) = false;
};

SinkSessions::SinkSessions()
    : completionQueue_(
          dispatch_queue_create("platform.cmio.extension.completion",
                                dispatch_queue_attr_make_with_qos_class(
                                    DISPATCH_QUEUE_SERIAL, QOS_CLASS_USER_INTERACTIVE, 0))) {}

std::shared_ptr<SinkSessions::Session> SinkSessions::open(const LinkSessionKey& key,
                                                          UniqueFd linkEnd) {
  auto session = std::make_shared<Session>(key);
  std::weak_ptr<Session> weak = session;
  DirectLink::Handlers handlers;
  handlers.byKind[protocol::MessageKind::SinkBufferSent] = [this,
                                                            weak](protocol::Message&& message) {
    if (auto alive = weak.lock()) onBuffer(alive, std::move(message));
  };
  handlers.byKind[protocol::MessageKind::SurfaceForgotten] = [weak](protocol::Message&& message) {
    if (auto alive = weak.lock()) alive->surfaces->forgotten(message);
  };
  handlers.ended = [this, weak] {
    if (auto alive = weak.lock()) end(alive);
  };
  // The client gets its end only once this start is answered, so nothing
  // can arrive before the session is complete.
  session->link = DirectLink::start(std::move(linkEnd), std::move(handlers), "sink client");
  if (!session->link) return nullptr;
  session->surfaces = std::make_unique<transport::ReceivedSurfaces>(*session->link);
  std::shared_ptr<Session> replaced;
  {
    tovelin::MutexLock guard(mutex_);
    auto& slot = sessions_[key];
    replaced = std::move(slot);
    slot = session;
  }
  if (replaced) end(replaced);
  return session;
}

std::shared_ptr<SinkSessions::Session> SinkSessions::find(const LinkSessionKey& key) {
  tovelin::MutexLock guard(mutex_);
  auto found = sessions_.find(key);
  return found == sessions_.end() ? nullptr : found->second;
}

void SinkSessions::end(const std::shared_ptr<Session>& session) {
  {
    tovelin::MutexLock guard(mutex_);
    auto found = sessions_.find(session->key);
    if (found != sessions_.end() && found->second == session) sessions_.erase(found);
  }
  std::map<uint64_t, CMIOExtensionConsumeCompletion> waiting;
  {
    tovelin::MutexLock guard(session->mutex);
    session->ended = true;
    waiting.swap(session->consumes);
  }
  for (auto& [id, completion] : waiting) fail(std::move(completion), kSessionEnded);
}

void SinkSessions::endSessions(const LinkSessionFilter& ends) {
  std::vector<std::shared_ptr<Session>> ended;
  {
    tovelin::MutexLock guard(mutex_);
    ended = takeSessions(sessions_, ends);
  }
  for (const auto& session : ended) end(session);
}

void SinkSessions::fail(CMIOExtensionConsumeCompletion completion, const char* why) {
  NSErrorPtr error = cmio::frameworkError(CMIOExtensionErrorHostGone, why);
  dispatch_async(completionQueue_, [completion = std::move(completion), error] {
    completion(nullptr, 0, CMIOExtensionStreamDiscontinuityFlagNone, false, error);
  });
}

void SinkSessions::consume(const LinkSessionKey& key, CMIOExtensionConsumeCompletion completion) {
  auto session = find(key);
  if (!session) return fail(std::move(completion), "The client does not stream to this stream.");
  uint64_t consumeId;
  {
    tovelin::MutexLock guard(mutex_);
    consumeId = ++lastConsumeId_;
  }
  {
    tovelin::MutexLock guard(session->mutex);
    if (session->ended) return fail(std::move(completion), kSessionEnded);
    session->consumes.emplace(consumeId, std::move(completion));
  }
  if (session->link->send(protocol::encodeMessage(protocol::MessageKind::SinkCredit, 0,
                                                  protocol::SinkCreditMessage{consumeId}))) {
    return;
  }
  // The link has ended: its end fails what waits, unless that ran already.
  CMIOExtensionConsumeCompletion unsent;
  {
    tovelin::MutexLock guard(session->mutex);
    auto found = session->consumes.find(consumeId);
    if (found == session->consumes.end()) return;
    unsent = std::move(found->second);
    session->consumes.erase(found);
  }
  fail(std::move(unsent), kSessionEnded);
}

void SinkSessions::onBuffer(const std::shared_ptr<Session>& session, protocol::Message&& message) {
  protocol::SinkBufferMessage buffer;
  if (!protocol::decodePayload(message, buffer))
    return session->link->misbehaved("sent a sink buffer that could not be read");
  uint64_t frame = tovelin::road_steps::frameKey(buffer.frame.presentationTime.value,
                                                 buffer.frame.presentationTime.timescale);
  tovelin::road_steps::record(Step::ExtensionReceived, frame);
  if (!message.descriptors.empty()) {
    tovelin::MutexLock guard(mutex_);
    descriptorsReceived_ += message.descriptors.size();
  }
  // Here, before reading goes on: a forget of this id comes after the buffer.
  IOSurfaceRef surface = nullptr;
  if (session->surfaces->lookUp(buffer.surfaceId, message.descriptors, buffer.frame.surface,
                                &surface) == transport::SurfaceLookup::Misbehaved) {
    return;
  }
  CMIOExtensionConsumeCompletion completion;
  bool ended = false;
  {
    tovelin::MutexLock guard(session->mutex);
    ended = session->ended;
    if (auto found = session->consumes.find(buffer.consumeId); found != session->consumes.end()) {
      completion = std::move(found->second);
      session->consumes.erase(found);
    }
  }
  std::weak_ptr<DirectLink> link = session->link;
  auto release = [link, sendId = buffer.sendId] {
    if (auto alive = link.lock()) {
      alive->send(protocol::encodeMessage(protocol::MessageKind::SendReleased, 0,
                                          protocol::FrameTicket{sendId}));
    }
  };
  const uint32_t streamId = sessionStream(session->key);
  if (!completion) {
    if (surface != nullptr) CFRelease(surface);
    // Sent before the client learnt that its session ended: given back.
    if (ended) return release();
    return session->link->misbehaved("sent a sink buffer without a credit");
  }
  if (surface == nullptr) {
    // Its memory could not be used: given back, and the request waits on
    // with a new credit.
    {
      tovelin::MutexLock guard(mutex_);
      ++counts_[streamId].dropped;
    }
    release();
    bool waitsOn = false;
    {
      tovelin::MutexLock guard(session->mutex);
      if (!session->ended) {
        session->consumes.emplace(buffer.consumeId, std::move(completion));
        waitsOn = true;
      }
    }
    if (waitsOn) {
      session->link->send(protocol::encodeMessage(protocol::MessageKind::SinkCredit, 0,
                                                  protocol::SinkCreditMessage{buffer.consumeId}));
    } else {
      fail(std::move(completion), kSessionEnded);
    }
    return;
  }
  uint64_t sequenceNumber;
  {
    tovelin::MutexLock guard(mutex_);
    sequenceNumber = ++counts_[streamId].buffers;
  }
  // The buffer keeps its session's link open until it goes back.
  auto returned = [session, release] { release(); };
  CMSampleBufferRef sampleBuffer =
      transport::wrapReceivedFrame(surface, buffer.frame, &session->format, returned);
  auto complete = [completion = std::move(completion), sampleBuffer, sequenceNumber] {
    NSErrorPtr error;
    if (sampleBuffer == nullptr) {
      error = cmio::frameworkError(CMIOExtensionErrorHostGone,
                                   "The client's buffer could not be received.");
    }
    completion(sampleBuffer, sequenceNumber, CMIOExtensionStreamDiscontinuityFlagNone, false,
               error);
    if (sampleBuffer != nullptr) CFRelease(sampleBuffer);
  };
  // With no completion ahead of it, this one runs here, on the thread that
  // received the buffer, once this thread has given up its turn to read;
  // that spares the buffer a wake-up of the completion queue's thread.
  if (dispatch::runIfIdle(completionQueue_, [&] {
        DirectLink::handOffReading();
        complete();
      })) {
    return;
  }
  dispatch_async(completionQueue_, std::move(complete));
}

void SinkSessions::countInto(protocol::LinkCountsReply& reply) {
  tovelin::MutexLock guard(mutex_);
  for (const auto& [streamId, counts] : counts_) {
    reply.streams.push_back({streamId, counts.buffers, 0, counts.dropped});
  }
  reply.descriptorsReceived = descriptorsReceived_;
}

void SinkSessions::clearCounts() {
  tovelin::MutexLock guard(mutex_);
  counts_.clear();
}

}  // namespace platform::cmio
