// Where a requesting application lives on the simulated machine, and whether
// it may activate system extensions from there.
//
// Thread-safety: pure functions of the file system; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "Failure.h"

namespace camerad::sysext {

enum class RequestKind { Activation, Deactivation };

struct ApplicationBundle {
  std::filesystem::path hostPath;  // canonical, on the host
  std::string simulatedPath;       // "/Applications/...", every symlink resolved
};

// True when `path` has every component of `folder` and at least one more.
// Both must be lexically normal.
bool isStrictlyInside(const std::filesystem::path& path, const std::filesystem::path& folder);

// Resolves the main bundle path `simulatedPath` of a requesting process on the
// machine whose canonical root is `machineRoot`, and accepts it only if,
// after every symlink and "..", it lies inside the machine's /Applications.
Expected<ApplicationBundle> locateApplication(const std::filesystem::path& machineRoot,
                                              std::string_view simulatedPath, RequestKind kind);

}  // namespace camerad::sysext
