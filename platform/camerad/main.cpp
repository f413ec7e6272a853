// camerad: the camera service of one simulated machine.
//
//   camerad [--root DIR] [--socket PATH] [--allow-manual-publish] [--approval POLICY]
//           [--max-connections-per-user N] [--pipewire [--pipewire-exporter PATH]]
//           [--config FILE] [--print-env]
//
// --config: root, socket and approval from FILE (ConfigFile.h), unless the
//   command line gives them.
// --print-env: print the export lines that put a shell on this machine
//   (CAMERAD_SOCKET, TOVELIN_MACHINE_ROOT) and exit.
// --root: the machine's file system (default $TOVELIN_MACHINE_ROOT, else
//   ./camerad-root; created when missing, and removed again when camerad
//   refuses to start, as is a socket folder it had to create).
// --socket: where to listen (default: CAMERAD_SOCKET, else
//   $XDG_RUNTIME_DIR/tovelin/camerad.sock, else /tmp/tovelin-$UID/camerad.sock).
// --allow-manual-publish: let any process of this user publish cameras, not
//   only the extensions camerad launched (for tests and tools).
// --approval: how system-extension requests are approved (auto, manual,
//   deny, restart; see sysext/README.md).
// --max-connections-per-user: connections one user may hold at once (256).
// --pipewire: keep camera-pipewire running, which offers the machine's
//   cameras on the desktop session's PipeWire (pipewire/ExporterSupervisor.h);
//   --pipewire-exporter names the program when it is not beside camerad.
//
// Bounded whatever its peers do: each queue, outbox and table has a bound
// and says what happens there (Daemon.h, Peer.h; the table
// in docs/ARCHITECTURE.md): a frame is dropped and counted, or that one
// peer is closed, and the other peers are served on.
//
// Prints "camerad ready <socket>" once it listens; SIGTERM or SIGINT end it
// cleanly and remove the socket.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "CameradHint.h"
#include "CameraService.h"
#include "ConfigFile.h"
#include "CreatedFolder.h"
#include "Daemon.h"
#include "ExporterSupervisor.h"
#include "Options.h"
#include "SystemExtensionService.h"
#include "protocol/SocketPath.h"

int main(int argc, char** argv) {
  camerad::DaemonOptions options;
  const char* machineRoot = std::getenv("TOVELIN_MACHINE_ROOT");
  options.root = machineRoot != nullptr && machineRoot[0] != '\0' ? machineRoot : "camerad-root";
  options.socketPath = platform::protocol::configuredSocketPath();

  camerad::sysext::SystemExtensionOptions extensionOptions;
  tools::CommandLine commandLine("camerad", camerad::kCameradSummary);
  camerad::declareDaemonOptions(commandLine, options);
  camerad::sysext::addSystemExtensionOptions(commandLine, extensionOptions);
  camerad::pipewire::ExporterOptions exporterOptions;
  camerad::pipewire::addExporterOptions(commandLine, exporterOptions);
  std::string configFile;
  bool printEnvironment = false;
  commandLine.app()
      .add_option("--config", configFile,
                  "Read root, socket and approval from FILE (the command line wins)")
      ->type_name("FILE");
  commandLine.app().add_flag("--print-env", printEnvironment,
                             "Print the export lines that put a shell on this machine, then exit");
  std::string problem;
  const std::optional<std::vector<std::string>> arguments = camerad::withConfigFile(
      std::vector<std::string>(argv + 1, argv + argc), camerad::processEnvironment(), &problem);
  if (!arguments) {
    std::fprintf(stderr, "camerad: %s\n", problem.c_str());
    return tools::kUsageErrorStatus;
  }
  const tools::ParseOutcome outcome = commandLine.parse(*arguments);
  std::fputs(outcome.out.c_str(), stdout);
  std::fputs(outcome.err.c_str(), stderr);
  std::fflush(stdout);
  if (outcome.exitStatus) return *outcome.exitStatus;

  std::error_code error;
  options.root = std::filesystem::absolute(options.root, error).lexically_normal().string();
  if (!options.root.empty() && options.root.size() > 1 && options.root.back() == '/')
    options.root.pop_back();
  if (printEnvironment) {
    const std::string socket =
        std::filesystem::absolute(options.socketPath, error).lexically_normal().string();
    std::printf("export CAMERAD_SOCKET=%s TOVELIN_MACHINE_ROOT=%s\n",
                tools::shellQuoted(socket).c_str(), tools::shellQuoted(options.root).c_str());
    return 0;
  }

  // What this run creates is removed again if camerad refuses to start.
  std::optional<camerad::CreatedFolder> root =
      camerad::CreatedFolder::make(options.root, 0777, &problem);
  const std::filesystem::path socketFolder =
      std::filesystem::absolute(options.socketPath, error).parent_path();
  std::optional<camerad::CreatedFolder> runFolder =
      root ? camerad::CreatedFolder::make(socketFolder, 0700, &problem) : std::nullopt;
  if (!root || !runFolder) {
    std::fprintf(stderr, "camerad: %s\n", problem.c_str());
    return 1;
  }

  camerad::Daemon daemon(options);
  camerad::CameraService cameras(daemon);
  camerad::sysext::SystemExtensionService extensions(daemon, extensionOptions);
  cameras.addDeviceListObserver([&extensions] { extensions.deviceListDemanded(); });
  camerad::pipewire::ExporterSupervisor exporter(daemon, exporterOptions);
  if (!daemon.listen(&problem)) {
    std::fprintf(stderr, "camerad: %s\n", problem.c_str());
    return 1;
  }
  root->keep();
  runFolder->keep();
  extensions.start();
  std::printf("camerad ready %s\n", options.socketPath.c_str());
  std::fflush(stdout);
  exporter.start();
  daemon.run();
  return 0;
}
