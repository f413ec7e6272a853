/*
 * Converts the table of extension activations to and from a property list on disk. Under one
 * top-level dictionary, each bundle identifier has an entry with an active copy, a staged copy or
 * both, and a flag for deactivation at restart. Loading judges each entry by itself and leaves out
 * those it cannot use, so one damaged entry does not cost the others. Saving builds the whole list
 * anew from the table it is given.
 */
#include "ActivationDatabase.h"

#include <system_error>

#include "ExtensionBundle.h"
#include "PropertyList.h"

namespace camerad::sysext {

namespace fs = std::filesystem;

namespace {

// Loading and saving share these keys: after renaming one, what existing files hold under the old
// name reads as absent, with no problem reported.
constexpr char kExtensionsKey[] = "Extensions";
constexpr char kActiveKey[] = "Active";
constexpr char kStagedKey[] = "Staged";
constexpr char kDeactivateOnRestartKey[] = "DeactivateOnRestart";

void writeCopy(PlistView dictionary, const InstalledCopy& copy) {
  dictionary.setString("CFBundleVersion", copy.version);
  dictionary.setString("CFBundleShortVersionString", copy.shortVersion);
  dictionary.setString("CFBundleExecutable", copy.executable);
  dictionary.setString("CMIOExtensionMachServiceName", copy.machServiceName);
  dictionary.setString("ApplicationPath", copy.applicationPath);
  dictionary.setString("ProgramSHA256", copy.programDigest);
}

std::optional<InstalledCopy> readCopy(PlistView dictionary) {
  if (!dictionary.isDictionary()) return std::nullopt;
  InstalledCopy copy;
  auto version = dictionary["CFBundleVersion"].string();
  auto shortVersion = dictionary["CFBundleShortVersionString"].string();
  auto executable = dictionary["CFBundleExecutable"].string();
  auto service = dictionary["CMIOExtensionMachServiceName"].string();
  // The versions and the service name must be present but may be empty; the executable must also
  // be non-empty. One failure rejects this copy, not the entry's other one.
  if (!version || !shortVersion || !executable || executable->empty() || !service) {
    return std::nullopt;
  }
  copy.version = *version;
  copy.shortVersion = *shortVersion;
  copy.executable = *executable;
  copy.machServiceName = *service;
  copy.applicationPath = dictionary["ApplicationPath"].string().value_or("");
  // An entry from before digests were kept has none: its program is not launched.
  copy.programDigest = dictionary["ProgramSHA256"].string().value_or("");
  return copy;
}

}  // namespace

LoadedTable loadActivationTable(const fs::path& path) {
  LoadedTable loaded;
  PropertyList::ReadStatus status = PropertyList::ReadStatus::Ok;
  const auto list = PropertyList::readFile(path, &status);
  // No file yet is a normal start: the table is empty and problem stays unset.
  if (status == PropertyList::ReadStatus::Missing) return loaded;
  if (!list || !list->root().isDictionary()) {
    loaded.problem = path.string() + " is not a valid property list";
    return loaded;
  }
  list->root()[kExtensionsKey].forEach([&](const std::string& identifier, PlistView entry) {
    // An identifier names folders under the store: never trust one from disk blindly.
    if (!isValidBundleIdentifier(identifier) || !entry.isDictionary()) return;
    ActivationRecord record;
    record.active = readCopy(entry[kActiveKey]);
    record.staged = readCopy(entry[kStagedKey]);
    record.deactivateOnRestart = entry[kDeactivateOnRestartKey].boolean().value_or(false);
    // One readable copy is enough to keep the entry; with neither, it is dropped even if its
    // restart flag is set.
    if (record.active || record.staged) loaded.table.emplace(identifier, std::move(record));
  });
  return loaded;
}

bool saveActivationTable(const fs::path& path, const ActivationTable& table, std::string* error) {
  std::error_code code;
  fs::create_directories(path.parent_path(), code);
  PropertyList list = PropertyList::newDictionary();
  PlistView extensions = list.root().setDictionary(kExtensionsKey);
  for (const auto& [identifier, record] : table) {
    PlistView entry = extensions.setDictionary(identifier.c_str());
    // A copy that is not there gets no key, which readCopy later turns back into nullopt.
    if (record.active) writeCopy(entry.setDictionary(kActiveKey), *record.active);
    if (record.staged) writeCopy(entry.setDictionary(kStagedKey), *record.staged);
    if (record.deactivateOnRestart) entry.setBoolean(kDeactivateOnRestartKey, true);
  }
  return list.writeFileAtomically(path, error);
}

}  // namespace camerad::sysext
