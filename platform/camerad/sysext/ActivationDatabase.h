// What is activated on the machine, kept in db.plist so that it outlives a
// camerad restart.
//
// Thread-safety: one thread (camerad's loop) at a time.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace camerad::sysext {

// One installed (or staged) copy, with what is needed to launch it again.
struct InstalledCopy {
  std::string version;
  std::string shortVersion;
  std::string executable;
  std::string machServiceName;
  std::string applicationPath;  // the simulated path of the application that activated it
  // SHA-256 (hex) of Contents/MacOS/<executable> as approved; "" when none was recorded.
  std::string programDigest;

  bool operator==(const InstalledCopy&) const = default;
};

struct ActivationRecord {
  std::optional<InstalledCopy> active;
  // Approved with a restart to finish: becomes the active copy at the next start.
  std::optional<InstalledCopy> staged;
  // Deactivated with a restart to finish: removed at the next start.
  bool deactivateOnRestart = false;

  bool operator==(const ActivationRecord&) const = default;
};

using ActivationTable = std::map<std::string, ActivationRecord>;

struct LoadedTable {
  ActivationTable table;
  // Empty unless the file existed but could not be read; the table is then empty.
  std::string problem;
};

LoadedTable loadActivationTable(const std::filesystem::path& path);
bool saveActivationTable(const std::filesystem::path& path, const ActivationTable& table,
                         std::string* error);

}  // namespace camerad::sysext
