/*
 * Builds JSON text by appending to one string as the calls come in, with no tree in between. Keys,
 * values and opening brackets first pass through separate(), which decides whether a comma is due
 * from a stack with one flag per open container. The caller pairs each begin with its end, because
 * the end calls pop that stack, and calls key() before each value in an object.
 */
#include "JsonWriter.h"

#include <cstdio>

namespace cameractl {

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative, land below 0x20 and get
  // escaped; they pass through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

void JsonWriter::separate() {
  // The comma, if one was due, went in before the key, so the value after the colon takes none.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // The stack is empty at top level, where no comma is written.
  if (!hasItem_.empty()) {
    if (hasItem_.back()) text_ += ',';
    hasItem_.back() = true;
  }
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  text_ += '{';
  hasItem_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  // This uncovers the parent's flag, already set when this container was opened, so the next
  // sibling gets its comma.
  hasItem_.pop_back();
  text_ += '}';
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  text_ += '[';
  hasItem_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  hasItem_.pop_back();
  text_ += ']';
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  text_ += jsonString(name);
  text_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  separate();
  text_ += jsonString(text);
  return *this;
}

JsonWriter& JsonWriter::value(uint64_t number) {
  separate();
  text_ += std::to_string(number);
  return *this;
}

JsonWriter& JsonWriter::value(int64_t number) {
  separate();
  text_ += std::to_string(number);
  return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
  separate();
  text_ += flag ? "true" : "false";
  return *this;
}

}  // namespace cameractl
