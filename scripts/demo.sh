#!/usr/bin/env bash
# The main job: a private simulated machine on which the host application
# installs the camera, feeds it frames, and camera-viewer watches them.
#
#   scripts/demo.sh BUILD_DIR      (make demo runs it after building)
#   DEMO_SECONDS=N                 how long the viewer watches (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/default}")
seconds=${DEMO_SECONDS:-10}
out=$(realpath -m build/demo)
root=$out/machine
socket=$out/camerad.sock

camerad=$build/platform/camerad/camerad
viewer=$build/tools/camera-viewer/camera-viewer
cameractl=$build/tools/cameractl/cameractl
app=$build/bundle/Tovelin.app
identity=$build/generated/identity.json

missing=()
for f in "$camerad" "$viewer" "$cameractl" "$app/Contents/Resources/TovelinCameraBridge.node" \
         "$app/Contents/Resources/app/src/main.js" "$identity"; do
  [[ -e $f ]] || missing+=("$f")
done
if ((${#missing[@]})); then
  echo "demo: not everything the demo needs is built yet; missing:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  exit 1
fi
# The camera's name, as the build generated it.
camera=$(node -p 'require(process.argv[1]).cameraName' "$identity")

pids=()
extension_pid=
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  sleep 0.5
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  # The extension ends with camerad's connection; make sure of it.
  [[ -n ${extension_pid:-} ]] && kill -KILL "$extension_pid" 2>/dev/null || true
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

rm -rf "$out"
mkdir -p "$root/Applications"
cp -a "$app" "$root/Applications/"

export CAMERAD_SOCKET=$socket
export TOVELIN_MACHINE_ROOT=$root

echo "demo: starting camerad for a private machine at $root (automatic approval)"
"$camerad" --root "$root" --socket "$socket" --approval auto >"$out/camerad.log" 2>&1 &
pids+=($!)
camerad_pid=$!
for _ in $(seq 100); do grep -q "camerad ready" "$out/camerad.log" 2>/dev/null && break; sleep 0.05; done
grep -q "camerad ready" "$out/camerad.log" || { echo "demo: camerad did not start" >&2; cat "$out/camerad.log" >&2; exit 1; }

echo "demo: starting the host application (install, prepare, start, pushFrame at 30 fps)"
TOVELIN_MAIN_BUNDLE=/Applications/Tovelin.app \
  "$root/Applications/Tovelin.app/Contents/MacOS/Tovelin" --seconds $((seconds + 4)) --json \
  >"$out/host-app.json" 2>"$out/host-app.log" &
pids+=($!)
host_pid=$!

# The camera appears once camerad has activated and launched the extension.
for _ in $(seq 200); do
  "$cameractl" devices 2>/dev/null | grep -qF "$camera" && break
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.05
done
"$cameractl" devices 2>/dev/null | grep -qF "$camera" || {
  echo "demo: the camera never appeared" >&2; cat "$out/host-app.log" >&2; exit 1; }
extension_pid=$(pgrep -f "$root/Library/SystemExtensions/.*/TovelinCameraExtension" | head -n 1 || true)
# Let the host reach its first pushFrame, so the viewer starts on its pictures.
for _ in $(seq 200); do
  grep -q "^Streaming" "$out/host-app.log" 2>/dev/null && break
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.05
done
sed -n '/^Streaming/q;p' "$out/host-app.log" | sed 's/^/host: /'

echo "demo: camera-viewer watches \"$camera\" for $seconds s"
"$viewer" --camera "$camera" --seconds "$seconds" --snapshot "$out/snapshot.png" --json \
  >"$out/viewer.json" 2>"$out/viewer.log" &
viewer_pid=$!
pids+=($viewer_pid)

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
declare -A cpu_start
for p in camerad:$camerad_pid extension:${extension_pid:-0} host:$host_pid; do
  cpu_start[${p%%:*}]=$(cpu_ticks "${p#*:}")
done
started=$(date +%s.%N)
wait "$viewer_pid" || { echo "demo: camera-viewer failed" >&2; cat "$out/viewer.log" >&2; exit 1; }
elapsed=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN{print b - a}')
declare -A cpu_pct
hz=$(getconf CLK_TCK)
for p in camerad:$camerad_pid extension:${extension_pid:-0} host:$host_pid; do
  ticks=$(( $(cpu_ticks "${p#*:}") - ${cpu_start[${p%%:*}]} ))
  cpu_pct[${p%%:*}]=$(awk -v t="$ticks" -v h="$hz" -v e="$elapsed" 'BEGIN{printf "%.1f", 100 * t / h / e}')
done

wait "$host_pid" || true
node scripts/demo-summary.js "$out/host-app.json" "$out/viewer.json" \
  "${cpu_pct[camerad]}" "${cpu_pct[extension]}" "${cpu_pct[host]}" "$out/snapshot.png"
