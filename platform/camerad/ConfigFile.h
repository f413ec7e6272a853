// camerad's configuration file (`camerad --config FILE`): the machine's
// paths and approval policy for a camerad started by a service manager.
//
// One setting a line, `key = value`; blank lines and lines starting with
// '#' are skipped. Keys: root, socket, approval (the command-line options of
// the same names). In a value, $NAME and ${NAME} stand for the variable of
// camerad's environment; XDG_DATA_HOME, XDG_STATE_HOME and XDG_CONFIG_HOME
// fall back to their usual places under $HOME, and any other variable that
// is unset or empty is an error, so no path silently loses its folder.
//
// The file gives defaults only: an option on the command line wins.
//
// Thread-safety: none; main thread, before the command line is parsed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace camerad {

// A variable of the process environment, or nothing when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string&)>;

// The lookup through getenv.
EnvironmentLookup processEnvironment();

// The command-line arguments (`--key=value`) the text of a configuration
// file stands for, in its order; nothing, with `*problem` saying which line
// is wrong and why, when it is not a configuration.
std::optional<std::vector<std::string>> configArguments(std::string_view text,
                                                        const EnvironmentLookup& environment,
                                                        std::string* problem);

// `arguments` (without the program's name) with the settings of the file
// that `--config FILE` names put in front, except those whose option the
// arguments give themselves. Without --config, `arguments` as they are;
// nothing, with `*problem` set, when the file cannot be read or is wrong.
std::optional<std::vector<std::string>> withConfigFile(const std::vector<std::string>& arguments,
                                                       const EnvironmentLookup& environment,
                                                       std::string* problem);

}  // namespace camerad
