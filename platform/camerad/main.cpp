// camerad: the camera service of one simulated machine.
//
//   camerad [--root DIR] [--socket PATH] [--allow-manual-publish] [--approval POLICY]
//
// --root: the machine's file system (default $TOVELIN_MACHINE_ROOT, else
//   ./camerad-root; created when missing).
// --socket: where to listen (default: CAMERAD_SOCKET, else
//   $XDG_RUNTIME_DIR/tovelin/camerad.sock, else /tmp/tovelin-$UID/camerad.sock).
// --allow-manual-publish: let any process of this user publish cameras, not
//   only the extensions camerad launched (for tests and tools).
// --approval: how system-extension requests are approved (auto, manual,
//   deny, restart; see sysext/README.md).
//
// Prints "camerad ready <socket>" once it listens; SIGTERM or SIGINT end it
// cleanly and remove the socket.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "CameraService.h"
#include "Daemon.h"
#include "Options.h"
#include "SystemExtensionService.h"
#include "protocol/SocketPath.h"

int main(int argc, char** argv) {
  camerad::DaemonOptions options;
  const char* machineRoot = std::getenv("TOVELIN_MACHINE_ROOT");
  options.root = machineRoot != nullptr && machineRoot[0] != '\0' ? machineRoot : "camerad-root";
  options.socketPath = platform::transport::configuredSocketPath();

  camerad::sysext::SystemExtensionOptions extensionOptions;
  tools::CommandLine commandLine("camerad", camerad::kCameradSummary);
  camerad::declareDaemonOptions(commandLine, options);
  camerad::sysext::addSystemExtensionOptions(commandLine, extensionOptions);
  if (const std::optional<int> status = commandLine.parseOrExit(argc, argv)) return *status;

  std::error_code error;
  std::filesystem::create_directories(options.root, error);
  options.root = std::filesystem::absolute(options.root, error).lexically_normal().string();
  if (!options.root.empty() && options.root.size() > 1 && options.root.back() == '/')
    options.root.pop_back();

  camerad::Daemon daemon(options);
  camerad::CameraService cameras(daemon);
  camerad::sysext::SystemExtensionService extensions(daemon, extensionOptions);
  cameras.addDeviceListObserver([&extensions] { extensions.deviceListDemanded(); });
  std::string problem;
  if (!daemon.listen(&problem)) {
    std::fprintf(stderr, "camerad: %s\n", problem.c_str());
    return 1;
  }
  extensions.start();
  std::printf("camerad ready %s\n", options.socketPath.c_str());
  std::fflush(stdout);
  daemon.run();
  return 0;
}
