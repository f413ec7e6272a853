// camerad as the machine's system-extension manager: it checks an
// application's activation and deactivation requests, asks for the user's
// approval by its policy, asks the requester before replacing an installed
// copy, installs or removes the copy under ROOT/Library/SystemExtensions,
// remembers what is activated across restarts, and keeps the activated
// programs running while they are in demand. It records the SHA-256 of each
// program the user approves and launches only a file with that digest.
//
// Thread-safety: every method runs on camerad's loop thread. The callbacks it
// makes (RequestClient, ExtensionProcesses) run on that thread too, inside
// the manager's call, and must not call back into the manager.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ActivationDatabase.h"
#include "ApplicationLocation.h"
#include "ExtensionBundle.h"
#include "ExtensionStore.h"
#include "Failure.h"
#include "LaunchBackoff.h"

namespace camerad::sysext {

// How the simulated user answers approval questions.
enum class ApprovalPolicy {
  Automatic,  // approved at once, without asking
  Manual,     // waits for `cameractl approve ID` or `cameractl deny ID`
  Deny,       // refused
  Restart,    // approved, but takes effect only at camerad's next start
};
std::optional<ApprovalPolicy> parseApprovalPolicy(
    std::string_view word);  // auto|manual|deny|restart
const char* approvalPolicyWord(ApprovalPolicy policy);

using RequestId = uint64_t;
// Chosen by ExtensionProcesses to tell one run of a program from the next.
using ProcessHandle = uint64_t;

inline constexpr int kRequestCompleted = 0;
inline constexpr int kRequestWillCompleteAfterReboot = 1;

// The requesting application, as camerad reaches it. Exactly one of finished
// or failed ends a request; nothing is called after that.
class RequestClient {
 public:
  virtual ~RequestClient() = default;
  virtual void needsUserApproval() = 0;
  // The requester answers through SystemExtensionManager::answerReplacement.
  virtual void replacementQuestion(const ExtensionProperties& installed,
                                   const ExtensionProperties& replacement) = 0;
  virtual void finished(int result) = 0;
  virtual void failed(const Failure& failure) = 0;
};

struct LaunchSpec {
  std::string identifier;
  std::filesystem::path program;  // host path of Contents/MacOS/<CFBundleExecutable>
  std::filesystem::path machineRoot;
  std::string mainBundle;  // the installed bundle on the simulated machine
  std::string machServiceName;
};

// Starting and stopping extension programs: camerad's part.
class ExtensionProcesses {
 public:
  virtual ~ExtensionProcesses() = default;
  // Starts the program as the only process allowed to publish devices for
  // spec.identifier; nothing when it could not start (then `error` says why).
  virtual std::optional<ProcessHandle> launch(const LaunchSpec& spec, std::string* error) = 0;
  // Ends that run of the program and withdraws every device it published.
  virtual void stop(const std::string& identifier, ProcessHandle handle) = 0;
};

enum class RequestState { AwaitingApproval, AwaitingReplacementAnswer };

struct RequestSummary {
  RequestId id;
  RequestKind kind;
  RequestState state;
  std::string identifier;
  std::string applicationPath;
};

struct ExtensionSummary {
  std::string identifier;
  ActivationRecord record;
  bool running;
  // Its last launch was refused: the program is not the one the user approved.
  bool programChanged;
};

class SystemExtensionManager {
 public:
  struct Options {
    std::filesystem::path machineRoot;
    ApprovalPolicy policy = ApprovalPolicy::Automatic;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // One line per event worth a log entry; stderr when empty.
    std::function<void(const std::string&)> log;
  };

  SystemExtensionManager(Options options, ExtensionProcesses& processes);
  SystemExtensionManager(const SystemExtensionManager&) = delete;
  SystemExtensionManager& operator=(const SystemExtensionManager&) = delete;

  // Reads what is activated, applies what waited for this start, and launches
  // every activated program.
  void start();

  // `applicationPath` is the requester's main bundle on the simulated machine.
  // The outcome reaches `client`, possibly before submit returns.
  RequestId submit(RequestKind kind, const std::string& identifier,
                   const std::string& applicationPath, std::shared_ptr<RequestClient> client);
  // The user's answer to a request awaiting approval; false if there is none.
  bool approve(RequestId id);
  bool deny(RequestId id);
  // The requester's answer to the replacement question; false if none was asked.
  bool answerReplacement(RequestId id, bool replace);
  // The requester is gone: forget its request without calling it again.
  void abandon(RequestId id);
  std::vector<RequestSummary> pendingRequests() const;

  // A client asked for the device list: start every activated program that
  // is not running and whose back-off allows it.
  void deviceListDemanded();
  // That run of the program ended (exit, crash or stop).
  void extensionExited(const std::string& identifier, ProcessHandle handle);

  ApprovalPolicy policy() const { return policy_; }
  void setPolicy(ApprovalPolicy policy) { policy_ = policy; }
  std::vector<ExtensionSummary> extensions() const;
  const ExtensionStore& store() const { return store_; }

 private:
  struct Request {
    RequestId id;
    RequestKind kind;
    RequestState state = RequestState::AwaitingApproval;
    std::string identifier;
    ApplicationBundle application;
    std::optional<ExtensionBundle> bundle;  // the copy to activate
    ApprovalPolicy policy;                  // as it was when the request came
    std::shared_ptr<RequestClient> client;
  };
  struct Program {
    std::optional<ProcessHandle> handle;
    LaunchBackoff backoff;
    bool programChanged = false;
  };

  std::optional<Failure> check(Request& request, const std::string& applicationPath);
  // Fails every waiting request for the extension; true if there was one.
  bool supersedeWaitingFor(const std::string& identifier);
  void askApproval(Request request);
  void approved(Request request);
  void activate(Request request);
  void deactivate(Request request);
  void finish(Request& request, int result);
  void fail(Request& request, Failure failure);
  // Keeps the table on disk; false (logged) when it could not be written.
  bool save();

  void launch(const std::string& identifier);
  void stopProgram(const std::string& identifier);
  InstalledCopy copyOf(const Request& request, const std::string& programDigest) const;
  void log(const std::string& line) const;

  Options options_;
  ExtensionProcesses& processes_;
  ExtensionStore store_;
  ApprovalPolicy policy_;
  ActivationTable table_;
  std::map<RequestId, Request> waiting_;
  std::map<std::string, Program> programs_;
  RequestId nextId_ = 1;
};

}  // namespace camerad::sysext
