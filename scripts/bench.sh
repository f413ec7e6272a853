#!/usr/bin/env bash
# Runs every benchmark against a Release build and prints one table of
# ratios and distributions, all measured in this run on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/bench}")
exec node scripts/bench-table.js "$build"
