# Sourced by the benches that run a private machine and a private PipeWire
# session: the caller sets bench_name (its messages' prefix), out (its
# folder), root (the machine's root), camerad and app (the built camerad and
# Tovelin.app), then calls start_bench_machine and start_bench_pipewire.
# On exit every helper process ends, the extension too.
source "$(dirname "${BASH_SOURCE[0]}")/children.sh"

extension_pid=
bench_cleanup() {
  local status=$?
  trap - EXIT INT TERM
  stop_children
  # The extension ends with camerad's connection; make sure of it.
  [[ -n $extension_pid ]] && kill -KILL "$extension_pid" 2>/dev/null || true
  exit "$status"
}
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

# fail MESSAGE [LOG...]: says what failed with the tail of each log, exit 1.
fail() {
  echo "$bench_name: $1" >&2
  local log
  for log in "${@:2}"; do [[ -f $log ]] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }; done
  exit 1
}
wait_for_line() {  # wait_for_line PATTERN FILE PID: until FILE holds PATTERN, while PID lives
  for _ in $(seq 400); do
    grep -q "$1" "$2" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || break
    sleep 0.05
  done
  grep -q "$1" "$2" 2>/dev/null
}

# A fresh machine with Tovelin.app installed and camerad on it (camerad_pid);
# CAMERAD_SOCKET and TOVELIN_MACHINE_ROOT are exported for what follows.
start_bench_machine() {
  rm -rf "$out"
  mkdir -p "$root/Applications"
  cp -a "$app" "$root/Applications/"
  export CAMERAD_SOCKET=$out/camerad.sock TOVELIN_MACHINE_ROOT=$root
  "$camerad" --root "$root" --socket "$CAMERAD_SOCKET" --approval auto >"$out/camerad.log" 2>&1 &
  pids+=($!)
  camerad_pid=$!
  wait_for_line "camerad ready" "$out/camerad.log" "$camerad_pid" || fail "camerad did not start" "$out/camerad.log"
}

# A private PipeWire session in $out/pipewire, its variables exported (and
# its pids, for the benches that measure it); exit 3 where PipeWire is
# not available here.
start_bench_pipewire() {
  scripts/pipewire-session.sh "$out/pipewire" >"$out/pipewire-session.log" 2>&1 &
  pids+=($!)
  local session_pid=$!
  if ! wait_for_line "pipewire-session ready" "$out/pipewire-session.log" "$session_pid"; then
    local status=0
    wait "$session_pid" || status=$?
    ((status == 3)) && { echo "$bench_name: $(tail -n 1 "$out/pipewire-session.log")" >&2; exit 3; }
    fail "the PipeWire session did not start" "$out/pipewire-session.log"
  fi
  set -a
  # shellcheck disable=SC1091
  . "$out/pipewire/env"
  [[ -f $out/pipewire/pids ]] && . "$out/pipewire/pids"
  set +a
}
