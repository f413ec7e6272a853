// What a tool says when camerad does not answer: the socket it tried, why
// that failed, and how to start camerad there or reach the one that runs.
//
// Thread-safety: none needed; pure functions.
#pragma once

#include <string>

namespace tools {

// `text` as one shell word: unchanged when it holds only characters no shell
// treats specially, else in single quotes.
std::string shellQuoted(const std::string& text);

// The lines (each ending in '\n') `program` prints when camerad is not
// reachable at `socket`; `reason` is why (as strerror says it) and
// `pointAt` names how this tool is told another socket ("CAMERAD_SOCKET",
// "CAMERAD_SOCKET or --socket").
std::string cameradUnreachableText(const std::string& program, const std::string& socket,
                                   const std::string& reason, const std::string& pointAt);

}  // namespace tools
