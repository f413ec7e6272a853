// A process a test or benchmark starts, with its stdin and stdout as pipes, so the test
// can command it line by line and wait for the lines it prints.
//
// Thread: the thread that made it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace camerad_testing {

using namespace std::chrono_literals;

class ChildProcess {
 public:
  // argv[0] is the program's path; `environment` entries ("NAME=value") are
  // added to the test's own environment.
  explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> environment = {});
  // Kills the process if it still runs and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line (after the last one returned) that starts with `prefix`;
  // nothing when none came within `timeout` or the process closed its output.
  std::optional<std::string> waitForLine(const std::string& prefix,
                                         std::chrono::milliseconds timeout = 10s);
  // Lines starting with `prefix` printed so far (reads what is already there).
  size_t countLines(const std::string& prefix);
  void send(const std::string& line);
  void signal(int number);
  // The wait status once it ended, or nothing after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = 10s);

 private:
  // Reads whatever is available within `timeout`; false at end of output.
  bool readSome(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
  size_t cursor_ = 0;
  bool outputClosed_ = false;
  std::optional<int> status_;
};

}  // namespace camerad_testing
