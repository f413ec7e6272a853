// A small streaming JSON writer for cameractl's --json output.
//
// Thread: whichever thread owns it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cameractl {

class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  // The key of the next value inside an object.
  JsonWriter& key(std::string_view name);
  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(uint64_t number);
  JsonWriter& value(int64_t number);
  JsonWriter& value(int number) { return value(static_cast<int64_t>(number)); }
  JsonWriter& value(unsigned number) { return value(static_cast<uint64_t>(number)); }
  JsonWriter& value(bool flag);

  const std::string& text() const { return text_; }

 private:
  void separate();

  std::string text_;
  // Per open container: whether it already holds an item.
  std::vector<bool> hasItem_;
  bool afterKey_ = false;
};

// `text` as a JSON string literal, quotes included.
std::string jsonString(std::string_view text);

}  // namespace cameractl
