/*
 * Exercises the folder comparison on plain paths, then the full lookup of an application on a
 * simulated machine with real symlinks. The fixture places bundles inside and outside
 * /Applications and links them in both directions, so that the written path and the resolved path
 * disagree. Tests then check either the resolved location or the exact error code and wording. The
 * code separates a misplaced application from one that is merely missing.
 */
#include "ApplicationLocation.h"

#include <gtest/gtest.h>

#include "TestMachine.h"

namespace camerad::sysext {
namespace {

namespace fs = std::filesystem;
using testing::TestMachine;

TEST(IsStrictlyInside, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* folder;
    bool inside;
  };
  // In "/a/" the trailing separator gives an empty last component, which is skipped, so /a/b/c
  // still counts as inside. With the path "/a/" in "/a", only an empty component is left over, and
  // that is not enough.
  for (const Case& c :
       {Case{"/a/b", "/a", true}, Case{"/a/b/c", "/a/", true}, Case{"/ab", "/a", false},
        Case{"/a", "/a", false}, Case{"/a/", "/a", false}, Case{"/b/a", "/a", false}}) {
    EXPECT_EQ(isStrictlyInside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
  }
}

class LocateApplication : public ::testing::Test {
 protected:
  void SetUp() override {
    machine.makeApplication("/Applications/Example.app");
    machine.makeApplication("/Applications/Tools/Nested.app");
    machine.makeApplication("/Users/me/Outside.app");
    // This link sits in /Applications but leads out; the alias below sits outside but leads in.
    fs::create_symlink(machine.host("/Users/me/Outside.app"),
                       machine.host("/Applications/Link.app"));
    fs::create_symlink(machine.host("/Applications/Example.app"),
                       machine.host("/Users/me/Alias.app"));
    fs::create_directories(outside / "Elsewhere.app");
    fs::create_symlink(outside / "Elsewhere.app", machine.host("/Applications/Escape.app"));
  }
  // This folder is a sibling of the machine root, not a part of it, so it needs its own removal.
  void TearDown() override { fs::remove_all(outside); }

  TestMachine machine;
  // Must stay declared after the machine, since members are initialised in declaration order and
  // this one reads the root.
  fs::path outside = machine.root().string() + "-outside";
};

TEST_F(LocateApplication, AcceptsBundlesThatResolveInsideApplications) {
  struct Case {
    const char* requested;
    const char* resolved;
  };
  // The last case is accepted although it is written under /Users: the resolved location decides.
  // The one before it loses its dot component and trailing separator on resolution.
  for (const Case& c : {Case{"/Applications/Example.app", "/Applications/Example.app"},
                        Case{"/Applications/Tools/Nested.app", "/Applications/Tools/Nested.app"},
                        Case{"/Applications/./Example.app/", "/Applications/Example.app"},
                        Case{"/Users/me/Alias.app", "/Applications/Example.app"}}) {
    const auto located = locateApplication(machine.root(), c.requested, RequestKind::Activation);
    ASSERT_TRUE(located.ok()) << c.requested << ": " << located.failure().description;
    EXPECT_EQ(located->simulatedPath, c.resolved);
    EXPECT_EQ(located->hostPath, machine.host(c.resolved));
  }
}

// The refusals come from different branches. Existing bundles are judged by where they resolve,
// and /Applications itself fails because it is not strictly inside itself. Missing ones are judged
// as written: /Applications/../../Missing.app normalises to /Missing.app. A relative path is
// refused before the disk is consulted.
TEST_F(LocateApplication, RefusesBundlesOutsideApplications) {
  for (const char* requested :
       {"/Users/me/Outside.app", "/Applications/../Users/me/Outside.app", "/Applications/Link.app",
        "/Applications/Escape.app", "/Applications", "/Applications/", "/tmp/Missing.app",
        "/Applications/../../Missing.app", "Applications/Example.app", ""}) {
    const auto located = locateApplication(machine.root(), requested, RequestKind::Activation);
    ASSERT_FALSE(located.ok()) << requested;
    EXPECT_EQ(located.failure().code, ErrorCode::UnsupportedParentBundleLocation) << requested;
    EXPECT_EQ(located.failure().description,
              "The application must be in /Applications to activate system extensions.");
  }
}

TEST_F(LocateApplication, ApplicationsFolderReplacedBySymlinkLeadsNowhere) {
  fs::rename(machine.host("/Applications"), machine.host("/RealApplications"));
  // The bundle now resolves under /RealApplications, while the check compares with the unresolved
  // /Applications folder, so the two no longer match.
  fs::create_symlink(machine.host("/RealApplications"), machine.host("/Applications"));
  const auto located =
      locateApplication(machine.root(), "/Applications/Example.app", RequestKind::Activation);
  ASSERT_FALSE(located.ok());
  EXPECT_EQ(located.failure().code, ErrorCode::UnsupportedParentBundleLocation);
}

TEST_F(LocateApplication, MissingBundleInsideApplicationsIsNotFound) {
  const auto located =
      locateApplication(machine.root(), "/Applications/Missing.app", RequestKind::Activation);
  ASSERT_FALSE(located.ok());
  EXPECT_EQ(located.failure().code, ErrorCode::ExtensionNotFound);
  EXPECT_EQ(located.failure().description,
            "The application bundle /Applications/Missing.app does not exist.");
}

TEST_F(LocateApplication, DeactivationIsWordedForDeactivation) {
  const auto located =
      locateApplication(machine.root(), "/Users/me/Outside.app", RequestKind::Deactivation);
  ASSERT_FALSE(located.ok());
  EXPECT_EQ(located.failure().description,
            "The application must be in /Applications to deactivate system extensions.");
}

}  // namespace
}  // namespace camerad::sysext
