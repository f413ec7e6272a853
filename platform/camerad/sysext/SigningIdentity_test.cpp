/*
 * Tests the identifier lookup in two ways: with paths into prepared bundles, and with live
 * processes. The fixture builds one proper application plus near misses that each break a single
 * condition. The process test runs copies of /bin/sleep from different places, then replaces one
 * on disk while it runs. An empty result is the expected answer wherever a condition fails.
 */
#include "SigningIdentity.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "TestMachine.h"

extern char** environ;

namespace camerad::sysext {
namespace {

namespace fs = std::filesystem;
using testing::TestMachine;

// Also given to bundles that must be refused, so that accepting one by mistake would show up as
// this identifier.
constexpr char kHostIdentifier[] = "com.example.host";

// An application bundle: its Info.plist and, for the named executable, a program.
void makeApp(const fs::path& bundle, const std::string& identifier, const std::string& executable) {
  TestMachine::writeFile(bundle / "Contents/Info.plist",
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                         "<key>CFBundleIdentifier</key><string>" +
                             identifier +
                             "</string>"
                             "<key>CFBundleExecutable</key><string>" +
                             executable + "</string></dict></plist>\n");
  TestMachine::writeFile(bundle / "Contents/MacOS" / executable, "#!/bin/sh\n", true);
}

// Builds the bundles anew for each test. "Plain" lacks the .app extension, "Broken" has an
// identifier with spaces, and the bundle under `outside` is well formed but off the machine.
// "node" is a second program next to Host's main executable.
class SigningIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    makeApp(machine.host("/Applications/Host.app"), kHostIdentifier, "Host");
    makeApp(machine.host("/Users/me/Copy.app"), "com.example.copy", "Copy");
    makeApp(machine.host("/Applications/Plain"), kHostIdentifier, "Host");
    makeApp(machine.host("/Applications/Broken.app"), "not an identifier", "Broken");
    makeApp(outside / "Host.app", kHostIdentifier, "Host");
    TestMachine::writeFile(machine.host("/Applications/Host.app/Contents/MacOS/node"), "", true);
  }
  // This folder lies beside the machine's root, not in it, so the fixture removes it itself.
  void TearDown() override { fs::remove_all(outside); }

  TestMachine machine;
  // Shares the root's text as a prefix, so a plain string comparison would take it for a path on
  // the machine. Must stay declared after `machine`, which its initializer uses.
  fs::path outside = machine.root().string() + "-outside";
};

TEST_F(SigningIdentity, OnlyABundlesMainExecutableOnTheMachineCarriesItsIdentifier) {
  struct Case {
    std::string executable;
    std::string identifier;
  };
  const std::string root = machine.root().string();
  // The refused paths fail at different checks: "sub/Host" has the wrong parent folder, "Host
  // (deleted)" does not match CFBundleExecutable, the one with ".." is not normalized, and the
  // last is relative.
  for (const Case& c : {
           Case{root + "/Applications/Host.app/Contents/MacOS/Host", kHostIdentifier},
           Case{root + "/Users/me/Copy.app/Contents/MacOS/Copy", "com.example.copy"},
           // Another program inside the bundle is not the application.
           Case{root + "/Applications/Host.app/Contents/MacOS/node", ""},
           Case{root + "/Applications/Host.app/Contents/MacOS/sub/Host", ""},
           Case{root + "/Applications/Host.app/Contents/Resources/Host", ""},
           Case{root + "/Applications/Plain/Contents/MacOS/Host", ""},
           Case{root + "/Applications/Broken.app/Contents/MacOS/Broken", ""},
           Case{root + "/Applications/Missing.app/Contents/MacOS/Missing", ""},
           Case{(outside / "Host.app/Contents/MacOS/Host").string(), ""},
           Case{root + "/Applications/Host.app/Contents/MacOS/Host (deleted)", ""},
           Case{root + "/Applications/Host.app/Contents/MacOS/../MacOS/Host", ""},
           Case{"Applications/Host.app/Contents/MacOS/Host", ""},
       }) {
    EXPECT_EQ(signingIdentifierOfExecutable(machine.root(), c.executable), c.identifier)
        << c.executable;
  }
}

// A process running a copy of a real program; killed and reaped at the end.
class RunningProgram {
 public:
  // Starts `program` with the argument 30, which makes sleep end by itself after 30 seconds if it
  // is never killed. The arguments are writable arrays because argv takes non-const pointers. A
  // failed start leaves pid -1.
  explicit RunningProgram(const fs::path& program) {
    std::string path = program.string();
    char seconds[] = "30";
    char* argv[] = {path.data(), seconds, nullptr};
    if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~RunningProgram() {
    // Without this guard a failed start would call kill(-1), which signals every process the user
    // may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would kill and reap the same pid a second time.
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST_F(SigningIdentity, AProcessIsKnownByTheFileItRunsNotByItsName) {
  const fs::path executable = machine.host("/Applications/Host.app/Contents/MacOS/Host");
  // Replaces the shell script written by the fixture with a real binary. For a script,
  // /proc/PID/exe would name the interpreter and not the bundle's file.
  fs::copy_file("/bin/sleep", executable, fs::copy_options::overwrite_existing);
  // The same program under the bundle executable's name, elsewhere.
  const fs::path impostor = machine.host("/Users/me/Host");
  fs::copy_file("/bin/sleep", impostor);
  fs::permissions(impostor, fs::perms::owner_all);
  // A second name for the machine's root, to show that the lookup resolves the root it is given.
  const fs::path rootLink = machine.root().string() + "-link";
  fs::create_symlink(machine.root(), rootLink);

  RunningProgram host(executable);
  RunningProgram other(impostor);
  RunningProgram plain("/bin/sleep");
  // Stop here if a program did not start; a pid of -1 would give "" and let the negative checks
  // pass for nothing.
  ASSERT_GT(host.pid(), 0);
  ASSERT_GT(other.pid(), 0);
  ASSERT_GT(plain.pid(), 0);
  EXPECT_EQ(signingIdentifierOfProcess(machine.root(), host.pid()), kHostIdentifier);
  EXPECT_EQ(signingIdentifierOfProcess(rootLink, host.pid()), kHostIdentifier);
  EXPECT_EQ(signingIdentifierOfProcess(machine.root(), other.pid()), "");
  EXPECT_EQ(signingIdentifierOfProcess(machine.root(), plain.pid()), "");
  EXPECT_EQ(signingIdentifierOfProcess(machine.root(), 0), "");

  // Replaced on disk while it runs: what it runs is no longer the bundle's.
  const fs::path replacement = executable.string() + ".new";
  // Copied under another name and renamed over the original, because Linux refuses to write to a
  // program file that is running. The rename leaves the process on the old, now unlinked file, and
  // its /proc link then ends in " (deleted)".
  fs::copy_file("/bin/sleep", replacement);
  fs::rename(replacement, executable);
  EXPECT_EQ(signingIdentifierOfProcess(machine.root(), host.pid()), "");
  fs::remove(rootLink);
}

}  // namespace
}  // namespace camerad::sysext
