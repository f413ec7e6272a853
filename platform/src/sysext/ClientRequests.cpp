/*
 * Turns a submitted request into a numbered message to camerad and turns camerad's messages back
 * into delegate calls. submit() gives the request a token, puts it in the table with the
 * connection's generation, and sends it; handle() uses the token to find the request again.
 * Messages that leave a request open look it up with find(), while those that end it remove it
 * with take(). connectionLost() clears out by generation instead of by token. mutex_ covers just
 * the table, the channel pointer and the token counter: it is released before the channel is
 * called or a delegate block is queued.
 */
#include "sysext/ClientRequests.h"

#include <vector>

#include "core/Faults.h"
#include "protocol/SystemExtensionMessages.h"

namespace platform::sysext {

namespace {

using protocol::MessageKind;

// A request made without a queue of its own gets its delegate calls on the main queue.
dispatch_queue_t queueOf(const OSSystemExtensionRequest& request) {
  return request.queue() ? request.queue() : dispatch_get_main_queue();
}

std::shared_ptr<OSSystemExtensionProperties> propertiesOf(const protocol::ExtensionCopy& copy) {
  return std::make_shared<OSSystemExtensionProperties>(copy.identifier, copy.version,
                                                       copy.shortVersion, copy.path);
}

}  // namespace

std::shared_ptr<NSError> systemExtensionError(NSInteger code, const std::string& description) {
  return NSError::errorWithDomain(OSSystemExtensionErrorDomain, code,
                                  {{NSLocalizedDescriptionKey, description}});
}

ClientRequests::ClientRequests(std::shared_ptr<ManagerChannel> channel)
    : channel_(std::move(channel)) {}

size_t ClientRequests::inFlight() const {
  tovelin::MutexLock lock(mutex_);
  return inFlight_.size();
}

// Returns a copy, so the caller's shared_ptr keeps the request alive even if another thread takes
// the entry out once the lock is dropped.
std::optional<ClientRequests::InFlight> ClientRequests::find(uint64_t token) const {
  tovelin::MutexLock lock(mutex_);
  const auto it = inFlight_.find(token);
  if (it == inFlight_.end()) return std::nullopt;
  return it->second;
}

// Lookup and erase happen under one lock, so when two threads bring the same token, just one of
// them gets the entry and the other gets nullopt.
std::optional<ClientRequests::InFlight> ClientRequests::take(uint64_t token) {
  tovelin::MutexLock lock(mutex_);
  const auto it = inFlight_.find(token);
  if (it == inFlight_.end()) return std::nullopt;
  InFlight entry = std::move(it->second);
  inFlight_.erase(it);
  return entry;
}

// Does not touch the table: a caller whose request is already in it must remove the entry first.
// It takes no lock either, and the delegate hears of the failure later, on the request's queue,
// even when submit() itself fails.
void ClientRequests::fail(const std::shared_ptr<OSSystemExtensionRequest>& request, NSInteger code,
                          std::string description) {
  auto error = systemExtensionError(code, description);
  // A test seam for delegates that must survive a framework reporting one
  // request's end twice: the fault makes this failure arrive a second time,
  // with a description of its own, while the delegate is still held.
  std::shared_ptr<NSError> repeated;
  if (platform::takeFault("OSSystemExtensionRequestRepeatsFailure")) {
    repeated = systemExtensionError(code, "The request failed again (repeated outcome).");
  }
  dispatch_async(queueOf(*request), [request, error, repeated] {
    // The weak delegate is resolved when the block runs, not when it is queued. The strong
    // reference then lasts to the end of the block and so covers the second call too.
    auto delegate = request->delegate();
    if (!delegate) return;
    delegate->requestDidFailWithError(request, error);
    if (repeated) delegate->requestDidFailWithError(request, repeated);
  });
}

void ClientRequests::submit(const std::shared_ptr<OSSystemExtensionRequest>& request) {
  if (!request) return;
  protocol::SubmitExtensionRequestMessage body;
  body.kind = request->kind() == OSSystemExtensionRequest::Kind::Activation
                  ? protocol::ExtensionRequestKind::Activation
                  : protocol::ExtensionRequestKind::Deactivation;
  body.identifier = request->identifier();
  // Without a main bundle or a path for it, bundlePath keeps its default and the request is still
  // sent.
  if (auto bundle = NSBundle::mainBundle(); bundle && bundle->bundlePath()) {
    body.bundlePath = bundle->bundlePath()->str();
  }
  // The wire cuts longer texts, and a cut identifier could name another extension.
  if (body.identifier.size() > protocol::kMaxIdentifierBytes) {
    fail(request, OSSystemExtensionErrorValidationFailed,
         "\"" + body.identifier + "\" is not a valid system extension identifier.");
    return;
  }
  if (body.bundlePath.size() > protocol::kMaxStringBytes) {
    fail(request, OSSystemExtensionErrorUnsupportedParentBundleLocation,
         "The application's bundle path is too long to activate system extensions.");
    return;
  }
  std::shared_ptr<ManagerChannel> channel;
  {
    tovelin::MutexLock lock(mutex_);
    channel = channel_;
  }
  std::string problem = "this process has no way to camerad";
  // Connecting is done without the lock, as it may take time and handle() needs the lock
  // meanwhile. With no channel, the text already in problem is what the failure reports.
  const uint64_t generation = channel ? channel->connect(&problem) : 0;
  if (generation != 0) {
    {
      tovelin::MutexLock lock(mutex_);
      // Incremented before use, so the first token is 1. Doing it under the same lock as the
      // insertion keeps tokens distinct between threads that submit at once.
      body.token = ++lastToken_;
      // In the table before camerad can answer.
      inFlight_.emplace(body.token, InFlight{request, generation});
    }
    if (channel->send(generation,
                      protocol::encodeMessage(MessageKind::SubmitExtensionRequest, 0, body))) {
      return;
    }
    take(body.token);
    problem = "the connection to camerad closed";
  }
  fail(request, OSSystemExtensionErrorUnknown,
       "The system extension manager is not reachable: " + problem + ".");
}

bool ClientRequests::handle(const protocol::Message& message) {
  switch (message.kind) {
    case MessageKind::ExtensionNeedsApproval: {
      protocol::ExtensionRequestToken body;
      if (!protocol::decodePayload(message, body)) return false;
      // Approval does not end the request, so the entry stays, and a repeated message reaches the
      // delegate again.
      if (auto entry = find(body.token)) {
        auto request = entry->request;
        dispatch_async(queueOf(*request), [request] {
          if (auto delegate = request->delegate()) delegate->requestNeedsUserApproval(request);
        });
      }
      return true;
    }
    case MessageKind::ExtensionReplacementQuestion: {
      protocol::ReplacementQuestionMessage body;
      if (!protocol::decodePayload(message, body)) return false;
      auto entry = find(body.token);
      // The message was well formed, so a token that names nothing still counts as handled; false
      // is kept for payloads that do not decode and for other kinds.
      if (!entry) return true;
      auto request = entry->request;
      std::shared_ptr<ManagerChannel> channel;
      {
        tovelin::MutexLock lock(mutex_);
        channel = channel_;
      }
      const uint64_t token = body.token;
      const uint64_t generation = entry->generation;
      auto installed = propertiesOf(body.installed);
      auto replacement = propertiesOf(body.replacement);
      // The block holds copies of all it needs and not this object. The answer leaves from the
      // request's queue once the delegate has returned, so a slow delegate does not hold up the
      // thread that called handle().
      dispatch_async(queueOf(*request), [request, channel, token, generation, installed,
                                         replacement] {
        // Nobody left to ask keeps what is installed.
        OSSystemExtensionReplacementAction action = OSSystemExtensionReplacementActionCancel;
        if (auto delegate = request->delegate()) {
          action = delegate->requestActionForReplacingExtension(request, installed, replacement);
        }
        protocol::ReplacementAnswerMessage answer{
            token, action == OSSystemExtensionReplacementActionReplace};
        // When that connection is gone the request ends through connectionLost().
        if (channel) {
          // Uses the generation the request was submitted on, so an answer is not sent over a
          // later connection, where its token was never submitted.
          channel->send(generation, protocol::encodeMessage(MessageKind::ExtensionReplacementAnswer,
                                                            0, answer));
        }
      });
      return true;
    }
    case MessageKind::ExtensionRequestFinished: {
      protocol::ExtensionRequestFinishedMessage body;
      if (!protocol::decodePayload(message, body)) return false;
      // The entry goes before the block is queued, so inFlight() can already have dropped when the
      // delegate is told.
      if (auto entry = take(body.token)) {
        auto request = entry->request;
        const auto result = static_cast<OSSystemExtensionRequestResult>(body.result);
        dispatch_async(queueOf(*request), [request, result] {
          if (auto delegate = request->delegate()) {
            delegate->requestDidFinishWithResult(request, result);
          }
        });
      }
      return true;
    }
    case MessageKind::ExtensionRequestFailed: {
      protocol::ExtensionRequestFailedMessage body;
      if (!protocol::decodePayload(message, body)) return false;
      if (auto entry = take(body.token)) {
        fail(entry->request, static_cast<NSInteger>(body.code), std::move(body.description));
      }
      return true;
    }
    default:
      return false;
  }
}

// Works in two steps: matching entries move to a local list under the lock, then fail() runs
// without it. With entries of generations 1, 1 and 2, losing generation 1 fails two requests and
// leaves the third. The map is ordered by token, so failures are queued in the order the tokens
// were given out.
void ClientRequests::connectionLost(uint64_t generation) {
  std::vector<std::shared_ptr<OSSystemExtensionRequest>> lost;
  {
    tovelin::MutexLock lock(mutex_);
    for (auto it = inFlight_.begin(); it != inFlight_.end();) {
      if (it->second.generation != generation) {
        ++it;
        continue;
      }
      // Moved out first, because erase() destroys the entry; its return value is the next valid
      // iterator.
      lost.push_back(std::move(it->second.request));
      it = inFlight_.erase(it);
    }
  }
  for (const auto& request : lost) {
    fail(request, OSSystemExtensionErrorUnknown,
         "The system extension manager (camerad) went away before the request finished.");
  }
}

}  // namespace platform::sysext
