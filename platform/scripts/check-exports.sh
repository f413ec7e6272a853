#!/usr/bin/env bash
# Fails when the platform library exports anything besides the frameworks'
# names (CF*, CM*, CMIO*, CV*, IOSurface*, NS*, AV*, OSSystemExtension*,
# dispatch_*, mach_*, their k* constants, memset_pattern16) and the declared
# testing API (platform_testing::), or when it exports none of either.
#   check-exports.sh path/to/libTovelinPlatform.so
set -euo pipefail
library=${1:?usage: check-exports.sh LIBRARY}

names=$(nm -D --defined-only -C "$library" | cut -d' ' -f3-)
# The compiler's own symbols for an exported class name the class after a prefix.
bare=$(sed -E 's/^(typeinfo name for|typeinfo for|vtable for|VTT for|non-virtual thunk to|virtual thunk to) //' <<<"$names")
allowed='^(CF|CM|CV|IOSurface|NS|AV|OSSystemExtension|dispatch_|DISPATCH_|mach_|kCF|kCM|kCV|kIOSurface|memset_pattern16\b|platform_testing::)'

status=0
if stray=$(grep -Ev "$allowed" <<<"$bare"); then
  echo "exported but neither framework API nor testing API:" >&2
  sed 's/^/  /' <<<"$stray" >&2
  status=1
fi
# A framework class is exported whole: its type information too (where its
# vtable is emitted depends on the compiler, so it is not asked for).
for expected in 'CFRetain(' 'CMIOExtensionProvider::' 'typeinfo for NSObject' \
  'dispatch_async(' 'platform_testing::injectFault('; do
  if ! grep -qF "$expected" <<<"$names"; then
    echo "not exported: $expected..." >&2
    status=1
  fi
done
exit $status
