// Real requests from a small application, through a real camerad, on a
// temporary machine whose extension is a stub program.
#include <TovelinIdentity.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "TestCamerad.h"
#include "TestMachine.h"

namespace camerad::sysext::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kApplication[] = "/Applications/Example.app";

// Every test gets a fresh temporary machine with version 1.0 of the application in place before
// its body runs. camerad is left unstarted, so that each test picks the approval policy it is
// started with.
class ThroughCamerad : public ::testing::Test {
 protected:
  void SetUp() override { ship("1.0"); }

  // Lays out the application with the stub program as its extension.
  void ship(const std::string& version) {
    ExtensionFiles files;
    files.version = version;
    // The bundle is laid out without a program of its own, and the stub is copied into its place
    // below.
    files.writeProgram = false;
    machine.makeApplication(kApplication, files);
    const fs::path program =
        machine.extensionBundle(kApplication) / "Contents/MacOS/CameraExtension";
    fs::create_directories(program.parent_path());
    // A test may ship a second version over the first, and copy_file reports an existing target as
    // an error unless told to overwrite it.
    fs::copy_file(SYSEXT_STUB_EXTENSION, program, fs::copy_options::overwrite_existing);
  }
  // The installed copy as seen from outside, under the machine's root. The extension itself is
  // told the same path without that root.
  fs::path installed() const {
    return machine.root() / "Library/SystemExtensions" / kIdentifier /
           (std::string(kIdentifier) + ".systemextension");
  }
  // The stub's record of how it was started.
  std::string launchRecord(pid_t pid) const {
    // The stub writes its record under a temporary name and renames it, so a file found under the
    // pid is already complete.
    return readFile(machine.root() / "launched" / std::to_string(pid));
  }
  // Polls for roughly ten seconds at most (1000 rounds of 10 ms). The state is read once more
  // after the loop, so an end during the last sleep still counts.
  static bool waitUntilEnded(pid_t pid) {
    for (int i = 0; i < 1000 && !hasEnded(pid); ++i) std::this_thread::sleep_for(milliseconds(10));
    return hasEnded(pid);
  }

  // The order matters: camerad is built from the machine, and members are destroyed in reverse, so
  // camerad goes while its machine still exists.
  TestMachine machine;
  TestCamerad camerad{machine};
};

TEST_F(ThroughCamerad, ActivationInstallsAndLaunchesDeactivationRemoves) {
  ASSERT_TRUE(camerad.start("auto")) << camerad.log();
  const ProgramRun activation = camerad.request("activate", kApplication);
  EXPECT_EQ(activation.output, "finished 0\n");
  const auto pid = camerad.waitForLaunch({});
  ASSERT_TRUE(pid) << camerad.log();
  // "open" means that the descriptor number handed over in the environment was a valid one inside
  // the stub.
  EXPECT_EQ(launchRecord(*pid), "bundle=/Library/SystemExtensions/" + std::string(kIdentifier) +
                                    "/" + kIdentifier + ".systemextension\nconnection=open\n");
  EXPECT_TRUE(fs::exists(installed() / "Contents/MacOS/CameraExtension"));

  const ProgramRun deactivation = camerad.request("deactivate", kApplication);
  EXPECT_EQ(deactivation.output, "finished 0\n");
  EXPECT_TRUE(waitUntilEnded(*pid));
  EXPECT_FALSE(fs::exists(installed()));
}

TEST_F(ThroughCamerad, RefusalsReachTheApplication) {
  // This is a second copy outside /Applications. The one from SetUp stays, so the deactivation
  // below fails for want of an activated extension and not because of its location.
  machine.makeApplication("/Users/me/Example.app");
  ASSERT_TRUE(camerad.start("auto")) << camerad.log();
  EXPECT_EQ(camerad.request("activate", "/Users/me/Example.app").output,
            "failed 3 The application must be in /Applications to activate system extensions.\n");
  EXPECT_EQ(camerad.request("deactivate", kApplication).output,
            "failed 4 System extension " + std::string(kIdentifier) + " is not activated.\n");
  camerad.stop();
  EXPECT_THAT(camerad.request("activate", kApplication).output,
              StartsWith("failed 1 The system extension manager is not reachable: camerad is not "
                         "running at " +
                         camerad.socketPath()));
  // Neither the refused requests nor the one sent without a camerad may have started the stub.
  EXPECT_TRUE(camerad.launches().empty());
}

TEST_F(ThroughCamerad, ManualApprovalWaitsForTheDecision) {
  ASSERT_TRUE(camerad.start("manual")) << camerad.log();
  struct Case {
    const char* action;
    bool approve;
    const char* outcome;
  };
  // The cases share one camerad and build on each other: the denied activation leaves nothing
  // installed, the approved one installs, and the deactivation needs that installed copy.
  for (const Case& c :
       {Case{"activate", false,
             "failed 13 The user did not allow system extension "
             "com.example.camera-extension to be activated.\n"},
        Case{"activate", true, "finished 0\n"}, Case{"deactivate", true, "finished 0\n"}}) {
    SCOPED_TRACE(std::string(c.action) + (c.approve ? " approved" : " denied"));
    const fs::path log = machine.root() / "waiting-client.log";
    // The client is started without waiting for it, because it ends after the decision that this
    // same thread makes further down.
    const pid_t client = camerad.startRequest(c.action, kApplication, log);
    std::optional<platform::protocol::PendingExtensionRequests> pending;
    for (int i = 0; i < 500; ++i) {
      pending = camerad.pendingRequests();
      if (pending && !pending->requests.empty()) break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    // Exactly one entry also shows that the request decided in the previous case has left the
    // list.
    ASSERT_TRUE(pending && pending->requests.size() == 1u) << camerad.log();
    const auto& request = pending->requests[0];
    EXPECT_EQ(request.identifier, kIdentifier);
    EXPECT_EQ(request.applicationPath, kApplication);
    EXPECT_EQ(request.state, platform::protocol::ExtensionRequestState::AwaitingApproval);
    // An unknown id is refused and must leave the real request waiting, or the next decision would
    // not return 0.
    EXPECT_EQ(camerad.decide(request.id + 100, true), ENOENT);
    EXPECT_EQ(camerad.decide(request.id, c.approve), 0);
    EXPECT_EQ(waitProgram(client, std::chrono::seconds(20)), 0);
    // The log is read after the client has exited, so it holds the whole output.
    EXPECT_EQ(readFile(log), std::string("needs approval\n") + c.outcome);
  }
}

TEST_F(ThroughCamerad, DenyPolicyRefusesAfterAsking) {
  ASSERT_TRUE(camerad.start("deny")) << camerad.log();
  EXPECT_EQ(camerad.request("activate", kApplication).output,
            "needs approval\nfailed 13 The user did not allow system extension "
            "com.example.camera-extension to be activated.\n");
  EXPECT_FALSE(fs::exists(installed()));
}

TEST_F(ThroughCamerad, RestartPolicyActivatesAtTheNextStart) {
  ASSERT_TRUE(camerad.start("restart")) << camerad.log();
  // The result is 1 here, not 0: the request is accepted, but nothing runs until camerad starts
  // again.
  EXPECT_EQ(camerad.request("activate", kApplication).output, "needs approval\nfinished 1\n");
  // This wait runs its full length when the test passes, so it is kept short.
  EXPECT_FALSE(camerad.waitForLaunch({}, milliseconds(300)));

  ASSERT_TRUE(camerad.start("restart")) << camerad.log();
  const auto pid = camerad.waitForLaunch({});
  ASSERT_TRUE(pid) << camerad.log();
  EXPECT_TRUE(fs::exists(installed()));
}

TEST_F(ThroughCamerad, TheApplicationDecidesAboutReplacingTheInstalledCopy) {
  ASSERT_TRUE(camerad.start("auto")) << camerad.log();
  ASSERT_EQ(camerad.request("activate", kApplication).output, "finished 0\n");
  const auto first = camerad.waitForLaunch({});
  ASSERT_TRUE(first);

  // This changes the application's bundle, while the installed copy stays at 1.0 until the next
  // activation.
  ship("1.10");
  EXPECT_EQ(camerad.request("activate", kApplication).output,
            "replace 1.0 with 1.10: yes\nfinished 0\n");
  EXPECT_TRUE(waitUntilEnded(*first));
  const auto second = camerad.waitForLaunch({*first});
  ASSERT_TRUE(second) << camerad.log();

  // Versions compare number by number: 10 is greater than 9, so 1.9 is the older one. Compared as
  // text, "1.10" would sort before "1.9" and the answer would be yes.
  ship("1.9");
  EXPECT_THAT(camerad.request("activate", kApplication).output,
              StartsWith("replace 1.10 with 1.9: no\nfailed 11 "));
  EXPECT_FALSE(hasEnded(*second)) << "the installed copy keeps running";
}

TEST_F(ThroughCamerad, ActivatedExtensionsOutliveARestartAndComeBackAfterACrash) {
  ASSERT_TRUE(camerad.start("auto")) << camerad.log();
  ASSERT_EQ(camerad.request("activate", kApplication).output, "finished 0\n");
  const auto first = camerad.waitForLaunch({});
  ASSERT_TRUE(first);

  ASSERT_TRUE(camerad.start("auto")) << camerad.log();
  // Checked without polling: the old extension must be gone by the time the new start returns.
  EXPECT_TRUE(hasEnded(*first)) << "camerad's end is the end of its extensions";
  const auto afterRestart = camerad.waitForLaunch({*first});
  ASSERT_TRUE(afterRestart) << camerad.log();

  ::kill(*afterRestart, SIGKILL);
  ASSERT_TRUE(waitUntilEnded(*afterRestart));
  // The next client that lists the devices brings it back.
  std::optional<pid_t> relaunched;
  for (int i = 0; i < 100 && !relaunched; ++i) {
    ASSERT_TRUE(camerad.listDevices());
    // Both earlier pids are passed along, so that their launches are not taken for the new one.
    relaunched = camerad.waitForLaunch({*first, *afterRestart}, milliseconds(50));
  }
  EXPECT_TRUE(relaunched) << camerad.log();
}

TEST_F(ThroughCamerad, CameractlListsAndDecidesRequestsAndSetsThePolicy) {
  ASSERT_TRUE(camerad.start("manual")) << camerad.log();
  // Runs the real command line tool against this camerad. Callers give just the subcommand, as the
  // program and socket are put in front of it.
  auto cameractl = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {SYSEXT_CAMERACTL, "--socket", camerad.socketPath()});
    const fs::path log = machine.root() / "cameractl.log";
    ProgramRun run;
    run.status = waitProgram(startProgram(arguments, {}, log), std::chrono::seconds(20));
    run.output = readFile(log);
    return run;
  };

  const fs::path log = machine.root() / "waiting-client.log";
  const pid_t client = camerad.startRequest("activate", kApplication, log);
  std::string listed;
  for (int i = 0; i < 500 && listed.find("\"id\":") == std::string::npos; ++i) {
    listed = cameractl({"--json", "requests"}).output;
  }
  const std::string prefix = "{\"requests\":[{\"id\":";
  ASSERT_THAT(listed, StartsWith(prefix));
  // The id runs from the end of the prefix to the first comma. With {"requests":[{"id":7, the
  // prefix has 19 characters and the comma is at 20, so one character, "7", is taken.
  const std::string id = listed.substr(prefix.size(), listed.find(',') - prefix.size());
  EXPECT_THAT(listed, HasSubstr("\"kind\":\"activation\",\"state\":\"awaiting-approval\""));

  // Status 1 is for a well-formed id that no waiting request has, status 2 for an argument that
  // cannot be used at all.
  EXPECT_EQ(cameractl({"approve", "999"}).status, 1);
  EXPECT_EQ(cameractl({"approve", "x"}).status, 2);
  const ProgramRun approved = cameractl({"approve", id});
  EXPECT_EQ(approved.status, 0);
  EXPECT_EQ(approved.output, "approved request " + id + "\n");
  EXPECT_EQ(waitProgram(client, std::chrono::seconds(20)), 0);
  EXPECT_EQ(readFile(log), "needs approval\nfinished 0\n");
  EXPECT_EQ(cameractl({"--json", "extensions"}).output,
            "{\"extensions\":[{\"identifier\":\"com.example.camera-extension\",\"version\":\"1.0\","
            "\"shortVersion\":\"1.0\",\"stagedVersion\":\"\",\"applicationPath\":"
            "\"/Applications/Example.app\",\"running\":true,\"deactivatesAfterRestart\":false,"
            "\"programChanged\":false}]}\n");

  EXPECT_EQ(cameractl({"--json", "deny", id}).status, 1) << "no longer waits";
  EXPECT_EQ(cameractl({"policy"}).output, "manual\n");
  EXPECT_EQ(cameractl({"policy", "sometimes"}).status, 2);
  // The new policy applies to the running camerad without a restart, as the refused deactivation
  // below shows.
  EXPECT_EQ(cameractl({"policy", "deny"}).output, "deny\n");
  EXPECT_THAT(camerad.request("deactivate", kApplication).output,
              StartsWith("needs approval\nfailed 13 "));
}

// The real application bundle: activating its extension makes its camera
// discoverable, deactivating it makes the camera go away.
TEST(ThroughCameradWithTovelinApp, DiscoveryListsTheCameraOfTheActivatedExtension) {
  TestMachine machine;
  fs::copy(SYSEXT_TOVELIN_APP, machine.root() / "Applications/Tovelin.app",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  TestCamerad camerad(machine);
  ASSERT_TRUE(camerad.start("auto")) << camerad.log();
  const std::string identifier = TOVELIN_EXTENSION_IDENTIFIER;
  // The same form as a line of the discovery program, so comparing whole outputs also requires
  // that no other camera is listed.
  const std::string camera =
      std::string(tovelin::identity::kCameraName) + "\t" + tovelin::identity::kDeviceUID + "\n";

  // Nothing is listed beforehand, so a camera found later comes from the activation.
  EXPECT_EQ(camerad.discover().output, "");
  ASSERT_EQ(camerad.request("activate", "/Applications/Tovelin.app", identifier).output,
            "finished 0\n");
  std::string found;
  // The activation can finish before the extension has published its device, hence the polling.
  for (int i = 0; i < 500 && found != camera; ++i) {
    found = camerad.discover().output;
    if (found != camera) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(found, camera) << camerad.log();

  ASSERT_EQ(camerad.request("deactivate", "/Applications/Tovelin.app", identifier).output,
            "finished 0\n");
  // Asked once, without polling: the camera must already be gone when the deactivation reports
  // that it finished.
  EXPECT_EQ(camerad.discover().output, "") << "the devices go with the program";
}

}  // namespace
}  // namespace camerad::sysext::testing
