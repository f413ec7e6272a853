/*
 * Writes the message straight to stderr and flushes it before abort, which need not flush open
 * streams.
 */
#include "core/Crash.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace platform {

void crash(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace platform
