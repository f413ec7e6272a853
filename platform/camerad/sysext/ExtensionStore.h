// The machine's installed system extensions on disk:
//   ROOT/Library/SystemExtensions/db.plist                 what is activated
//   ROOT/Library/SystemExtensions/<id>/<id>.systemextension the active copy
//   ROOT/Library/SystemExtensions/<id>/staged/<id>.systemextension
//                                                          a copy that becomes active at the next
//                                                          start
//
// Thread-safety: one thread (camerad's loop) at a time.
#pragma once

#include <filesystem>
#include <string>

namespace camerad::sysext {

class ExtensionStore {
 public:
  // `machineRoot` must be canonical.
  explicit ExtensionStore(std::filesystem::path machineRoot);

  const std::filesystem::path& machineRoot() const { return machineRoot_; }
  std::filesystem::path folder() const;
  std::filesystem::path databasePath() const;
  std::filesystem::path activePath(const std::string& identifier) const;
  std::filesystem::path stagedPath(const std::string& identifier) const;
  // The active copy as the simulated machine names it.
  std::string simulatedActivePath(const std::string& identifier) const;
  std::string simulatedStagedPath(const std::string& identifier) const;

  // Each replaces what is at its destination in one rename, so the active
  // copy is always either the old bundle or the new one, never a mix.
  // Symlinks inside the bundle are copied as symlinks.
  bool install(const std::filesystem::path& bundle, const std::string& identifier,
               std::string* error);
  bool stage(const std::filesystem::path& bundle, const std::string& identifier,
             std::string* error);
  bool promoteStaged(const std::string& identifier, std::string* error);
  bool removeStaged(const std::string& identifier, std::string* error);
  // Removes every copy of `identifier`.
  bool remove(const std::string& identifier, std::string* error);

 private:
  bool copyInto(const std::filesystem::path& bundle, const std::filesystem::path& destination,
                std::string* error);
  bool replace(const std::filesystem::path& incoming, const std::filesystem::path& destination,
               std::string* error);

  std::filesystem::path machineRoot_;
};

}  // namespace camerad::sysext
