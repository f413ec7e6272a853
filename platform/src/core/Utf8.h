// UTF-8 validation shared by the string types. Private to the platform.
#pragma once

#include <string_view>

namespace platform {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool isValidUtf8(std::string_view text);

}  // namespace platform
