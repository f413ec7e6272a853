/*
 * Drives the manager through its public methods on a machine laid out on disk, then checks the
 * callbacks the client received, the installed files, and the launches and stops. Processes and
 * clients are doubles that record what they are told. The fixture supplies the clock from a
 * variable, so back-off can be checked to the millisecond. Its machine, process double and log
 * outlive a manager, so a second startManager acts as a restart of camerad on the same disk.
 */
#include "SystemExtensionManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ProgramDigest.h"
#include "PropertyList.h"
#include "TestMachine.h"

namespace camerad::sysext {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::ExtensionFiles;
using ::testing::IsEmpty;
using testing::kIdentifier;
using testing::TestMachine;

constexpr char kApplication[] = "/Applications/Example.app";

class FakeProcesses : public ExtensionProcesses {
 public:
  // Handles count up from 101. A failed launch uses up neither a handle nor an entry in launches,
  // so launches.size() counts successful starts.
  std::optional<ProcessHandle> launch(const LaunchSpec& spec, std::string* error) override {
    if (failLaunches > 0) {
      --failLaunches;
      *error = "no such program";
      return std::nullopt;
    }
    launches.push_back(spec);
    return ++lastHandle;
  }
  // Only notes the call. No exit notice follows by itself; a test that needs one calls
  // extensionExited.
  void stop(const std::string& identifier, ProcessHandle handle) override {
    stops.emplace_back(identifier, handle);
  }

  std::vector<LaunchSpec> launches;
  std::vector<std::pair<std::string, ProcessHandle>> stops;
  ProcessHandle lastHandle = 100;
  int failLaunches = 0;
};

// Writes down every callback as a short line, so a test can compare the sequence.
class RecordingClient : public RequestClient {
 public:
  void needsUserApproval() override { events.push_back("needs approval"); }
  void replacementQuestion(const ExtensionProperties& installedCopy,
                           const ExtensionProperties& newCopy) override {
    // Kept whole for the tests that compare paths, since the event line holds just the versions.
    installed = installedCopy;
    replacement = newCopy;
    events.push_back("replace " + installedCopy.version + " with " + newCopy.version + "?");
  }
  void finished(int result) override { events.push_back("finished " + std::to_string(result)); }
  void failed(const Failure& failure) override {
    // The code is written as a number, so the expected texts pin the ErrorCode values: 4 for
    // ExtensionNotFound, 13 for AuthorizationRequired.
    events.push_back("failed " + std::to_string(static_cast<long>(failure.code)) + ": " +
                     failure.description);
  }

  std::vector<std::string> events;
  ExtensionProperties installed;
  ExtensionProperties replacement;
};

class SystemExtensionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { machine.makeApplication(kApplication); }

  // The old manager is destroyed before the new one is built, so two never work on the same files.
  // Activations carry over through the database on disk; waiting requests are lost with the old
  // manager.
  void startManager(ApprovalPolicy policy = ApprovalPolicy::Automatic) {
    manager.reset();
    manager = std::make_unique<SystemExtensionManager>(
        SystemExtensionManager::Options{
            .machineRoot = machine.root(),
            .policy = policy,
            .now = [this] { return now; },
            .log = [this](const std::string& line) { logLines.push_back(line); }},
        processes);
    manager->start();
  }

  // Callbacks made inside submit are already in events when the client is returned, so an
  // automatic activation can be checked at once. The id is needed only by tests that answer or
  // abandon the request.
  std::shared_ptr<RecordingClient> submit(RequestKind kind,
                                          const std::string& application = kApplication,
                                          RequestId* id = nullptr) {
    auto client = std::make_shared<RecordingClient>();
    const RequestId given = manager->submit(kind, kIdentifier, application, client);
    if (id != nullptr) *id = given;
    return client;
  }
  std::shared_ptr<RecordingClient> activate(RequestId* id = nullptr) {
    return submit(RequestKind::Activation, kApplication, id);
  }
  std::shared_ptr<RecordingClient> deactivate(RequestId* id = nullptr) {
    return submit(RequestKind::Deactivation, kApplication, id);
  }

  fs::path installed() const {
    return machine.root() / "Library/SystemExtensions" / kIdentifier /
           (std::string(kIdentifier) + ".systemextension");
  }
  // Reads the bundle on disk and not the manager's table, so it shows which copy was really
  // installed. It gives nullopt when there is no readable Info.plist.
  std::optional<std::string> installedVersion() const {
    auto list = PropertyList::readFile(installed() / "Contents/Info.plist", nullptr);
    if (!list) return std::nullopt;
    return list->root()["CFBundleVersion"].string();
  }
  // Changes the copy inside the application. The installed copy keeps its version until an
  // activation replaces it.
  void shipVersion(const std::string& version) {
    ExtensionFiles files;
    files.version = version;
    machine.makeApplication(kApplication, files);
  }

  // Members are destroyed in reverse order, so manager, declared last, goes first, while the
  // processes, clock and log it refers to still exist.
  TestMachine machine;
  FakeProcesses processes;
  Clock::time_point now{std::chrono::seconds(5000)};
  std::vector<std::string> logLines;
  std::unique_ptr<SystemExtensionManager> manager;
};

TEST_F(SystemExtensionManagerTest, AutomaticActivationInstallsLaunchesAndFinishes) {
  startManager();
  const auto client = activate();

  // A single event: the automatic policy does not announce an approval question, and with nothing
  // installed there is no replacement question.
  EXPECT_THAT(client->events, ElementsAre("finished 0"));
  EXPECT_EQ(installedVersion(), "1.0");
  ASSERT_EQ(processes.launches.size(), 1u);
  const LaunchSpec& spec = processes.launches[0];
  EXPECT_EQ(spec.identifier, kIdentifier);
  EXPECT_EQ(spec.program, installed() / "Contents/MacOS/CameraExtension");
  EXPECT_EQ(spec.machineRoot, machine.root());
  // The main bundle is a path on the simulated machine, without the host's root in front, while
  // program above is a host path.
  EXPECT_EQ(spec.mainBundle, "/Library/SystemExtensions/" + std::string(kIdentifier) + "/" +
                                 kIdentifier + ".systemextension");
  EXPECT_EQ(spec.machServiceName, "TEAM1.com.example.camera.service");
  ASSERT_EQ(manager->extensions().size(), 1u);
  EXPECT_TRUE(manager->extensions()[0].running);
  EXPECT_TRUE(fs::exists(machine.root() / "Library/SystemExtensions/db.plist"));
}

TEST_F(SystemExtensionManagerTest, RefusedRequestsChangeNothing) {
  machine.makeApplication("/Users/me/Example.app");
  ExtensionFiles unsigned_;
  unsigned_.entitlements = "";
  machine.makeApplication("/Applications/Unsigned.app", unsigned_);
  startManager();
  struct Case {
    RequestKind kind;
    const char* application;
    ErrorCode code;
  };
  // The first three cases fail while the application or its bundle is examined. The last has a
  // good application and fails because the table is empty, so it covers the final step of check.
  for (const Case& c :
       {Case{RequestKind::Activation, "/Users/me/Example.app",
             ErrorCode::UnsupportedParentBundleLocation},
        Case{RequestKind::Activation, "/Applications/Missing.app", ErrorCode::ExtensionNotFound},
        Case{RequestKind::Activation, "/Applications/Unsigned.app",
             ErrorCode::CodeSignatureInvalid},
        Case{RequestKind::Deactivation, "/Users/me/Example.app",
             ErrorCode::UnsupportedParentBundleLocation},
        Case{RequestKind::Deactivation, kApplication, ErrorCode::ExtensionNotFound}}) {
    const auto client = submit(c.kind, c.application);
    // One event means the request failed in check, before any question was put to the user or the
    // requester.
    ASSERT_EQ(client->events.size(), 1u) << c.application;
    EXPECT_THAT(client->events[0],
                ::testing::StartsWith("failed " + std::to_string(static_cast<long>(c.code))));
  }
  EXPECT_THAT(processes.launches, IsEmpty());
  EXPECT_FALSE(fs::exists(installed()));
  EXPECT_THAT(manager->extensions(), IsEmpty());
}

TEST_F(SystemExtensionManagerTest, DeactivatingWhatIsNotActivatedSaysSo) {
  startManager();
  // Nothing is waiting here either, so submit cannot treat the request as the withdrawal of an
  // activation.
  EXPECT_THAT(deactivate()->events, ElementsAre("failed 4: System extension " +
                                                std::string(kIdentifier) + " is not activated."));
}

TEST_F(SystemExtensionManagerTest, ActivationFollowsThePolicy) {
  const std::string denied = "failed 13: The user did not allow system extension " +
                             std::string(kIdentifier) + " to be activated.";
  struct Case {
    ApprovalPolicy policy;
    std::vector<std::string> events;
    bool launched;
    bool installed;
  };
  // Each case gets its own machine, processes and manager, since the first one leaves a copy
  // installed and the next would be asked about replacing it.
  for (const Case& c : {
           Case{ApprovalPolicy::Automatic, {"finished 0"}, true, true},
           Case{ApprovalPolicy::Deny, {"needs approval", denied}, false, false},
           Case{ApprovalPolicy::Restart, {"needs approval", "finished 1"}, false, false},
           Case{ApprovalPolicy::Manual, {"needs approval"}, false, false},
       }) {
    SCOPED_TRACE(approvalPolicyWord(c.policy));
    TestMachine fresh;
    fresh.makeApplication(kApplication);
    FakeProcesses freshProcesses;
    // No clock is given, so the default real one is used; none of these outcomes depends on time.
    SystemExtensionManager subject(
        {.machineRoot = fresh.root(), .policy = c.policy, .log = [](const std::string&) {}},
        freshProcesses);
    subject.start();
    auto client = std::make_shared<RecordingClient>();
    subject.submit(RequestKind::Activation, kIdentifier, kApplication, client);
    // Compares the whole sequence, so an extra callback fails the test as much as a missing one.
    EXPECT_EQ(client->events, c.events);
    EXPECT_EQ(freshProcesses.launches.size(), c.launched ? 1u : 0u);
    EXPECT_EQ(fs::exists(fresh.root() / "Library/SystemExtensions" / kIdentifier /
                         (std::string(kIdentifier) + ".systemextension")),
              c.installed);
  }
}

TEST_F(SystemExtensionManagerTest, ManualApprovalWaitsForTheUser) {
  startManager(ApprovalPolicy::Manual);
  RequestId id = 0;
  const auto client = activate(&id);

  const auto pending = manager->pendingRequests();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, id);
  EXPECT_EQ(pending[0].kind, RequestKind::Activation);
  EXPECT_EQ(pending[0].state, RequestState::AwaitingApproval);
  EXPECT_EQ(pending[0].identifier, kIdentifier);
  EXPECT_EQ(pending[0].applicationPath, kApplication);
  EXPECT_FALSE(manager->answerReplacement(id, true)) << "no replacement question was asked";
  // An id that was not handed out is refused and leaves the waiting request as it was, which the
  // approval below relies on.
  EXPECT_FALSE(manager->approve(id + 1));

  EXPECT_TRUE(manager->approve(id));
  EXPECT_THAT(client->events, ElementsAre("needs approval", "finished 0"));
  EXPECT_EQ(processes.launches.size(), 1u);
  EXPECT_THAT(manager->pendingRequests(), IsEmpty());
  // approve took the request out of waiting_, so the id no longer leads to anything.
  EXPECT_FALSE(manager->approve(id)) << "a request is approved once";
}

TEST_F(SystemExtensionManagerTest, ManualDenialFailsTheRequest) {
  startManager(ApprovalPolicy::Manual);
  RequestId id = 0;
  const auto client = activate(&id);
  EXPECT_TRUE(manager->deny(id));
  EXPECT_THAT(client->events,
              ElementsAre("needs approval", "failed 13: The user did not allow system extension " +
                                                std::string(kIdentifier) + " to be activated."));
  // The first denial ended the request, so a second one finds nothing and the client is not called
  // again.
  EXPECT_FALSE(manager->deny(id));
  EXPECT_THAT(processes.launches, IsEmpty());
}

TEST_F(SystemExtensionManagerTest, ANewerRequestSupersedesAWaitingOne) {
  startManager(ApprovalPolicy::Manual);
  RequestId first = 0;
  const auto older = activate(&first);
  RequestId second = 0;
  const auto newer = activate(&second);
  // The older client is told within the second submit. The newer request then waits alone, under
  // its own id.
  EXPECT_THAT(older->events,
              ElementsAre("needs approval", "failed 12: A newer request for system extension " +
                                                std::string(kIdentifier) + " replaced this one."));
  ASSERT_EQ(manager->pendingRequests().size(), 1u);
  EXPECT_EQ(manager->pendingRequests()[0].id, second);
  EXPECT_FALSE(manager->approve(first));
}

TEST_F(SystemExtensionManagerTest, DeactivatingWhatWaitsForApprovalWithdrawsTheActivation) {
  startManager(ApprovalPolicy::Manual);
  RequestId first = 0;
  const auto activation = activate(&first);
  // Finished without an approval question even under Manual: nothing is activated, so submit ends
  // the request itself after failing the waiting activation.
  EXPECT_THAT(deactivate()->events, ElementsAre("finished 0"));
  EXPECT_THAT(activation->events,
              ElementsAre("needs approval", "failed 12: A newer request for system extension " +
                                                std::string(kIdentifier) + " replaced this one."));
  EXPECT_THAT(manager->pendingRequests(), IsEmpty());
  EXPECT_FALSE(manager->approve(first));
  EXPECT_THAT(manager->extensions(), IsEmpty());
}

TEST_F(SystemExtensionManagerTest, AnAbandonedRequestIsForgottenSilently) {
  startManager(ApprovalPolicy::Manual);
  RequestId id = 0;
  const auto client = activate(&id);
  manager->abandon(id);
  EXPECT_THAT(manager->pendingRequests(), IsEmpty());
  EXPECT_FALSE(manager->approve(id));
  // No failure event follows, because abandon erases the request without calling its client.
  EXPECT_THAT(client->events, ElementsAre("needs approval"));
}

TEST_F(SystemExtensionManagerTest, DeactivationFollowsThePolicy) {
  const std::string denied = "failed 13: The user did not allow system extension " +
                             std::string(kIdentifier) + " to be deactivated.";
  struct Case {
    ApprovalPolicy policy;
    std::vector<std::string> events;
    bool stopped;
  };
  for (const Case& c : {Case{ApprovalPolicy::Automatic, {"finished 0"}, true},
                        Case{ApprovalPolicy::Deny, {"needs approval", denied}, false},
                        Case{ApprovalPolicy::Restart, {"needs approval", "finished 1"}, false}}) {
    SCOPED_TRACE(approvalPolicyWord(c.policy));
    // Takes the database along with the installed copy, so each case starts from an empty machine
    // although the fixture is shared.
    fs::remove_all(machine.root() / "Library");
    processes = FakeProcesses();
    startManager();
    activate();
    // The run started by the activation. The stop is expected to name this very handle.
    const ProcessHandle handle = processes.lastHandle;
    // Set after the activation, so that the extension is installed automatically and the policy
    // under test applies to the deactivation alone.
    manager->setPolicy(c.policy);
    EXPECT_EQ(deactivate()->events, c.events);
    if (c.stopped) {
      EXPECT_THAT(processes.stops, ElementsAre(std::pair(std::string(kIdentifier), handle)));
      // The extension's whole folder has to be gone, not just the bundle inside it.
      EXPECT_FALSE(fs::exists(installed().parent_path()));
      EXPECT_THAT(manager->extensions(), IsEmpty());
    } else {
      // Denied and delayed deactivations look the same from here: the program runs on, the copy
      // stays and the record is still listed. They differ in the events compared above.
      EXPECT_THAT(processes.stops, IsEmpty());
      EXPECT_TRUE(fs::exists(installed()));
      EXPECT_EQ(manager->extensions().size(), 1u);
    }
  }
}

TEST_F(SystemExtensionManagerTest, ManualDeactivationWaitsForApproval) {
  startManager();
  activate();
  manager->setPolicy(ApprovalPolicy::Manual);
  RequestId id = 0;
  const auto client = deactivate(&id);
  ASSERT_EQ(manager->pendingRequests().size(), 1u);
  EXPECT_EQ(manager->pendingRequests()[0].kind, RequestKind::Deactivation);
  // Until the approval the program must keep running; the stop is counted only after approve.
  EXPECT_THAT(processes.stops, IsEmpty());
  EXPECT_TRUE(manager->approve(id));
  EXPECT_THAT(client->events, ElementsAre("needs approval", "finished 0"));
  EXPECT_EQ(processes.stops.size(), 1u);
  EXPECT_FALSE(fs::exists(installed()));
}

TEST_F(SystemExtensionManagerTest, AnInstalledCopyIsReplacedOnlyWhenTheRequesterAgrees) {
  startManager();
  activate();
  // Remembered now, because the accepted replacement below must stop this run and then start
  // another.
  const ProcessHandle first = processes.lastHandle;
  shipVersion("2.0");

  RequestId id = 0;
  const auto declined = activate(&id);
  // Under Automatic no approval is asked, but the replacement question still is, since that answer
  // belongs to the requester and not to the user.
  EXPECT_THAT(declined->events, ElementsAre("replace 1.0 with 2.0?"));
  EXPECT_EQ(declined->installed.simulatedPath, "/Library/SystemExtensions/" +
                                                   std::string(kIdentifier) + "/" + kIdentifier +
                                                   ".systemextension");
  // The new copy is described by its place inside the application, the old one by its place in the
  // system folder.
  EXPECT_EQ(declined->replacement.simulatedPath, std::string(kApplication) +
                                                     "/Contents/Library/SystemExtensions/" +
                                                     kIdentifier + ".systemextension");
  EXPECT_EQ(manager->pendingRequests()[0].state, RequestState::AwaitingReplacementAnswer);
  EXPECT_FALSE(manager->approve(id)) << "only an approval question is approved";
  EXPECT_TRUE(manager->answerReplacement(id, false));
  EXPECT_THAT(declined->events[1],
              ::testing::StartsWith("failed 11: The request to activate system extension"));
  EXPECT_EQ(installedVersion(), "1.0");
  // Declining must leave the old program running, so not even a brief stop is allowed.
  EXPECT_THAT(processes.stops, IsEmpty());

  // A new request with its own id, as the declined one is finished. The application still ships
  // 2.0, so the same question comes again.
  const auto accepted = activate(&id);
  EXPECT_TRUE(manager->answerReplacement(id, true));
  EXPECT_THAT(accepted->events, ElementsAre("replace 1.0 with 2.0?", "finished 0"));
  EXPECT_EQ(installedVersion(), "2.0");
  EXPECT_THAT(processes.stops, ElementsAre(std::pair(std::string(kIdentifier), first)));
  // One launch from the first activation and one from the accepted replacement.
  EXPECT_EQ(processes.launches.size(), 2u);
  EXPECT_EQ(manager->extensions()[0].record.active->version, "2.0");
}

TEST_F(SystemExtensionManagerTest, ApprovalComesBeforeTheReplacementQuestion) {
  startManager();
  activate();
  manager->setPolicy(ApprovalPolicy::Manual);
  RequestId id = 0;
  const auto client = activate(&id);
  EXPECT_THAT(client->events, ElementsAre("needs approval"));
  // approve parks the request again under the same id for the second question, so one id serves
  // for both answers.
  ASSERT_TRUE(manager->approve(id));
  ASSERT_TRUE(manager->answerReplacement(id, true));
  // Both versions are 1.0, which shows that the question does not depend on a version change.
  EXPECT_THAT(client->events, ElementsAre("needs approval", "replace 1.0 with 1.0?", "finished 0"));
}

TEST_F(SystemExtensionManagerTest, ActivatedExtensionsAreLaunchedAgainAfterARestart) {
  startManager();
  activate();
  // Builds a second manager on the same disk. Everything it knows about the extension comes from
  // the database the first one saved.
  startManager();
  ASSERT_EQ(processes.launches.size(), 2u);
  EXPECT_EQ(processes.launches[1].program, processes.launches[0].program);
  ASSERT_EQ(manager->extensions().size(), 1u);
  EXPECT_EQ(manager->extensions()[0].record.active->version, "1.0");
  EXPECT_EQ(manager->extensions()[0].record.active->applicationPath, kApplication);
}

TEST_F(SystemExtensionManagerTest, RestartPolicyTakesEffectAtTheNextStart) {
  startManager(ApprovalPolicy::Restart);
  // The first start has nothing to apply, and the activation only stages its copy, so nothing is
  // launched yet.
  EXPECT_THAT(activate()->events, ElementsAre("needs approval", "finished 1"));
  EXPECT_THAT(processes.launches, IsEmpty());

  // This start promotes the staged copy to the installed one and launches it, which gives the
  // single launch expected below.
  startManager(ApprovalPolicy::Restart);
  EXPECT_EQ(installedVersion(), "1.0");
  ASSERT_EQ(processes.launches.size(), 1u);

  EXPECT_THAT(deactivate()->events, ElementsAre("needs approval", "finished 1"));
  EXPECT_TRUE(fs::exists(installed())) << "stays until the restart";
  // This start finds the record flagged, removes the copy and drops the record before the
  // launching step, so the launch count stays at 1.
  startManager(ApprovalPolicy::Restart);
  EXPECT_FALSE(fs::exists(installed()));
  EXPECT_EQ(processes.launches.size(), 1u);
  EXPECT_THAT(manager->extensions(), IsEmpty());
}

TEST_F(SystemExtensionManagerTest, ARestartStagedReplacementKeepsTheOldCopyRunningUntilThen) {
  startManager();
  activate();
  shipVersion("2.0");
  manager->setPolicy(ApprovalPolicy::Restart);
  RequestId id = 0;
  const auto client = activate(&id);
  // The answer leads to staging and not to installing, because the request kept the Restart policy
  // it was submitted under.
  ASSERT_TRUE(manager->answerReplacement(id, true));
  EXPECT_THAT(client->events, ElementsAre("needs approval", "replace 1.0 with 2.0?", "finished 1"));
  EXPECT_EQ(installedVersion(), "1.0");
  EXPECT_THAT(processes.stops, IsEmpty());

  // Starts under Automatic: what was staged is applied from the saved table, whatever the policy
  // is now.
  startManager();
  EXPECT_EQ(installedVersion(), "2.0");
  EXPECT_EQ(manager->extensions()[0].record.active->version, "2.0");
}

TEST_F(SystemExtensionManagerTest, AnUnreadableDatabaseIsSetAsideNotFatal) {
  TestMachine::writeFile(machine.root() / "Library/SystemExtensions/db.plist", "garbage");
  startManager();
  EXPECT_THAT(manager->extensions(), IsEmpty());
  // The file was renamed and not deleted. The activation below then writes a new database in its
  // place.
  EXPECT_TRUE(fs::exists(machine.root() / "Library/SystemExtensions/db.plist.unreadable"));
  EXPECT_THAT(activate()->events, ElementsAre("finished 0"));
}

TEST_F(SystemExtensionManagerTest, AnExitedProgramStartsAgainOnDemandWithBackoff) {
  startManager();
  activate();
  // One below the current handle stands for an older run, whose notice must not mark the present
  // one as ended.
  manager->extensionExited(kIdentifier, processes.lastHandle - 1);
  EXPECT_TRUE(manager->extensions()[0].running) << "a stale exit notice changes nothing";

  manager->extensionExited(kIdentifier, processes.lastHandle);
  EXPECT_FALSE(manager->extensions()[0].running);
  // The clock has not moved since the launch, so the program exited after no time at all, and
  // still the first retry is allowed immediately.
  manager->deviceListDemanded();
  EXPECT_EQ(processes.launches.size(), 2u) << "the first early exit is retried at once";
  manager->deviceListDemanded();
  EXPECT_EQ(processes.launches.size(), 2u) << "a running program is not started twice";

  // The second run lasts 100 ms and its exit starts a wait of 500 ms. A demand 499 ms after the
  // exit is still refused, and one more millisecond allows the third launch.
  now += std::chrono::milliseconds(100);
  manager->extensionExited(kIdentifier, processes.lastHandle);
  manager->deviceListDemanded();
  EXPECT_EQ(processes.launches.size(), 2u) << "a second early exit waits";
  now += std::chrono::milliseconds(499);
  manager->deviceListDemanded();
  EXPECT_EQ(processes.launches.size(), 2u);
  now += std::chrono::milliseconds(1);
  manager->deviceListDemanded();
  EXPECT_EQ(processes.launches.size(), 3u);
}

TEST_F(SystemExtensionManagerTest, AProgramThatCannotStartIsTriedAgainOnDemand) {
  startManager();
  // Only the next launch fails. The activation still finishes with 0, because the copy is
  // installed and recorded before the program is started.
  processes.failLaunches = 1;
  EXPECT_THAT(activate()->events, ElementsAre("finished 0"));
  EXPECT_FALSE(manager->extensions()[0].running);
  // The failed start counts as a first early exit, which may be retried at once, so the clock need
  // not move.
  manager->deviceListDemanded();
  EXPECT_TRUE(manager->extensions()[0].running);
}

// Replacing the installed program (under the machine's root) is not a way
// in: camerad launches only what the user approved, across its own restarts.
TEST_F(SystemExtensionManagerTest, AProgramChangedSinceItsApprovalIsNeverLaunched) {
  startManager();
  EXPECT_THAT(activate()->events, ElementsAre("finished 0"));
  const fs::path program = installed() / "Contents/MacOS/CameraExtension";
  // Computed from the installed file, while the manager hashed the application's copy, so the
  // comparison below also shows that the two are the same.
  const auto approved = programDigest(program, nullptr);
  ASSERT_TRUE(approved.has_value());
  ASSERT_EQ(manager->extensions().size(), 1u);
  EXPECT_EQ(manager->extensions()[0].record.active->programDigest, *approved);
  ASSERT_EQ(processes.launches.size(), 1u);

  std::ifstream original(program, std::ios::binary);
  // Kept so that the approved program can be put back at the end of each case.
  const std::string approvedBytes{std::istreambuf_iterator<char>(original), {}};
  struct Case {
    const char* what;
    std::string bytes;
  };
  for (const Case& c : {Case{"another program", "#!/bin/sh\nexec /bin/true\n"},
                        Case{"one byte more", approvedBytes + "\n"}, Case{"empty", ""}}) {
    SCOPED_TRACE(c.what);
    // Each case begins with a running program: the one from the activation at first, later the one
    // started after the previous case restored the file.
    manager->extensionExited(kIdentifier, processes.lastHandle);
    const fs::path replacement = program.string() + ".new";
    TestMachine::writeFile(replacement, c.bytes, true);
    // The new content is written beside the program and renamed over it, so the path the manager
    // launches stays the same while the file behind it changes.
    fs::rename(replacement, program);
    // Drops the line about the exit, so that the refusal is the one line left to check.
    logLines.clear();
    // A minute is longer than the back-off at this point, so a launch that fails to happen is due
    // to the digest and not to waiting.
    now += std::chrono::minutes(1);
    manager->deviceListDemanded();
    EXPECT_EQ(processes.launches.size(), 1u);
    EXPECT_FALSE(manager->extensions()[0].running);
    EXPECT_TRUE(manager->extensions()[0].programChanged);
    ASSERT_EQ(logLines.size(), 1u);
    EXPECT_THAT(logLines[0], ::testing::StartsWith("refusing to start " + program.string() +
                                                   ": its SHA-256 is "));
    EXPECT_THAT(logLines[0], ::testing::HasSubstr("approved " + *approved));
    // Nor after camerad starts again.
    startManager();
    // The new manager has only the saved digest to go by. Its refusal shows that the digest is
    // kept in the database and checked at start as well.
    EXPECT_EQ(processes.launches.size(), 1u);
    EXPECT_TRUE(manager->extensions()[0].programChanged);
    // The approved program back in place: it runs again.
    TestMachine::writeFile(replacement, approvedBytes, true);
    fs::rename(replacement, program);
    // The refusal at the restart counted as an early exit, so time has to pass before the next
    // demand.
    now += std::chrono::minutes(1);
    manager->deviceListDemanded();
    EXPECT_EQ(processes.launches.size(), 2u);
    EXPECT_FALSE(manager->extensions()[0].programChanged);
    // Brings the count back to 1, which the checks in the next case expect.
    processes.launches.pop_back();
  }
}

TEST_F(SystemExtensionManagerTest, AnEntryWithoutARecordedDigestIsNotLaunched) {
  startManager();
  activate();
  // Destroyed before its database is edited, so the change is made while no manager is using the
  // file.
  manager.reset();
  const fs::path database = machine.root() / "Library/SystemExtensions/db.plist";
  LoadedTable loaded = loadActivationTable(database);
  // Leaves the rest of the entry intact, so the missing digest is the one reason for the refusal.
  loaded.table.at(kIdentifier).active->programDigest.clear();
  ASSERT_TRUE(saveActivationTable(database, loaded.table, nullptr));
  logLines.clear();
  startManager();
  // The one launch is from the activation; the start after the edit added none.
  EXPECT_EQ(processes.launches.size(), 1u);
  // A start that has nothing to apply logs nothing of its own, so the single line is the refusal.
  ASSERT_EQ(logLines.size(), 1u);
  EXPECT_THAT(logLines[0], ::testing::HasSubstr("none was recorded"));
}

}  // namespace
}  // namespace camerad::sysext
