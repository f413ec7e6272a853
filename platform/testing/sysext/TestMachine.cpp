/*
 * Sets up a temporary directory that plays a machine's file system and fills it with applications
 * that carry a system extension. host maps a simulated path to its place under root_, and the
 * bundle paths are built on it. makeApplication turns an ExtensionFiles into files on disk, taking
 * the generated plist texts where the test supplies none. The destructor removes the whole tree.
 */
#include "TestMachine.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

namespace camerad::sysext::testing {

namespace fs = std::filesystem;

std::string infoPlistText(const ExtensionFiles& files) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "  <key>CFBundleIdentifier</key><string>" +
      files.plistIdentifier +
      "</string>\n"
      "  <key>CFBundleVersion</key><string>" +
      files.version +
      "</string>\n"
      "  <key>CFBundleShortVersionString</key><string>" +
      files.shortVersion +
      "</string>\n"
      "  <key>CFBundleExecutable</key><string>" +
      files.executable +
      "</string>\n"
      "  <key>CFBundlePackageType</key><string>SYSX</string>\n";
  // Without the camera category the whole dictionary is left out, and serviceName has no effect.
  if (files.cameraCategory) {
    text +=
        "  <key>CMIOExtension</key>\n  <dict>\n"
        "    <key>CMIOExtensionMachServiceName</key><string>" +
        files.serviceName + "</string>\n  </dict>\n";
  }
  return text + "</dict>\n</plist>\n";
}

std::string entitlementsText(const ExtensionFiles& files) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "  <key>com.apple.security.app-sandbox</key>" +
      std::string(files.sandbox ? "<true/>" : "<false/>") + "\n";
  // The key is written even when there are no groups, giving an empty array.
  text += "  <key>com.apple.security.application-groups</key>\n  <array>\n";
  for (const auto& group : files.groups) text += "    <string>" + group + "</string>\n";
  return text + "  </array>\n</dict>\n</plist>\n";
}

TestMachine::TestMachine() {
  std::string pattern = (fs::temp_directory_path() / "sysext-machine-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and `pattern` then holds the
  // real name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // The temporary directory may lie behind a symlink; resolving it here lets paths under root_
  // match resolved ones.
  root_ = fs::canonical(pattern);
  fs::create_directories(root_ / "Applications");
}

TestMachine::~TestMachine() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(root_, ignored);
}

fs::path TestMachine::host(const std::string& simulatedPath) const {
  // Joining an absolute path would discard root_, so the leading slash goes first:
  // "/Applications/A.app" becomes root_/Applications/A.app.
  return root_ / fs::path(simulatedPath).relative_path();
}

void TestMachine::writeFile(const fs::path& path, const std::string& contents, bool executable) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the contents are written before
  // the permissions change.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
  if (executable) {
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
}

fs::path TestMachine::extensionBundle(const std::string& applicationPath,
                                      const std::string& identifier) const {
  return host(applicationPath) / "Contents/Library/SystemExtensions" /
         (identifier + ".systemextension");
}

fs::path TestMachine::makeApplication(const std::string& simulatedPath,
                                      const ExtensionFiles& files) {
  const fs::path application = host(simulatedPath);
  writeFile(application / "Contents/Info.plist", "<plist version=\"1.0\"><dict/></plist>\n");
  const fs::path bundle = extensionBundle(simulatedPath, files.identifier);
  fs::create_directories(bundle / "Contents");
  // An unset `custom` writes the generated text, an empty one writes no file, and other text is
  // written as it stands.
  auto place = [&](const fs::path& path, const std::optional<std::string>& custom,
                   const std::string& generated) {
    if (custom && custom->empty()) return;
    writeFile(path, custom.value_or(generated));
  };
  place(bundle / "Contents/Info.plist", files.infoPlist, infoPlistText(files));
  place(bundle / "Contents/_CodeSignature/Entitlements.plist", files.entitlements,
        entitlementsText(files));
  if (files.writeProgram) {
    // With exec the shell becomes the sleep, so a signal to the started pid reaches it directly.
    writeFile(bundle / "Contents/MacOS" / files.executable, "#!/bin/sh\nexec sleep 1000\n", true);
  }
  return application;
}

}  // namespace camerad::sysext::testing
