#include "Commands.h"

#include "ExtensionCommands.h"
#include "StatusFormat.h"
#include "protocol/CameradChannel.h"
#include "protocol/ControlMessages.h"
#include "protocol/SocketPath.h"

namespace cameractl {
namespace {

using platform::transport::CameradChannel;
using platform::transport::MessageKind;
using platform::transport::StatusQueryRequest;
using platform::transport::StatusReport;

std::function<int(CommandContext&)> showing(View view) {
  return [view](CommandContext& context) {
    if (!takesNoArguments(context)) return 2;
    StatusReport report;
    if (!askFor(
            context,
            platform::transport::encodeMessage(MessageKind::StatusQuery, 0, StatusQueryRequest{}),
            "give its status", &report)) {
      return 1;
    }
    std::string text = context.json ? formatJson(report, view) : formatText(report, view);
    std::fputs(text.c_str(), context.out);
    return 0;
  };
}

}  // namespace

bool takesNoArguments(CommandContext& context) {
  if (context.arguments.empty()) return true;
  std::fprintf(context.err, "cameractl: unexpected argument %s\n", context.arguments[0].c_str());
  return false;
}

std::optional<platform::transport::Message> ask(CommandContext& context,
                                                platform::transport::Message request) {
  // One connection for the whole run; a command may ask more than once.
  static std::optional<CameradChannel> channel =
      CameradChannel::open(platform::transport::configuredSocketPath(), "cameractl");
  std::optional<platform::transport::Message> reply;
  if (channel) reply = channel->request(std::move(request));
  if (!reply) std::fprintf(context.err, "cameractl: camerad is not reachable\n");
  return reply;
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
  for (auto& command : extensionCommands()) commands.push_back(std::move(command));
  return commands;
}

std::string usageText(const std::vector<Command>& commands) {
  std::string text = "usage: cameractl [--socket PATH] [--json] COMMAND [ARGUMENTS]\n\ncommands:\n";
  for (const auto& command : commands) {
    std::string left =
        "  " + command.name + (command.arguments.empty() ? "" : " " + command.arguments);
    if (left.size() < 20) left.resize(20, ' ');
    text += left + " " + command.help + "\n";
  }
  return text;
}

}  // namespace cameractl
