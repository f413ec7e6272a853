// Checks the assembled Tovelin.app the way the machine will use it: the
// system-extension manager must accept its extension, and its launcher must
// start the host application with the right main bundle.
#include <TovelinIdentity.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

#include "ExtensionBundle.h"
#include "PropertyList.h"

namespace {

namespace fs = std::filesystem;
using camerad::sysext::findExtensionInApplication;
using camerad::sysext::PropertyList;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The built bundle, which these tests only read: whatever launches it or makes another version
// works on a copy.
const fs::path kApp = TOVELIN_APP_PATH;
const std::string kExtensionBundle = std::string("Contents/Library/SystemExtensions/") +
                                     tovelin::identity::kExtensionIdentifier + ".systemextension";

// The exit code of a command, or -1 when it could not be started or ended without one, with its
// stdout and stderr interleaved in `output`.
struct CommandRun {
  int status;
  std::string output;
};

// Goes through the shell, so callers quote their own paths. The redirection is appended to the end
// of the text and so covers its last command.
CommandRun run(const std::string& command) {
  CommandRun result{-1, ""};
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  size_t n = 0;
  // Reads to end of file before closing: a command with more output than the pipe holds would
  // otherwise not get to finish writing.
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    result.output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Turns a failure into a marker text instead of throwing, so that a mismatch prints its own cause:
// a missing version key gives "<no CFBundleVersion>".
std::string plistString(const fs::path& path, const char* key) {
  const auto list = PropertyList::readFile(path, nullptr);
  if (!list) return "<unreadable " + path.string() + ">";
  return list->root()[key].string().value_or("<no " + std::string(key) + ">");
}

// A scratch folder laid out like a machine's root, removed with all its contents when the object
// goes.
class TemporaryMachine {
 public:
  TemporaryMachine() {
    std::string pattern = (fs::temp_directory_path() / "bundle-machine-XXXXXX").string();
    // mkdtemp fills in the pattern in place. The canonical path has no symbolic links, which
    // matters because tests compare paths under it as text.
    if (::mkdtemp(pattern.data()) != nullptr) root_ = fs::canonical(pattern);
    fs::create_directories(root_ / "Applications");
  }
  ~TemporaryMachine() {
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the test program.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

TEST(TovelinApp, ApplicationInfoPlistNamesTheApplication) {
  const fs::path plist = kApp / "Contents/Info.plist";
  EXPECT_EQ(plistString(plist, "CFBundleIdentifier"),
            std::string(tovelin::identity::kIdentifierPrefix) + ".desktop");
  EXPECT_EQ(plistString(plist, "CFBundleExecutable"),
            tovelin::identity::kHostApplicationExecutable);
  EXPECT_EQ(plistString(plist, "CFBundleVersion"), tovelin::identity::kProjectVersion);
  EXPECT_EQ(plistString(plist, "CFBundleShortVersionString"), tovelin::identity::kProjectVersion);
}

TEST(TovelinApp, CarriesEveryPiece) {
  for (const std::string& relative : std::vector<std::string>{
           "Contents/MacOS/Tovelin",
           std::string("Contents/MacOS/") + tovelin::identity::kHostApplicationExecutable,
           "Contents/Frameworks/libTovelinPlatform.so",
           "Contents/Resources/TovelinCameraBridge.node",
           "Contents/Resources/app/node_modules/tovelin-camera-bridge/index.js",
           "Contents/Resources/app/node_modules/tovelin-camera-bridge/index.d.ts",
           "Contents/Resources/app/node_modules/tovelin-camera-bridge/package.json",
           kExtensionBundle + "/Contents/Frameworks/libTovelinPlatform.so",
           kExtensionBundle + "/Contents/_CodeSignature/Entitlements.plist"}) {
    EXPECT_TRUE(fs::is_regular_file(kApp / relative)) << relative;
  }
}

TEST(TovelinApp, TheManagerAcceptsItsExtension) {
  const auto bundle = findExtensionInApplication(kApp, tovelin::identity::kExtensionIdentifier);
  // Stops here on failure, since the lines below dereference the result.
  ASSERT_TRUE(bundle.ok()) << bundle.failure().description;
  EXPECT_EQ(bundle->executable, "TovelinCameraExtension");
  EXPECT_EQ(bundle->version, tovelin::identity::kProjectVersion);
  EXPECT_THAT(bundle->machServiceName, StartsWith(tovelin::identity::kApplicationGroup));
  EXPECT_THAT(bundle->applicationGroups,
              ::testing::ElementsAre(tovelin::identity::kApplicationGroup));
}

// Gives each test its own copy of the bundle in a temporary machine, with the host executable
// replaced by a script that prints what the launcher handed over.
class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run("cp -a '" + kApp.string() + "' '" + app.string() + "'").status, 0);
    // A stand-in runtime that reports how it was started. The copy's runtime
    // is removed first: it may share its file with the machine's node.
    const fs::path runtime = app / "Contents/MacOS" / tovelin::identity::kHostApplicationExecutable;
    fs::remove(runtime);
    // The temporary stream closes at the end of this statement, so the script is complete, and no
    // longer open for writing, when it is run. `$*` joins the arguments with spaces, giving one
    // line to match.
    std::ofstream(runtime) << "#!/bin/sh\necho \"main=$TOVELIN_MAIN_BUNDLE\"\necho \"args=$*\"\n";
    fs::permissions(runtime, fs::perms::owner_all);
    const fs::path package = app / "Contents/Resources/app/package.json";
    if (!fs::exists(package)) std::ofstream(package) << "{}\n";
  }

  // `env -i` starts from an empty environment, so variables set around the test run cannot change
  // the result. `environment` goes in as NAME=value words, with any quoting done by the caller.
  CommandRun launch(const std::string& environment) {
    return run("env -i PATH='" + (machine.root() / "bin").string() + ":/usr/bin:/bin' " +
               environment + " '" + (app / "Contents/MacOS/Tovelin").string() + "' --seconds 3");
  }

  TemporaryMachine machine;
  // Must stay declared after `machine`, whose root its initialiser reads.
  fs::path app = machine.root() / "Applications/Tovelin.app";
};

TEST_F(Launcher, RunsTheHostApplicationWithTheArguments) {
  const CommandRun result = launch("TOVELIN_MACHINE_ROOT='" + machine.root().string() + "'");
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output,
              HasSubstr("args=" + (app / "Contents/Resources/app").string() + " --seconds 3"));
}

TEST_F(Launcher, NamesItsBundleAsTheMachineSeesIt) {
  struct Case {
    std::string environment;
    std::string mainBundle;
  };
  // With the machine root set, that prefix is dropped: ROOT/Applications/Tovelin.app becomes
  // /Applications/Tovelin.app. Without it the full path stays, and a main bundle already named in
  // the environment wins.
  for (const Case& c : {
           Case{"TOVELIN_MACHINE_ROOT='" + machine.root().string() + "'",
                "/Applications/Tovelin.app"},
           Case{"", app.string()},
           Case{"TOVELIN_MAIN_BUNDLE=/Applications/Other.app", "/Applications/Other.app"},
       }) {
    const CommandRun result = launch(c.environment);
    ASSERT_EQ(result.status, 0) << result.output;
    // "main=" and the newline pin both ends of the path, so a longer path with the same ending or
    // beginning does not match.
    EXPECT_THAT(result.output, HasSubstr("main=" + c.mainBundle + "\n")) << c.environment;
  }
}

TEST(MakeBundle, CopiesTheBundleWithAnotherVersion) {
  TemporaryMachine machine;
  const fs::path copy = machine.root() / "Applications/Tovelin.app";
  // The arguments are the new version, the destination and the source bundle.
  const CommandRun made = run(std::string("'") + TOVELIN_MAKE_BUNDLE + "' 1.0.10 '" +
                              copy.string() + "' '" + kApp.string() + "'");
  ASSERT_EQ(made.status, 0) << made.output;
  EXPECT_EQ(plistString(copy / "Contents/Info.plist", "CFBundleVersion"), "1.0.10");
  const fs::path extensionPlist = copy / kExtensionBundle / "Contents/Info.plist";
  EXPECT_EQ(plistString(extensionPlist, "CFBundleVersion"), "1.0.10");
  EXPECT_EQ(plistString(extensionPlist, "CFBundleShortVersionString"), "1.0.10");
  EXPECT_EQ(plistString(kApp / kExtensionBundle / "Contents/Info.plist", "CFBundleVersion"),
            tovelin::identity::kProjectVersion)
      << "the source is left alone";

  // Three refusals, each with status 2: a version that is not a number, a destination that is an
  // existing folder holding more than a bundle, and the source as its own destination. The quotes
  // keep the semicolon from the shell, so the tool receives it.
  for (const std::string& arguments :
       {"'x;y' '" + copy.string() + "'", "1.0.11 '" + machine.root().string() + "'",
        "1.0.11 '" + kApp.string() + "'"}) {
    const CommandRun refused =
        run(std::string("'") + TOVELIN_MAKE_BUNDLE + "' " + arguments + " '" + kApp.string() + "'");
    EXPECT_EQ(refused.status, 2) << arguments;
  }
  // The last refused run named the source as its destination, so this checks that it was not
  // removed on the way.
  EXPECT_TRUE(fs::exists(kApp / "Contents/Info.plist"));
}

}  // namespace
