// camerad's command line, read with the tools' one parser: each part of the
// daemon declares its own options (declareDaemonOptions here, a service's
// next to the service) on the same command line.
//
// Thread: main thread, before the daemon runs.
#pragma once

#include "CommandLine.h"
#include "Daemon.h"

namespace camerad {

inline constexpr char kCameradSummary[] =
    "The camera service, system-extension manager and device discovery of one simulated "
    "machine. Prints \"camerad ready <socket>\" once it listens.";

// Declares --root, --socket and --allow-manual-publish, writing into
// `options`, which must outlive the parse.
void declareDaemonOptions(tools::CommandLine& commandLine, DaemonOptions& options);

}  // namespace camerad
