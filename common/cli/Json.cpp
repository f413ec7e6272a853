/*
 * Serialises compactly, since an indent of -1 makes dump add no newlines.
 */
#include "Json.h"

namespace tools {

std::string jsonLine(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tools
