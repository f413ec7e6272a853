// Property lists (XML or binary) read and written through libplist.
//
// Thread-safety: a PropertyList and the views into it belong to one thread at
// a time; distinct lists may be used on different threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace camerad::sysext {

// A borrowed, possibly empty, handle on one node of a PropertyList. Lookups on
// an empty view or of the wrong type give empty views and empty values, so a
// chain of lookups needs one check at its end.
class PlistView {
 public:
  PlistView() = default;
  explicit PlistView(void* node) : node_(node) {}

  explicit operator bool() const { return node_ != nullptr; }
  bool isDictionary() const;
  bool isArray() const;

  // Dictionary entry `key`.
  PlistView operator[](const char* key) const;
  // Array element count, and element `index`.
  uint32_t size() const;
  PlistView at(uint32_t index) const;

  // Calls `visit` with each entry of a dictionary.
  void forEach(const std::function<void(const std::string& key, PlistView value)>& visit) const;

  std::optional<std::string> string() const;
  std::optional<bool> boolean() const;

  // Builders, valid on a dictionary view; each replaces an existing entry.
  void setString(const char* key, const std::string& value);
  void setBoolean(const char* key, bool value);
  PlistView setDictionary(const char* key);

 private:
  void* node_ = nullptr;
};

class PropertyList {
 public:
  enum class ReadStatus { Ok, Missing, Unreadable, TooLarge, Malformed };

  // Larger files are refused before parsing: nothing a bundle carries needs more.
  static constexpr uintmax_t kMaximumFileSize = 1 << 20;

  static PropertyList newDictionary();
  // Reads and parses `path`; on failure returns nothing and sets `status`.
  static std::optional<PropertyList> readFile(const std::filesystem::path& path,
                                              ReadStatus* status);
  static std::optional<PropertyList> parse(const std::string& bytes);

  PlistView root() const { return PlistView(root_.get()); }
  std::string toXml() const;
  // Writes the XML form next to `path` and renames it into place, so a reader
  // sees either the old or the new file, never a partial one.
  bool writeFileAtomically(const std::filesystem::path& path, std::string* error) const;

 private:
  struct Free {
    void operator()(void* node) const;
  };
  explicit PropertyList(void* root) : root_(root) {}
  std::unique_ptr<void, Free> root_;
};

}  // namespace camerad::sysext
