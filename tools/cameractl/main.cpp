// cameractl: inspects and steers the simulated machine's camerad.
//
//   cameractl [--socket PATH] [--json] devices|streams|clients|outputs|status
//   cameractl [--socket PATH] [--json] requests|approve ID|deny ID|policy [WORD]|extensions
#include <cstdlib>
#include <string>

#include "Commands.h"

int main(int argc, char** argv) {
  const std::vector<cameractl::Command> commands = cameractl::commandTable();
  cameractl::Invocation invocation;
  tools::CommandLine commandLine("cameractl", cameractl::kCameractlSummary);
  cameractl::declareCameractlOptions(commandLine, commands, invocation);
  if (const std::optional<int> status = commandLine.parseOrExit(argc, argv)) return *status;
  // The platform's connection finds camerad through the environment.
  if (invocation.socket) ::setenv("CAMERAD_SOCKET", invocation.socket->c_str(), 1);
  return invocation.command->run(invocation.context);
}
