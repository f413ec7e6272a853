#!/usr/bin/env bash
# The peer's consumer started before its producer has a node: it must still
# link and time its frames once the producer comes, as make bench may start
# them that close together. Exit 3 (skipped) without a PipeWire session here.
#
#   consumer_first_test.sh SOURCE_DIR PRODUCER CONSUMER WORK_DIR
set -uo pipefail
[[ $# -eq 4 ]] || { echo "usage: $0 SOURCE_DIR PRODUCER CONSUMER WORK_DIR" >&2; exit 2; }
source_dir=$1 producer=$2 consumer=$3 work=$4
source "$source_dir/scripts/lib/children.sh"
trap stop_children EXIT
rm -rf "$work"
mkdir -p "$work"
"$source_dir/scripts/pipewire-session.sh" "$work/session" >"$work/session.log" 2>&1 &
pids+=($!)
session_pid=$!
for _ in $(seq 400); do
  grep -q "pipewire-session ready" "$work/session.log" && break
  kill -0 "$session_pid" 2>/dev/null || break
  sleep 0.05
done
if ! grep -q "pipewire-session ready" "$work/session.log"; then
  wait "$session_pid"
  (($? == 3)) && { echo "PipeWire is not installed here"; exit 3; }
  cat "$work/session.log" >&2
  exit 1
fi
set -a
# shellcheck disable=SC1091
. "$work/session/env"
set +a

"$consumer" 2 0 >"$work/consumer.json" 2>"$work/consumer.log" &
consumer_pid=$!
pids+=("$consumer_pid")
# Long enough for the session manager to have told the consumer there is no node.
sleep 1
"$producer" >"$work/producer.log" 2>&1 &
pids+=($!)
status=0
wait "$consumer_pid" || status=$?
if ((status != 0)) || ! grep -q '^{"benchmark":"pipewire"' "$work/consumer.json"; then
  echo "the consumer failed (exit $status)" >&2
  cat "$work/consumer.log" "$work/producer.log" >&2
  exit 1
fi
