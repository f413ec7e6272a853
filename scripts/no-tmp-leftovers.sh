#!/usr/bin/env bash
# Runs a command and fails when it left new entries in /tmp: every test makes
# its folders, sockets and files in a private place and removes them again,
# also when it fails or a child process dies mid-test.
#
#   scripts/no-tmp-leftovers.sh COMMAND [ARGS...]      (.ci/run wraps make test in it)
#   TOVELIN_TMP_CHECKED=DIR                            the folder to watch (default /tmp)
#
# It compares names only, so run it where nothing else writes there meanwhile.
set -euo pipefail
(($# > 0)) || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
folder=${TOVELIN_TMP_CHECKED:-/tmp}
entries() { find "$folder" -mindepth 1 -maxdepth 1 -printf '%f\n' | LC_ALL=C sort; }

before=$(entries)
status=0
"$@" || status=$?
leftovers=$(LC_ALL=C comm -13 <(printf '%s\n' "$before") <(entries) | sed '/^$/d')
if [[ -n $leftovers ]]; then
  echo "$*: left new entries in $folder:" >&2
  while IFS= read -r entry; do echo "  $folder/$entry" >&2; done <<<"$leftovers"
  ((status != 0)) || status=1
fi
exit "$status"
