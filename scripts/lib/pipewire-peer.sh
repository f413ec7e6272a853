# Sourced after children.sh by the scripts that run the PipeWire peer (its
# producer and consumer, bench/pipewire) on a session whose environment they
# have exported. The caller defines fail MESSAGE [LOG...].
#
#   start_pipewire_peer BUILD DIR SECONDS [DAEMON_PID...]
#       starts the producer, then, once its node is there, the consumer for
#       SECONDS of frames; sets peer_producer_pid and peer_consumer_pid
#   finish_pipewire_peer
#       waits for the consumer, ends the producer, sets peer_json to the
#       consumer's JSON line (not in a subshell: it waits for its children)

start_pipewire_peer() {
  local build=$1 seconds=$3
  peer_dir=$2
  shift 3
  mkdir -p "$peer_dir"
  "$build/bench/pipewire/pipewire_bench_producer" >"$peer_dir/producer.log" 2>&1 &
  peer_producer_pid=$!
  pids+=("$peer_producer_pid")
  # The node is there once the producer's stream has left "connecting"; the
  # consumer asks the session manager again should it still not know it.
  for _ in $(seq 200); do
    grep -q "producer: stream paused" "$peer_dir/producer.log" && break
    kill -0 "$peer_producer_pid" 2>/dev/null || break
    sleep 0.05
  done
  grep -q "producer: stream paused" "$peer_dir/producer.log" || fail "the peer's producer offered no node" "$peer_dir/producer.log"
  "$build/bench/pipewire/pipewire_bench_consumer" "$seconds" "$peer_producer_pid" "$@" \
    >"$peer_dir/consumer.json" 2>"$peer_dir/consumer.log" &
  peer_consumer_pid=$!
  pids+=("$peer_consumer_pid")
}

finish_pipewire_peer() {
  local status=0
  wait "$peer_consumer_pid" || status=$?
  peer_json=$(grep '^{"benchmark":"pipewire"' "$peer_dir/consumer.json" || true)
  ((status == 0)) && [[ -n $peer_json ]] ||
    fail "the peer's consumer failed (exit $status)" "$peer_dir/consumer.json" "$peer_dir/consumer.log" "$peer_dir/producer.log"
  # The producer reports what it saw (buffer memory, frames without a free
  # buffer) when asked to end; a non-zero exit means the path was not the one
  # meant to be measured.
  kill -TERM "$peer_producer_pid" 2>/dev/null || true
  status=0
  wait "$peer_producer_pid" || status=$?
  ((status == 0)) || fail "the peer's producer failed (exit $status)" "$peer_dir/producer.log"
}
