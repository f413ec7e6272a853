/*
 * Makes a folder with its missing parents and remembers the outermost one that was missing, so
 * that the destructor removes everything from there down unless keep() was called.
 */
#include "CreatedFolder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace camerad {

namespace fs = std::filesystem;

std::optional<CreatedFolder> CreatedFolder::make(const fs::path& path, mode_t mode,
                                                 std::string* problem) {
  fs::path target = fs::absolute(path).lexically_normal();
  // /a/run/ has no file name and becomes /a/run.
  if (!target.has_filename() && target != target.root_path()) target = target.parent_path();
  // The outermost missing folder is the one to remove again.
  fs::path outermost;
  std::error_code error;
  // With only /a there, /a/b/c walks up through c and b and ends with /a/b.
  for (fs::path folder = target; !folder.empty() && !fs::exists(folder, error);
       folder = folder.parent_path()) {
    outermost = folder;
    if (folder == folder.parent_path()) break;
  }
  CreatedFolder created(outermost);
  if (outermost.empty()) return created;

  fs::create_directories(target.parent_path(), error);
  if (::mkdir(target.c_str(), mode) != 0 && errno != EEXIST) {
    *problem = "cannot create " + target.string() + ": " + std::strerror(errno);
    return std::nullopt;  // `created` removes what was made
  }
  return created;
}

CreatedFolder::CreatedFolder(CreatedFolder&& other) noexcept
    : outermost_(std::move(other.outermost_)) {
  // A moved-from path need not be empty; left set, both objects would remove the folder.
  other.outermost_.clear();
}

CreatedFolder::~CreatedFolder() {
  if (outermost_.empty()) return;
  std::error_code ignored;
  fs::remove_all(outermost_, ignored);
}

}  // namespace camerad
