/*
 * Maps an executable path, or a process through its /proc link, to the identifier of the
 * application bundle it belongs to. The process lookup only resolves paths and leaves the decision
 * to the path lookup. Every doubt, from a wrong folder layout to an unreadable Info.plist, gives
 * "".
 */
#include "SigningIdentity.h"

#include <string_view>
#include <system_error>

#include "ApplicationLocation.h"
#include "ExtensionBundle.h"
#include "PropertyList.h"

namespace camerad::sysext {

namespace fs = std::filesystem;

std::string signingIdentifierOfExecutable(const fs::path& machineRoot, const fs::path& executable) {
  // The containment test compares components literally, so a ".." must be refused before it.
  if (!executable.is_absolute() || executable != executable.lexically_normal()) return "";
  if (!isStrictlyInside(executable, machineRoot)) return "";
  const fs::path macOS = executable.parent_path();
  const fs::path contents = macOS.parent_path();
  const fs::path bundle = contents.parent_path();
  // The bundle is tested too: if the root itself were named like an application, its own
  // Contents/MacOS would otherwise pass.
  if (macOS.filename() != "MacOS" || contents.filename() != "Contents" ||
      bundle.extension() != ".app" || !isStrictlyInside(bundle, machineRoot)) {
    return "";
  }
  PropertyList::ReadStatus status = PropertyList::ReadStatus::Ok;
  const auto info = PropertyList::readFile(contents / "Info.plist", &status);
  if (!info || !info->root().isDictionary()) return "";
  const auto name = info->root()["CFBundleExecutable"].string();
  const auto identifier = info->root()["CFBundleIdentifier"].string();
  if (!name || *name != executable.filename().string()) return "";
  if (!identifier || !isValidBundleIdentifier(*identifier)) return "";
  return *identifier;
}

std::string signingIdentifierOfProcess(const fs::path& machineRoot, pid_t pid) {
  if (pid <= 0) return "";
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error) return "";
  // The kernel reports a resolved path, so a root reached through a symlink has to be resolved
  // before the two can match.
  const fs::path root = fs::weakly_canonical(machineRoot, error);
  if (error) return "";
  // The kernel names a program that was removed or replaced "PATH (deleted)":
  // such a path never ends in a bundle's executable name, so it carries none.
  return signingIdentifierOfExecutable(root, executable);
}

}  // namespace camerad::sysext
