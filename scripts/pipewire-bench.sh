#!/usr/bin/env bash
# The benchmark peer: the same 1280x720 BGRx frames at 30 fps through a
# PipeWire video stream between two processes, on a private PipeWire of its
# own (scripts/pipewire-session.sh) that talks over local Unix sockets only. Prints the consumer's one JSON line on stdout.
#
#   scripts/pipewire-bench.sh BUILD_DIR [SECONDS]     (SECONDS defaults to 10)
#
# Exit 0 on success, 3 when PipeWire is not available here, 1 on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $# -ge 1 ]] || { echo "usage: $0 BUILD_DIR [SECONDS]" >&2; exit 1; }
build=$(realpath -m "$1")
seconds=${2:-10}
[[ $seconds =~ ^[0-9]+$ && $seconds -gt 0 ]] || { echo "pipewire-bench: SECONDS must be a positive whole number" >&2; exit 1; }

packages=(pipewire wireplumber dbus-daemon libpipewire-0.3-dev pkg-config
          gstreamer1.0-pipewire gstreamer1.0-tools gstreamer1.0-plugins-base)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]]; then
    echo "pipewire-bench: installing Debian packages: ${missing[*]}" >&2
    if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >&2; then
      echo "pipewire-bench: PipeWire could not be installed" >&2
      exit 3
    fi
  else
    echo "pipewire-bench: PipeWire is not installed. Run:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 3
  fi
fi

producer=$build/bench/pipewire/pipewire_bench_producer
consumer=$build/bench/pipewire/pipewire_bench_consumer
if [[ ! -x $producer || ! -x $consumer ]]; then
  # The build tree was configured before libpipewire-0.3 was there: configure
  # it again so that bench/ finds it, and build just the two programs.
  [[ -f $build/CMakeCache.txt ]] || { echo "pipewire-bench: $build is not a configured build tree" >&2; exit 1; }
  echo "pipewire-bench: building the PipeWire producer and consumer in $build" >&2
  cmake "$build" >/dev/null
  cmake --build "$build" --target pipewire_bench_producer pipewire_bench_consumer >&2
fi

run=$build/pipewire-run
source "$(dirname "${BASH_SOURCE[0]}")/lib/children.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/pipewire-peer.sh"
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  # Newest first, so each ends while what it talks to is still there:
  # the clients, then the session.
  stop_children
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "pipewire-bench: $1" >&2
  local log
  for log in "${@:2}"; do [[ -f $log ]] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }; done
  exit 1
}

# A private session (scripts/pipewire-session.sh: the bus, pipewire and
# wireplumber), nothing of the user's own session or configuration used.
rm -rf "$run"
mkdir -p "$run"
scripts/pipewire-session.sh "$run/session" >"$run/session.log" 2>&1 &
pids+=($!)
session_pid=$!
for _ in $(seq 400); do
  grep -q "pipewire-session ready" "$run/session.log" && break
  kill -0 "$session_pid" 2>/dev/null || break
  sleep 0.05
done
grep -q "pipewire-session ready" "$run/session.log" || fail "the PipeWire session did not start" "$run/session.log"
set -a
# shellcheck disable=SC1091
. "$run/session/env"
. "$run/session/pids"
set +a
pipewire_pid=$PIPEWIRE_PID
wireplumber_pid=$WIREPLUMBER_PID

echo "pipewire-bench: streaming 1280x720 BGRx at 30 fps from producer to consumer for $seconds s" >&2
start_pipewire_peer "$build" "$run" "$seconds" "$pipewire_pid" "$wireplumber_pid"
finish_pipewire_peer
kill -0 "$wireplumber_pid" 2>/dev/null || fail "wireplumber ended during the run" "$run/session/logs/wireplumber.log"
echo "$peer_json"
