// How a tool that runs until told to stop takes SIGINT and SIGTERM.
//
// Thread-safety: call from the main thread before other threads start.
#pragma once

namespace tools {

// Calls `handler` on SIGINT and SIGTERM, and ignores SIGPIPE.
void installStopHandler(void (*handler)(int));

}  // namespace tools
