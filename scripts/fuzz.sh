#!/usr/bin/env bash
# Runs each decoder fuzzer for a bounded time, starting from its committed
# seed corpus (platform/fuzz/corpus/<name>). What the run finds stays in a
# scratch folder; a crash fails the run and leaves its input there.
#   scripts/fuzz.sh BUILD_DIR SECONDS
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build/fuzz}
seconds=${2:-60}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tovelin-fuzz.XXXXXX")
for name in camerad client; do
  fuzzer="$build_dir/platform/fuzz/${name}_decoder_fuzzer"
  mkdir -p "$scratch/$name"
  echo "== ${name}_decoder_fuzzer for ${seconds} s (findings in $scratch/$name)"
  "$fuzzer" -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 \
    -artifact_prefix="$scratch/$name/" "$scratch/$name" "platform/fuzz/corpus/$name"
done
rm -rf "$scratch"
