/*
 * Turns messages from connections into calls on the extension manager and carries its results back
 * as messages. Two tables hold the shared state: open_ leads from a connection and token to the
 * manager's request, and launched_ from a pid to the program running under it. A submission hands
 * the manager a PeerClient, through which questions and the outcome travel back; the outcome also
 * clears the open_ entry. In the other direction the manager calls launch and stop to run
 * programs, and onChildExit tells it when one has ended. The handlers are registered during
 * construction, while start() is a separate later step.
 */
#include "SystemExtensionService.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>

#include "protocol/CameraMessages.h"
#include "protocol/SystemExtensionMessages.h"

namespace camerad::sysext {

namespace wire = platform::protocol;
using platform::protocol::decodePayload;
using platform::protocol::encodeMessage;
using platform::protocol::encodeReply;
using platform::protocol::encodeStatusReply;
using platform::protocol::Message;
using platform::protocol::MessageKind;

namespace {

wire::ExtensionCopy wireCopy(const ExtensionProperties& properties) {
  return {properties.identifier, properties.version, properties.shortVersion,
          properties.simulatedPath};
}

// Takes the raw status from wait, not an exit code: a program that calls exit(3) yields "exited
// with status 3". WEXITSTATUS and WTERMSIG are meaningful only after their matching test, hence
// the order.
std::string exitText(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exited with status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus))
    return std::string("ended by signal ") + strsignal(WTERMSIG(waitStatus));
  return "ended";
}

}  // namespace

// The requesting connection, as the manager reaches it. Messages to a
// connection that is gone are dropped by the daemon.
class SystemExtensionService::PeerClient : public RequestClient {
 public:
  // Keeps the connection's id rather than a Peer reference, so the object may outlive the
  // connection. The service is held by reference and must outlive every use of this object.
  PeerClient(SystemExtensionService& service, PeerId peer, uint64_t token)
      : service_(service), peer_(peer), token_(token) {}

  // Lets onSubmit see that the request ended while submit was still running.
  bool ended() const { return ended_; }

  void needsUserApproval() override {
    service_.daemon_.send(peer_, encodeMessage(MessageKind::ExtensionNeedsApproval, 0,
                                               wire::ExtensionRequestToken{token_}));
  }
  void replacementQuestion(const ExtensionProperties& installed,
                           const ExtensionProperties& replacement) override {
    service_.daemon_.send(
        peer_, encodeMessage(MessageKind::ExtensionReplacementQuestion, 0,
                             wire::ReplacementQuestionMessage{token_, wireCopy(installed),
                                                              wireCopy(replacement)}));
  }
  void finished(int result) override {
    // The token is released before the message goes out, so a client that has read the outcome can
    // use the same token again. failed() keeps the same order.
    end();
    service_.daemon_.send(peer_,
                          encodeMessage(MessageKind::ExtensionRequestFinished, 0,
                                        wire::ExtensionRequestFinishedMessage{token_, result}));
  }
  void failed(const Failure& failure) override {
    end();
    service_.daemon_.send(
        peer_, encodeMessage(MessageKind::ExtensionRequestFailed, 0,
                             wire::ExtensionRequestFailedMessage{
                                 token_, static_cast<int64_t>(failure.code), failure.description}));
  }

 private:
  // Both steps are needed. A request that ends inside submit has no open_ entry to erase yet, and
  // the flag keeps onSubmit from adding one; a request that ends later is removed by requestEnded.
  void end() {
    ended_ = true;
    service_.requestEnded(peer_, token_);
  }

  SystemExtensionService& service_;
  PeerId peer_;
  uint64_t token_;
  bool ended_ = false;
};

// The callback keeps a reference to options, so that object must still exist when the command line
// is parsed. An unknown word throws before the assignment and leaves the policy as it was.
void addSystemExtensionOptions(tools::CommandLine& commandLine, SystemExtensionOptions& options) {
  commandLine.app()
      .add_option_function<std::string>(
          "--approval",
          [&options](const std::string& value) {
            const auto policy = parseApprovalPolicy(value);
            if (!policy) {
              throw CLI::ValidationError(
                  "--approval", "takes auto, manual, deny or restart, not \"" + value + "\"");
            }
            options.policy = *policy;
          },
          "How the user answers system-extension approvals: auto, manual (cameractl approve or "
          "deny), deny, or restart (takes effect at camerad's next start); default: auto")
      ->type_name("POLICY");
}

namespace {

SystemExtensionManager::Options managerOptions(const Daemon& daemon,
                                               const SystemExtensionOptions& options) {
  SystemExtensionManager::Options result;
  result.machineRoot = daemon.options().root;
  result.policy = options.policy;
  return result;
}

}  // namespace

// The manager receives *this while the service is still being built, and open_ and launched_ are
// declared after manager_. The manager's constructor must therefore not call launch or stop, which
// use launched_.
SystemExtensionService::SystemExtensionService(Daemon& daemon, SystemExtensionOptions options)
    : daemon_(daemon), manager_(managerOptions(daemon, options), *this) {
  // Wraps a member function as a handler bound to this service. The daemon keeps these lambdas and
  // the observers below, so the service must stay at its address and alive for as long as the
  // daemon can call them.
  auto handle = [this](auto method) {
    return [this, method](Peer& peer, Message&& message) {
      return (this->*method)(peer, std::move(message));
    };
  };
  daemon_.registerHandler(MessageKind::SubmitExtensionRequest,
                          handle(&SystemExtensionService::onSubmit));
  daemon_.registerHandler(MessageKind::ExtensionReplacementAnswer,
                          handle(&SystemExtensionService::onReplacementAnswer));
  daemon_.registerHandler(MessageKind::ListExtensionRequests,
                          handle(&SystemExtensionService::onListRequests));
  daemon_.registerHandler(MessageKind::DecideExtensionRequest,
                          handle(&SystemExtensionService::onDecide));
  daemon_.registerHandler(MessageKind::ExtensionApprovalPolicy,
                          handle(&SystemExtensionService::onPolicy));
  daemon_.registerHandler(MessageKind::ListSystemExtensions,
                          handle(&SystemExtensionService::onListExtensions));
  daemon_.addPeerClosedObserver([this](Peer& peer) { onPeerClosed(peer); });
  daemon_.addChildExitObserver([this](pid_t pid, int status) { onChildExit(pid, status); });
}

void SystemExtensionService::start() { manager_.start(); }

bool SystemExtensionService::onSubmit(Peer& peer, Message&& message) {
  wire::SubmitExtensionRequestMessage body;
  if (!decodePayload(message, body)) return false;
  // The connection is part of the key, so two clients may both use token 7 without clashing.
  const auto key = std::make_pair(peer.id(), body.token);
  // A token names one request at a time; a second one with it would be unanswerable.
  if (open_.contains(key)) return false;
  auto client = std::make_shared<PeerClient>(*this, peer.id(), body.token);
  const RequestId id = manager_.submit(body.kind == wire::ExtensionRequestKind::Activation
                                           ? RequestKind::Activation
                                           : RequestKind::Deactivation,
                                       body.identifier, body.bundlePath, client);
  // The manager may finish or fail the request before submit returns. Storing the id then would
  // leave an entry that no later outcome removes, and the token would be refused until the
  // connection closed.
  if (!client->ended()) open_[key] = id;
  return true;
}

bool SystemExtensionService::onReplacementAnswer(Peer& peer, Message&& message) {
  wire::ReplacementAnswerMessage body;
  if (!decodePayload(message, body)) return false;
  // Only the connection that made the request answers for it.
  const auto it = open_.find({peer.id(), body.token});
  // An answer whose request has already ended finds no entry and is ignored; it still counts as a
  // well-formed message, so the handler returns true.
  if (it != open_.end()) manager_.answerReplacement(it->second, body.replace);
  return true;
}

bool SystemExtensionService::onListRequests(Peer& peer, Message&& message) {
  wire::EmptyExtensionMessage body;
  if (!decodePayload(message, body)) return false;
  wire::PendingExtensionRequests list;
  for (const RequestSummary& request : manager_.pendingRequests()) {
    // Every state other than AwaitingApproval is sent as AwaitingReplacementAnswer, and every kind
    // other than Activation as Deactivation. A new value in either enum that can reach this list
    // needs its own case here.
    list.requests.push_back({request.id,
                             request.kind == RequestKind::Activation
                                 ? wire::ExtensionRequestKind::Activation
                                 : wire::ExtensionRequestKind::Deactivation,
                             request.state == RequestState::AwaitingApproval
                                 ? wire::ExtensionRequestState::AwaitingApproval
                                 : wire::ExtensionRequestState::AwaitingReplacementAnswer,
                             request.identifier, request.applicationPath});
  }
  daemon_.send(peer.id(), encodeReply(message.requestId, 0, list));
  return true;
}

bool SystemExtensionService::onDecide(Peer& peer, Message&& message) {
  wire::DecideExtensionRequestMessage body;
  if (!decodePayload(message, body)) return false;
  // The id is the manager's, as sent out by onListRequests, not a client's token. A false result
  // from the manager becomes ENOENT in the reply.
  const bool decided = body.approve ? manager_.approve(body.id) : manager_.deny(body.id);
  daemon_.send(peer.id(), encodeStatusReply(message.requestId, decided ? 0 : ENOENT));
  return true;
}

bool SystemExtensionService::onPolicy(Peer& peer, Message&& message) {
  wire::ExtensionApprovalPolicyMessage body;
  if (!decodePayload(message, body)) return false;
  // An empty word only asks for the current policy; any other word sets it first. Both ways end in
  // the same reply, read back from the manager. An unknown word gets EINVAL and changes nothing.
  if (!body.policy.empty()) {
    const auto policy = parseApprovalPolicy(body.policy);
    if (!policy) {
      daemon_.send(peer.id(), encodeStatusReply(message.requestId, EINVAL));
      return true;
    }
    manager_.setPolicy(*policy);
  }
  daemon_.send(
      peer.id(),
      encodeReply(message.requestId, 0,
                  wire::ExtensionApprovalPolicyMessage{approvalPolicyWord(manager_.policy())}));
  return true;
}

bool SystemExtensionService::onListExtensions(Peer& peer, Message&& message) {
  wire::EmptyExtensionMessage body;
  if (!decodePayload(message, body)) return false;
  wire::ActivatedExtensions list;
  for (const ExtensionSummary& extension : manager_.extensions()) {
    const auto& active = extension.record.active;
    const auto& staged = extension.record.staged;
    // Either record may be absent, and its versions are then sent as empty strings. The path comes
    // from the active record if there is one: with only version 2.0 staged, the active fields are
    // empty, the staged version is "2.0" and the path is the staged one.
    list.extensions.push_back(
        {extension.identifier, active ? active->version : "", active ? active->shortVersion : "",
         staged ? staged->version : "",
         active ? active->applicationPath : (staged ? staged->applicationPath : ""),
         extension.running, extension.record.deactivateOnRestart, extension.programChanged});
  }
  daemon_.send(peer.id(), encodeReply(message.requestId, 0, list));
  return true;
}

void SystemExtensionService::requestEnded(PeerId peer, uint64_t token) {
  // Erasing a key that is not there does nothing, which is what happens when a request ends during
  // submit.
  open_.erase({peer, token});
}

void SystemExtensionService::onPeerClosed(Peer& peer) {
  // Keys sort by connection first, so one connection's requests lie side by side and token 0 is
  // the lowest possible start. With (4,9), (5,2), (5,8) and (6,1), closing 5 begins at (5,2) and
  // stops at (6,1).
  for (auto it = open_.lower_bound({peer.id(), 0});
       it != open_.end() && it->first.first == peer.id();) {
    // The loop relies on abandon not reporting an outcome to the PeerClient, since that would
    // erase the entry the iterator stands on.
    manager_.abandon(it->second);
    it = open_.erase(it);
  }
}

void SystemExtensionService::onChildExit(pid_t pid, int waitStatus) {
  const auto it = launched_.find(pid);
  if (it == launched_.end()) return;
  // Copied because the erase destroys the entry. The erase comes before the manager is told, so a
  // launch made from within that call finds the old run already gone.
  const std::string identifier = it->second.identifier;
  launched_.erase(it);
  std::fprintf(stderr, "camerad: %s (pid %d) %s\n", identifier.c_str(), static_cast<int>(pid),
               exitText(waitStatus).c_str());
  manager_.extensionExited(identifier, static_cast<ProcessHandle>(pid));
}

// The handle given to the manager is the pid itself, which stop and onChildExit convert back. The
// error text is written only on failure, and the pointer must not be null.
std::optional<ProcessHandle> SystemExtensionService::launch(const LaunchSpec& spec,
                                                            std::string* error) {
  const auto process = daemon_.launchTrusted(spec.program.string(), {},
                                             {"TOVELIN_MACHINE_ROOT=" + spec.machineRoot.string(),
                                              "TOVELIN_MAIN_BUNDLE=" + spec.mainBundle});
  if (!process) {
    *error = "the program could not be started";
    return std::nullopt;
  }
  // The connection is stored along with the pid so that stop can close it and tell this run from a
  // later one.
  launched_[process->pid] = {spec.identifier, process->peer};
  std::fprintf(stderr, "camerad: started %s (pid %d)\n", spec.identifier.c_str(),
               static_cast<int>(process->pid));
  return static_cast<ProcessHandle>(process->pid);
}

// Goes by the handle alone. An unknown pid is left alone, since its program has already been
// reaped and the number may belong to another process. The entry stays in launched_ until
// onChildExit removes it, so the manager hears of a stopped program's end as of any other.
void SystemExtensionService::stop(const std::string&, ProcessHandle handle) {
  const pid_t pid = static_cast<pid_t>(handle);
  const auto it = launched_.find(pid);
  if (it == launched_.end()) return;
  // Its connection closing withdraws its devices at once; the program gets a
  // moment to end by itself, then is killed.
  const PeerId peer = it->second.peer;
  daemon_.closePeer(peer);
  ::kill(pid, SIGTERM);
  // The timer is not cancelled when the program ends early; it checks the table instead. A program
  // that is gone after one second has no entry at two, and no SIGKILL is sent.
  daemon_.loop().addTimer(kStopGrace, [this, pid, peer] {
    // Still the same run (a reused pid would come with another connection).
    const auto still = launched_.find(pid);
    if (still != launched_.end() && still->second.peer == peer) ::kill(pid, SIGKILL);
  });
}

}  // namespace camerad::sysext
