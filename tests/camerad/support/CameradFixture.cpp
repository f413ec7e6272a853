#include "CameradFixture.h"

#include <PlatformTesting/CameradTesting.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "protocol/CameradChannel.h"

namespace camerad_testing {

// Without a temporary folder it returns early and leaves process_ empty, a state that stop() and
// the destructor allow for.
CameradInstance::CameradInstance(std::vector<std::string> arguments) {
  char pattern[] = "/tmp/camerad-test-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return;
  folder_ = pattern;
  socketPath_ = folder_ + "/run/camerad.sock";
  std::vector<std::string> argv{CAMERAD_BINARY, "--root", folder_ + "/machine", "--socket",
                                socketPath_};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  process_ = std::make_unique<ChildProcess>(argv);
  ready_ = process_->started() && process_->waitForLine("camerad ready").has_value();
}

std::optional<int> CameradInstance::stop() {
  if (!process_) return std::nullopt;
  process_->signal(SIGTERM);
  return process_->wait();
}

// The process goes before the folder, so camerad does not lose its root and socket while running.
// The error_code form keeps a failed removal from throwing out of the destructor.
CameradInstance::~CameradInstance() {
  stop();
  process_.reset();
  std::error_code error;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, error);
}

void CameradTest::SetUp() {
  ::signal(SIGPIPE, SIG_IGN);
  camerad_ = std::make_unique<CameradInstance>(cameradArguments());
  ASSERT_TRUE(camerad_->ready()) << "camerad did not start";
  ::setenv("CAMERAD_SOCKET", camerad_->socketPath().c_str(), 1);
  // Comes after the variable is set, so that the next connection is made to the new socket.
  platform_testing::disconnectFromCamerad();
}

void CameradTest::TearDown() {
  platform_testing::disconnectFromCamerad();
  camerad_.reset();
}

std::unique_ptr<ChildProcess> CameradTest::startPeer(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), PEER_BINARY);
  return std::make_unique<ChildProcess>(
      arguments, std::vector<std::string>{"CAMERAD_SOCKET=" + camerad_->socketPath()});
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; the caller gets
// the process even if publishing failed.
std::unique_ptr<ChildProcess> CameradTest::startExtension(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "extension");
  auto extension = startPeer(arguments);
  auto published = extension->waitForLine("published");
  EXPECT_TRUE(published.has_value()) << "the test extension did not publish its camera";
  return extension;
}

std::unique_ptr<ChildProcess> CameradTest::startViewer(const std::string& streamName, bool hold) {
  std::vector<std::string> arguments{"viewer", "--uid", kTestDeviceUid, "--stream", streamName};
  if (hold) arguments.push_back("--hold");
  auto viewer = startPeer(arguments);
  // The number is the viewer's start status, so a stream that failed to start fails here too.
  EXPECT_EQ(viewer->waitForLine("started"), "started 0");
  return viewer;
}

platform::protocol::StatusReport CameradTest::status() {
  namespace protocol = platform::protocol;
  platform::protocol::StatusReport report;
  auto channel = protocol::CameradChannel::open(camerad_->socketPath(), "camerad_tests");
  std::optional<protocol::Message> reply;
  if (channel)
    reply = channel->request(protocol::encodeMessage(protocol::MessageKind::StatusQuery, 0,
                                                     protocol::StatusQueryRequest{}));
  int32_t result = -1;
  EXPECT_TRUE(reply && protocol::decodeReply(*reply, result, report) && result == 0);
  return report;
}

// Tests the condition before the clock, so it is tried at least once even with a zero timeout.
// With 12 ms and a quick condition, tries fall near 0, 5, 10 and 15 ms, and the last still counts
// if it succeeds.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace camerad_testing
