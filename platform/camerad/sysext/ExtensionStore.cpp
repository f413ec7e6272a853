/*
 * Keeps extension bundles in per-identifier folders below the machine root and changes them by
 * copying first and renaming afterwards. Installing and staging both copy the bundle to a scratch
 * folder, then swap it into its final place; promotion skips the copy and swaps the staged bundle
 * in directly. Paths are computed from the root and the identifier on every call, so the root is
 * the object's only state. Identifiers are joined to paths unchecked, so callers must pass valid
 * ones.
 */
#include "ExtensionStore.h"

#include <system_error>

namespace camerad::sysext {

namespace fs = std::filesystem;

namespace {

// Returns false whatever the input, so that callers can report and leave in one statement. A null
// `error` drops the message.
bool failed(std::string* error, const std::string& what, const std::error_code& code) {
  if (error != nullptr) *error = what + ": " + code.message();
  return false;
}

}  // namespace

ExtensionStore::ExtensionStore(fs::path machineRoot) : machineRoot_(std::move(machineRoot)) {}

fs::path ExtensionStore::folder() const { return machineRoot_ / "Library/SystemExtensions"; }

fs::path ExtensionStore::databasePath() const { return folder() / "db.plist"; }

fs::path ExtensionStore::activePath(const std::string& identifier) const {
  return folder() / identifier / (identifier + ".systemextension");
}

fs::path ExtensionStore::stagedPath(const std::string& identifier) const {
  return folder() / identifier / "staged" / (identifier + ".systemextension");
}

// Strips the root by comparing path components, without touching the disk, so the copy need not
// exist. With root /tmp/m and identifier com.example.a the result is
// /Library/SystemExtensions/com.example.a/com.example.a.systemextension.
std::string ExtensionStore::simulatedActivePath(const std::string& identifier) const {
  return (fs::path("/") / activePath(identifier).lexically_relative(machineRoot_)).string();
}

std::string ExtensionStore::simulatedStagedPath(const std::string& identifier) const {
  return (fs::path("/") / stagedPath(identifier).lexically_relative(machineRoot_)).string();
}

// Clears `destination` first, so that leftovers of an interrupted copy do not mix with the new
// files. A failed copy is removed again.
bool ExtensionStore::copyInto(const fs::path& bundle, const fs::path& destination,
                              std::string* error) {
  std::error_code code;
  fs::remove_all(destination, code);
  fs::create_directories(destination.parent_path(), code);
  if (code) return failed(error, "cannot create " + destination.parent_path().string(), code);
  fs::copy(bundle, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
           code);
  if (code) {
    // The cleanup has its own error code, because reusing `code` would overwrite the reason
    // reported below.
    std::error_code ignored;
    fs::remove_all(destination, ignored);
    return failed(error, "cannot copy " + bundle.string() + " to " + destination.string(), code);
  }
  return true;
}

// Moves the old bundle aside to a ".outgoing" sibling, renames the new one into place, then
// deletes the old. If the second rename fails, the old bundle is moved back.
bool ExtensionStore::replace(const fs::path& incoming, const fs::path& destination,
                             std::string* error) {
  std::error_code code;
  const fs::path outgoing = destination.string() + ".outgoing";
  fs::remove_all(outgoing, code);
  if (fs::exists(destination, code)) {
    fs::rename(destination, outgoing, code);
    if (code) return failed(error, "cannot move " + destination.string() + " aside", code);
  }
  // Needed when staging, where the "staged" folder may not exist yet. A failure here surfaces
  // through the rename that follows.
  fs::create_directories(destination.parent_path(), code);
  fs::rename(incoming, destination, code);
  if (code) {
    std::error_code ignored;
    // On a first install nothing was moved aside; this rename then fails, and its result is
    // ignored.
    fs::rename(outgoing, destination, ignored);
    return failed(error, "cannot move " + incoming.string() + " into place", code);
  }
  fs::remove_all(outgoing, code);
  return true;
}

bool ExtensionStore::install(const fs::path& bundle, const std::string& identifier,
                             std::string* error) {
  // The scratch folder sits beside the final one, so that the swap can be a plain rename.
  // install() and stage() share it, so they must not overlap for one identifier.
  const fs::path incoming = folder() / identifier / ".incoming";
  return copyInto(bundle, incoming, error) && replace(incoming, activePath(identifier), error);
}

bool ExtensionStore::stage(const fs::path& bundle, const std::string& identifier,
                           std::string* error) {
  const fs::path incoming = folder() / identifier / ".incoming";
  return copyInto(bundle, incoming, error) && replace(incoming, stagedPath(identifier), error);
}

// Here the staged bundle itself is the incoming one, so it is moved and not copied. If the move
// fails, the staged folder is not cleared.
bool ExtensionStore::promoteStaged(const std::string& identifier, std::string* error) {
  const fs::path staged = stagedPath(identifier);
  if (!replace(staged, activePath(identifier), error)) return false;
  std::error_code code;
  fs::remove_all(staged.parent_path(), code);
  return true;
}

// Succeeds when nothing is staged, since remove_all does not treat an absent path as an error.
bool ExtensionStore::removeStaged(const std::string& identifier, std::string* error) {
  std::error_code code;
  fs::remove_all(stagedPath(identifier).parent_path(), code);
  if (code) return failed(error, "cannot remove " + stagedPath(identifier).string(), code);
  return true;
}

// Deletes the whole identifier folder, which also takes any scratch or set-aside bundle with it.
// The database is left alone.
bool ExtensionStore::remove(const std::string& identifier, std::string* error) {
  std::error_code code;
  fs::remove_all(folder() / identifier, code);
  if (code) return failed(error, "cannot remove " + (folder() / identifier).string(), code);
  return true;
}

}  // namespace camerad::sysext
