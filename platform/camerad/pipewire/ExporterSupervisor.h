// camerad --pipewire: keeps camera-pipewire, which offers the machine's
// camera as a node of this desktop session's PipeWire, running beside camerad.
//
// The exporter is an ordinary client (not trusted: it may read cameras, not
// publish them) connected through an inherited socket, so it cannot outlive
// camerad. When it ends it is started again after LaunchBackoff's delay: a
// program that ran for a while at once, one that keeps dying soon after its
// start less and less often, up to every 30 s. Without a running PipeWire
// the exporter says so in one line and exits 3; camerad then says once what
// it will do and, on that schedule, looks for PipeWire's socket, starting
// the exporter again only once the socket is there, so the camera appears
// when PipeWire does and the log does not repeat itself meanwhile. A usage error (exit 2), or an
// exporter that cannot be found or started, is reported once and not retried. Nothing here ever
// stops camerad or touches the cameras it serves.
//
// Thread: the daemon's event loop thread only.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "CommandLine.h"
#include "Daemon.h"
#include "LaunchBackoff.h"

namespace camerad::pipewire {

struct ExporterOptions {
  bool enabled = false;
  // Empty: camera-pipewire beside camerad, else the one this build made.
  std::string program;
};

// Adds --pipewire and --pipewire-exporter to camerad's command line.
void addExporterOptions(tools::CommandLine& commandLine, ExporterOptions& options);

// The exporter to run: `configured` when given, else the first executable
// among the candidates (beside camerad, then the build's own); empty when
// there is none.
std::string findExporter(const std::string& configured);

// Whether the PipeWire server a client of this environment would reach has
// its socket in place (PIPEWIRE_REMOTE, else "pipewire-0", in
// PIPEWIRE_RUNTIME_DIR, else XDG_RUNTIME_DIR). False without either
// folder, where no client finds a server.
bool pipeWireSocketPresent();

class ExporterSupervisor {
 public:
  // The status camera-pipewire ends with when no PipeWire server answers.
  static constexpr int kNoPipeWireStatus = 3;
  static constexpr int kUsageStatus = 2;

  ExporterSupervisor(Daemon& daemon, ExporterOptions options);
  ~ExporterSupervisor();
  ExporterSupervisor(const ExporterSupervisor&) = delete;
  ExporterSupervisor& operator=(const ExporterSupervisor&) = delete;

  // Starts the exporter when --pipewire was given; call once camerad listens.
  void start();

 private:
  void launchNow();
  void onChildExit(pid_t pid, int waitStatus);
  void scheduleLaunch();

  Daemon& daemon_;
  ExporterOptions options_;
  std::string program_;
  sysext::LaunchBackoff backoff_;
  std::optional<pid_t> running_;
  bool scheduled_ = false;
  bool waitingForPipeWire_ = false;
};

}  // namespace camerad::pipewire
