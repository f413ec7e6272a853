/*
 * Wraps libplist so that the tree has one owner and lookups cannot fail loudly. PropertyList owns
 * the root node and frees the whole tree with it; PlistView holds a bare pointer into that tree
 * and must not outlive it. Each view method checks the node type before calling libplist, which is
 * what lets lookups be chained. Reading goes through size checks into parse(), and writing goes
 * through toXml() into a temporary file that is then renamed.
 */
#include "PropertyList.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace camerad::sysext {

namespace fs = std::filesystem;

bool PlistView::isDictionary() const {
  return node_ != nullptr && plist_get_node_type(node_) == PLIST_DICT;
}

bool PlistView::isArray() const {
  return node_ != nullptr && plist_get_node_type(node_) == PLIST_ARRAY;
}

// A missing key makes libplist return null, which becomes an empty view just like a node of the
// wrong type.
PlistView PlistView::operator[](const char* key) const {
  if (!isDictionary()) return PlistView();
  return PlistView(plist_dict_get_item(node_, key));
}

uint32_t PlistView::size() const { return isArray() ? plist_array_get_size(node_) : 0; }

PlistView PlistView::at(uint32_t index) const {
  // Also covers nodes that are not arrays, because size() is 0 for them.
  if (index >= size()) return PlistView();
  return PlistView(plist_array_get_item(node_, index));
}

void PlistView::forEach(
    const std::function<void(const std::string& key, PlistView value)>& visit) const {
  if (!isDictionary()) return;
  plist_dict_iter iterator = nullptr;
  plist_dict_new_iter(node_, &iterator);
  if (iterator == nullptr) return;
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(node_, iterator, &key, &value);
    // The iterator signals its end with a null key.
    if (key == nullptr) break;
    // libplist allocates the key for the caller. Copying it first lets it be freed before `visit`
    // runs; the value stays owned by the list.
    const std::string name(key);
    std::free(key);
    visit(name, PlistView(value));
  }
  std::free(iterator);
}

std::optional<std::string> PlistView::string() const {
  if (node_ == nullptr || plist_get_node_type(node_) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  // This points into the node and must not be freed, so the text is copied out.
  const char* text = plist_get_string_ptr(node_, &length);
  if (text == nullptr) return std::string();
  return std::string(text, length);
}

std::optional<bool> PlistView::boolean() const {
  if (node_ == nullptr || plist_get_node_type(node_) != PLIST_BOOLEAN) return std::nullopt;
  uint8_t value = 0;
  plist_get_bool_val(node_, &value);
  return value != 0;
}

void PlistView::setString(const char* key, const std::string& value) {
  // The dictionary takes ownership of the new node. Creating it after the type check means an
  // empty view leaks nothing.
  if (isDictionary()) plist_dict_set_item(node_, key, plist_new_string(value.c_str()));
}

void PlistView::setBoolean(const char* key, bool value) {
  if (isDictionary()) plist_dict_set_item(node_, key, plist_new_bool(value ? 1 : 0));
}

PlistView PlistView::setDictionary(const char* key) {
  if (!isDictionary()) return PlistView();
  plist_t child = plist_new_dict();
  // The dictionary now owns `child`, and the returned view borrows it. Setting the same key again
  // frees this node, and views on it then dangle.
  plist_dict_set_item(node_, key, child);
  return PlistView(child);
}

void PropertyList::Free::operator()(void* node) const { plist_free(node); }

PropertyList PropertyList::newDictionary() { return PropertyList(plist_new_dict()); }

std::optional<PropertyList> PropertyList::parse(const std::string& bytes) {
  // The upper bound also makes the narrowing to 32 bits below lossless.
  if (bytes.empty() || bytes.size() > kMaximumFileSize) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) return std::nullopt;
  return PropertyList(root);
}

std::optional<PropertyList> PropertyList::readFile(const fs::path& path, ReadStatus* status) {
  // Returns nullopt so that each failure below is a single return statement; `status` may be null.
  auto report = [status](ReadStatus value) {
    if (status != nullptr) *status = value;
    return std::nullopt;
  };
  std::error_code error;
  if (!fs::is_regular_file(path, error)) {
    // Something that exists but is no regular file, such as a directory, is Unreadable and not
    // Missing.
    return fs::exists(path, error) ? report(ReadStatus::Unreadable) : report(ReadStatus::Missing);
  }
  const uintmax_t size = fs::file_size(path, error);
  if (error) return report(ReadStatus::Unreadable);
  if (size > kMaximumFileSize) return report(ReadStatus::TooLarge);
  std::ifstream in(path, std::ios::binary);
  if (!in) return report(ReadStatus::Unreadable);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return report(ReadStatus::Unreadable);
  // parse() checks the size again, so an empty file, or one that grew past the limit since the
  // check above, ends as Malformed.
  auto list = parse(bytes);
  if (!list) return report(ReadStatus::Malformed);
  if (status != nullptr) *status = ReadStatus::Ok;
  return list;
}

std::string PropertyList::toXml() const {
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root_.get(), &xml, &length);
  std::string text(xml != nullptr ? xml : "", length);
  plist_to_xml_free(xml);
  return text;
}

bool PropertyList::writeFileAtomically(const fs::path& path, std::string* error) const {
  auto fail = [error](const std::string& what) {
    if (error != nullptr) *error = what;
    return false;
  };
  const std::string xml = toXml();
  // In the same directory as the target, so the final rename stays within one file system.
  const fs::path temporary = path.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("cannot create " + temporary.string() + ": " + std::strerror(errno));
  size_t written = 0;
  // write() may accept fewer bytes than asked or be interrupted by a signal, hence the loop.
  while (written < xml.size()) {
    const ssize_t n = ::write(fd, xml.data() + written, xml.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Taken before close() and unlink(), which may change errno.
      const std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(temporary.c_str());
      return fail("cannot write " + temporary.string() + ": " + why);
    }
    written += static_cast<size_t>(n);
  }
  // The rename must not become visible before the data it names.
  const bool synced = ::fsync(fd) == 0;
  // The descriptor is closed even if the sync failed, and close() may overwrite errno, so the
  // sync's error is kept aside.
  const int syncErrno = errno;
  const bool closed = ::close(fd) == 0;
  if (!synced || !closed) {
    const std::string why = std::strerror(synced ? errno : syncErrno);
    ::unlink(temporary.c_str());
    return fail("cannot write " + temporary.string() + ": " + why);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(temporary.c_str());
    return fail("cannot replace " + path.string() + ": " + why);
  }
  return true;
}

}  // namespace camerad::sysext
