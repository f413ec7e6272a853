// Paths on the simulated machine. Private to the platform.
//
// When TOVELIN_MACHINE_ROOT names a host folder, that folder is the simulated
// machine's file system: the simulated absolute path P is the host path
// ROOT + P. Foundation reports simulated paths and opens host paths. Without
// the variable, simulated paths are host paths. Thread-safe (reads the
// environment on each call).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr const char* kMachineRootVariable = "TOVELIN_MACHINE_ROOT";

// The simulated machine's root folder on the host, without a trailing slash.
std::optional<std::string> machineRoot();

// The host path for file access to `simulatedPath`. An absolute path is
// resolved lexically first ("." and ".." removed), so it cannot leave the
// root; relative paths are host paths as they are.
std::string hostPathFor(std::string_view simulatedPath);

// The simulated path of a host path inside the root; the host path itself
// when no root is set; nullopt when the host path lies outside the root.
std::optional<std::string> simulatedPathFor(std::string_view hostPath);

// "." and ".." removed from an absolute path, never above "/"; repeated and
// trailing slashes dropped. Relative paths come back unchanged.
std::string lexicallyNormal(std::string_view path);

}  // namespace platform
