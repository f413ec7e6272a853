/*
 * Runs the real command table through the option parser and checks what lands in the Invocation,
 * or which error comes out. Parsing only selects a command and applies its word check; run() is
 * never called, so no camerad is needed. The first test covers lines that parse, the second covers
 * refusals.
 */
#include "Commands.h"

#include <gtest/gtest.h>

namespace cameractl {
namespace {

// Global options go before or after the subcommand; the words after the
// subcommand are its own.
TEST(CameractlCommandLine, FindsTheCommandItsWordsAndTheGlobalOptionsAnywhere) {
  const struct {
    std::vector<std::string> arguments;
    const char* command;
    std::vector<std::string> words;
    bool json;
    std::optional<std::string> socket;
  } cases[] = {
      {{"devices", "--json"}, "devices", {}, true, {}},
      {{"--json", "streams"}, "streams", {}, true, {}},
      {{"approve", "3", "--json", "--socket=/s"}, "approve", {"3"}, true, "/s"},
      {{"--socket", "/s", "deny", "4"}, "deny", {"4"}, false, "/s"},
      {{"policy"}, "policy", {}, false, {}},
      {{"policy", "manual", "--json"}, "policy", {"manual"}, true, {}},
      // A word that names another subcommand is still this one's argument.
      {{"policy", "deny"}, "policy", {"deny"}, false, {}},
      {{"--json", "deny", "12"}, "deny", {"12"}, true, {}},
  };
  // Built once and kept outside the loop because invocation.command points into this vector after
  // a parse.
  const std::vector<Command> commands = commandTable();
  for (const auto& c : cases) {
    // Each case gets a new Invocation and CommandLine, so words, flags or a socket from one case
    // can't show up in the next.
    Invocation invocation;
    tools::CommandLine commandLine("cameractl", kCameractlSummary);
    declareCameractlOptions(commandLine, commands, invocation);
    const tools::ParseOutcome outcome = commandLine.parse(c.arguments);
    const std::string where = c.arguments[0] + " ...";
    // An unset exitStatus means that parsing found nothing to stop for. The parser's own error
    // text is printed when a case fails here.
    ASSERT_FALSE(outcome.exitStatus) << where << ": " << outcome.err;
    // An ASSERT rather than an EXPECT, since the next check dereferences the pointer.
    ASSERT_NE(invocation.command, nullptr) << where;
    EXPECT_EQ(invocation.command->name, c.command) << where;
    EXPECT_EQ(invocation.context.arguments, c.words) << where;
    EXPECT_EQ(invocation.context.json, c.json) << where;
    EXPECT_EQ(invocation.socket, c.socket) << where;
  }
}

// Refusals come from three places: the app callback when no command was named, the parser for
// words nobody declared, and each command's check for its own words.
TEST(CameractlCommandLine, RefusesAMissingOrUnknownCommandAndWordsNobodyTakes) {
  const struct {
    std::vector<std::string> arguments;
    const char* error;
  } cases[] = {
      {{}, "cameractl: a command is required"},
      {{"--json"}, "cameractl: a command is required"},
      {{"reboot"}, "cameractl: The following argument was not expected: reboot"},
      {{"devices", "extra"}, "cameractl: The following argument was not expected: extra"},
      // A subcommand's own words are checked here too, before anything connects.
      {{"policy", "maybe"}, "cameractl: policy takes at most one of auto, manual, deny, restart"},
      {{"--json", "policy", "auto", "deny"}, "cameractl: policy takes at most one of"},
      {{"approve"}, "cameractl: approve takes one request id"},
      // A word that names another subcommand is this one's, and wrong for it.
      {{"--json", "approve", "status"}, "cameractl: approve takes one request id"},
      {{"deny", "0"}, "cameractl: deny takes one request id"},
      {{"approve", "3", "4"}, "cameractl: approve takes one request id"},
      {{"watch", "0"}, "cameractl: watch takes at most one positive number of seconds"},
      {{"watch", "1s"}, "cameractl: watch takes at most one positive number of seconds"},
  };
  const std::vector<Command> commands = commandTable();
  for (const auto& c : cases) {
    Invocation invocation;
    tools::CommandLine commandLine("cameractl", kCameractlSummary);
    declareCameractlOptions(commandLine, commands, invocation);
    const tools::ParseOutcome outcome = commandLine.parse(c.arguments);
    EXPECT_EQ(outcome.exitStatus, tools::kUsageErrorStatus) << c.error;
    // rfind with position 0 is a prefix test, so a case may give just the start of a message:
    // "policy takes at most one of" also matches the text that goes on to list the words.
    EXPECT_EQ(outcome.err.rfind(c.error, 0), 0u) << outcome.err;
  }
}

}  // namespace
}  // namespace cameractl
