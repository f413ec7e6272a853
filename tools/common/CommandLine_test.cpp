// The habits every tool's command line shares, checked on each tool's own
// declarations as its main() builds them: one table of cases, run against
// every tool.
#include "CommandLine.h"

#include <TovelinIdentity.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "Commands.h"
#include "ExporterOptions.h"
#include "FakeCameraOptions.h"
#include "Options.h"
#include "ProducerOptions.h"
#include "SystemExtensionService.h"
#include "ViewerOptions.h"

namespace tools {
namespace {

// Both halves are filled whatever the parse decided, so a test can look at the exit status, the
// printed text and the option's value after a single call.
struct Parsed {
  ParseOutcome outcome;
  std::string text;  // the tool's text option after the parse
};

// One row of the table that the tests loop over. The lists may be empty: the loops over
// defaultsInHelp and refusedAtOnce then simply check nothing for that tool.
struct Tool {
  std::string name;
  // What every run needs besides the option under test.
  std::vector<std::string> needed;
  // An option that takes a text value.
  std::string textOption;
  // The function type hides each tool's own options struct, which is what lets tools with
  // unrelated option types share one vector. The options are built anew inside each call, so one
  // case cannot leave values behind for the next.
  std::function<Parsed(const std::vector<std::string>&)> parse;
  // What --help says of the defaults the tool picks by itself.
  std::vector<std::string> defaultsInHelp;
  // Arguments that can be known wrong without doing any work: refused by
  // the parse, not once the tool has connected or streamed.
  std::vector<std::vector<std::string>> refusedAtOnce;
};

// Builds `Options`, declares them as main() does, parses and reads the text option back.
template <class Options>
std::function<Parsed(const std::vector<std::string>&)> parserFor(
    std::string name, std::string summary, std::function<void(CommandLine&, Options&)> declare,
    std::function<std::string(const Options&)> read) {
  // Captures by copy, because the function returned here is called long after parserFor's own
  // parameters are gone.
  return [=](const std::vector<std::string>& arguments) {
    ParsedOptions<Options> parsed = parseOptions<Options>(name, summary, declare, arguments);
    return Parsed{std::move(parsed.outcome), read(parsed.options)};
  };
}

// camerad declares two groups of options on one command line, while parserFor works with a single
// options type; this struct joins them.
struct CameradOptions {
  camerad::DaemonOptions daemon;
  camerad::sysext::SystemExtensionOptions extensions;
};

// Holds the command table beside the invocation because declareCameractlOptions takes both.
// Members are built in order and destroyed in reverse, so the table exists before the invocation
// and outlives it, as the two locals in cameractl's main() do.
struct CameractlOptions {
  std::vector<cameractl::Command> commands = cameractl::commandTable();
  cameractl::Invocation invocation;
};

// To put another tool under these tests, add a row here. The values follow the order of Tool's
// fields: name, needed arguments, text option, parser, defaults shown in help, and arguments
// refused at once. The text option must be the one that the row's last lambda reads back, or the
// value checks compare the wrong field.
std::vector<Tool> everyTool() {
  return {
      {"camera-viewer",
       {},
       "--camera",
       parserFor<ViewerOptions>("camera-viewer", kViewerSummary, declareViewerOptions,
                                [](const ViewerOptions& o) { return o.camera; }),
       {tovelin::identity::kCameraName, "run until Ctrl-C", "within 5 s"},
       {{"--snapshot", "x.jpg"},
        {"--snapshot", "/no-such-folder/x.png"},
        {"--checksums"},
        {"--timeline"}}},
      {"cameractl",
       {"devices"},
       "--socket",
       parserFor<CameractlOptions>(
           "cameractl", cameractl::kCameractlSummary,
           [](CommandLine& commandLine, CameractlOptions& o) {
             // Adapts a declaring function with three parameters to the two that parserFor passes,
             // by taking the table and the invocation out of the struct.
             cameractl::declareCameractlOptions(commandLine, o.commands, o.invocation);
           },
           [](const CameractlOptions& o) { return o.invocation.socket.value_or(""); }),
       {"$CAMERAD_SOCKET", "runtime folder"},
       {{"policy", "maybe"}, {"approve", "x"}, {"watch", "-1"}}},
      {"camera-pipewire",
       {},
       "--camera",
       parserFor<camera_pipewire::ExporterOptions>(
           "camera-pipewire", camera_pipewire::kExporterSummary,
           camera_pipewire::declareExporterOptions,
           [](const camera_pipewire::ExporterOptions& o) { return o.camera; }),
       {tovelin::identity::kCameraName, "500"},
       {{"--poll-ms", "5"}, {"--camera="}}},
      {"fake-camera",
       {"--uid", "U"},
       "--name",
       parserFor<FakeCameraOptions>("fake-camera", kFakeCameraSummary, declareFakeCameraOptions,
                                    [](const FakeCameraOptions& o) { return o.name; }),
       {},
       {}},
      {"test-producer",
       {},
       "--stream",
       parserFor<ProducerOptions>("test-producer", kProducerSummary, declareProducerOptions,
                                  [](const ProducerOptions& o) { return o.stream; }),
       {},
       {}},
      {"camerad",
       {},
       "--root",
       parserFor<CameradOptions>(
           "camerad", camerad::kCameradSummary,
           [](CommandLine& commandLine, CameradOptions& o) {
             // Both groups go onto the same command line, so --root and --approval are parsed in
             // one pass and appear in one help text.
             camerad::declareDaemonOptions(commandLine, o.daemon);
             camerad::sysext::addSystemExtensionOptions(commandLine, o.extensions);
           },
           [](const CameradOptions& o) { return o.daemon.root; }),
       {"camerad-root in the current folder", "$TOVELIN_MACHINE_ROOT", "$CAMERAD_SOCKET",
        "$XDG_RUNTIME_DIR/tovelin/camerad.sock", "default: auto"},
       {{"--approval", "maybe"}, {"--root="}}},
  };
}

// Takes first by value, so the tool's own needed list stays unchanged from case to case. For
// fake-camera, {"--uid", "U"} joined with {"--name=a b=c"} gives three arguments.
std::vector<std::string> joined(std::vector<std::string> first,
                                const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

TEST(CommandLineHabits, TakeAValueEitherWayAndAnywhereOnTheLine) {
  for (const Tool& tool : everyTool()) {
    const std::string& option = tool.textOption;
    // The first value holds a space and a second equals sign: only the first sign separates name
    // from value, so --camera=a b=c must yield "a b=c". The last row mixes both spellings, so the
    // later one has to win regardless of how each was written.
    const struct {
      const char* habit;
      std::vector<std::string> arguments;
      std::string value;
    } cases[] = {
        {"--name=value", joined(tool.needed, {option + "=a b=c"}), "a b=c"},
        {"--name value", joined(tool.needed, {option, "a b"}), "a b"},
        // For cameractl this is before its subcommand; the rows above put it after.
        {"before the rest", joined({option, "x"}, tool.needed), "x"},
        {"given twice, the last wins", joined(tool.needed, {option, "x", option + "=y"}), "y"},
    };
    for (const auto& c : cases) {
      const Parsed parsed = tool.parse(c.arguments);
      // An empty exit status means that the parse succeeded and the tool would go on to run.
      EXPECT_FALSE(parsed.outcome.exitStatus)
          << tool.name << ", " << c.habit << ": " << parsed.outcome.err;
      EXPECT_EQ(parsed.text, c.value) << tool.name << ", " << c.habit;
    }
  }
}

// Scripts can rely on two rules checked here: what was asked for goes to stdout with status 0 and
// leaves stderr empty, and a usage error goes to stderr with status 2 and leaves stdout empty.
TEST(CommandLineHabits, HelpVersionAndUsageErrorsGoWhereScriptsLook) {
  const std::string version = tovelin::identity::kProjectVersion;
  for (const Tool& tool : everyTool()) {
    const struct {
      const char* habit;
      std::vector<std::string> arguments;
      int status;
      std::string outStart;  // what stdout starts with; empty for nothing
      std::string errStart;  // the same for stderr
    } cases[] = {
        // Without what a run needs: asking for help is never an error.
        {"--help", {"--help"}, 0, "", ""},
        {"-h after the rest", joined(tool.needed, {"-h"}), 0, "", ""},
        {"--version", {"--version"}, 0, tool.name + " " + version + "\n", ""},
        {"unknown option", joined(tool.needed, {"--no-such-option"}), 2, "", tool.name + ": "},
        {"value missing", joined(tool.needed, {tool.textOption}), 2, "", tool.name + ": "},
    };
    for (const auto& c : cases) {
      const Parsed parsed = tool.parse(c.arguments);
      const std::string where = tool.name + ", " + c.habit;
      // Has to be an ASSERT, since the next line dereferences the optional. A failure ends the
      // whole test, so the remaining cases and tools are not run.
      ASSERT_TRUE(parsed.outcome.exitStatus) << where;
      EXPECT_EQ(*parsed.outcome.exitStatus, c.status) << where;
      if (c.status == 0) {
        EXPECT_EQ(parsed.outcome.err, "") << where;
        const std::string& out = parsed.outcome.out;
        // With status 0, an empty outStart marks a help row rather than silence: the help text is
        // too long to spell out, so only its usage line and the tested option are looked for.
        if (c.outStart.empty()) {
          // Help: the usage line and every option, the one under test among them.
          EXPECT_NE(out.find("Usage: " + tool.name), std::string::npos) << where << ": " << out;
          EXPECT_NE(out.find(tool.textOption), std::string::npos) << where << ": " << out;
        } else {
          // The version output is compared as a whole, so nothing may follow the line with the
          // tool's name and version.
          EXPECT_EQ(out, c.outStart) << where;
        }
      } else {
        EXPECT_EQ(parsed.outcome.out, "") << where;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test: the message must open with the tool's name and a colon.
        EXPECT_EQ(parsed.outcome.err.rfind(c.errStart, 0), 0u)
            << where << ": " << parsed.outcome.err;
      }
    }
  }
}

TEST(CommandLineHabits, HelpShowsEveryDefaultAndWrongArgumentsFailAtOnce) {
  for (const Tool& tool : everyTool()) {
    // Parsed without the needed arguments: --help has to work on its own, even for fake-camera,
    // which otherwise needs --uid.
    const std::string help = tool.parse({"--help"}).outcome.out;
    for (const std::string& shown : tool.defaultsInHelp) {
      EXPECT_NE(help.find(shown), std::string::npos) << tool.name << " --help: " << help;
    }
    for (const std::vector<std::string>& arguments : tool.refusedAtOnce) {
      const Parsed parsed = tool.parse(joined(tool.needed, arguments));
      // Comparing the optional itself is enough here: if the parse accepted the arguments it is
      // empty, which differs from the usage status, so this fails without a dereference and the
      // loop goes on.
      EXPECT_EQ(parsed.outcome.exitStatus, kUsageErrorStatus) << tool.name << " " << arguments[0];
      EXPECT_EQ(parsed.outcome.err.rfind(tool.name + ": ", 0), 0u) << parsed.outcome.err;
    }
  }
}

TEST(CommandLineHabits, UnknownOptionIsNamedInTheError) {
  for (const Tool& tool : everyTool()) {
    const Parsed parsed = tool.parse(joined(tool.needed, {"--colour=red"}));
    // Only the option's name is searched for, so the rest of the wording stays free. The exit
    // status for an unknown option is covered by its row in
    // HelpVersionAndUsageErrorsGoWhereScriptsLook.
    EXPECT_NE(parsed.outcome.err.find("--colour"), std::string::npos)
        << tool.name << ": " << parsed.outcome.err;
  }
}

}  // namespace
}  // namespace tools
