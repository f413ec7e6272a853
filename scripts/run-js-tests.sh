#!/usr/bin/env bash
# Runs the JavaScript suites (node's own test runner) against a build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$(realpath "${1:-build/default}")
shopt -s nullglob globstar
tests=(bridge/test/**/*.test.js tests/**/*.test.js examples/*/test/*.test.js)
if ((${#tests[@]} == 0)); then
  echo "no JavaScript suites yet"
  exit 0
fi
export TOVELIN_BUILD_DIR="$build_dir"
exec node --test --test-concurrency=4 "${tests[@]}"
