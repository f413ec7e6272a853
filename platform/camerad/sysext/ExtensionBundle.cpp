/*
 * Finds a system extension inside an application and turns its files into a checked description,
 * or into a failure that says what is wrong. The path is located first: the identifier is
 * validated, joined to the application folder, resolved and required to stay inside it. Inspection
 * then reads Info.plist, checks the program file, and finally compares the entitlements with the
 * service name. The steps stop at the first failure, so their order decides which error a bundle
 * with several faults reports. No partly filled description is returned.
 */
#include "ExtensionBundle.h"

#include <unistd.h>

#include <system_error>

#include "ApplicationLocation.h"
#include "PropertyList.h"

namespace camerad::sysext {

namespace fs = std::filesystem;

namespace {

Failure invalid(const std::string& description) {
  return {ErrorCode::ValidationFailed, description};
}

std::string named(const std::string& identifier) { return "System extension " + identifier; }

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// The name is about to be joined to Contents/MacOS, so it must be a single component. A slash
// could lead elsewhere, and an embedded null would cut the path short in system calls.
bool isPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The signing stand-in: the app sandbox, and an application group that the
// service name lives under (the group is how the sandbox lets clients reach it).
std::optional<Failure> checkEntitlements(const fs::path& bundle, ExtensionBundle& info) {
  PropertyList::ReadStatus status = PropertyList::ReadStatus::Ok;
  const auto entitlements = PropertyList::readFile(bundle / kEntitlementsFile, &status);
  if (status == PropertyList::ReadStatus::Missing) {
    return Failure{ErrorCode::CodeSignatureInvalid, named(info.identifier) + " is not signed: " +
                                                        kEntitlementsFile + " is missing."};
  }
  if (!entitlements || !entitlements->root().isDictionary()) {
    return Failure{ErrorCode::CodeSignatureInvalid,
                   "The code signature of " + named(info.identifier) +
                       " is invalid: its entitlements are not a valid property list."};
  }
  const PlistView root = entitlements->root();
  // Comparing the optional with true refuses an absent entry, a value of another type and an
  // explicit false alike.
  if (root[kSandboxEntitlement].boolean() != true) {
    return Failure{ErrorCode::MissingEntitlement,
                   named(info.identifier) + " lacks the entitlement " + kSandboxEntitlement + "."};
  }
  const PlistView groups = root[kApplicationGroupsEntitlement];
  for (uint32_t i = 0; i < groups.size(); ++i) {
    // Empty groups are left out because every string starts with an empty prefix, which would make
    // the service name check below meaningless.
    if (auto group = groups.at(i).string(); group && !group->empty()) {
      info.applicationGroups.push_back(*group);
    }
  }
  if (info.applicationGroups.empty()) {
    return Failure{
        ErrorCode::MissingEntitlement,
        named(info.identifier) + " lacks the entitlement " + kApplicationGroupsEntitlement + "."};
  }
  // One matching group is enough, in whatever position. For example,
  // TEAM1.com.example.camera.service begins with the group TEAM1.com.example.camera.
  for (const auto& group : info.applicationGroups) {
    if (info.machServiceName.starts_with(group)) return std::nullopt;
  }
  return Failure{ErrorCode::MissingEntitlement,
                 "The service name " + info.machServiceName + " of " + named(info.identifier) +
                     " does not begin with one of its application groups (" +
                     joined(info.applicationGroups) + ")."};
}

}  // namespace

// Tracks whether the next character would open a label. In "com..example" the second dot arrives
// while a label is still due, so it is refused; a leading dot fails the same way, and a trailing
// dot leaves the flag set at the end. Underscores are accepted too. Callers rely on this before
// using an identifier as a folder name.
bool isValidBundleIdentifier(const std::string& identifier) {
  if (identifier.empty() || identifier.size() > 255) return false;
  bool labelStart = true;
  for (const char c : identifier) {
    if (c == '.') {
      if (labelStart) return false;
      labelStart = true;
      continue;
    }
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return false;
    labelStart = false;
  }
  return !labelStart;
}

Expected<ExtensionBundle> inspectExtensionBundle(const fs::path& bundlePath,
                                                 const std::string& identifier) {
  std::error_code error;
  // Resolved once here, because the later containment test compares components and needs a path
  // without symlinks or dot segments.
  const fs::path bundle = fs::canonical(bundlePath, error);
  if (error || !fs::is_directory(bundle, error)) {
    return Failure{ErrorCode::ExtensionNotFound,
                   named(identifier) + " was not found at " + bundlePath.string() + "."};
  }
  ExtensionBundle info;
  info.hostPath = bundle;
  info.identifier = identifier;

  PropertyList::ReadStatus status = PropertyList::ReadStatus::Ok;
  const auto plist = PropertyList::readFile(bundle / "Contents/Info.plist", &status);
  if (status == PropertyList::ReadStatus::Missing) {
    return invalid(named(identifier) + " has no Contents/Info.plist.");
  }
  if (!plist || !plist->root().isDictionary()) {
    return invalid("The Info.plist of " + named(identifier) + " is not a valid property list.");
  }
  const PlistView root = plist->root();
  const auto bundleIdentifier = root["CFBundleIdentifier"].string();
  if (!bundleIdentifier || bundleIdentifier->empty()) {
    return Failure{ErrorCode::ExtensionMissingIdentifier,
                   "The Info.plist of " + named(identifier) + " has no CFBundleIdentifier."};
  }
  // The folder name and the Info.plist must agree, so a bundle cannot be found under one
  // identifier and describe itself as another.
  if (*bundleIdentifier != identifier) {
    return invalid("The bundle " + identifier + ".systemextension has the identifier " +
                   *bundleIdentifier + ", not " + identifier + ".");
  }
  // Pairs each mandatory key with the field it fills. The keys are tried in this order, and the
  // first one missing or empty is named in the failure.
  struct Required {
    const char* key;
    std::string* field;
  };
  for (const Required& required : {Required{"CFBundleVersion", &info.version},
                                   Required{"CFBundleShortVersionString", &info.shortVersion},
                                   Required{"CFBundleExecutable", &info.executable}}) {
    const auto value = root[required.key].string();
    if (!value || value->empty()) {
      return invalid("The Info.plist of " + named(identifier) + " has no " + required.key + ".");
    }
    *required.field = *value;
  }
  // Must come before the path is built: joining an absolute name such as /bin/sh would discard the
  // bundle folder altogether.
  if (!isPlainFileName(info.executable)) {
    return invalid("The CFBundleExecutable of " + named(identifier) + " is not a file name.");
  }
  // Resolving follows symlinks, so a link to another file within the bundle is accepted while one
  // leading out fails the containment test. The conditions run left to right, and the later ones
  // use the program path only once it has resolved.
  const fs::path program = fs::canonical(info.programPath(), error);
  if (error || !isStrictlyInside(program, bundle) || !fs::is_regular_file(program, error) ||
      ::access(program.c_str(), X_OK) != 0) {
    return invalid("The program Contents/MacOS/" + info.executable + " of " + named(identifier) +
                   " is missing or not executable.");
  }
  const PlistView camera = root["CMIOExtension"];
  if (!camera.isDictionary()) {
    return Failure{ErrorCode::UnknownExtensionCategory,
                   named(identifier) +
                       " is not a camera extension: its Info.plist has no CMIOExtension entry."};
  }
  const auto service = camera["CMIOExtensionMachServiceName"].string();
  if (!service || service->empty()) {
    return invalid("The Info.plist of " + named(identifier) +
                   " has no CMIOExtension > CMIOExtensionMachServiceName.");
  }
  info.machServiceName = *service;
  // Runs last because it compares the groups with the service name stored just above, and it adds
  // the groups to the description.
  if (auto failure = checkEntitlements(bundle, info)) return *failure;
  return info;
}

Expected<fs::path> locateExtensionInApplication(const fs::path& applicationHostPath,
                                                const std::string& identifier) {
  if (identifier.empty()) {
    return Failure{ErrorCode::ExtensionMissingIdentifier, "The request names no system extension."};
  }
  // Checked before the join below, so the identifier adds exactly one path component.
  if (!isValidBundleIdentifier(identifier)) {
    return invalid("\"" + identifier + "\" is not a valid system extension identifier.");
  }
  const fs::path relative = fs::path(kSystemExtensionsFolder) / (identifier + ".systemextension");
  std::error_code error;
  const fs::path bundle = fs::canonical(applicationHostPath / relative, error);
  if (error || !fs::is_directory(bundle, error)) {
    return Failure{ErrorCode::ExtensionNotFound, "The application has no system extension " +
                                                     identifier + " (" + relative.string() +
                                                     " is missing)."};
  }
  // The bundle path is canonical by now, so the application path must be canonical as well; a
  // symlink within it would make a genuine bundle look as if it were outside.
  if (!isStrictlyInside(bundle, applicationHostPath)) {
    return invalid("The bundle of " + named(identifier) + " lies outside the application.");
  }
  return bundle;
}

// Location and inspection are separate so that the path can be had without reading the bundle's
// contents. Inspection receives the resolved path but the requested identifier, which must still
// match the Info.plist.
Expected<ExtensionBundle> findExtensionInApplication(const fs::path& applicationHostPath,
                                                     const std::string& identifier) {
  const auto bundle = locateExtensionInApplication(applicationHostPath, identifier);
  if (!bundle) return bundle.failure();
  return inspectExtensionBundle(*bundle, identifier);
}

}  // namespace camerad::sysext
