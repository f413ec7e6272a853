// The program itself: with no camera service to publish to, it still builds
// the camera, starts the service and stays in the dispatch main loop.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// The environment of this process with the service's variables pointed at a
// socket that does not exist.
std::vector<std::string> environmentWithoutService() {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string variable(*entry);
    if (variable.rfind("CAMERAD_", 0) == 0) continue;
    variables.push_back(variable);
  }
  variables.push_back("CAMERAD_SOCKET=/nonexistent-tovelin-test/camerad.sock");
  return variables;
}

TEST(ProgramTest, RunsWithoutAReachableCameraService) {
  int errorPipe[2];
  ASSERT_EQ(pipe(errorPipe), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, errorPipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, errorPipe[0]);

  auto variables = environmentWithoutService();
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string program = TOVELIN_EXTENSION_PROGRAM;
  char* argv[] = {program.data(), nullptr};

  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(errorPipe[1]);

  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  int status = 0;
  const pid_t finished = waitpid(pid, &status, WNOHANG);
  EXPECT_EQ(finished, 0) << "the program ended on its own (status " << status << ")";
  if (finished == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }

  std::string errors;
  char chunk[512];
  ssize_t got;
  while ((got = read(errorPipe[0], chunk, sizeof chunk)) > 0) errors.append(chunk, size_t(got));
  close(errorPipe[0]);
  EXPECT_EQ(errors.find("Fatal error"), std::string::npos) << errors;
}

}  // namespace
