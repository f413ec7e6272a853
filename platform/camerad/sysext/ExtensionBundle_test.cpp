/*
 * Builds application bundles on a temporary machine and checks what the extension lookup accepts,
 * and how it words each refusal. Most refusals are table rows: a row alters the description of an
 * otherwise ordinary bundle, the bundle is written to disk, and the resulting error code and text
 * are compared. Two separate tests cover situations that need changes after the bundle is written,
 * such as symlinks and file permissions. The rows depend on the order of checks, since the first
 * failing one is reported.
 */
#include "ExtensionBundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "TestMachine.h"

namespace camerad::sysext {
namespace {

namespace fs = std::filesystem;
using testing::ExtensionFiles;
using ::testing::HasSubstr;
using testing::kIdentifier;
using testing::TestMachine;

constexpr char kApplication[] = "/Applications/Example.app";

TEST(ExtensionBundle, ReadsAWellFormedBundle) {
  TestMachine machine;
  ExtensionFiles files;
  // The two version strings differ, so reading one in place of the other would be noticed.
  files.version = "12";
  files.shortVersion = "1.2";
  // The service name matches only the second group, which shows that the search goes on past a
  // group that does not fit.
  files.groups = {"OTHER.group", "TEAM1.com.example.camera"};
  const fs::path application = machine.makeApplication(kApplication, files);

  const auto bundle = findExtensionInApplication(application, kIdentifier);
  ASSERT_TRUE(bundle.ok()) << bundle.failure().description;
  EXPECT_EQ(bundle->hostPath, machine.extensionBundle(kApplication));
  EXPECT_EQ(bundle->version, "12");
  EXPECT_EQ(bundle->shortVersion, "1.2");
  EXPECT_EQ(bundle->executable, "CameraExtension");
  EXPECT_EQ(bundle->machServiceName, "TEAM1.com.example.camera.service");
  EXPECT_EQ(bundle->programPath(), bundle->hostPath / "Contents/MacOS/CameraExtension");
}

// One refusal: how to alter the files before they are written, and what failure must follow. The
// name becomes part of the test's name, so it must be unique within its suite and use only letters
// and digits.
struct BrokenBundle {
  const char* name;
  std::function<void(ExtensionFiles&)> change;
  ErrorCode code;
  std::string description;
};

class RefusedBundle : public ::testing::TestWithParam<BrokenBundle> {};

// The change is applied before the application is created, so the lookup meets the fault on disk
// as it would in use. The error code must match exactly, while the description need only contain
// the expected text, which lets a row quote just the telling part.
TEST_P(RefusedBundle, IsRefusedWithAClearDescription) {
  TestMachine machine;
  ExtensionFiles files;
  GetParam().change(files);
  const fs::path application = machine.makeApplication(kApplication, files);

  const auto bundle = findExtensionInApplication(application, kIdentifier);
  ASSERT_FALSE(bundle.ok());
  EXPECT_EQ(bundle.failure().code, GetParam().code);
  EXPECT_THAT(bundle.failure().description, HasSubstr(GetParam().description));
}

// Rows that fail in the Info.plist or program checks, before the entitlements are read. A list
// that parses but has an array at its root gets the same message as one that does not parse.
INSTANTIATE_TEST_SUITE_P(
    InfoPlist, RefusedBundle,
    ::testing::Values(
        BrokenBundle{"Missing", [](ExtensionFiles& f) { f.infoPlist = ""; },
                     ErrorCode::ValidationFailed, "has no Contents/Info.plist."},
        BrokenBundle{"NotAPropertyList", [](ExtensionFiles& f) { f.infoPlist = "<plist><dict>"; },
                     ErrorCode::ValidationFailed, "is not a valid property list."},
        BrokenBundle{
            "NotADictionary",
            [](ExtensionFiles& f) { f.infoPlist = "<plist version=\"1.0\"><array/></plist>"; },
            ErrorCode::ValidationFailed, "is not a valid property list."},
        BrokenBundle{"NoIdentifier", [](ExtensionFiles& f) { f.plistIdentifier = ""; },
                     ErrorCode::ExtensionMissingIdentifier, "has no CFBundleIdentifier."},
        BrokenBundle{"OtherIdentifier",
                     [](ExtensionFiles& f) { f.plistIdentifier = "com.example.other"; },
                     ErrorCode::ValidationFailed, "has the identifier com.example.other"},
        BrokenBundle{"NoVersion", [](ExtensionFiles& f) { f.version = ""; },
                     ErrorCode::ValidationFailed, "has no CFBundleVersion."},
        BrokenBundle{"NoShortVersion", [](ExtensionFiles& f) { f.shortVersion = ""; },
                     ErrorCode::ValidationFailed, "has no CFBundleShortVersionString."},
        BrokenBundle{"ExecutableIsAPath",
                     [](ExtensionFiles& f) {
                       // The name is refused for its slashes before the program is looked for. No
                       // program is written, as this path would climb out of the bundle.
                       f.executable = "../../../../../bin/sh";
                       f.writeProgram = false;
                     },
                     ErrorCode::ValidationFailed, "is not a file name."},
        BrokenBundle{"NoProgram", [](ExtensionFiles& f) { f.writeProgram = false; },
                     ErrorCode::ValidationFailed,
                     "Contents/MacOS/CameraExtension of System extension " +
                         std::string(kIdentifier) + " is missing or not executable."},
        BrokenBundle{"NotACamera", [](ExtensionFiles& f) { f.cameraCategory = false; },
                     ErrorCode::UnknownExtensionCategory, "is not a camera extension"},
        BrokenBundle{"NoServiceName", [](ExtensionFiles& f) { f.serviceName = ""; },
                     ErrorCode::ValidationFailed, "CMIOExtensionMachServiceName"}),
    [](const auto& info) { return std::string(info.param.name); });

// These rows leave Info.plist and the program intact, because both are checked before the
// entitlements are opened.
INSTANTIATE_TEST_SUITE_P(
    Entitlements, RefusedBundle,
    ::testing::Values(
        BrokenBundle{"Unsigned", [](ExtensionFiles& f) { f.entitlements = ""; },
                     ErrorCode::CodeSignatureInvalid,
                     "is not signed: Contents/_CodeSignature/Entitlements.plist is missing."},
        BrokenBundle{"Garbled", [](ExtensionFiles& f) { f.entitlements = "\x01\x02garbage"; },
                     ErrorCode::CodeSignatureInvalid, "entitlements are not a valid property list"},
        BrokenBundle{"NoSandbox", [](ExtensionFiles& f) { f.sandbox = false; },
                     ErrorCode::MissingEntitlement,
                     "lacks the entitlement com.apple.security.app-sandbox."},
        BrokenBundle{"SandboxNotABoolean",
                     [](ExtensionFiles& f) {
                       // The string "true" is not a boolean and must not count as one. This list
                       // also has no groups, but the sandbox is checked first, so that is the
                       // entitlement named.
                       f.entitlements =
                           "<plist version=\"1.0\"><dict><key>com.apple.security.app-sandbox"
                           "</key><string>true</string></dict></plist>";
                     },
                     ErrorCode::MissingEntitlement, "com.apple.security.app-sandbox"},
        BrokenBundle{"NoGroups", [](ExtensionFiles& f) { f.groups = {}; },
                     ErrorCode::MissingEntitlement,
                     "lacks the entitlement com.apple.security.application-groups."},
        // An empty group would be a prefix of every name.
        BrokenBundle{"EmptyGroup", [](ExtensionFiles& f) { f.groups = {""}; },
                     ErrorCode::MissingEntitlement,
                     "lacks the entitlement com.apple.security.application-groups."},
        BrokenBundle{"ServiceOutsideGroups",
                     [](ExtensionFiles& f) {
                       // The first group shares the beginning TEAM1.com.example. with the service
                       // name and then differs at "other", so a partial match is not enough. Using
                       // two groups also checks that the message lists them separated by a comma.
                       f.groups = {"TEAM1.com.example.other", "TEAM2"};
                     },
                     ErrorCode::MissingEntitlement,
                     "The service name TEAM1.com.example.camera.service of System extension " +
                         std::string(kIdentifier) +
                         " does not begin with one of its application groups "
                         "(TEAM1.com.example.other, TEAM2)."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExtensionBundle, ProgramMustBeAnExecutableFileInsideTheBundle) {
  TestMachine machine;
  const fs::path application = machine.makeApplication(kApplication);
  const fs::path program = machine.extensionBundle(kApplication) / "Contents/MacOS/CameraExtension";

  // Replaces the whole mode with read and write for the owner. The file is still present and
  // regular, so only the execute check can refuse it.
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(findExtensionInApplication(application, kIdentifier).failure().code,
            ErrorCode::ValidationFailed);

  // The old program has to go first, since a symlink cannot be created over an existing file.
  fs::remove(program);
  // The target is itself executable, so the refusal that follows comes from its location: it
  // resolves to the machine root, outside the bundle.
  TestMachine::writeFile(machine.root() / "elsewhere", "#!/bin/sh\n", true);
  fs::create_symlink(machine.root() / "elsewhere", program);
  EXPECT_EQ(findExtensionInApplication(application, kIdentifier).failure().code,
            ErrorCode::ValidationFailed);
}

TEST(ExtensionBundle, LocatesOnlyBundlesInsideTheApplication) {
  TestMachine machine;
  const fs::path application = machine.makeApplication(kApplication);
  // This extension is complete and valid in its own application. The link makes it appear in the
  // first application under the right name, so only resolving the path reveals that it lives
  // elsewhere.
  ExtensionFiles borrowed;
  borrowed.identifier = "com.example.borrowed";
  machine.makeApplication("/Applications/Other.app", borrowed);
  fs::create_symlink(machine.extensionBundle("/Applications/Other.app", "com.example.borrowed"),
                     machine.extensionBundle(kApplication, "com.example.borrowed"));

  struct Case {
    std::string identifier;
    ErrorCode code;
    const char* description;
  };
  // The cases follow the order of the checks: no identifier, nothing at the expected place, a
  // malformed identifier, then a bundle that resolves outside. The name with slashes and the one
  // with an empty label are both refused before a path is built from them.
  for (const Case& c : {
           Case{"", ErrorCode::ExtensionMissingIdentifier,
                "The request names no system extension."},
           Case{"com.example.absent", ErrorCode::ExtensionNotFound,
                "The application has no system extension com.example.absent "
                "(Contents/Library/SystemExtensions/com.example.absent.systemextension is "
                "missing)."},
           Case{"../../../Example", ErrorCode::ValidationFailed,
                "\"../../../Example\" is not a valid system extension identifier."},
           Case{"com..example", ErrorCode::ValidationFailed, "is not a valid"},
           Case{"com.example.borrowed", ErrorCode::ValidationFailed,
                "lies outside the application."},
       }) {
    // Calls the locating step directly, so these failures arise without any Info.plist being read.
    const auto located = locateExtensionInApplication(application, c.identifier);
    ASSERT_FALSE(located.ok()) << c.identifier;
    EXPECT_EQ(located.failure().code, c.code) << c.identifier;
    EXPECT_THAT(located.failure().description, HasSubstr(c.description));
  }
}

}  // namespace
}  // namespace camerad::sysext
