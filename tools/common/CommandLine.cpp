/*
 * Steps through an argument list and reads numbers strictly, reporting bad input through return
 * values rather than exceptions.
 */
#include "CommandLine.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tools {

const std::string* takeOptionValue(const std::vector<std::string>& arguments, size_t* index,
                                   std::string* error) {
  // On failure *index stays on the option, whose name goes into the message.
  if (*index + 1 >= arguments.size()) {
    *error = arguments[*index] + " needs a value";
    return nullptr;
  }
  return &arguments[++*index];
}

bool parseFiniteNumber(const std::string& text, double* value) {
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so "1.5x" leaves end short of the text's
  // end and is refused, as are "inf" and "nan".
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(parsed)) return false;
  *value = parsed;
  return true;
}

bool parseWholeNumber(const std::string& text, uint64_t* value) {
  const char* last = text.data() + text.size();
  // from_chars reports overflow in status. For "12x" it stores 12 before the check below returns
  // false, so *value counts only when the result is true.
  const auto [end, status] = std::from_chars(text.data(), last, *value);
  return !text.empty() && status == std::errc() && end == last;
}

}  // namespace tools
