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

#include "protocol/CameraMessages.h"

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

// Prints "unexpected argument" and returns false when the subcommand was
// given any.
bool takesNoArguments(CommandContext& context);

// camerad's reply to `request`; nothing, with the reason on context.err,
// when camerad is not reachable.
std::optional<platform::transport::Message> ask(CommandContext& context,
                                                platform::transport::Message request);

// Asks camerad and decodes a reply of status 0 and `body`; false, with
// "camerad did not WHAT (STATUS)" on context.err, when that fails.
template <class Body>
bool askFor(CommandContext& context, platform::transport::Message request, const char* what,
            Body* body) {
  auto reply = ask(context, std::move(request));
  if (!reply) return false;
  int32_t status = 0;
  if (!platform::transport::decodeReply(*reply, status, *body) || status != 0) {
    std::fprintf(context.err, "cameractl: camerad did not %s (%d)\n", what, status);
    return false;
  }
  return true;
}

std::vector<Command> commandTable();
std::string usageText(const std::vector<Command>& commands);

}  // namespace cameractl
