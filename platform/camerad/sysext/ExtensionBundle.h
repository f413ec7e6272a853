// Reading and checking a .systemextension bundle: its Info.plist and the
// entitlements that stand in for its code signature.
//
// Thread-safety: pure functions of the file system; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Failure.h"

namespace camerad::sysext {

inline constexpr char kSystemExtensionsFolder[] = "Contents/Library/SystemExtensions";
inline constexpr char kEntitlementsFile[] = "Contents/_CodeSignature/Entitlements.plist";
inline constexpr char kSandboxEntitlement[] = "com.apple.security.app-sandbox";
inline constexpr char kApplicationGroupsEntitlement[] = "com.apple.security.application-groups";

// What the manager and the requesting application know of one copy.
struct ExtensionProperties {
  std::string identifier;
  std::string version;        // CFBundleVersion
  std::string shortVersion;   // CFBundleShortVersionString
  std::string simulatedPath;  // the copy's bundle on the simulated machine
};

struct ExtensionBundle {
  std::filesystem::path hostPath;  // canonical
  std::string identifier;
  std::string version;
  std::string shortVersion;
  std::string executable;  // CFBundleExecutable: a file name in Contents/MacOS
  std::string machServiceName;
  std::vector<std::string> applicationGroups;

  std::filesystem::path programPath() const { return hostPath / "Contents/MacOS" / executable; }
};

// Bundle identifiers are reverse-DNS names: letters, digits, '-' and '.', no
// empty label. Anything else could name a path outside the folders it is
// joined to.
bool isValidBundleIdentifier(const std::string& identifier);

// The canonical path of the bundle of extension `identifier` inside the
// application bundle, refused when it is missing or resolves outside it.
Expected<std::filesystem::path> locateExtensionInApplication(
    const std::filesystem::path& applicationHostPath, const std::string& identifier);

// Finds the extension `identifier` inside the application bundle at
// `applicationHostPath` and checks it; refuses a bundle that resolves outside
// the application.
Expected<ExtensionBundle> findExtensionInApplication(
    const std::filesystem::path& applicationHostPath, const std::string& identifier);

// Checks the bundle at `bundlePath` (Info.plist, program, entitlements) as
// the extension `identifier`.
Expected<ExtensionBundle> inspectExtensionBundle(const std::filesystem::path& bundlePath,
                                                 const std::string& identifier);

}  // namespace camerad::sysext
