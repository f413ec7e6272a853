#include "ApplicationLocation.h"

#include <system_error>

namespace camerad::sysext {

namespace fs = std::filesystem;

namespace {

Failure outsideApplications(RequestKind kind) {
  return {ErrorCode::UnsupportedParentBundleLocation,
          kind == RequestKind::Activation
              ? "The application must be in /Applications to activate system extensions."
              : "The application must be in /Applications to deactivate system extensions."};
}

}  // namespace

bool isStrictlyInside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    // A trailing separator shows up as an empty last component.
    if (f->empty() && std::next(f) == folder.end()) break;
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end() && !p->empty();
}

Expected<ApplicationBundle> locateApplication(const fs::path& machineRoot,
                                              std::string_view simulatedPath, RequestKind kind) {
  const fs::path requested(simulatedPath);
  if (simulatedPath.empty() || simulatedPath.find('\0') != std::string_view::npos ||
      !requested.is_absolute()) {
    return outsideApplications(kind);
  }
  const fs::path applications = machineRoot / "Applications";
  std::error_code error;
  const fs::path resolved = fs::canonical(machineRoot / requested.relative_path(), error);
  if (error) {
    // Nothing to resolve: judge the path as written, so that a missing bundle
    // under /Applications reads as missing rather than as misplaced.
    if (!isStrictlyInside(requested.lexically_normal(), "/Applications")) {
      return outsideApplications(kind);
    }
    return Failure{ErrorCode::ExtensionNotFound,
                   "The application bundle " + std::string(simulatedPath) + " does not exist."};
  }
  // The machine's own Applications folder, unresolved: a symlink in its place
  // leads elsewhere and so fails this test.
  if (!isStrictlyInside(resolved, applications)) return outsideApplications(kind);
  return ApplicationBundle{resolved,
                           (fs::path("/") / resolved.lexically_relative(machineRoot)).string()};
}

}  // namespace camerad::sysext
