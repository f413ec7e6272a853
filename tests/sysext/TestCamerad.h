// A real camerad serving a TestMachine, and the programs the integration
// tests run against it: the request client, and the control requests that
// cameractl would send.
//
// Thread-safety: one test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TestMachine.h"
#include "protocol/SystemExtensionMessages.h"

namespace camerad::sysext::testing {

struct ProgramRun {
  int status = -1;  // the exit status, or -1 when it did not exit normally
  std::string output;
};

// Starts `argv` with the test's environment plus `environment`, its output
// going to `log`. Returns the pid, or -1.
pid_t startProgram(const std::vector<std::string>& argv,
                   const std::vector<std::string>& environment, const std::filesystem::path& log);
// Waits for the program to end (at most `timeout`, then kills it).
int waitProgram(pid_t pid, std::chrono::milliseconds timeout);
std::string readFile(const std::filesystem::path& path);

class TestCamerad {
 public:
  explicit TestCamerad(TestMachine& machine) : machine_(machine) {}
  ~TestCamerad();
  TestCamerad(const TestCamerad&) = delete;
  TestCamerad& operator=(const TestCamerad&) = delete;

  // Starts camerad with --approval `policy` and waits until it listens.
  bool start(const std::string& policy);
  // SIGTERM, then waits for it (and so for the ends of what it launched).
  void stop();
  std::string socketPath() const { return (machine_.root() / "camerad.sock").string(); }
  std::string log() const;

  // The request client, run to its end as an application at `applicationPath`.
  ProgramRun request(const std::string& action, const std::string& applicationPath,
                     const std::string& identifier = kIdentifier);
  // The same, started in the background; its output goes to `log`.
  pid_t startRequest(const std::string& action, const std::string& applicationPath,
                     const std::filesystem::path& log);

  // The cameras a discovery session of a client process finds, "name<TAB>uid" lines.
  ProgramRun discover();

  // Control requests. Nothing when camerad did not answer.
  std::optional<platform::protocol::PendingExtensionRequests> pendingRequests();
  // The reply status of DecideExtensionRequest.
  std::optional<int32_t> decide(uint64_t id, bool approve);
  // Asks for the device list, as every client does before it looks for cameras.
  bool listDevices();

  // The pids of every stub extension run so far (ROOT/launched/<pid>).
  std::set<pid_t> launches() const;
  // Waits until a launch not in `known` appears; its pid, or nothing.
  std::optional<pid_t> waitForLaunch(const std::set<pid_t>& known,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::optional<platform::protocol::Message> call(platform::protocol::Message message);
  std::vector<std::string> clientEnvironment(const std::string& applicationPath) const;

  TestMachine& machine_;
  pid_t pid_ = -1;
  int runs_ = 0;
};

// True once `pid` no longer runs (reaped or a zombie nobody waits for).
bool hasEnded(pid_t pid);

}  // namespace camerad::sysext::testing
