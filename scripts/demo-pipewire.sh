#!/usr/bin/env bash
# The demo's PipeWire part: on a private PipeWire session, camera-pipewire
# offers the running machine's camera as a node and GStreamer's pipewiresrc
# reads it, first in BGRx (the camera's bytes, copied once) and then in YUY2
# (converted), then a V4L2 program (ffmpeg through pw-v4l2) reads it in YUYV.
# Prints a summary line for GStreamer's reads, with them as JSON in
# OUT_DIR/summary.json with the exporter's CPU during each, and one for ffmpeg's. Uses the machine named by
# CAMERAD_SOCKET and TOVELIN_MACHINE_ROOT, as scripts/demo.sh sets them.
#
#   scripts/demo-pipewire.sh BUILD_DIR OUT_DIR [FRAMES]   (FRAMES defaults to 90)
#
# Exit 0 also when PipeWire is not available here (it says so), 1 on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "$1")
out=$(realpath -m "$2")
frames=${3:-90}
exporter=$build/tools/camera-pipewire/camera-pipewire
if [[ ! -x $exporter ]]; then
  echo "demo: no PipeWire camera: camera-pipewire is not built (it needs libpipewire-0.3-dev and libyuv-dev)"
  exit 0
fi
if ! command -v gst-launch-1.0 >/dev/null || ! gst-inspect-1.0 pipewiresrc >/dev/null 2>&1; then
  echo "demo: no PipeWire camera: GStreamer's pipewiresrc is not installed (scripts/ensure-pipewire.sh)"
  exit 0
fi

source "$(dirname "${BASH_SOURCE[0]}")/lib/children.sh"
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  stop_children
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$out"
scripts/pipewire-session.sh "$out/pipewire" >"$out/pipewire-session.log" 2>&1 &
session_pid=$!
pids+=("$session_pid")
for _ in $(seq 400); do
  grep -q "pipewire-session ready" "$out/pipewire-session.log" && break
  kill -0 "$session_pid" 2>/dev/null || break
  sleep 0.05
done
if ! grep -q "pipewire-session ready" "$out/pipewire-session.log"; then
  status=0
  wait "$session_pid" || status=$?
  if ((status == 3)); then
    echo "demo: no PipeWire camera: $(tail -n 1 "$out/pipewire-session.log")"
    exit 0
  fi
  echo "demo: the PipeWire session did not start:" >&2
  cat "$out/pipewire-session.log" >&2
  exit 1
fi
set -a
# shellcheck disable=SC1091
. "$out/pipewire/env"
set +a

"$exporter" >"$out/camera-pipewire.json" 2>"$out/camera-pipewire.log" &
exporter_pid=$!
pids+=($exporter_pid)
offered=
for _ in $(seq 200); do
  offered=$(grep -m1 'offering' "$out/camera-pipewire.log" || true)
  [[ -n $offered ]] && break
  sleep 0.05
done
[[ -n $offered ]] || { echo "demo: camera-pipewire offered no node:" >&2; cat "$out/camera-pipewire.log" >&2; exit 1; }
node_name=$(sed -E 's/.* as node ([^ ]+) \(id ([0-9]+)\).*/\1/' <<<"$offered")
node_id=$(sed -E 's/.* as node ([^ ]+) \(id ([0-9]+)\).*/\2/' <<<"$offered")

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
hz=$(getconf CLK_TCK)
# read FORMAT: pipewiresrc takes FRAMES frames; sets received, elapsed and
# cpu (the exporter's share of one core meanwhile). -v makes fakesink print
# one line per buffer it is handed: those are counted.
read_frames() {
  local format=$1 log=$out/gst-$1.log started ticks
  started=$(date +%s.%N)
  ticks=$(cpu_ticks "$exporter_pid")
  timeout 60 gst-launch-1.0 -v pipewiresrc target-object="$node_name" num-buffers="$frames" \
    ! "video/x-raw,format=$format,width=1280,height=720" ! fakesink silent=false >"$log" 2>&1 ||
    { echo "demo: pipewiresrc failed reading $format:" >&2; tail -n 20 "$log" >&2; exit 1; }
  ticks=$(( $(cpu_ticks "$exporter_pid") - ticks ))
  elapsed=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN{printf "%.1f", b - a}')
  cpu=$(awk -v t="$ticks" -v h="$hz" -v e="$elapsed" 'BEGIN{printf "%.1f", 100 * t / h / e}')
  received=$(grep -c 'last-message = chain' "$log" || true)
}
read_frames BGRx
bgrx=($received "$elapsed" "$cpu")
read_frames YUY2
yuy2=($received "$elapsed" "$cpu")
echo "demo: PipeWire node $node_id ($node_name): a GStreamer client received ${bgrx[0]} frames of" \
  "1280x720 BGRx in ${bgrx[1]} s and ${yuy2[0]} of YUY2 in ${yuy2[1]} s; camera-pipewire CPU" \
  "${bgrx[2]}% / ${yuy2[2]}% of one core"
# A V4L2 program through PipeWire's V4L2 layer, when it is installed.
if command -v pw-v4l2 >/dev/null && command -v ffmpeg >/dev/null; then
  started=$(date +%s.%N)
  timeout 60 pw-v4l2 ffmpeg -hide_banner -nostats -f v4l2 -input_format yuyv422 -i /dev/video0 \
    -frames:v "$frames" -vf showinfo -f null - >"$out/ffmpeg-v4l2.log" 2>&1 ||
    { echo "demo: pw-v4l2 ffmpeg failed:" >&2; tail -n 20 "$out/ffmpeg-v4l2.log" >&2; exit 1; }
  elapsed=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN{printf "%.1f", b - a}')
  received=$(grep -c 'n: *[0-9]* pts' "$out/ffmpeg-v4l2.log" || true)
  distinct=$(grep -oE 'checksum:[0-9A-F]+' "$out/ffmpeg-v4l2.log" | sort -u | wc -l)
  echo "demo: a V4L2 program (pw-v4l2 ffmpeg) received $received frames of 1280x720 YUYV in $elapsed s," \
    "$distinct distinct"
else
  echo "demo: no V4L2 reader: pw-v4l2 or ffmpeg is not installed (scripts/ensure-pipewire.sh)"
fi
printf '{"nodeId":%s,"nodeName":"%s","bgrx":{"frames":%s,"seconds":%s,"exporterCpuPercent":%s},"yuy2":{"frames":%s,"seconds":%s,"exporterCpuPercent":%s}}\n' \
  "$node_id" "$node_name" "${bgrx[@]}" "${yuy2[@]}" >"$out/summary.json"
