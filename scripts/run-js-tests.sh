#!/usr/bin/env bash
# Runs the JavaScript suites (node's own test runner) against a build folder;
# further arguments choose suites (globs), else every suite runs.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$(realpath "${1:-build/default}")
shift || true
shopt -s globstar
if (($# > 0)); then
  # shellcheck disable=SC2206 # the arguments are globs
  tests=($@)
else
  tests=(bridge/test/**/*.test.js tests/**/*.test.js examples/*/test/*.test.js)
fi
export TOVELIN_BUILD_DIR="$build_dir"
exec node --test --test-concurrency=4 "${tests[@]}"
