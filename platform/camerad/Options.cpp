/*
 * Binds the daemon's command-line options to the fields of a DaemonOptions, with checks and help
 * texts.
 */
#include "Options.h"

namespace camerad {

void declareDaemonOptions(tools::CommandLine& commandLine, DaemonOptions& options) {
  CLI::App& app = commandLine.app();
  // CLI11 holds the field by reference, so an option left out keeps the field's existing value.
  app.add_option("--root", options.root,
                 "The simulated machine's file system (created when missing)")
      ->type_name("DIR")
      ->check(tools::nonEmpty("a folder"));
  app.add_option("--socket", options.socketPath, "Where to listen for the machine's processes")
      ->type_name("PATH")
      ->check(tools::nonEmpty("a path"));
  app.add_flag("--allow-manual-publish", options.allowManualPublish,
               "Let any process of this user publish cameras (tests and tools)");
}

}  // namespace camerad
