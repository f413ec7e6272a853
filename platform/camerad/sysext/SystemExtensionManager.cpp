/*
 * Carries a request from submit to its answer and keeps three things in step: the table of
 * activated extensions, the requests waiting for an answer, and the running programs. A request
 * passes check, askApproval and approved, and ends in activate or deactivate. While the user or
 * the requester decides, it is parked in waiting_, and approve, deny or answerReplacement takes it
 * out to go on. Table changes are written before the client hears the result. start has to run
 * first, because it loads the table that the other methods consult.
 */
#include "SystemExtensionManager.h"

#include <iostream>
#include <system_error>

#include "ProgramDigest.h"

namespace camerad::sysext {

namespace fs = std::filesystem;

namespace {

// The fallback covers a root that does not exist, for which fs::canonical fails. It makes the path
// absolute and folds the dots without resolving symbolic links, so "m/../root" becomes the current
// directory plus "root".
fs::path canonicalRoot(const fs::path& root) {
  std::error_code error;
  fs::path resolved = fs::canonical(root, error);
  return error ? fs::absolute(root).lexically_normal() : resolved;
}

const char* verb(RequestKind kind) {
  return kind == RequestKind::Activation ? "activated" : "deactivated";
}

}  // namespace

// Matches whole words with exact case, so "Auto" gives nullopt and the caller decides what that
// means. The words must stay in step with approvalPolicyWord, which maps them back.
std::optional<ApprovalPolicy> parseApprovalPolicy(std::string_view word) {
  if (word == "auto") return ApprovalPolicy::Automatic;
  if (word == "manual") return ApprovalPolicy::Manual;
  if (word == "deny") return ApprovalPolicy::Deny;
  if (word == "restart") return ApprovalPolicy::Restart;
  return std::nullopt;
}

const char* approvalPolicyWord(ApprovalPolicy policy) {
  switch (policy) {
    case ApprovalPolicy::Automatic:
      return "auto";
    case ApprovalPolicy::Manual:
      return "manual";
    case ApprovalPolicy::Deny:
      return "deny";
    case ApprovalPolicy::Restart:
      return "restart";
  }
  // Reached only by a value outside the four enumerators. The switch has no default, which lets a
  // compiler warn when a new policy lacks its word.
  return "auto";
}

SystemExtensionManager::SystemExtensionManager(Options options, ExtensionProcesses& processes)
    : options_(std::move(options)),
      processes_(processes),
      store_(canonicalRoot(options_.machineRoot)),
      policy_(options_.policy) {}

void SystemExtensionManager::log(const std::string& line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    std::cerr << "camerad: " << line << '\n';
  }
}

// The loop settles one record at a time: a removal first, then the promotion of a staged copy,
// then the dropping of a record without an active copy. Launching waits until the whole table is
// settled and saved, so no program is started from a copy that is about to be replaced or removed.
void SystemExtensionManager::start() {
  LoadedTable loaded = loadActivationTable(store_.databasePath());
  if (!loaded.problem.empty()) {
    // Keep the unreadable file for inspection; the machine starts with nothing activated.
    std::error_code ignored;
    fs::rename(store_.databasePath(), store_.databasePath().string() + ".unreadable", ignored);
    log(loaded.problem + "; starting with no activated system extensions");
  }
  table_ = std::move(loaded.table);
  bool changed = false;
  for (auto it = table_.begin(); it != table_.end();) {
    const std::string& identifier = it->first;
    ActivationRecord& record = it->second;
    std::string error;
    // Tested before staged, so a record with both would be removed. activate under Restart clears
    // this flag and deactivate under Restart drops the staged copy, which leaves just the newer
    // wish to be applied here.
    if (record.deactivateOnRestart) {
      if (!store_.remove(identifier, &error)) log(error);
      log("deactivated " + identifier + " (approved before the restart)");
      // identifier and record refer into the erased node, so the log lines have to come before
      // this.
      it = table_.erase(it);
      changed = true;
      continue;
    }
    if (record.staged) {
      if (store_.promoteStaged(identifier, &error)) {
        record.active = record.staged;
        log("activated " + identifier + " " + record.active->version +
            " (approved before the restart)");
      } else {
        log("cannot activate the staged copy of " + identifier + ": " + error);
      }
      // Cleared whether or not the promotion worked, so a failed one is not tried at the next
      // start. An older active copy then stays in the record and is launched below; without one
      // the record is dropped.
      record.staged.reset();
      changed = true;
    }
    if (!record.active) {
      it = table_.erase(it);
      changed = true;
      continue;
    }
    ++it;
  }
  if (changed) save();
  // launch changes programs_ but not table_, so the iteration stays valid.
  for (const auto& [identifier, record] : table_) launch(identifier);
}

// Returns the failure, or nullopt when the request may go on. It fills in request.application on
// the way, which activate and pendingRequests read later. The location is tested before the
// extension, so an application in the wrong place gets the location error even when the extension
// is not activated either.
std::optional<Failure> SystemExtensionManager::check(Request& request,
                                                     const std::string& applicationPath) {
  auto application = locateApplication(store_.machineRoot(), applicationPath, request.kind);
  if (!application) return application.failure();
  request.application = *application;
  if (request.kind == RequestKind::Activation) {
    auto bundle = findExtensionInApplication(request.application.hostPath, request.identifier);
    if (!bundle) return bundle.failure();
    request.bundle = std::move(bundle).value();
    return std::nullopt;
  }
  // For a deactivation the bundle only has to be found. request.bundle stays empty, so activate
  // and copyOf, which dereference it, may be given activations only.
  auto bundle = locateExtensionInApplication(request.application.hostPath, request.identifier);
  if (!bundle) return bundle.failure();
  if (!table_.contains(request.identifier)) {
    return Failure{ErrorCode::ExtensionNotFound,
                   "System extension " + request.identifier + " is not activated."};
  }
  return std::nullopt;
}

RequestId SystemExtensionManager::submit(RequestKind kind, const std::string& identifier,
                                         const std::string& applicationPath,
                                         std::shared_ptr<RequestClient> client) {
  // The policy is copied into the request, so setPolicy affects later requests and not those
  // already waiting. An id is used up even when the request fails at once.
  Request request{.id = nextId_++,
                  .kind = kind,
                  .identifier = identifier,
                  .application = {},
                  .bundle = std::nullopt,
                  .policy = policy_,
                  .client = std::move(client)};
  log("request " + std::to_string(request.id) + ": " +
      (kind == RequestKind::Activation ? "activate " : "deactivate ") + identifier + " for " +
      applicationPath);
  if (auto failure = check(request, applicationPath)) {
    // Deactivating what only waits to be activated withdraws that activation:
    // the newer wish wins, and what it asks for (not activated) holds.
    if (kind == RequestKind::Deactivation && failure->code == ErrorCode::ExtensionNotFound &&
        !table_.contains(identifier) && supersedeWaitingFor(identifier)) {
      finish(request, 0);
      return request.id;
    }
    fail(request, std::move(*failure));
    return request.id;
  }
  // An activation that check refused does not get here, so it leaves an older waiting request
  // alone. Clearing the older one now keeps at most one waiting request per extension.
  supersedeWaitingFor(identifier);
  // Read before the move; the request may already be finished and gone when askApproval returns.
  const RequestId id = request.id;
  askApproval(std::move(request));
  return id;
}

bool SystemExtensionManager::supersedeWaitingFor(const std::string& identifier) {
  bool superseded = false;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (it->second.identifier != identifier) {
      ++it;
      continue;
    }
    // Taken out of the map before its client is told, so it is no longer pending and cannot be
    // ended a second time.
    Request older = std::move(it->second);
    it = waiting_.erase(it);
    fail(older, {ErrorCode::RequestSuperseded,
                 "A newer request for system extension " + identifier + " replaced this one."});
    superseded = true;
  }
  return superseded;
}

// Automatic goes on without telling the client. The other policies announce the question first,
// even Deny and Restart, where the answer follows within the same call.
void SystemExtensionManager::askApproval(Request request) {
  if (request.policy == ApprovalPolicy::Automatic) {
    approved(std::move(request));
    return;
  }
  request.client->needsUserApproval();
  switch (request.policy) {
    case ApprovalPolicy::Manual: {
      request.state = RequestState::AwaitingApproval;
      const RequestId id = request.id;
      log("request " + std::to_string(id) + " awaits approval (cameractl approve " +
          std::to_string(id) + ")");
      waiting_.emplace(id, std::move(request));
      return;
    }
    case ApprovalPolicy::Deny:
      fail(request, {ErrorCode::AuthorizationRequired, "The user did not allow system extension " +
                                                           request.identifier + " to be " +
                                                           verb(request.kind) + "."});
      return;
    case ApprovalPolicy::Automatic:
    case ApprovalPolicy::Restart:
      approved(std::move(request));
      return;
  }
}

bool SystemExtensionManager::approve(RequestId id) {
  auto it = waiting_.find(id);
  if (it == waiting_.end() || it->second.state != RequestState::AwaitingApproval) return false;
  // The entry must leave waiting_ first: approved may park the request again under the same id for
  // the replacement question, and map::emplace does not overwrite an existing entry.
  Request request = std::move(it->second);
  waiting_.erase(it);
  log("request " + std::to_string(id) + " approved");
  approved(std::move(request));
  return true;
}

bool SystemExtensionManager::deny(RequestId id) {
  auto it = waiting_.find(id);
  // A request that waits for the replacement answer is past its approval, so it is left waiting
  // and the caller gets false.
  if (it == waiting_.end() || it->second.state != RequestState::AwaitingApproval) return false;
  Request request = std::move(it->second);
  waiting_.erase(it);
  fail(request, {ErrorCode::AuthorizationRequired, "The user did not allow system extension " +
                                                       request.identifier + " to be " +
                                                       verb(request.kind) + "."});
  return true;
}

// An activation goes straight on when no copy is active or staged; otherwise the requester is
// asked first. Versions are not compared, so activating 1.0 over 1.0 asks too.
void SystemExtensionManager::approved(Request request) {
  if (request.kind == RequestKind::Deactivation) {
    deactivate(std::move(request));
    return;
  }
  const auto record = table_.find(request.identifier);
  if (record == table_.end() || (!record->second.active && !record->second.staged)) {
    activate(std::move(request));
    return;
  }
  // A staged copy is the one that will be installed once the machine restarts.
  const bool staged = record->second.staged.has_value();
  // With 1.0 active and 2.0 staged, the question names 2.0 and the staged path.
  const InstalledCopy& current = staged ? *record->second.staged : *record->second.active;
  const ExtensionProperties installed{request.identifier, current.version, current.shortVersion,
                                      staged ? store_.simulatedStagedPath(request.identifier)
                                             : store_.simulatedActivePath(request.identifier)};
  const ExtensionProperties replacement{
      request.identifier, request.bundle->version, request.bundle->shortVersion,
      request.application.simulatedPath + "/" + kSystemExtensionsFolder + "/" + request.identifier +
          ".systemextension"};
  request.state = RequestState::AwaitingReplacementAnswer;
  // The client, the id and both property sets are taken before the request is moved away. The
  // request is stored before the question goes out, so that answerReplacement can find it.
  auto client = request.client;
  const RequestId id = request.id;
  waiting_.emplace(id, std::move(request));
  client->replacementQuestion(installed, replacement);
}

bool SystemExtensionManager::answerReplacement(RequestId id, bool replace) {
  auto it = waiting_.find(id);
  if (it == waiting_.end() || it->second.state != RequestState::AwaitingReplacementAnswer) {
    return false;
  }
  Request request = std::move(it->second);
  waiting_.erase(it);
  if (!replace) {
    fail(request, {ErrorCode::RequestCanceled, "The request to activate system extension " +
                                                   request.identifier +
                                                   " was canceled: the installed copy was kept."});
    return true;
  }
  activate(std::move(request));
  return true;
}

// An id that is not waiting, such as one already finished, is ignored without a log line.
void SystemExtensionManager::abandon(RequestId id) {
  if (waiting_.erase(id) != 0) log("request " + std::to_string(id) + " abandoned by its client");
}

InstalledCopy SystemExtensionManager::copyOf(const Request& request,
                                             const std::string& programDigest) const {
  return InstalledCopy{request.bundle->version,           request.bundle->shortVersion,
                       request.bundle->executable,        request.bundle->machServiceName,
                       request.application.simulatedPath, programDigest};
}

// The digest is computed from the application's copy before anything is changed, so a failure
// there leaves the running program, the store and the table as they were. launch later compares
// the installed file with it.
void SystemExtensionManager::activate(Request request) {
  const std::string& identifier = request.identifier;
  std::string error;
  // What the user approved: only a program with this digest is ever launched.
  const auto digest = programDigest(
      request.bundle->hostPath / "Contents/MacOS" / request.bundle->executable, &error);
  if (!digest) {
    fail(request, {ErrorCode::Unknown,
                   "System extension " + identifier + " could not be installed: " + error + "."});
    return;
  }
  if (request.policy == ApprovalPolicy::Restart) {
    if (!store_.stage(request.bundle->hostPath, identifier, &error)) {
      fail(request, {ErrorCode::Unknown,
                     "System extension " + identifier + " could not be installed: " + error + "."});
      return;
    }
    // operator[] creates the record on a first activation, with no active copy yet. On a
    // replacement the active copy stays in the record and its program keeps running until the
    // restart.
    ActivationRecord& record = table_[identifier];
    record.staged = copyOf(request, *digest);
    // Withdraws a deactivation that waited for the restart; start tests that flag first and would
    // otherwise remove the extension together with the new copy.
    record.deactivateOnRestart = false;
    save();
    finish(request, kRequestWillCompleteAfterReboot);
    return;
  }
  // Besides ending the old program before its files are replaced, this clears its handle. With the
  // handle still set, the launch below would return without starting the new copy.
  stopProgram(identifier);
  if (!store_.install(request.bundle->hostPath, identifier, &error)) {
    // The old copy, if any, is still in place: let it run again.
    if (table_.contains(identifier)) launch(identifier);
    fail(request, {ErrorCode::Unknown,
                   "System extension " + identifier + " could not be installed: " + error + "."});
    return;
  }
  // A copy staged earlier is outdated now. The new record has no staged copy either, so the next
  // start does not put the older one over this one.
  store_.removeStaged(identifier, &error);
  table_[identifier] = ActivationRecord{copyOf(request, *digest), std::nullopt, false};
  save();
  // Early exits of the previous copy must not delay the restarts of this one.
  programs_[identifier].backoff = LaunchBackoff();
  // A failed launch does not change the result: activated means installed and recorded, and
  // deviceListDemanded tries the program again.
  launch(identifier);
  log("activated " + identifier + " " + request.bundle->version);
  finish(request, kRequestCompleted);
}

void SystemExtensionManager::deactivate(Request request) {
  const std::string& identifier = request.identifier;
  auto record = table_.find(identifier);
  if (record == table_.end()) {
    // Deactivated meanwhile, by a request approved before this one.
    fail(request,
         {ErrorCode::ExtensionNotFound, "System extension " + identifier + " is not activated."});
    return;
  }
  std::string error;
  if (request.policy == ApprovalPolicy::Restart) {
    // A record with just a staged copy goes at once, since nothing is installed. One with an
    // active copy is flagged for start to remove and keeps running until then. With both, the
    // staged copy is dropped and the active one flagged.
    if (record->second.staged) {
      store_.removeStaged(identifier, &error);
      record->second.staged.reset();
    }
    if (record->second.active) {
      record->second.deactivateOnRestart = true;
    } else {
      table_.erase(record);
    }
    save();
    finish(request, kRequestWillCompleteAfterReboot);
    return;
  }
  stopProgram(identifier);
  // Also discards the back-off and the changed flag. stopProgram has to come first, because it
  // takes the handle from this entry.
  programs_.erase(identifier);
  if (!store_.remove(identifier, &error)) log(error);
  table_.erase(record);
  save();
  log("deactivated " + identifier);
  finish(request, kRequestCompleted);
}

// Callers of finish and fail hold the request outside waiting_, so no later answer can reach it.
void SystemExtensionManager::finish(Request& request, int result) {
  log("request " + std::to_string(request.id) + " finished with result " + std::to_string(result));
  request.client->finished(result);
}

void SystemExtensionManager::fail(Request& request, Failure failure) {
  log("request " + std::to_string(request.id) + " failed: " + failure.description);
  request.client->failed(failure);
}

bool SystemExtensionManager::save() {
  std::string error;
  if (saveActivationTable(store_.databasePath(), table_, &error)) return true;
  log("cannot record the activated system extensions: " + error);
  return false;
}

// The map is ordered by id, so the oldest request comes first.
std::vector<RequestSummary> SystemExtensionManager::pendingRequests() const {
  std::vector<RequestSummary> summaries;
  for (const auto& [id, request] : waiting_) {
    summaries.push_back(
        {id, request.kind, request.state, request.identifier, request.application.simulatedPath});
  }
  return summaries;
}

std::vector<ExtensionSummary> SystemExtensionManager::extensions() const {
  std::vector<ExtensionSummary> summaries;
  for (const auto& [identifier, record] : table_) {
    // An extension staged for its first activation has no entry here, and is reported as neither
    // running nor changed.
    const auto program = programs_.find(identifier);
    const bool known = program != programs_.end();
    summaries.push_back({identifier, record, known && program->second.handle.has_value(),
                         known && program->second.programChanged});
  }
  return summaries;
}

// Does nothing without an active copy or while a run still has its handle, so callers need not
// test for either. The back-off is not consulted here: start and activate launch at once, and
// deviceListDemanded asks mayLaunch beforehand.
void SystemExtensionManager::launch(const std::string& identifier) {
  const auto record = table_.find(identifier);
  if (record == table_.end() || !record->second.active) return;
  const InstalledCopy& copy = *record->second.active;
  Program& program = programs_[identifier];
  if (program.handle) return;
  const LaunchSpec spec{
      identifier, store_.activePath(identifier) / "Contents/MacOS" / copy.executable,
      store_.machineRoot(), store_.simulatedActivePath(identifier), copy.machServiceName};
  const auto now = options_.now();
  // launched and the exited calls below get the same time, so a refused or failed start counts as
  // a run of no length and later attempts are spaced out.
  program.backoff.launched(now);
  std::string error;
  // Hashed anew from the installed file at each launch, so a change between two runs is noticed.
  const auto digest = programDigest(spec.program, &error);
  if (!digest || *digest != copy.programDigest) {
    // Changed on disk since the user approved it: whatever it is now, it is
    // not what was approved. Tried again on demand, with the back-off.
    program.backoff.exited(now);
    // Also set when the file cannot be hashed; the log line then carries the error in place of a
    // digest.
    program.programChanged = true;
    const std::string approved =
        copy.programDigest.empty() ? "none was recorded" : "approved " + copy.programDigest;
    log("refusing to start " + spec.program.string() + ": " +
        (digest ? "its SHA-256 is " + *digest + ", " + approved : error) +
        "; it is not the program the user approved (activate " + identifier + " again)");
    return;
  }
  // Cleared as soon as the digest matches, so a failure to start below is not reported as a
  // changed program.
  program.programChanged = false;
  program.handle = processes_.launch(spec, &error);
  if (!program.handle) {
    program.backoff.exited(now);
    log("cannot start " + spec.program.string() + ": " + error);
  }
}

void SystemExtensionManager::stopProgram(const std::string& identifier) {
  auto program = programs_.find(identifier);
  if (program == programs_.end() || !program->second.handle) return;
  const ProcessHandle handle = *program->second.handle;
  // Cleared before stop is called, so an exit notice for this run no longer matches in
  // extensionExited and does not count against the back-off.
  program->second.handle.reset();
  processes_.stop(identifier, handle);
}

void SystemExtensionManager::deviceListDemanded() {
  const auto now = options_.now();
  for (const auto& [identifier, record] : table_) {
    if (!record.active) continue;
    const auto program = programs_.find(identifier);
    if (program != programs_.end() &&
        (program->second.handle || !program->second.backoff.mayLaunch(now))) {
      continue;
    }
    launch(identifier);
  }
}

void SystemExtensionManager::extensionExited(const std::string& identifier, ProcessHandle handle) {
  auto program = programs_.find(identifier);
  // An empty optional differs from any handle, so this one test drops both a notice for a program
  // already stopped and a late one for an older run: with 102 running, a notice for 101 changes
  // nothing.
  if (program == programs_.end() || program->second.handle != handle) return;
  program->second.handle.reset();
  program->second.backoff.exited(options_.now());
  log(identifier + " exited; it starts again on the next demand");
}

}  // namespace camerad::sysext
