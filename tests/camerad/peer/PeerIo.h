// How a test peer talks to the test that started it: one event per line on
// stdout (flushed at once), one command per line on stdin.
//
// Thread-safety: say() may be called from any thread.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace camerad_testing {

inline void say(const char* format, ...) {
  static std::mutex mutex;
  std::lock_guard guard(mutex);
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stdout, format, arguments);
  va_end(arguments);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace camerad_testing
