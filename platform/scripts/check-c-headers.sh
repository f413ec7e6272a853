#!/usr/bin/env bash
# Compiles each C framework header on its own, as C11 (strict, every warning
# an error) and as C++20, so that a C client can include any one of them.
#   check-c-headers.sh C_COMPILER CXX_COMPILER INCLUDE_DIR
set -euo pipefail
cc=${1:?usage: check-c-headers.sh C_COMPILER CXX_COMPILER INCLUDE_DIR}
cxx=${2:?}
include=${3:?}
headers=(CoreFoundation/CoreFoundation.h CoreMedia/CoreMedia.h CoreVideo/CoreVideo.h
  IOSurface/IOSurface.h CoreMediaIO/CMIOHardware.h mach/mach_time.h dispatch/dispatch.h)
status=0
for header in "${headers[@]}"; do
  if ! printf '#include <%s>\n' "$header" |
    "$cc" -std=c11 -pedantic-errors -Wall -Wextra -Werror -fsyntax-only -I "$include" -x c -; then
    echo "does not compile as C11: $header" >&2
    status=1
  fi
  if ! printf '#include <%s>\n' "$header" |
    "$cxx" -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I "$include" -x c++ -; then
    echo "does not compile as C++20: $header" >&2
    status=1
  fi
done
exit $status
