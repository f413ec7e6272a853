// Ending the process where the platform would crash, with a message that
// says why. Private to the platform.
#pragma once

namespace platform {

// Prints the printf-style message and a newline to stderr, then aborts.
[[noreturn]] void crash(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace platform
