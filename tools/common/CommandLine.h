// Pieces of a tool's option parsing: taking an option's value and reading
// numbers that must fill the whole argument.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tools {

// The value that follows the option at arguments[*index], moving *index onto
// it; null, with *error set to "NAME needs a value", when there is none.
const std::string* takeOptionValue(const std::vector<std::string>& arguments, size_t* index,
                                   std::string* error);

// A finite decimal number that is the whole of `text`.
bool parseFiniteNumber(const std::string& text, double* value);

// A whole number (no sign) that is the whole of `text`.
bool parseWholeNumber(const std::string& text, uint64_t* value);

}  // namespace tools
