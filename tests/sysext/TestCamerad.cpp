#include "TestCamerad.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "protocol/CameraMessages.h"
#include "protocol/PacketSocket.h"
#include "protocol/SocketPath.h"

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace camerad::sysext::testing {

namespace fs = std::filesystem;
using platform::protocol::Message;
using platform::protocol::MessageKind;

namespace {

// The test's own environment with `extra` entries replacing same-named ones.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
  for (const auto& entry : extra) {
    // The name keeps its '=', so replacing PATH= does not also remove PATHS=. Entries must have
    // the form NAME=value.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(entries, [&](const std::string& e) { return e.starts_with(name); });
    entries.push_back(entry);
  }
  return entries;
}

}  // namespace

pid_t startProgram(const std::vector<std::string>& argv,
                   const std::vector<std::string>& environment, const fs::path& log) {
  // The pointer arrays below point into these local copies, so the copies must stay alive and
  // unchanged until posix_spawn returns. Both arrays need a closing null pointer.
  std::vector<std::string> env = mergedEnvironment(environment);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The actions run in order: stdout is opened on the log first and stderr then joins it. The
  // other way round, stderr would follow the test's own stdout.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns an error number instead of setting errno, so anything but 0 means that no
  // child was started.
  return spawned == 0 ? pid : -1;
}

int waitProgram(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  // WNOHANG returns 0 while the child still runs. After the deadline the child is killed and then
  // waited for without WNOHANG, so no zombie stays behind. A timeout and a death by signal both
  // give -1, which no exit status (0 to 255) can equal.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reads the process state from /proc instead of waiting, so it also works for processes that are
// not children of the test and leaves a child's exit status for waitProgram.
bool hasEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself contain ')', so the last one is taken:
  // in "42 (a) b) Z 1" the state letter Z is two characters after it. A line too short to hold a
  // state counts as ended.
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

// Ends camerad also when a failed ASSERT leaves the test early.
TestCamerad::~TestCamerad() { stop(); }

bool TestCamerad::start(const std::string& policy) {
  // A second start() is a restart: the previous camerad has to be gone before the new one uses the
  // same socket path and root.
  stop();
  // Each run gets its own log, so the ready line of an earlier run cannot be taken for this one.
  ++runs_;
  pid_ = startProgram({SYSEXT_CAMERAD, "--root", machine_.root().string(), "--socket", socketPath(),
                       "--approval", policy},
                      {}, machine_.root() / ("camerad-" + std::to_string(runs_) + ".log"));
  if (pid_ < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find("camerad ready") != std::string::npos) return true;
    // Gives up early when camerad has exited. pid_ stays set on failure, and the next stop() reaps
    // the process.
    if (hasEnded(pid_)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void TestCamerad::stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  waitProgram(pid_, std::chrono::seconds(10));
  // Marks camerad as stopped, so further calls, including the one from the destructor, do nothing.
  pid_ = -1;
}

std::string TestCamerad::log() const {
  return readFile(machine_.root() / ("camerad-" + std::to_string(runs_) + ".log"));
}

std::vector<std::string> TestCamerad::clientEnvironment(const std::string& applicationPath) const {
  return {"CAMERAD_SOCKET=" + socketPath(), "TOVELIN_MACHINE_ROOT=" + machine_.root().string(),
          "TOVELIN_MAIN_BUNDLE=" + applicationPath};
}

ProgramRun TestCamerad::request(const std::string& action, const std::string& applicationPath,
                                const std::string& identifier) {
  // Shared by all instances in the test process, so one client's log does not overwrite another's.
  static int count = 0;
  const fs::path log = machine_.root() / ("client-" + std::to_string(++count) + ".log");
  const pid_t pid = startProgram({SYSEXT_REQUEST_CLIENT, action, identifier},
                                 clientEnvironment(applicationPath), log);
  ProgramRun run;
  run.status = pid < 0 ? -1 : waitProgram(pid, std::chrono::seconds(40));
  run.output = readFile(log);
  return run;
}

ProgramRun TestCamerad::discover() {
  const fs::path log = machine_.root() / "discover.log";
  // The log name can be reused because startProgram truncates the file for each run.
  ProgramRun run;
  run.status = waitProgram(startProgram({SYSEXT_DISCOVER}, {"CAMERAD_SOCKET=" + socketPath()}, log),
                           std::chrono::seconds(20));
  run.output = readFile(log);
  return run;
}

pid_t TestCamerad::startRequest(const std::string& action, const std::string& applicationPath,
                                const fs::path& log) {
  // The caller owns the returned pid and should pass it to waitProgram.
  return startProgram({SYSEXT_REQUEST_CLIENT, action, kIdentifier},
                      clientEnvironment(applicationPath), log);
}

std::optional<Message> TestCamerad::call(Message message) {
  platform::UniqueFd socket = platform::protocol::connectToSocket(socketPath());
  if (!socket) return std::nullopt;
  timeval timeout{10, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  platform::protocol::PacketReceiver receiver;
  auto exchange = [&](Message outgoing) -> std::optional<Message> {
    if (platform::protocol::sendMessage(socket.get(), outgoing) !=
        platform::protocol::SendStatus::Sent) {
      return std::nullopt;
    }
    auto received = receiver.receive(socket.get());
    if (received.status != platform::protocol::ReceiveStatus::Received) return std::nullopt;
    return std::move(received.message);
  };
  // camerad answers nothing before the hello.
  platform::protocol::HelloRequest hello;
  hello.program = "sysext_tests";
  if (!exchange(platform::protocol::encodeMessage(MessageKind::Hello, 1, hello)))
    return std::nullopt;
  message.requestId = 2;
  return exchange(std::move(message));
}

std::optional<platform::protocol::PendingExtensionRequests> TestCamerad::pendingRequests() {
  auto reply = call(platform::protocol::encodeMessage(MessageKind::ListExtensionRequests, 0,
                                                      platform::protocol::EmptyExtensionMessage{}));
  platform::protocol::PendingExtensionRequests list;
  int32_t status = -1;
  if (!reply || !platform::protocol::decodeReply(*reply, status, list) || status != 0) {
    return std::nullopt;
  }
  return list;
}

std::optional<int32_t> TestCamerad::decide(uint64_t id, bool approve) {
  auto reply = call(platform::protocol::encodeMessage(
      MessageKind::DecideExtensionRequest, 0,
      platform::protocol::DecideExtensionRequestMessage{id, approve}));
  int32_t status = -1;
  if (!reply || !platform::protocol::decodeStatusReply(*reply, status)) return std::nullopt;
  return status;
}

bool TestCamerad::listDevices() {
  return call(platform::protocol::encodeMessage(MessageKind::ListDevices, 0,
                                                platform::protocol::EmptyExtensionMessage{}))
      .has_value();
}

std::set<pid_t> TestCamerad::launches() const {
  std::set<pid_t> pids;
  std::error_code error;
  // With the error code, a missing folder yields an empty set instead of an exception.
  for (const auto& entry : fs::directory_iterator(machine_.root() / "launched", error)) {
    // std::stoi would also read 123 out of "123.tmp", so without this test a launch could be
    // reported before the file named 123 exists.
    if (entry.path().extension() != ".tmp") pids.insert(std::stoi(entry.path().filename()));
  }
  return pids;
}

std::optional<pid_t> TestCamerad::waitForLaunch(const std::set<pid_t>& known,
                                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // The set is ordered, so when several launches are new, the lowest pid is returned.
    for (pid_t pid : launches()) {
      if (!known.contains(pid)) return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace camerad::sysext::testing
