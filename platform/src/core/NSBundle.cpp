// NSBundle, NSURL and NSFileManager: paths on the simulated machine.
#include <Foundation/Foundation.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/Immortal.h"
#include "core/MachinePaths.h"
#include "core/MainBundle.h"

namespace platform {
namespace {

// 4 << 20 is 4194304 bytes (4 MiB). A larger file yields no values at all, just like a missing
// one.
constexpr std::streamsize kMaximumInfoPlistBytes = 4 << 20;

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives
// ".".
std::string parentOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// readlink writes no terminating null and returns the number of bytes, so the buffer is cut to
// that count. On failure the result is ".".
std::string executableHostPath() {
  std::string path(4096, '\0');
  ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0) return ".";
  path.resize(size_t(length));
  return path;
}

struct PlistDeleter {
  void operator()(plist_t plist) const { plist_free(plist); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// The string values of an XML or binary property list file; empty when the
// file is missing or is not a dictionary.
std::map<std::string, std::string> readStringValues(const std::string& hostPath) {
  std::map<std::string, std::string> values;
  std::ifstream file(hostPath, std::ios::binary);
  if (!file) return values;
  std::string data;
  // One byte more than the limit is requested, so an oversized file shows itself by its count
  // without being read to the end.
  data.resize(kMaximumInfoPlistBytes + 1);
  file.read(data.data(), kMaximumInfoPlistBytes + 1);
  std::streamsize length = file.gcount();
  if (length <= 0 || length > kMaximumInfoPlistBytes) return values;
  data.resize(size_t(length));

  plist_t root = nullptr;
  plist_from_memory(data.data(), uint32_t(data.size()), &root);
  // From here on every return frees the whole tree. A failed parse leaves root null, and then the
  // deleter is not called.
  PlistPtr owner(root);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return values;

  plist_dict_iter iterator = nullptr;
  plist_dict_new_iter(root, &iterator);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(root, iterator, &key, &value);
    // A null value marks the end of the dictionary. Keys and string values are copies that must be
    // freed here, while the value node still belongs to root and must not be.
    if (value == nullptr) {
      std::free(key);
      break;
    }
    if (key != nullptr && plist_get_node_type(value) == PLIST_STRING) {
      char* text = nullptr;
      plist_get_string_val(value, &text);
      if (text != nullptr) values.emplace(key, text);
      std::free(text);
    }
    std::free(key);
  }
  std::free(iterator);
  return values;
}

}  // namespace

// A configured path wins and is only normalised. Otherwise the path is climbed three times:
// "/opt/A.app/Contents/MacOS/tool" gives "/opt/A.app/Contents/MacOS", then "/opt/A.app/Contents",
// then "/opt/A.app". Both the folder layout and the bundle suffix must match; if not, the folder
// of the executable is the result.
std::string resolveMainBundlePath(std::string_view executable) {
  if (const char* configured = std::getenv(kMainBundleVariable); configured && *configured) {
    return lexicallyNormal(configured);
  }
  // An executable outside the machine root has no simulated path, so its host path is used
  // unchanged.
  std::string simulated = simulatedPathFor(executable).value_or(std::string(executable));
  std::string macOS = parentOf(simulated);
  std::string contents = parentOf(macOS);
  std::string bundle = parentOf(contents);
  if (endsWith(macOS, "/Contents/MacOS") &&
      (endsWith(bundle, ".app") || endsWith(bundle, ".systemextension"))) {
    return bundle;
  }
  return macOS;
}

}  // namespace platform

// path_ keeps the simulated path, and only the reading of Info.plist translates it to the host.
// info_ is built from path_ because the parameter has been moved from by then, so path_ must stay
// declared before info_.
NSBundle::NSBundle(std::string path)
    : path_(std::move(path)),
      info_(platform::readStringValues(platform::hostPathFor(path_ + "/Contents/Info.plist"))) {}

// The path is resolved on the first call only; changing the environment afterwards has no effect
// in this process.
std::shared_ptr<NSBundle> NSBundle::mainBundle() {
  static platform::Immortal<std::shared_ptr<NSBundle>> bundle(
      std::make_shared<NSBundle>(platform::resolveMainBundlePath(platform::executableHostPath())));
  return *bundle;
}

std::shared_ptr<NSBundle> NSBundle::bundleWithPath(std::string_view path) {
  struct stat status;
  std::string host = platform::hostPathFor(path);
  if (path.empty() || stat(host.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return nullptr;
  }
  return std::make_shared<NSBundle>(std::string(path));
}

std::shared_ptr<NSString> NSBundle::bundlePath() const { return NSString::stringWithString(path_); }

std::shared_ptr<NSURL> NSBundle::bundleURL() const { return NSURL::fileURLWithPath(path_); }

// A missing key and a key with a non-string value look the same to the caller: both give null.
std::shared_ptr<NSString> NSBundle::objectForInfoDictionaryKey(std::string_view key) const {
  auto found = info_.find(std::string(key));
  return found == info_.end() ? nullptr : NSString::stringWithString(found->second);
}

std::shared_ptr<NSString> NSBundle::bundleIdentifier() const {
  return objectForInfoDictionaryKey("CFBundleIdentifier");
}

std::shared_ptr<NSURL> NSURL::fileURLWithPath(std::string_view path) {
  return std::make_shared<NSURL>(std::string(path));
}

// NSString does the joining, so slashes at the seam merge: "/a/" and "/b" give "/a/b". This URL
// stays unchanged.
std::shared_ptr<NSURL> NSURL::URLByAppendingPathComponent(std::string_view component) const {
  NSString base(path_);
  NSString tail{std::string(component)};
  return std::make_shared<NSURL>(base.stringByAppendingPathComponent(tail)->str());
}

std::shared_ptr<NSString> NSURL::path() const { return NSString::stringWithString(path_); }

std::shared_ptr<NSFileManager> NSFileManager::defaultManager() {
  static platform::Immortal<std::shared_ptr<NSFileManager>> manager(
      std::make_shared<NSFileManager>());
  return *manager;
}

bool NSFileManager::fileExistsAtPath(const NSString& path) const {
  if (path.str().empty()) return false;
  struct stat status;
  return stat(platform::hostPathFor(path.str()).c_str(), &status) == 0;
}
