#include "Commands.h"

#include <cerrno>
#include <cstring>

#include "CameradHint.h"
#include "ExtensionCommands.h"
#include "Json.h"
#include "StatusFormat.h"
#include "WatchCommand.h"
#include "protocol/CameradChannel.h"
#include "protocol/ControlMessages.h"
#include "protocol/SocketPath.h"

namespace cameractl {
namespace {

using platform::protocol::CameradChannel;
using platform::protocol::MessageKind;
using platform::protocol::StatusQueryRequest;
using platform::protocol::StatusReport;

std::function<int(CommandContext&)> showing(View view) {
  return [view](CommandContext& context) {
    StatusReport report;
    if (!askFor(
            context,
            platform::protocol::encodeMessage(MessageKind::StatusQuery, 0, StatusQueryRequest{}),
            "give its status", &report)) {
      return 1;
    }
    std::string text = context.json ? formatJson(report, view) : formatText(report, view);
    std::fputs(text.c_str(), context.out);
    return 0;
  };
}

}  // namespace

std::optional<platform::protocol::Message> ask(CommandContext& context,
                                               platform::protocol::Message request) {
  // One connection for the whole run; a command may ask more than once.
  static const std::string socket = platform::protocol::configuredSocketPath();
  static std::optional<CameradChannel> channel = CameradChannel::open(socket, "cameractl");
  if (!channel) {
    // Connect once more to learn why: the channel does not keep errno.
    std::string reason = "it refused this client";
    if (!platform::protocol::connectToSocket(socket)) reason = std::strerror(errno);
    std::fputs(
        tools::cameradUnreachableText("cameractl", socket, reason, "CAMERAD_SOCKET (or --socket)")
            .c_str(),
        context.err);
    if (context.json) {
      const tools::Json json = {
          {"error", "camerad is not reachable at " + socket + " (" + reason + ")"}};
      std::fprintf(context.out, "%s\n", tools::jsonLine(json).c_str());
    }
    return std::nullopt;
  }
  std::optional<platform::protocol::Message> reply = channel->request(std::move(request));
  if (!reply) fail(context, 1, "camerad at " + socket + " did not answer");
  return reply;
}

int fail(CommandContext& context, int status, const std::string& message) {
  std::fprintf(context.err, "cameractl: %s\n", message.c_str());
  if (context.json) {
    std::fprintf(context.out, "%s\n", tools::jsonLine(tools::Json{{"error", message}}).c_str());
  }
  return status;
}

std::vector<Command> commandTable() {
  std::vector<Command> commands{
      {"devices", "", "the published cameras: id, name, unique identifier", showing(View::Devices)},
      {"streams", "", "every stream: direction, scopes, clients that started it, frame counts",
       showing(View::Streams)},
      {"clients", "", "every process connected to camerad and the streams it started",
       showing(View::Clients)},
      {"outputs", "", "the last scheduled-output report of each stream", showing(View::Outputs)},
      {"status", "", "all of the above and camerad's totals", showing(View::Status)},
  };
  commands.push_back(watchCommand());
  for (auto& command : extensionCommands()) commands.push_back(std::move(command));
  return commands;
}

void declareCameractlOptions(tools::CommandLine& commandLine, const std::vector<Command>& commands,
                             Invocation& invocation) {
  CLI::App& app = commandLine.app();
  app.add_flag("--json", invocation.context.json, "Print JSON in place of text");
  app.add_option_function<std::string>(
         "--socket", [&invocation](const std::string& path) { invocation.socket = path; },
         "camerad's socket (default: $CAMERAD_SOCKET, else the user's runtime folder)")
      ->type_name("PATH");
  for (const Command& command : commands) {
    CLI::App* subcommand = app.add_subcommand(command.name, command.help);
    subcommand->footer("Global options, before or after the command: --json, --socket PATH");
    // The words after the subcommand go to it as they are: each subcommand
    // checks its own arguments and says what is wrong in its own terms. One
    // that takes none leaves them to the parser, which refuses them.
    if (!command.arguments.empty()) {
      // "ID", "[WORD]": the positional's name without the brackets of an optional one.
      std::string word = command.arguments;
      std::erase_if(word, [](char c) { return c == '[' || c == ']'; });
      subcommand->add_option(word, invocation.context.arguments)
          ->type_name("")
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }
    subcommand->callback([&invocation, &command] {
      if (command.check) {
        if (std::string problem = command.check(invocation.context.arguments); !problem.empty())
          throw CLI::ValidationError(command.name + " " + problem);
      }
      invocation.command = &command;
    });
  }
  // One subcommand per run: a word after it that names another one (policy
  // deny) is the first one's argument.
  app.require_subcommand(0, 1);
  app.callback([&invocation] {
    if (invocation.command == nullptr) throw CLI::RequiredError("a command");
  });
}

}  // namespace cameractl
