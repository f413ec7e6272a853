/*
 * Spawns a program on two pipes and turns its output into a list of complete lines. Output is read
 * only inside waitForLine and countLines, both through readSome, which appends to the shared list.
 * waitForLine moves a cursor through that list, while countLines scans it from the start. The
 * first successful wait stores the status, and from then on neither signal nor the destructor
 * touches the pid.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace camerad_testing {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> environment) {
  int toChild[2], fromChild[2];
  // Close-on-exec keeps these descriptors out of the spawned program; the dup2 copies made below
  // lack the flag, so only stdin and stdout survive.
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
  for (const auto& entry : environment) {
    std::string name = entry.substr(0, entry.find('=') + 1);
    // The name keeps its '=', so overriding "PATH=" leaves "PATHS=x" alone.
    std::erase_if(entries, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    entries.push_back(entry);
  }
  // These pointers refer into the strings, so neither vector may change before the spawn.
  std::vector<char*> envp, args;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  for (auto& argument : argv) args.push_back(argument.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
  if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  input_ = toChild[1];
  output_ = fromChild[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
}

bool ChildProcess::readSome(std::chrono::milliseconds timeout) {
  if (outputClosed_) return false;
  pollfd fd{output_, POLLIN, 0};
  // A timeout also returns true: false is kept for the end of output.
  if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return true;
  char chunk[4096];
  ssize_t length = ::read(output_, chunk, sizeof(chunk));
  if (length <= 0) {
    outputClosed_ = true;
    return false;
  }
  partial_.append(chunk, static_cast<size_t>(length));
  // "ab\ncd" yields the line "ab" and keeps "cd" until its newline arrives.
  for (size_t end; (end = partial_.find('\n')) != std::string::npos;) {
    lines_.push_back(partial_.substr(0, end));
    partial_.erase(0, end + 1);
  }
  return true;
}

std::optional<std::string> ChildProcess::waitForLine(const std::string& prefix,
                                                     std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Lines passed over are not looked at again: a wait for "b" that skips "a 1" hides it from a
    // later wait for "a".
    for (; cursor_ < lines_.size(); ++cursor_) {
      if (lines_[cursor_].rfind(prefix, 0) == 0) return lines_[cursor_++];
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || !readSome(left)) {
      // One last look at what the final read brought.
      for (; cursor_ < lines_.size(); ++cursor_) {
        if (lines_[cursor_].rfind(prefix, 0) == 0) return lines_[cursor_++];
      }
      return std::nullopt;
    }
  }
}

size_t ChildProcess::countLines(const std::string& prefix) {
  for (;;) {
    pollfd fd{output_, POLLIN, 0};
    // The poll ends the loop once nothing is pending, since readSome would keep returning true.
    if (outputClosed_ || ::poll(&fd, 1, 0) <= 0 || !readSome(0ms)) break;
  }
  size_t count = 0;
  for (const auto& line : lines_) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

void ChildProcess::send(const std::string& line) {
  std::string text = line + "\n";
  (void)::write(input_, text.data(), text.size());
}

void ChildProcess::signal(int number) {
  if (pid_ > 0 && !status_) ::kill(pid_, number);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status;
    // WNOHANG gives 0 while the child runs. A child can be reaped only once, hence the stored
    // status.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace camerad_testing
