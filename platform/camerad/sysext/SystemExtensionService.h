// camerad's system-extension service: the manager attached to the daemon.
// It turns the system-extension messages of clients and cameractl into the
// manager's calls, sends the manager's answers back to the requesting
// connection, and starts and stops extension programs as trusted processes
// (the only ones allowed to publish their extension's devices).
//
// Thread: the daemon's event loop thread only.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "Daemon.h"
#include "Options.h"
#include "SystemExtensionManager.h"

namespace camerad::sysext {

struct SystemExtensionOptions {
  ApprovalPolicy policy = ApprovalPolicy::Automatic;
};

// Adds --approval to camerad's command line.
void addSystemExtensionOptions(tools::CommandLine& commandLine, SystemExtensionOptions& options);

class SystemExtensionService : private ExtensionProcesses {
 public:
  // How long a stopped program has to end before it is killed.
  static constexpr std::chrono::seconds kStopGrace{2};

  SystemExtensionService(Daemon& daemon, SystemExtensionOptions options);
  SystemExtensionService(const SystemExtensionService&) = delete;
  SystemExtensionService& operator=(const SystemExtensionService&) = delete;

  // Applies what waited for this start and launches what is activated.
  void start();
  // A client asked for the device list (the camera service tells us).
  void deviceListDemanded() { manager_.deviceListDemanded(); }

  SystemExtensionManager& manager() { return manager_; }

 private:
  class PeerClient;
  struct Launched {
    std::string identifier;
    PeerId peer;
  };

  bool onSubmit(Peer& peer, platform::protocol::Message&& message);
  bool onReplacementAnswer(Peer& peer, platform::protocol::Message&& message);
  bool onListRequests(Peer& peer, platform::protocol::Message&& message);
  bool onDecide(Peer& peer, platform::protocol::Message&& message);
  bool onPolicy(Peer& peer, platform::protocol::Message&& message);
  bool onListExtensions(Peer& peer, platform::protocol::Message&& message);
  void onPeerClosed(Peer& peer);
  void onChildExit(pid_t pid, int waitStatus);
  void requestEnded(PeerId peer, uint64_t token);

  std::optional<ProcessHandle> launch(const LaunchSpec& spec, std::string* error) override;
  void stop(const std::string& identifier, ProcessHandle handle) override;

  Daemon& daemon_;
  SystemExtensionManager manager_;
  // Requests still open, by the connection and token that made them.
  std::map<std::pair<PeerId, uint64_t>, RequestId> open_;
  std::map<pid_t, Launched> launched_;
};

}  // namespace camerad::sysext
