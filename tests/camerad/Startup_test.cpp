// camerad refusing to start: it says why, ends with status 1 and leaves the
// file system as it found it (a root or socket folder it had to create is
// gone again; one that was there before stays, with what was in it).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "CameradFixture.h"
#include "protocol/SocketPath.h"

namespace camerad_testing {
namespace {

namespace fs = std::filesystem;

// A scratch folder of the test's own, removed with everything in it.
class ScratchFolder {
 public:
  ScratchFolder() {
    char pattern[] = "/tmp/camerad-startup-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// camerad's exit status when it is run with `arguments` and ends by itself.
std::optional<int> exitStatusOf(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), CAMERAD_BINARY);
  ChildProcess camerad(arguments);
  if (camerad.waitForLine("camerad ready", 5s)) return std::nullopt;  // it started after all
  std::optional<int> status = camerad.wait(5s);
  if (!status || !WIFEXITED(*status)) return std::nullopt;
  return WEXITSTATUS(*status);
}

struct Refusal {
  const char* name;
  // Prepares the scratch folder; returns the socket path camerad is given.
  std::function<fs::path(const fs::path& scratch)> prepare;
};

const Refusal kRefusals[] = {
    // The README's old lines: a socket straight in /tmp, which others may write.
    {"SocketFolderWritableByOthers",
     [](const fs::path& scratch) {
       fs::create_directories(scratch / "shared");
       ::chmod((scratch / "shared").c_str(), 01777);
       return scratch / "shared/camerad.sock";
     }},
    {"SocketPathIsAFile",
     [](const fs::path& scratch) {
       fs::create_directories(scratch / "run");
       ::chmod((scratch / "run").c_str(), 0700);
       std::ofstream(scratch / "run/camerad.sock") << "not a socket";
       return scratch / "run/camerad.sock";
     }},
    {"SocketPathTooLong",
     [](const fs::path& scratch) { return scratch / "new-run" / std::string(120, 's'); }},
};

class RefusedStartTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedStartTest, RemovesTheFoldersItCreated) {
  ScratchFolder scratch;
  ASSERT_FALSE(scratch.path().empty());
  const fs::path socket = GetParam().prepare(scratch.path());
  const fs::path root = scratch.path() / "machines/new/root";

  EXPECT_EQ(exitStatusOf({"--root", root, "--socket", socket}), 1);
  EXPECT_FALSE(fs::exists(scratch.path() / "machines")) << "the root it made is still there";
  EXPECT_FALSE(fs::exists(scratch.path() / "new-run"))
      << "the socket folder it made is still there";
}

TEST_P(RefusedStartTest, KeepsARootThatWasThereBefore) {
  ScratchFolder scratch;
  ASSERT_FALSE(scratch.path().empty());
  const fs::path socket = GetParam().prepare(scratch.path());
  const fs::path root = scratch.path() / "root";
  fs::create_directories(root / "Applications");

  EXPECT_EQ(exitStatusOf({"--root", root, "--socket", socket}), 1);
  EXPECT_TRUE(fs::is_directory(root / "Applications"));
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedStartTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// A second camerad on the socket of a running one refuses, removes its own
// new root and leaves the first one serving.
TEST(RefusedStart, SecondCameradOnALiveSocketLeavesTheFirstAlone) {
  CameradInstance first;
  ASSERT_TRUE(first.ready());
  ScratchFolder scratch;
  ASSERT_FALSE(scratch.path().empty());

  EXPECT_EQ(
      exitStatusOf({"--root", scratch.path() / "second/root", "--socket", first.socketPath()}), 1);
  EXPECT_FALSE(fs::exists(scratch.path() / "second"));
  EXPECT_TRUE(fs::exists(first.socketPath()));
  EXPECT_TRUE(platform::protocol::connectToSocket(first.socketPath()));
}

}  // namespace
}  // namespace camerad_testing
