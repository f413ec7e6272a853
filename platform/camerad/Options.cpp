/*
 * Binds the daemon's command-line options directly to the fields of the caller's DaemonOptions, so
 * a field whose option is not given keeps the value it had before the parse.
 */
#include "Options.h"

#include <cstdlib>

namespace camerad {

void declareDaemonOptions(tools::CommandLine& commandLine, DaemonOptions& options) {
  CLI::App& app = commandLine.app();
  app.add_option("--root", options.root,
                 "The simulated machine's file system, created when missing (default: "
                 "$TOVELIN_MACHINE_ROOT, else camerad-root in the current folder)")
      ->type_name("DIR")
      ->check(tools::nonEmpty("a folder"));
  app.add_option("--socket", options.socketPath, "Where to listen for the machine's processes (default: $CAMERAD_SOCKET, else "
                 "$XDG_RUNTIME_DIR/tovelin/camerad.sock, else /tmp/tovelin-$UID/camerad.sock)")
      ->type_name("PATH")
      ->check(tools::nonEmpty("a path"));
  app.add_flag("--allow-manual-publish", options.allowManualPublish,
               "Let any process of this user publish cameras (tests and tools)");
  // capture_default_str copies the field's present value into the help text, so a default must be
  // set before this call. The range includes both ends: 1 and 65536 pass, 0 is refused.
  app.add_option("--max-connections-per-user", options.maxConnectionsPerUser,
                 "Connections one user may hold open at once")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(size_t{1}, size_t{65536}));
}

}  // namespace camerad
