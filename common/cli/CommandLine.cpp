/*
 * Wraps a CLI11 app so that parsing yields a status and two texts instead of printing or exiting,
 * and supplies the checks that tools attach to their options. The constructor sets the parser's
 * rules, the tool then declares its options, and parse runs last; parseOrExit adds the printing.
 * The number checks rest on the two text parsers at the end, which turn down an argument with
 * anything left over.
 */
#include "CommandLine.h"

#include <TovelinIdentity.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace tools {

// tool_ is declared before app_, so it is already set when app_ copies the name from it.
CommandLine::CommandLine(std::string tool, std::string summary)
    : tool_(std::move(tool)), app_(std::move(summary), tool_) {
  app_.set_version_flag("--version", tool_ + " " + tovelin::identity::kProjectVersion,
                        "Print the tool's name and version and exit");
  // An option given twice keeps its last value, as shells and scripts expect;
  // options that collect every occurrence say so where they are declared.
  app_.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // A subcommand hands the options it does not know to its parent, so global
  // options may follow the subcommand.
  app_.fallthrough();
  app_.failure_message([tool = tool_](const CLI::App*, const CLI::Error& error) {
    return tool + ": " + error.what() + "\nRun " + tool + " --help to see the options.\n";
  });
}

ParseOutcome CommandLine::parse(const std::vector<std::string>& arguments) {
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  try {
    app_.parse(reversed);
    return {};
  } catch (const CLI::ParseError& error) {
    // CLI11 also throws for --help and --version, with status 0 and the text going to `out`. Other
    // errors carry CLI11's own codes, which become kUsageErrorStatus.
    std::ostringstream out;
    std::ostringstream err;
    const int status = app_.exit(error, out, err);
    return {status == 0 ? 0 : kUsageErrorStatus, out.str(), err.str()};
  }
}

std::optional<int> CommandLine::parseOrExit(int argc, char** argv) {
  // Needs argc of at least 1, since the range starts after the program's name.
  const ParseOutcome outcome = parse(std::vector<std::string>(argv + 1, argv + argc));
  std::fputs(outcome.out.c_str(), stdout);
  std::fputs(outcome.err.c_str(), stderr);
  std::fflush(stdout);
  return outcome.exitStatus;
}

namespace {

std::string refusal(const std::string& need, const std::string& text) {
  return "needs " + need + ", not \"" + text + "\"";
}

}  // namespace

CLI::Validator finiteNumber(std::string need, std::function<bool(double)> accept) {
  return CLI::Validator(
      [need, accept](std::string& text) {
        double value = 0;
        // An empty string tells CLI11 the value passed. `accept` runs only on text that parsed.
        return parseFiniteNumber(text, &value) && accept(value) ? std::string()
                                                                : refusal(need, text);
      },
      "");
}

CLI::Validator wholeNumber(std::string need, std::function<bool(uint64_t)> accept) {
  return CLI::Validator(
      [need, accept](std::string& text) {
        uint64_t value = 0;
        return parseWholeNumber(text, &value) && accept(value) ? std::string()
                                                               : refusal(need, text);
      },
      "");
}

CLI::Validator nonEmpty(std::string what) {
  return CLI::Validator(
      [what](std::string& value) { return value.empty() ? "needs " + what : std::string(); }, "");
}

bool parseFiniteNumber(const std::string& text, double* value) {
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so "12x" leaves `end` short of the text's
  // end. "1e999" overflows to infinity and "nan" parses too; isfinite turns both down.
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(parsed)) return false;
  *value = parsed;
  return true;
}

bool parseWholeNumber(const std::string& text, uint64_t* value) {
  const char* last = text.data() + text.size();
  // For an unsigned type from_chars takes neither sign nor leading space, and a number above 2^64
  // - 1 fails with out_of_range. "12x" stores 12 and still returns false, so `value` means
  // something only after true.
  const auto [end, status] = std::from_chars(text.data(), last, *value);
  return !text.empty() && status == std::errc() && end == last;
}

}  // namespace tools
