// A throwaway simulated machine for the manager's tests: a temporary root
// with applications whose extension bundles can be made broken on purpose.
//
// Thread-safety: one test thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace camerad::sysext::testing {

inline constexpr char kIdentifier[] = "com.example.camera-extension";

struct ExtensionFiles {
  std::string identifier = kIdentifier;
  std::string plistIdentifier = kIdentifier;  // CFBundleIdentifier
  std::string version = "1.0";
  std::string shortVersion = "1.0";
  std::string executable = "CameraExtension";
  std::string serviceName = "TEAM1.com.example.camera.service";
  std::vector<std::string> groups = {"TEAM1.com.example.camera"};
  bool sandbox = true;
  bool cameraCategory = true;
  bool writeProgram = true;
  // Replace the generated file contents when set; an empty string deletes it.
  std::optional<std::string> infoPlist;
  std::optional<std::string> entitlements;
};

std::string infoPlistText(const ExtensionFiles& files);
std::string entitlementsText(const ExtensionFiles& files);

class TestMachine {
 public:
  TestMachine();
  ~TestMachine();
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  // Canonical host path of the machine's root.
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path host(const std::string& simulatedPath) const;

  // Lays out an application bundle at `simulatedPath` carrying one extension.
  std::filesystem::path makeApplication(const std::string& simulatedPath,
                                        const ExtensionFiles& files = {});
  std::filesystem::path extensionBundle(const std::string& applicationPath,
                                        const std::string& identifier = kIdentifier) const;

  static void writeFile(const std::filesystem::path& path, const std::string& contents,
                        bool executable = false);

 private:
  std::filesystem::path root_;
};

}  // namespace camerad::sysext::testing
