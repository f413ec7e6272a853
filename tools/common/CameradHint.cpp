/*
 * Builds the text a tool prints when camerad does not answer, with the socket quoted so the
 * suggested start command can be pasted into a shell as it stands.
 */
#include "CameradHint.h"

#include <algorithm>

namespace tools {

std::string shellQuoted(const std::string& text) {
  // Empty text is not plain: unquoted it would vanish from the command line, so it comes back as
  // ''.
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '.' || c == '_' || c == '-' || c == '+' || c == ':' || c == '=' || c == ',' ||
           c == '@';
  });
  if (plain) return text;
  std::string quoted = "'";
  for (char c : text) {
    // Single quotes allow no escape inside, so the quote is closed, an escaped one added and the
    // quoting reopened: a'b becomes 'a'\''b'.
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string cameradUnreachableText(const std::string& program, const std::string& socket,
                                   const std::string& reason, const std::string& pointAt) {
  return program + ": camerad is not reachable at " + socket + " (" + reason + ")\n" +
         "  start one there:  camerad --root DIR --socket " + shellQuoted(socket) + " &\n" +
         "  or point " + pointAt + " at the socket of the camerad that runs\n";
}

}  // namespace tools
