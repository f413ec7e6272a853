// How every tool writes JSON: nlohmann-json with keys kept in the order they
// were set, printed compact on one line.
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tools {

using Json = nlohmann::ordered_json;

// `value` on one line without a trailing newline. Text that is not UTF-8 (a
// device name is whatever bytes its publisher chose) comes out with U+FFFD in
// place of the bad bytes rather than failing.
std::string jsonLine(const Json& value);

}  // namespace tools
