#!/usr/bin/env bash
# Fails when a source outside platform/ includes one of the platform's private
# headers (platform/src/...): everything else sees the frameworks' headers,
# the protocol library and the declared testing API only.
#   check-private-includes.sh REPOSITORY_ROOT
set -euo pipefail
root=${1:?usage: check-private-includes.sh REPOSITORY_ROOT}
cd "$root"

# The private headers, as an #include names them ("media/Surface.h").
mapfile -t private < <(cd platform/src && find . -name '*.h' | sed 's|^\./||')
pattern=$(printf '%s\n' "${private[@]}" | sed 's/[.]/\\./g' | paste -sd'|')

status=0
while IFS= read -r -d '' file; do
  if hits=$(grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<](${pattern})[\">]" "$file"); then
    echo "$file includes a private platform header:" >&2
    sed 's/^/  /' <<<"$hits" >&2
    status=1
  fi
done < <(find . \( -path ./build -o -path ./platform -o -path '*/node_modules' -o -path ./.git \) -prune \
           -o \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0)
exit $status
