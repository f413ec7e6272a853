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
  // Exit status: 0 done, 1 camerad failed or refused.
  std::function<int(CommandContext&)> run;
  // What is wrong with the words after the name (empty when nothing is); the
  // parser asks before anything connects and refuses them with status 2, so
  // run() sees only words it takes. Unset for a subcommand without words.
  std::function<std::string(const std::vector<std::string>&)> check = {};
};

// Says why a command failed: "cameractl: MESSAGE" on context.err and, under
// --json, {"error": MESSAGE} as the command's one answer on context.out.
// Returns `status`.
int fail(CommandContext& context, int status, const std::string& message);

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
    fail(context, 1, "camerad did not " + std::string(what) + " (" + std::to_string(status) + ")");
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
