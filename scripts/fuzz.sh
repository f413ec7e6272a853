#!/usr/bin/env bash
# Runs each fuzzer for a bounded time, starting from its committed seed
# corpus (platform/fuzz/corpus/<name>): the two decoder fuzzers, then the
# link fuzzer. What the run finds stays in a scratch folder; a crash fails
# the run and leaves its input there.
#   scripts/fuzz.sh BUILD_DIR SECONDS
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build/fuzz}
seconds=${2:-60}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tovelin-fuzz.XXXXXX")
# name, program, largest input: a decoder's packet, or a link script of 1024 steps.
run() {
  local name=$1 fuzzer="$build_dir/platform/fuzz/$2" max_len=$3
  mkdir -p "$scratch/$name"
  echo "== $2 for ${seconds} s (findings in $scratch/$name)"
  "$fuzzer" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$scratch/$name/" "$scratch/$name" "platform/fuzz/corpus/$name"
}
run camerad camerad_decoder_fuzzer 8192
run client client_decoder_fuzzer 8192
run link link_fuzzer 2048
rm -rf "$scratch"
