#!/usr/bin/env bash
# What a delivered frame costs the whole machine: CPU time and context
# switches over every process of the road (camerad, the host application,
# the extension, one camera-viewer) per frame the viewer receives, and the
# same over every process of the PipeWire peer (producer, consumer, pipewire,
# wireplumber) per frame its consumer receives. The two take turns, ROUNDS
# times SECONDS each, in one run; only the side being measured streams to a
# reader (the host keeps feeding the sink meanwhile, as a host would). Each
# window opens a second and a half after its reader started. Prints one JSON
# line on stdout.
#
#   scripts/cpu-per-frame-bench.sh BUILD_DIR [SECONDS] [ROUNDS]   (10 s, 3 rounds)
#
# Exit 0 on success, 3 when PipeWire is not available here, 1 on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $# -ge 1 ]] || { echo "usage: $0 BUILD_DIR [SECONDS] [ROUNDS]" >&2; exit 1; }
build=$(realpath -m "$1")
seconds=${2:-10}
rounds=${3:-3}
for n in "$seconds" "$rounds"; do
  [[ $n =~ ^[0-9]+$ && $n -gt 0 ]] || { echo "cpu-per-frame-bench: SECONDS and ROUNDS are positive whole numbers" >&2; exit 1; }
done

camerad=$build/platform/camerad/camerad
viewer=$build/tools/camera-viewer/camera-viewer
app=$build/bundle/Tovelin.app
identity=$build/generated/identity.json
for f in "$build/bench/pipewire/pipewire_bench_producer" "$build/bench/pipewire/pipewire_bench_consumer"; do
  [[ -x $f ]] || { echo "cpu-per-frame-bench: not built: $f (needs libpipewire-0.3-dev)" >&2; exit 3; }
done
camera=$(node -p 'require(process.argv[1]).cameraName' "$identity")

out=$build/cpu-per-frame-bench
root=$out/machine
bench_name=cpu-per-frame-bench
source "$(dirname "${BASH_SOURCE[0]}")/lib/bench-machine.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/pipewire-peer.sh"
sample() { CLK_TCK=$hz node scripts/lib/proc-sample.js "$@"; }
hz=$(getconf CLK_TCK)

start_bench_machine

start_bench_pipewire

TOVELIN_MAIN_BUNDLE=/Applications/Tovelin.app \
  "$root/Applications/Tovelin.app/Contents/MacOS/Tovelin" --seconds $((2 * rounds * (seconds + 5) + 30)) \
  >"$out/host-app.log" 2>&1 &
pids+=($!)
host_pid=$!
wait_for_line "^Streaming" "$out/host-app.log" "$host_pid" || fail "the host did not start streaming" "$out/host-app.log"
extension_pid=$(pgrep -f "^$root/Library/SystemExtensions/.*/TovelinCameraExtension" | head -n 1 || true)
[[ -n $extension_pid ]] || fail "no extension process"

: >"$out/rounds.jsonl"
for ((round = 1; round <= rounds; round++)); do
  echo "cpu-per-frame-bench: round $round of $rounds, the road for $seconds s" >&2
  "$viewer" --camera "$camera" --seconds $((seconds + 3)) --json >"$out/viewer.json" 2>"$out/viewer.log" &
  viewer_pid=$!
  pids+=("$viewer_pid")
  sleep 1.5
  road=(camerad="$camerad_pid" host="$host_pid" extension="$extension_pid" viewer="$viewer_pid")
  before=$(sample "${road[@]}")
  sleep "$seconds"
  after=$(sample "${road[@]}")
  wait "$viewer_pid" || fail "camera-viewer failed" "$out/viewer.log"
  echo "{\"side\":\"road\",\"before\":$before,\"after\":$after,\"reader\":$(tail -n 1 "$out/viewer.json")}" >>"$out/rounds.jsonl"

  echo "cpu-per-frame-bench: round $round of $rounds, the PipeWire peer for $seconds s" >&2
  start_pipewire_peer "$build" "$out/peer-$round" $((seconds + 3)) "$PIPEWIRE_PID" "$WIREPLUMBER_PID"
  sleep 1.5
  peer=(producer="$peer_producer_pid" consumer="$peer_consumer_pid" pipewire="$PIPEWIRE_PID" wireplumber="$WIREPLUMBER_PID")
  before=$(sample "${peer[@]}")
  sleep "$seconds"
  after=$(sample "${peer[@]}")
  finish_pipewire_peer
  echo "{\"side\":\"peer\",\"before\":$before,\"after\":$after,\"reader\":$peer_json}" >>"$out/rounds.jsonl"
done
kill -0 "$host_pid" 2>/dev/null || fail "the host ended before the rounds did" "$out/host-app.log"
node scripts/lib/cpu-per-frame-summary.js "$out/rounds.jsonl"
