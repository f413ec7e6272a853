#!/usr/bin/env bash
# Draws latency distributions as one PNG: for each road, the share of its
# frames slower than a given latency (both axes logarithmic), so that the
# tails can be compared at a glance. gnuplot is installed when missing.
#
#   scripts/plot-latencies.sh OUT.png "TITLE=FILE" ...
#
# Each FILE holds one latency a line, in microseconds. Exit 0 when drawn,
# 3 when gnuplot is not available here, 1 on failure.
set -euo pipefail
[[ $# -ge 2 ]] || { echo "usage: $0 OUT.png TITLE=FILE..." >&2; exit 1; }
out=$1
shift

if ! command -v gnuplot >/dev/null; then
  if [[ $(id -u) -eq 0 ]]; then
    echo "plot-latencies: installing gnuplot-nox" >&2
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends gnuplot-nox; } >&2 ||
      { echo "plot-latencies: gnuplot could not be installed" >&2; exit 3; }
  else
    echo "plot-latencies: gnuplot is not installed. Run:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends gnuplot-nox" >&2
    exit 3
  fi
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
plots=()
i=0
for pair in "$@"; do
  title=${pair%%=*}
  file=${pair#*=}
  [[ -s $file ]] || { echo "plot-latencies: $file is empty or missing" >&2; exit 1; }
  # Sorted, each value with the share of frames at or above it: 1 down to 1/n.
  sort -g "$file" | awk '{ v[NR] = $1 } END { for (i = 1; i <= NR; ++i) print v[i], (NR - i + 1) / NR }' >"$work/$i.dat"
  frames=$(wc -l <"$file")
  plots+=("'$work/$i.dat' using 1:2 with steps linewidth 2 title '${title//\'/} ($frames frames)'")
  i=$((i + 1))
done

{
  echo "set terminal pngcairo size 1000,680 font ',11'"
  echo "set output '$out'"
  echo "set logscale xy"
  echo "set xlabel 'latency (us)'"
  echo "set ylabel 'share of frames at least this slow'"
  echo "set format y '10^{%L}'"
  echo "set grid xtics ytics mxtics"
  echo "set key below"
  echo "set title 'Frame latency at 30 fps: the tail of each road'"
  (IFS=,; echo "plot ${plots[*]}")
} >"$work/plot.gp"
gnuplot "$work/plot.gp"
echo "plot-latencies: wrote $out" >&2
