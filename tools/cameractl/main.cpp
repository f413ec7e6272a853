// cameractl: inspects and steers the simulated machine's camerad.
//
//   cameractl [--socket PATH] [--json] devices|streams|clients|outputs|status
//   cameractl [--socket PATH] [--json] requests|approve ID|deny ID|policy [WORD]|extensions
#include <cstdlib>
#include <cstring>
#include <string>

#include "Commands.h"

int main(int argc, char** argv) {
  cameractl::CommandContext context;
  std::vector<cameractl::Command> commands = cameractl::commandTable();
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string option = argv[i];
    if (option == "--json") {
      context.json = true;
    } else if (option == "--socket" && i + 1 < argc) {
      ::setenv("CAMERAD_SOCKET", argv[++i], 1);
    } else if (option.rfind("--socket=", 0) == 0) {
      ::setenv("CAMERAD_SOCKET", option.c_str() + std::strlen("--socket="), 1);
    } else if (option == "--help" || option == "-h") {
      std::fputs(cameractl::usageText(commands).c_str(), stdout);
      return 0;
    } else {
      std::fprintf(stderr, "cameractl: unknown option %s\n%s", option.c_str(),
                   cameractl::usageText(commands).c_str());
      return 2;
    }
  }
  if (i >= argc) {
    std::fputs(cameractl::usageText(commands).c_str(), stderr);
    return 2;
  }
  std::string name = argv[i++];
  for (; i < argc; ++i) context.arguments.push_back(argv[i]);
  for (auto& command : commands) {
    if (command.name == name) return command.run(context);
  }
  std::fprintf(stderr, "cameractl: unknown command %s\n%s", name.c_str(),
               cameractl::usageText(commands).c_str());
  return 2;
}
