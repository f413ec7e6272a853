#!/usr/bin/env bash
# camera-pipewire's figures: a private machine whose host pushes frames at 30
# fps, a private PipeWire session (scripts/pipewire-session.sh) and the
# exporter offering the camera there. Four reads of SECONDS each, one after
# the other: the latency consumer (the PipeWire road against the direct one,
# frame by frame), the PipeWire peer on the same session, then GStreamer's
# pipewiresrc in BGRx and in YUY2 with the exporter's CPU over each. Prints one JSON line on stdout.
#
#   scripts/camera-pipewire-bench.sh BUILD_DIR [SECONDS]   (SECONDS defaults to 20)
#
# Exit 0 on success, 3 when PipeWire or the exporter is not available here, 1 on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $# -ge 1 ]] || { echo "usage: $0 BUILD_DIR [SECONDS]" >&2; exit 1; }
build=$(realpath -m "$1")
seconds=${2:-20}
[[ $seconds =~ ^[0-9]+$ && $seconds -gt 0 ]] || { echo "camera-pipewire-bench: SECONDS must be a positive whole number" >&2; exit 1; }

camerad=$build/platform/camerad/camerad
cameractl=$build/tools/cameractl/cameractl
app=$build/bundle/Tovelin.app
identity=$build/generated/identity.json
exporter=$build/tools/camera-pipewire/camera-pipewire
latency=$build/bench/pipewire/pipewire_bench_camera_latency
for f in "$exporter" "$latency"; do
  [[ -x $f ]] || { echo "camera-pipewire-bench: not built: $f (needs libpipewire-0.3-dev and libyuv-dev)" >&2; exit 3; }
done
if ! command -v gst-launch-1.0 >/dev/null || ! gst-inspect-1.0 pipewiresrc >/dev/null 2>&1; then
  echo "camera-pipewire-bench: GStreamer's pipewiresrc is not installed (scripts/ensure-pipewire.sh)" >&2
  exit 3
fi
camera=$(node -p 'require(process.argv[1]).cameraName' "$identity")

out=$build/camera-pipewire-bench
root=$out/machine
bench_name=camera-pipewire-bench
source "$(dirname "${BASH_SOURCE[0]}")/lib/bench-machine.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/pipewire-peer.sh"

start_bench_machine

# Long enough for every read, the session's start and the host's own install.
TOVELIN_MAIN_BUNDLE=/Applications/Tovelin.app \
  "$root/Applications/Tovelin.app/Contents/MacOS/Tovelin" --seconds $((4 * seconds + 30)) \
  >"$out/host-app.log" 2>&1 &
pids+=($!)
host_pid=$!

start_bench_pipewire

wait_for_line "^Streaming" "$out/host-app.log" "$host_pid" || fail "the host did not start streaming" "$out/host-app.log"
extension_pid=$(pgrep -f "^$root/Library/SystemExtensions/.*/TovelinCameraExtension" | head -n 1 || true)
"$exporter" >"$out/camera-pipewire.json" 2>"$out/camera-pipewire.log" &
pids+=($!)
exporter_pid=$!
wait_for_line "offering" "$out/camera-pipewire.log" "$exporter_pid" || fail "camera-pipewire offered no node" "$out/camera-pipewire.log"
node_name=$(sed -nE 's/.* as node ([^ ]+) \(id [0-9]+\).*/\1/p' "$out/camera-pipewire.log" | head -n 1)

echo "camera-pipewire-bench: the PipeWire road against the direct one for $seconds s" >&2
timed=$(timeout $((seconds + 40)) "$latency" "$seconds" "$camera" "$node_name" "$exporter_pid" 2>"$out/latency.log") ||
  fail "the latency consumer failed" "$out/latency.log" "$out/camera-pipewire.log"

# The PipeWire peer on the same session, straight after: what the exporter
# adds is set against a peer measured in the same phase of the run.
echo "camera-pipewire-bench: the PipeWire peer on the same session for $seconds s" >&2
start_pipewire_peer "$build" "$out/peer" "$seconds"
finish_pipewire_peer
peer_p50=$(node -p 'JSON.parse(process.argv[1]).latency_p50_us' "$peer_json")

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
hz=$(getconf CLK_TCK)
# cpu_while_read FORMAT: sets cpu to the exporter's share of one core while
# pipewiresrc takes SECONDS of frames in FORMAT, from a second after it
# started (its link and the first touch of fresh buffers are left out).
cpu_while_read() {
  local format=$1 log=$out/gst-$1.log frames=$((seconds * 30 + 30)) ticks started
  timeout $((seconds + 40)) gst-launch-1.0 -q pipewiresrc target-object="$node_name" num-buffers="$frames" \
    ! "video/x-raw,format=$format,width=1280,height=720" ! fakesink >"$log" 2>&1 &
  local gst=$!
  pids+=($gst)
  # About a second in: past the link, into the steady state.
  sleep 1
  ticks=$(cpu_ticks "$exporter_pid")
  started=$(date +%s.%N)
  sleep "$seconds"
  ticks=$(( $(cpu_ticks "$exporter_pid") - ticks ))
  local elapsed
  elapsed=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN{print b - a}')
  wait "$gst" || fail "pipewiresrc failed reading $format" "$log" "$out/camera-pipewire.log"
  cpu=$(awk -v t="$ticks" -v h="$hz" -v e="$elapsed" 'BEGIN{printf "%.2f", 100 * t / h / e}')
}
echo "camera-pipewire-bench: pipewiresrc reads BGRx for $seconds s" >&2
cpu_while_read BGRx
bgrx=$cpu
echo "camera-pipewire-bench: pipewiresrc reads YUY2 for $seconds s" >&2
cpu_while_read YUY2
yuy2=$cpu
kill -0 "$host_pid" 2>/dev/null || fail "the host ended before the reads did" "$out/host-app.log"
echo "${timed%\}},\"peer_latency_p50_us\":$peer_p50,\"seconds\":$seconds,\"exporter_cpu_bgrx_percent\":$bgrx,\"exporter_cpu_yuy2_percent\":$yuy2}"
