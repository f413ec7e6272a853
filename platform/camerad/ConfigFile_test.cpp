/*
 * Tests the parser on tables of texts with a made-up environment, then the merge with the command
 * line on a real file in a temporary folder. Problems are compared as whole strings, so a changed
 * wording, key list or line count in the messages fails here.
 */
#include "ConfigFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

namespace camerad {
namespace {

using Arguments = std::vector<std::string>;

// The lookup owns the map moved into it, so it can outlive the call, as kDesktop does.
EnvironmentLookup fakeEnvironment(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
    auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

// EMPTY is set but empty, whereas a name such as NOT_SET is missing altogether; both must be
// refused. No XDG base folder is set except the runtime one, which has no fallback, so the
// fallbacks under HOME get exercised.
const EnvironmentLookup kDesktop =
    fakeEnvironment({{"HOME", "/home/ada"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}, {"EMPTY", ""}});

TEST(ConfigFile, ReadsSettingsAndExpandsVariables) {
  struct Case {
    const char* text;
    Arguments arguments;
  };
  // The '\r' case stands for a file with CRLF line ends. In `${HOME}x/$HOME` the braces end the
  // name before the x, and the second value brings its own leading slash, hence the double one in
  // the result.
  const Case cases[] = {
      {"", {}},
      {"# only a comment\n\n   \n", {}},
      {"root = /srv/machine\nsocket=/tmp/s.sock\napproval = manual\n",
       {"--root=/srv/machine", "--socket=/tmp/s.sock", "--approval=manual"}},
      {"socket = $XDG_RUNTIME_DIR/tovelin/camerad.sock\r\n",
       {"--socket=/run/user/1000/tovelin/camerad.sock"}},
      // Unset XDG base folders fall back to their places under HOME.
      {"root = ${XDG_DATA_HOME}/tovelin-camera/machine", {"--root=/home/ada/.local/share/tovelin-camera/machine"}},
      {"root = ${HOME}x/$HOME", {"--root=/home/adax//home/ada"}},
      // A value keeps its inner spaces and '=' signs.
      {"root = /a b=c  ", {"--root=/a b=c"}},
  };
  for (const Case& c : cases) {
    std::string problem;
    const auto arguments = configArguments(c.text, kDesktop, &problem);
    // An ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(arguments) << c.text << ": " << problem;
    EXPECT_EQ(*arguments, c.arguments) << c.text;
  }
}

TEST(ConfigFile, RefusesWhatIsNotAConfiguration) {
  struct Case {
    const char* text;
    const char* problem;
  };
  const Case cases[] = {
      {"root /srv", "line 1: not \"key = value\""},
      {"\n# fine\npolicy = auto", "line 3: unknown key \"policy\" (root, socket or approval)"},
      {"root = /a\nroot = /b", "line 2: root is set twice"},
      {"approval =", "line 1: approval has no value"},
      {"socket = $NOT_SET/s", "line 1: socket: $NOT_SET is not set"},
      {"socket = $EMPTY/s", "line 1: socket: $EMPTY is not set"},
      {"root = ${HOME", "line 1: root: a '$' that names no variable (write $NAME or ${NAME})"},
      {"root = /price$", "line 1: root: a '$' that names no variable (write $NAME or ${NAME})"},
  };
  for (const Case& c : cases) {
    std::string problem;
    EXPECT_FALSE(configArguments(c.text, kDesktop, &problem)) << c.text;
    EXPECT_EQ(problem, c.problem) << c.text;
  }
}

// With neither variable set, the problem names the one written in the file, not the HOME that its
// fallback needed.
TEST(ConfigFile, XdgFallbackNeedsHome) {
  std::string problem;
  EXPECT_FALSE(configArguments("root = $XDG_DATA_HOME/m", fakeEnvironment({}), &problem));
  EXPECT_EQ(problem, "line 1: root: $XDG_DATA_HOME is not set");
}

class ConfigFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    folder_ = std::filesystem::temp_directory_path() /
              ("camerad-config-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    file_ = (folder_ / "camerad.conf").string();
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // test reads it.
    std::ofstream(file_) << "root = /srv/machine\nsocket = /srv/s.sock\napproval = manual\n";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path folder_;
  std::string file_;
};

TEST_F(ConfigFileOnDisk, CommandLineWinsOverTheFile) {
  struct Case {
    Arguments given;
    Arguments merged;
  };
  // The file's settings come first, in the file's order, and the given arguments follow untouched,
  // --config included. In the second case the file's approval is dropped although the command line
  // gives it as two arguments, and in the third the file's root and socket both go.
  const Case cases[] = {
      {{"--config", file_},
       {"--root=/srv/machine", "--socket=/srv/s.sock", "--approval=manual", "--config", file_}},
      {{"--config=" + file_, "--approval", "deny", "--pipewire"},
       {"--root=/srv/machine", "--socket=/srv/s.sock", "--config=" + file_, "--approval", "deny",
        "--pipewire"}},
      {{"--socket=/x.sock", "--root", "/r", "--config", file_},
       {"--approval=manual", "--socket=/x.sock", "--root", "/r", "--config", file_}},
      // No --config: the arguments as they are.
      {{"--root", "/r"}, {"--root", "/r"}},
  };
  for (const Case& c : cases) {
    std::string problem;
    const auto merged = withConfigFile(c.given, kDesktop, &problem);
    ASSERT_TRUE(merged) << problem;
    EXPECT_EQ(*merged, c.merged);
  }
}

TEST_F(ConfigFileOnDisk, NamesTheFileThatCannotBeUsed) {
  std::string problem;
  const std::string missing = (folder_ / "missing.conf").string();
  EXPECT_FALSE(withConfigFile({"--config", missing}, kDesktop, &problem));
  EXPECT_EQ(problem, "cannot read the configuration file " + missing);

  std::ofstream(file_) << "colour = blue\n";
  EXPECT_FALSE(withConfigFile({"--config", file_}, kDesktop, &problem));
  EXPECT_EQ(problem, file_ + ", line 1: unknown key \"colour\" (root, socket or approval)");
}

}  // namespace
}  // namespace camerad
