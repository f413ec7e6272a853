/*
 * Turns the text of a configuration file into `--key=value` arguments and puts them in front of
 * the real command line. withConfigFile finds and reads the file, configArguments parses it line
 * by line, and expanded and variable fill in each value's `$` references. A failure travels up as
 * an empty optional plus a text, and the levels add what they know on the way: the key, the line
 * number, then the file's path. Parsing reaches the environment only through the lookup it is
 * given.
 */
#include "ConfigFile.h"

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace camerad {

namespace {

// The message for an unknown key spells these names out by hand, so a new key has to be added
// there too.
constexpr std::array<std::string_view, 3> kKeys = {"root", "socket", "approval"};

// '\r' counts as blank, so a file with CRLF line ends reads the same. The result is a view into
// `text` and must not outlive it.
std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

bool isNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The value of one variable, with the XDG base folders' usual fallbacks.
std::optional<std::string> variable(const std::string& name, const EnvironmentLookup& environment) {
  // Empty counts as unset, here and for HOME below: XDG_DATA_HOME="" with HOME=/home/ada gives
  // /home/ada/.local/share.
  std::optional<std::string> value = environment(name);
  if (value && !value->empty()) return value;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kFallbacks = {{
      {"XDG_DATA_HOME", "/.local/share"},
      {"XDG_STATE_HOME", "/.local/state"},
      {"XDG_CONFIG_HOME", "/.config"},
  }};
  for (const auto& [fallbackName, underHome] : kFallbacks) {
    if (name != fallbackName) continue;
    std::optional<std::string> home = environment("HOME");
    if (home && !home->empty()) return *home + std::string(underHome);
  }
  return std::nullopt;
}

// One pass from left to right. A variable's value is appended and not scanned again, so a '$'
// inside it stays a plain character.
std::optional<std::string> expanded(std::string_view value, const EnvironmentLookup& environment,
                                    std::string* problem) {
  std::string result;
  for (size_t i = 0; i < value.size();) {
    if (value[i] != '$') {
      result += value[i++];
      continue;
    }
    // In "${HOME}x" the name starts at 2 and ends at 6, and copying resumes at 7, past the brace.
    // In "$HOME/x" it starts at 1, ends at 5 and resumes there.
    const bool braced = i + 1 < value.size() && value[i + 1] == '{';
    const size_t start = i + (braced ? 2 : 1);
    size_t end = start;
    while (end < value.size() && isNameCharacter(value[end])) ++end;
    // Catches an empty name ("$" at the end, "$/", "${}") and a brace that is not closed right
    // after the name.
    if (end == start || (braced && (end >= value.size() || value[end] != '}'))) {
      *problem = "a '$' that names no variable (write $NAME or ${NAME})";
      return std::nullopt;
    }
    const std::string name(value.substr(start, end - start));
    std::optional<std::string> replacement = variable(name, environment);
    if (!replacement) {
      *problem = "$" + name + " is not set";
      return std::nullopt;
    }
    result += *replacement;
    i = braced ? end + 1 : end;
  }
  return result;
}

// Knows both spellings, `--root /r` and `--root=/r`. Comparing with the '=' attached keeps a
// longer option that merely starts with the same letters from matching.
bool namesOption(const std::vector<std::string>& arguments, std::string_view key) {
  const std::string option = "--" + std::string(key);
  for (const std::string& argument : arguments) {
    if (argument == "--") break;
    if (argument == option || argument.starts_with(option + "=")) return true;
  }
  return false;
}

}  // namespace

EnvironmentLookup processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::vector<std::string>> configArguments(std::string_view text,
                                                        const EnvironmentLookup& environment,
                                                        std::string* problem) {
  std::vector<std::string> arguments;
  std::vector<std::string_view> seen;
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    const size_t newline = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, newline));
    // A last line without a newline is taken whole above; emptying `text` then ends the loop.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (line.empty() || line.front() == '#') continue;

    const auto fail = [&](const std::string& why) {
      *problem = "line " + std::to_string(number) + ": " + why;
      return std::nullopt;
    };
    // The first '=' splits the line, so a value may contain more of them.
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return fail("not \"key = value\"");
    const std::string_view key = trimmed(line.substr(0, equals));
    const std::string_view value = trimmed(line.substr(equals + 1));
    bool known = false;
    for (std::string_view k : kKeys) known = known || k == key;
    if (!known) return fail("unknown key \"" + std::string(key) + "\" (root, socket or approval)");
    for (std::string_view s : seen) {
      if (s == key) return fail(std::string(key) + " is set twice");
    }
    seen.push_back(key);
    // Tested before expansion, which is enough: variable() never yields an empty string, so a
    // value that is not empty stays so.
    if (value.empty()) return fail(std::string(key) + " has no value");
    std::string why;
    std::optional<std::string> full = expanded(value, environment, &why);
    if (!full) return fail(std::string(key) + ": " + why);
    arguments.push_back("--" + std::string(key) + "=" + *full);
  }
  return arguments;
}

std::optional<std::vector<std::string>> withConfigFile(const std::vector<std::string>& arguments,
                                                       const EnvironmentLookup& environment,
                                                       std::string* problem) {
  std::optional<std::string> file;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--") break;
    // A later --config replaces an earlier one. One without a value after it is passed over here
    // and stays among the arguments.
    if (arguments[i] == "--config" && i + 1 < arguments.size()) file = arguments[i + 1];
    if (arguments[i].starts_with("--config=")) file = arguments[i].substr(9);
  }
  if (!file) return arguments;

  std::ifstream stream(*file);
  if (!stream) {
    *problem = "cannot read the configuration file " + *file;
    return std::nullopt;
  }
  std::ostringstream text;
  text << stream.rdbuf();
  std::string why;
  std::optional<std::vector<std::string>> settings = configArguments(text.str(), environment, &why);
  if (!settings) {
    *problem = *file + ", " + why;
    return std::nullopt;
  }
  std::vector<std::string> merged;
  for (const std::string& setting : *settings) {
    // In "--root=/srv" the '=' is at 6, so 4 characters from position 2 give "root".
    const std::string key = setting.substr(2, setting.find('=') - 2);
    if (!namesOption(arguments, key)) merged.push_back(setting);
  }
  merged.insert(merged.end(), arguments.begin(), arguments.end());
  return merged;
}

}  // namespace camerad
