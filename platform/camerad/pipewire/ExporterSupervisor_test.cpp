/*
 * Checks how the PipeWire socket is looked up from three environment variables, and when a
 * configured exporter path is accepted. The fixture builds a scratch folder per test, with a real
 * bound socket in one subfolder and nothing in the other. The lookup test walks a table of
 * variable settings and applies them through scoped guards, so that one row cannot leak into the
 * next. The exporter test changes a single file step by step and asks again after each change.
 */
#include "ExporterSupervisor.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace camerad::pipewire {
namespace {

namespace fs = std::filesystem;

// Sets or clears an environment variable for one test, restoring it after.
class ScopedVariable {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer that getenv
  // returned. Only the pointer to the name is kept, so the name must outlive the object; string
  // literals do.
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ExporterLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and holds the
    // real folder name afterwards.
    char pattern[] = "/tmp/exporter-lookup-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    fs::create_directories(folder_ / "runtime");
    fs::create_directories(folder_ / "empty");
    listener_ = bindSocket(folder_ / "runtime" / "pipewire-0");
    ASSERT_GE(listener_, 0);
  }
  void TearDown() override {
    if (listener_ >= 0) ::close(listener_);
    fs::remove_all(folder_);
  }

  // Binding alone creates the socket file. Nothing listens on it, so a lookup that passes here
  // does not depend on a server accepting connections.
  static int bindSocket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and one byte is held back, so the copied path stays
    // null-terminated.
    path.string().copy(address.sun_path, sizeof(address.sun_path) - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  fs::path folder_;
  int listener_ = -1;
};

TEST_F(ExporterLookup, FindsPipeWiresSocketWhereAClientWouldLook) {
  const std::string runtime = (folder_ / "runtime").string();
  const std::string empty = (folder_ / "empty").string();
  const std::string socket = (folder_ / "runtime" / "pipewire-0").string();
  const std::string notSocket = (folder_ / "plain-file").string();
  std::ofstream(notSocket) << "x";
  struct Case {
    const char* what;
    std::optional<std::string> remote, pipewireRuntime, xdgRuntime;
    bool present;
  };
  const Case cases[] = {
      {"the default name in PIPEWIRE_RUNTIME_DIR", std::nullopt, runtime, empty, true},
      {"PIPEWIRE_RUNTIME_DIR wins over XDG_RUNTIME_DIR", std::nullopt, empty, runtime, false},
      {"XDG_RUNTIME_DIR when PIPEWIRE_RUNTIME_DIR is unset", std::nullopt, std::nullopt, runtime,
       true},
      {"an empty PIPEWIRE_REMOTE means the default", "", runtime, std::nullopt, true},
      {"a named remote that is not there", "pipewire-1", runtime, std::nullopt, false},
      {"an absolute remote", socket, empty, empty, true},
      {"an absolute remote that is a plain file", notSocket, runtime, runtime, false},
      {"no folder to look in: no client finds a server", std::nullopt, std::nullopt, std::nullopt,
       false},
      {"an absolute remote needs no folder", socket, std::nullopt, std::nullopt, true},
  };
  // The guards are destroyed at the end of each pass, putting the caller's environment back before
  // the next row.
  for (const Case& c : cases) {
    ScopedVariable remote("PIPEWIRE_REMOTE", c.remote);
    ScopedVariable pipewireRuntime("PIPEWIRE_RUNTIME_DIR", c.pipewireRuntime);
    ScopedVariable xdgRuntime("XDG_RUNTIME_DIR", c.xdgRuntime);
    EXPECT_EQ(pipeWireSocketPresent(), c.present) << c.what;
  }
}

TEST_F(ExporterLookup, AConfiguredExporterMustBeAnExecutableFile) {
  const fs::path script = folder_ / "exporter";
  std::ofstream(script) << "#!/bin/sh\n";
  EXPECT_EQ(findExporter(script.string()), "") << "not executable yet";
  fs::permissions(script, fs::perms::owner_all);
  EXPECT_EQ(findExporter(script.string()), script.string());
  // A folder made by mkdtemp has its owner execute bit set, so the execute permission alone would
  // not refuse it.
  EXPECT_EQ(findExporter(folder_.string()), "") << "a folder";
  EXPECT_EQ(findExporter((folder_ / "missing").string()), "");
}

}  // namespace
}  // namespace camerad::pipewire
