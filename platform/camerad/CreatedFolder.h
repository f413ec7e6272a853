// A folder camerad makes for one run (the machine's root, the socket's
// folder), with whatever parents were missing. Unless kept, it is removed
// again with everything in it, so a camerad that refuses to start leaves the
// file system as it found it; a folder that already existed is never touched.
//
// Thread: main thread, before the daemon runs.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace camerad {

class CreatedFolder {
 public:
  // Makes `path` and its missing parents, the last one with `mode` (less the
  // umask); nothing, with `problem` set, when that fails (what it did make
  // is removed again).
  static std::optional<CreatedFolder> make(const std::filesystem::path& path, mode_t mode,
                                           std::string* problem);

  ~CreatedFolder();
  CreatedFolder(CreatedFolder&& other) noexcept;
  CreatedFolder& operator=(CreatedFolder&&) = delete;
  CreatedFolder(const CreatedFolder&) = delete;
  CreatedFolder& operator=(const CreatedFolder&) = delete;

  // From now on the folder stays when this object goes.
  void keep() { outermost_.clear(); }

 private:
  explicit CreatedFolder(std::filesystem::path outermost) : outermost_(std::move(outermost)) {}

  // The outermost folder this run made; empty when everything existed or once kept.
  std::filesystem::path outermost_;
};

}  // namespace camerad
