// A private camerad for one test: its own temporary folder, socket and
// machine root, started before the test and ended (SIGTERM) after it. The
// test process's own connection is pointed at it, so the test can use the
// CoreMediaIO calls directly; peers (a test extension, viewers) are other
// processes started with the same socket.
//
// Thread: the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "protocol/ControlMessages.h"

namespace camerad_testing {

inline constexpr char kTestDeviceUid[] = "5E1B0C2A-6D3F-4A8B-9C7D-1E2F3A4B5C6D";

// Polls `condition` every few milliseconds for up to `timeout`.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);

class CameradInstance {
 public:
  explicit CameradInstance(std::vector<std::string> arguments = {"--allow-manual-publish"});
  ~CameradInstance();

  // True once camerad printed its ready line.
  bool ready() const { return ready_; }
  const std::string& folder() const { return folder_; }
  const std::string& socketPath() const { return socketPath_; }
  ChildProcess& process() { return *process_; }
  // SIGTERM, then the wait status.
  std::optional<int> stop();

 private:
  std::string folder_;
  std::string socketPath_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

class CameradTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual std::vector<std::string> cameradArguments() { return {"--allow-manual-publish"}; }

  // Starts a peer process with this camerad's socket in its environment.
  std::unique_ptr<ChildProcess> startPeer(std::vector<std::string> arguments);
  // A test extension that has published its camera.
  std::unique_ptr<ChildProcess> startExtension(std::vector<std::string> arguments = {});
  // A viewer of the test camera's stream `name` that has started it.
  std::unique_ptr<ChildProcess> startViewer(const std::string& streamName, bool hold = false);
  // camerad's status, asked on this process's connection.
  platform::protocol::StatusReport status();
  std::unique_ptr<CameradInstance> camerad_;
};

}  // namespace camerad_testing
