// cameractl's subcommands, one table: each entry names a subcommand, its
// arguments, a line of help and the function that runs it. A subsystem adds
// its own subcommands (approve, deny, requests, ...) by appending entries in
// commandTable().
//
// Thread: main thread.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CommandLine.h"
#include "protocol/CameraMessages.h"

namespace cameractl {

struct CommandContext {
  // The words after the subcommand's name; always empty for a subcommand
  // whose `arguments` is empty (the parser refuses them).
  std::vector<std::string> arguments;
  bool json = false;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

struct Command {
  std::string name;
  std::string arguments;  // the words it takes, for the help: "ID", "[WORD]"; empty for none
  std::string help;
  // Exit status: 0 done, 1 camerad failed or refused, 2 bad usage.
  std::function<int(CommandContext&)> run;
};

// camerad's reply to `request`; nothing, with the reason on context.err,
// when camerad is not reachable.
std::optional<platform::protocol::Message> ask(CommandContext& context,
                                               platform::protocol::Message request);

// Asks camerad and decodes a reply of status 0 and `body`; false, with
// "camerad did not WHAT (STATUS)" on context.err, when that fails.
template <class Body>
bool askFor(CommandContext& context, platform::protocol::Message request, const char* what,
            Body* body) {
  auto reply = ask(context, std::move(request));
  if (!reply) return false;
  int32_t status = 0;
  if (!platform::protocol::decodeReply(*reply, status, *body) || status != 0) {
    std::fprintf(context.err, "cameractl: camerad did not %s (%d)\n", what, status);
    return false;
  }
  return true;
}

std::vector<Command> commandTable();

// What the command line asks for.
struct Invocation {
  CommandContext context;
  std::optional<std::string> socket;  // --socket: camerad's socket, in place of the environment's
  const Command* command = nullptr;   // the subcommand named
};

inline constexpr char kCameractlSummary[] = "Inspects and steers the simulated machine's camerad.";

// Declares the global options (--json, --socket, valid before or after the
// subcommand) and one subcommand per entry of `commands` on `commandLine`;
// a parse fills `invocation`. Both must outlive the parse.
void declareCameractlOptions(tools::CommandLine& commandLine, const std::vector<Command>& commands,
                             Invocation& invocation);

}  // namespace cameractl
