# Sourced by the scripts that start helper processes: they append each pid
# to `pids`, and stop_children ends them newest first, so each ends while
# what it talks to is still there.

pids=()

# stop_child PID: TERM, up to 2 s to end, then KILL; reaps it.
stop_child() {
  kill -TERM "$1" 2>/dev/null || return 0
  for _ in $(seq 40); do kill -0 "$1" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

stop_children() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_child "${pids[i]}"; done
}
