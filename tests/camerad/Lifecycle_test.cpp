// Processes coming and going: a client that dies, an extension that exits,
// camerad itself restarting, and who may publish.
#include <CoreMediaIO/CMIOHardware.h>
#include <PlatformTesting/CameradTesting.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "CameraService.h"
#include "CameradFixture.h"
#include "Cmio.h"
#include "Daemon.h"
#include "Frames.h"

namespace camerad_testing {
namespace {

// Asks again on each try, because the count changes only once the event under test has worked its
// way through to the extension. The whole line is compared, so an expected 2 matches only
// "outstanding 2".
bool outstandingIs(ChildProcess& extension, size_t expected) {
  return eventually([&] {
    extension.send("outstanding");
    return extension.waitForLine("outstanding") == "outstanding " + std::to_string(expected);
  });
}

TEST_F(CameradTest, KilledClientHasItsStreamsStoppedAndItsFramesReturned) {
  auto extension = startExtension();
  // Told to hold, the viewer keeps both frames, so they still count as outstanding when it dies.
  auto viewer = startViewer("Test Out", /*hold=*/true);
  ASSERT_TRUE(extension->waitForLine("start out"));
  extension->send("send 2");
  ASSERT_TRUE(viewer->waitForLine("frame"));
  ASSERT_TRUE(viewer->waitForLine("frame"));
  ASSERT_TRUE(outstandingIs(*extension, 2));

  // Taken while the viewer still runs, to match the extension's disconnect line further down.
  pid_t viewerPid = viewer->pid();
  // SIGKILL cannot be caught, so the viewer gets no chance to stop its stream or give back a
  // frame. The stop, the disconnect and the drop from 2 outstanding frames to 0 must come about
  // without its help.
  viewer->signal(SIGKILL);
  EXPECT_TRUE(extension->waitForLine("stop out"));
  EXPECT_TRUE(extension->waitForLine("disconnect " + std::to_string(viewerPid)));
  EXPECT_TRUE(outstandingIs(*extension, 0));
  auto report = status();
  EXPECT_EQ(report.streams.at(0).startedBy, 0u);
  EXPECT_EQ(report.totals.framesHeld, 0u);
}

TEST_F(CameradTest, ExtensionExitMakesItsCameraVanishAndItMayPublishAgain) {
  auto extension = startExtension();
  CMIODeviceID device = findDevice(kTestDeviceUid);
  CMIOStreamID output = findStream(device, "Test Out");
  CMIOStreamID sink = findStream(device, "Test Sink");
  ASSERT_EQ(CMIODeviceStartStream(device, output), 0);

  extension->send("exit");
  ASSERT_TRUE(extension->wait());
  // Polled, because camerad may notice the exit a little after wait() has returned here.
  ASSERT_TRUE(eventually(
      [] { return readIds(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices).empty(); }));

  OSStatus status = 0;
  EXPECT_FALSE(readString(device, kCMIODevicePropertyDeviceUID, &status));
  EXPECT_EQ(status, kCMIOHardwareBadObjectError);
  EXPECT_FALSE(readString(sink, kCMIOObjectPropertyName, &status));
  EXPECT_EQ(status, kCMIOHardwareBadObjectError);
  // The calls that take a device report a bad device for the stale id, while the property reads
  // and the queue copy report a bad object.
  EXPECT_EQ(CMIODeviceStartStream(device, sink), kCMIOHardwareBadDeviceError);
  EXPECT_EQ(CMIODeviceStopStream(device, output), kCMIOHardwareBadDeviceError);
  CMSimpleQueueRef queue = nullptr;
  EXPECT_EQ(CMIOStreamCopyBufferQueue(
                sink, [](CMIOStreamID, void*, void*) {}, nullptr, &queue),
            kCMIOHardwareBadObjectError);
  EXPECT_EQ(queue, nullptr);

  auto again = startExtension();
  CMIODeviceID republished = findDevice(kTestDeviceUid);
  ASSERT_NE(republished, 0u);
  // Ids are never reused within one run of camerad.
  EXPECT_GT(republished, sink);
  EXPECT_EQ(CMIODeviceStartStream(republished, findStream(republished, "Test Out")), 0);
  EXPECT_TRUE(again->waitForLine("start out"));
}

TEST_F(CameradTest, SecondExtensionWithThePublishedIdentifierIsRefused) {
  auto first = startExtension();
  auto second = startPeer({"extension"});
  EXPECT_TRUE(second->waitForLine("published"));  // it sees the first one's camera ...
  EXPECT_EQ(status().devices.size(), 1u);         // ... but added none of its own
}

TEST_F(CameradTest, NextCallAfterCameradRestartsReachesTheNewOne) {
  auto extension = startExtension();
  ASSERT_NE(findDevice(kTestDeviceUid), 0u);
  ASSERT_TRUE(camerad_->stop());
  // Unreachable: no devices, and the device list reads as empty (not as an error).
  CMIOObjectPropertyAddress devices{kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal,
                                    0};
  // Starts at 99 so that a call returning success without writing the size would fail the check
  // for 0.
  UInt32 size = 99;
  EXPECT_EQ(CMIOObjectGetPropertyDataSize(kCMIOObjectSystemObject, &devices, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 0u);

  // The new instance is built before the assignment destroys the old one. Its socket path must be
  // put in the environment before the next peer starts, or that peer would look for the stopped
  // camerad.
  camerad_ = std::make_unique<CameradInstance>();
  ASSERT_TRUE(camerad_->ready());
  ::setenv("CAMERAD_SOCKET", camerad_->socketPath().c_str(), 1);
  // The uid goes in with upper-case letters and is looked up in lower case, so letter case must
  // not matter along the way.
  auto newcomer = startExtension({"--uid", "0A0B0C0D-1111-4222-8333-444455556666"});
  EXPECT_NE(findDevice("0a0b0c0d-1111-4222-8333-444455556666"), 0u);
}

class WithoutManualPublishTest : public CameradTest {
  std::vector<std::string> cameradArguments() override { return {}; }
};

TEST_F(WithoutManualPublishTest, ProcessCameradDidNotLaunchMayNotPublish) {
  auto extension = startPeer({"extension"});
  // Waits for the refusal first; an empty device list on its own could just mean that the
  // extension had not asked yet.
  EXPECT_TRUE(extension->waitForLine("unpublished"));
  EXPECT_TRUE(status().devices.empty());
}

// camerad launching an extension itself, in this process so the test can
// drive the daemon: the launched process publishes without
// --allow-manual-publish and ends when camerad lets it go.
TEST(TrustedLaunch, LaunchedExtensionPublishesAndEndsWithCamerad) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and is copied
  // to a string only afterwards.
  char pattern[] = "/tmp/camerad-launch-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  std::string folder = pattern;
  camerad::DaemonOptions options{folder + "/machine", folder + "/run/camerad.sock", false};
  std::filesystem::create_directories(options.root);
  auto daemon = std::make_unique<camerad::Daemon>(options);
  camerad::CameraService cameras(*daemon);
  std::string problem;
  ASSERT_TRUE(daemon->listen(&problem)) << problem;
  // Launched before the loop's thread exists, so two threads do not use the daemon at once.
  auto launched = daemon->launchTrusted(PEER_BINARY, {"extension"});
  ASSERT_TRUE(launched);

  // listen() blocked the daemon's signals in this thread; the loop's thread
  // inherits that, so SIGTERM sent to it waits for its signalfd.
  std::thread loop([&] { daemon->run(); });
  ::setenv("CAMERAD_SOCKET", options.socketPath.c_str(), 1);
  // Drops a connection this process may still have from an earlier test, so that findDevice goes
  // to the socket just named.
  platform_testing::disconnectFromCamerad();
  EXPECT_TRUE(eventually([] { return findDevice(kTestDeviceUid) != 0; }));

  pthread_kill(loop.native_handle(), SIGTERM);
  loop.join();
  platform_testing::disconnectFromCamerad();
  int waitStatus = -1;
  // The daemon runs in this process, so the launched extension is this process's child and can be
  // reaped here. WNOHANG keeps a try from blocking and leaves the time limit to eventually().
  bool ended =
      eventually([&] { return ::waitpid(launched->pid, &waitStatus, WNOHANG) == launched->pid; });
  if (!ended) ::kill(launched->pid, SIGKILL);
  EXPECT_TRUE(ended) << "the launched extension outlived camerad";
  // If the child was never reaped, waitStatus is still -1. Its low seven bits are then all set,
  // WIFEXITED is false, and this check fails as well.
  EXPECT_TRUE(WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0);
  EXPECT_FALSE(std::filesystem::exists(options.socketPath));
  daemon.reset();
  // The signal mask belongs to the thread and passes to children through fork and exec, so leaving
  // these blocked would affect tests and peers started later.
  sigset_t daemonSignals;
  sigemptyset(&daemonSignals);
  for (int signal : {SIGTERM, SIGINT, SIGCHLD}) sigaddset(&daemonSignals, signal);
  ::sigprocmask(SIG_UNBLOCK, &daemonSignals, nullptr);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace camerad_testing
