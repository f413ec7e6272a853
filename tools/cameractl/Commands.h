// cameractl's subcommands, one table: each entry names a subcommand, its
// arguments, a line of help and the function that runs it. A subsystem adds
// its own subcommands (approve, deny, requests, ...) by appending entries in
// commandTable().
//
// Thread: main thread.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace cameractl {

struct CommandContext {
  std::vector<std::string> arguments;  // after the subcommand's name
  bool json = false;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

struct Command {
  std::string name;
  std::string arguments;  // for the usage text, e.g. "ID"
  std::string help;
  // Exit status: 0 done, 1 camerad failed or refused, 2 bad usage.
  std::function<int(CommandContext&)> run;
};

std::vector<Command> commandTable();
std::string usageText(const std::vector<Command>& commands);

}  // namespace cameractl
