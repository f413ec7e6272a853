// The one way every tool reads its command line, over CLI11: `--name=value`
// and `--name value`, options anywhere on the line (also after a
// subcommand), `--help` and `--version` to stdout with status 0, usage errors
// to stderr with status 2. A tool declares its options on app() and parses.
//
// Thread-safety: none; main thread, before the tool starts its work.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tools {

// What reading a command line decided.
struct ParseOutcome {
  // Empty: the tool goes on and runs. Else it exits with this status at
  // once, after printing `out` to stdout and `err` to stderr.
  std::optional<int> exitStatus;
  std::string out;  // help or version
  std::string err;  // the usage error
};

// The exit status of a usage error, whatever CLI11 says.
inline constexpr int kUsageErrorStatus = 2;

class CommandLine {
 public:
  // `tool` is the program's name as the user types it; `summary` heads --help.
  CommandLine(std::string tool, std::string summary);
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  CLI::App& app() { return app_; }
  const std::string& tool() const { return tool_; }

  // Reads `arguments` (without the program's name).
  ParseOutcome parse(const std::vector<std::string>& arguments);

  // For main(): reads argv[1..argc), prints what the outcome says to print,
  // and returns the status to exit with, or nothing when the tool runs.
  std::optional<int> parseOrExit(int argc, char** argv);

 private:
  std::string tool_;
  CLI::App app_;
};

// A tool's options as one command line leaves them, with what it decided.
template <class Options>
struct ParsedOptions {
  ParseOutcome outcome;
  Options options;
};

// Declares a tool's options with `declare(commandLine, options)` and reads
// `arguments` into them: what a tool's main does, without exiting.
template <class Options, class Declare>
ParsedOptions<Options> parseOptions(std::string tool, std::string summary, Declare declare,
                                    const std::vector<std::string>& arguments) {
  ParsedOptions<Options> parsed;
  CommandLine commandLine(std::move(tool), std::move(summary));
  declare(commandLine, parsed.options);
  parsed.outcome = commandLine.parse(arguments);
  return parsed;
}

// A check for an option's text: a finite decimal number that is the whole
// argument and that `accept` allows; else the option is refused with
// "needs NEED, not "TEXT"".
CLI::Validator finiteNumber(std::string need, std::function<bool(double)> accept);

// The same for a whole number without sign.
CLI::Validator wholeNumber(std::string need, std::function<bool(uint64_t)> accept);

// A check that refuses an empty value with "needs WHAT".
CLI::Validator nonEmpty(std::string what);

// A finite decimal number that is the whole of `text`.
bool parseFiniteNumber(const std::string& text, double* value);

// A whole number (no sign) that is the whole of `text`.
bool parseWholeNumber(const std::string& text, uint64_t* value);

}  // namespace tools
