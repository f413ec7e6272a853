/*
 * Exercises path mapping, bundles, file lookup and process information against a machine simulated
 * in a host folder. The environment is the state the tests share, so each change to it goes
 * through ScopedEnvironment, which undoes it at the end of the scope. The fixture builds one
 * application bundle in a temporary folder and then points the machine root at it. The main bundle
 * and the system version are fixed once per process, so those tests read them in child processes
 * and judge them by the exit code.
 */
#include <Foundation/Foundation.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/MachinePaths.h"
#include "core/MainBundle.h"

namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnvironment {
 public:
  // A null value removes the variable, which is how a test asks for "not set". The old value is
  // copied into a string because the pointer from getenv may no longer hold after setenv.
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that did not exist before is removed again rather than left empty.
  ~ScopedEnvironment() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly after other code had changed it.
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass literals and
  // constants.
  const char* name_;
  std::optional<std::string> old_;
};

// Two strings, an integer and a nested dictionary. The last two show that values of other types
// are left out.
const char kInfoPlist[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key>
  <string>com.tovelin.camera-extension</string>
  <key>CFBundleVersion</key>
  <string>1.0.3</string>
  <key>LSMinimumSystemVersion</key>
  <integer>13</integer>
  <key>CMIOExtension</key>
  <dict><key>CMIOExtensionMachServiceName</key><string>x</string></dict>
</dict>
</plist>
)";

// A simulated machine in a fresh host folder, with one application bundle.
class SimulatedMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tovelin-machine-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = fs::path(pattern) / "root";
    fs::create_directories(root / "Applications/Tovelin.app/Contents/MacOS");
    std::ofstream(root / "Applications/Tovelin.app/Contents/Info.plist") << kInfoPlist;
    // This file lies beside the root, inside the temporary folder. A path that climbed out with
    // ".." would find it.
    std::ofstream(fs::path(pattern) / "outside") << "not on the machine";
    // Set last, when the folders and files are already in place.
    rootVariable.emplace(platform::kMachineRootVariable, root.c_str());
  }
  void TearDown() override {
    // The variable is restored first, so that it does not name a deleted folder.
    rootVariable.reset();
    // The parent is the folder made by mkdtemp; removing only root would leave the "outside" file
    // behind.
    fs::remove_all(root.parent_path());
  }

  fs::path root;
  std::optional<ScopedEnvironment> rootVariable;
};

TEST(MachinePaths, LexicalNormalisation) {
  struct Case {
    const char* path;
    const char* expected;
  };
  // In "/a/./b/../c" the "." is dropped and ".." cancels "b", giving "/a/c". A ".." at the top has
  // nothing to cancel and disappears. Relative paths are expected back untouched.
  const Case cases[] = {
      {"/", "/"},
      {"/Applications//Tovelin.app/", "/Applications/Tovelin.app"},
      {"/a/./b/../c", "/a/c"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/a/b/../../..", "/"},
      {"relative/../path", "relative/../path"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::lexicallyNormal(c.path), c.expected) << c.path;
}

TEST(MachinePaths, WithoutARootPathsAreHostPaths) {
  ScopedEnvironment noRoot(platform::kMachineRootVariable, nullptr);
  EXPECT_EQ(platform::machineRoot(), std::nullopt);
  // Without a root the path is not even normalised: the ".." is still there.
  EXPECT_EQ(platform::hostPathFor("/Applications/../x"), "/Applications/../x");
  EXPECT_EQ(platform::simulatedPathFor("/usr/bin/node"), "/usr/bin/node");
}

TEST(MachinePaths, SimulatedAbsolutePathsMapUnderTheRoot) {
  // The trailing slash is part of the test: it must not appear twice in the mapped paths.
  ScopedEnvironment root(platform::kMachineRootVariable, "/srv/machine/");
  struct Case {
    const char* simulated;
    const char* host;
  };
  // Normalisation comes before the root is put in front, so "/../../etc/passwd" becomes
  // "/etc/passwd" and then "/srv/machine/etc/passwd". Relative paths pass through.
  const Case cases[] = {
      {"/Applications/Tovelin.app", "/srv/machine/Applications/Tovelin.app"},
      {"/", "/srv/machine"},
      {"/../../etc/passwd", "/srv/machine/etc/passwd"},
      {"/Applications/../../..", "/srv/machine"},
      {"relative/file", "relative/file"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::hostPathFor(c.simulated), c.host) << c.simulated;
  EXPECT_EQ(platform::simulatedPathFor("/srv/machine/Applications/A.app"), "/Applications/A.app");
  EXPECT_EQ(platform::simulatedPathFor("/srv/machine"), "/");
  // Sharing the leading characters is not enough: "/srv/machine2" is a sibling of the root. In the
  // next case the path is really "/srv/x", which is also outside.
  EXPECT_EQ(platform::simulatedPathFor("/srv/machine2/x"), std::nullopt);
  EXPECT_EQ(platform::simulatedPathFor("/srv/machine/../x"), std::nullopt);
}

TEST(MainBundle, ResolvedFromTheEnvironmentOrTheProgramsPlace) {
  struct Case {
    const char* root;
    const char* mainBundle;
    const char* executable;
    const char* expected;
  };
  // The cases cover both bundle suffixes, then programs that lack the layout or the suffix and so
  // get their own folder, then the override. With a root set, a program below it gets a simulated
  // path, while "/usr/bin/node" outside it keeps its host path.
  const Case cases[] = {
      {nullptr, nullptr, "/opt/Tovelin.app/Contents/MacOS/Tovelin", "/opt/Tovelin.app"},
      {nullptr, nullptr,
       "/x/Tovelin.app/Contents/Library/SystemExtensions/com.tovelin.camera-extension."
       "systemextension/Contents/MacOS/com.tovelin.camera-extension",
       "/x/Tovelin.app/Contents/Library/SystemExtensions/"
       "com.tovelin.camera-extension.systemextension"},
      {nullptr, nullptr, "/usr/bin/node", "/usr/bin"},
      {nullptr, nullptr, "/opt/Tools/Contents/MacOS/tool", "/opt/Tools/Contents/MacOS"},
      {nullptr, nullptr, "/opt/A.app/Contents/Resources/helper", "/opt/A.app/Contents/Resources"},
      {nullptr, "/Applications/Tovelin.app", "/usr/bin/node", "/Applications/Tovelin.app"},
      {"/srv/m", nullptr, "/srv/m/Applications/Tovelin.app/Contents/MacOS/Tovelin",
       "/Applications/Tovelin.app"},
      {"/srv/m", nullptr, "/usr/bin/node", "/usr/bin"},
  };
  // Both variables are set or removed in each round, so a value from the surrounding shell cannot
  // change the outcome.
  for (const Case& c : cases) {
    ScopedEnvironment root(platform::kMachineRootVariable, c.root);
    ScopedEnvironment bundle(platform::kMainBundleVariable, c.mainBundle);
    EXPECT_EQ(platform::resolveMainBundlePath(c.executable), c.expected) << c.executable;
  }
}

TEST_F(SimulatedMachineTest, BundleReportsSimulatedPathsAndReadsItsInfoPlist) {
  auto bundle = NSBundle::bundleWithPath("/Applications/Tovelin.app");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->bundlePath()->str(), "/Applications/Tovelin.app");
  EXPECT_EQ(bundle->bundleURL()->URLByAppendingPathComponent("Contents/Library")->path()->str(),
            "/Applications/Tovelin.app/Contents/Library");
  // An assertion rather than an expectation, because the next line dereferences the pointer.
  ASSERT_TRUE(bundle->bundleIdentifier());
  EXPECT_EQ(bundle->bundleIdentifier()->str(), "com.tovelin.camera-extension");
  EXPECT_EQ(bundle->objectForInfoDictionaryKey("CFBundleVersion")->str(), "1.0.3");
  // Only string values are kept.
  EXPECT_EQ(bundle->objectForInfoDictionaryKey("LSMinimumSystemVersion"), nullptr);
  EXPECT_EQ(bundle->objectForInfoDictionaryKey("CMIOExtension"), nullptr);
  EXPECT_EQ(NSBundle::bundleWithPath("/Applications/Missing.app"), nullptr);
}

TEST_F(SimulatedMachineTest, FileExistenceIsCheckedOnTheSimulatedMachine) {
  auto files = NSFileManager::defaultManager();
  struct Case {
    const char* path;
    bool exists;
  };
  // The two "outside" paths map to a file directly under the root, where there is none, although
  // the host has one beside the root.
  const Case cases[] = {
      {"/Applications/Tovelin.app", true},
      {"/Applications/Tovelin.app/Contents/Info.plist", true},
      {"/Applications/Other.app", false},
      {"/../outside", false},  // cannot climb out of the root
      {"/Applications/../../outside", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(files->fileExistsAtPath(NSString(c.path)), c.exists) << c.path;
  }
}

TEST_F(SimulatedMachineTest, MainBundleComesFromTheEnvironment) {
  // In this style the child starts the test program anew and runs this test from its beginning, so
  // it has no main bundle cached from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedEnvironment bundle(platform::kMainBundleVariable, "/Applications/Tovelin.app");
  // The main bundle is found once per process, so look in a fresh one.
  EXPECT_EXIT(
      {
        auto main = NSBundle::mainBundle();
        auto identifier = main->bundleIdentifier();
        bool ok = main == NSBundle::mainBundle() &&
                  main->bundlePath()->str() == "/Applications/Tovelin.app" && identifier &&
                  identifier->str() == "com.tovelin.camera-extension";
        // The child ran SetUp for a machine folder of its own and never runs
        // TearDown, so it removes that folder itself before it ends.
        std::error_code ignored;
        fs::remove_all(root.parent_path(), ignored);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(NSProcessInfo, IsOneSharedObject) {
  auto info = NSProcessInfo::processInfo();
  EXPECT_EQ(info, NSProcessInfo::processInfo());
  // The addresses are compared, since two equal but separate monitors would not exclude each
  // other.
  EXPECT_EQ(&info->monitor(), &NSProcessInfo::processInfo()->monitor());
  EXPECT_EQ(info->processIdentifier(), getpid());
}

TEST(NSProcessInfo, VersionComesFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* setting;
    NSOperatingSystemVersion expected;
  };
  // Two or three numeric parts are accepted. No setting, a word, a single part or four parts all
  // give 14.0.0.
  const Case cases[] = {
      {nullptr, {14, 0, 0}},    {"13.5", {13, 5, 0}}, {"12.7.4", {12, 7, 4}},
      {"fourteen", {14, 0, 0}}, {"13", {14, 0, 0}},   {"13.1.2.3", {14, 0, 0}},
  };
  for (const Case& c : cases) {
    // The child also runs this loop up to its own round, so it sees the setting of the case under
    // test.
    ScopedEnvironment version("TOVELIN_OS_VERSION", c.setting);
    // The version is read once per process.
    EXPECT_EXIT(
        {
          auto v = NSProcessInfo::processInfo()->operatingSystemVersion();
          bool ok = v.majorVersion == c.expected.majorVersion &&
                    v.minorVersion == c.expected.minorVersion &&
                    v.patchVersion == c.expected.patchVersion;
          std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << (c.setting ? c.setting : "(unset)");
  }
}

TEST(NSProcessInfo, AtLeastVersionComparesPartByPart) {
  // Built directly with a version, so the environment plays no part. Against 12.9.9 the major part
  // decides at once, 13 being above 12, and the larger later parts do not count.
  NSProcessInfo info({13, 5, 1});
  EXPECT_TRUE(info.isOperatingSystemAtLeastVersion({13, 0, 0}));
  EXPECT_TRUE(info.isOperatingSystemAtLeastVersion({13, 5, 1}));
  EXPECT_TRUE(info.isOperatingSystemAtLeastVersion({12, 9, 9}));
  EXPECT_FALSE(info.isOperatingSystemAtLeastVersion({13, 5, 2}));
  EXPECT_FALSE(info.isOperatingSystemAtLeastVersion({14, 0, 0}));
}

}  // namespace
