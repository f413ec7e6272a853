// The PipeWire peer's consumer: links to the producer's Video/Source node,
// receives its frames for a number of seconds from the first one, records
// producer-to-consumer latency per frame (CLOCK_MONOTONIC, from the stamps in
// the frame's first bytes to the moment the frame is in hand here), checks
// each frame's pattern, and prints one JSON line. latency_* runs from the
// producer queueing the filled buffer (the peer of camerad's
// enqueue-to-receive); produced_to_receive_* also holds the producer's fill.
//
//   pipewire_bench_consumer SECONDS PRODUCER_PID [DAEMON_PID...]
//
// PIPEWIRE_BENCH_LATENCIES=FILE also writes each frame's latency_* there, one
// a line in microseconds, for the plot that make bench draws.
#include <pipewire/pipewire.h>
#include <spa/utils/result.h>
#include <spa/param/video/format-utils.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "CpuTicks.h"
#include "Frame.h"
#include "StreamFormat.h"

using namespace pwbench;

namespace {

struct Consumer {
  pw_main_loop *loop = nullptr;
  pw_stream *stream = nullptr;
  spa_hook listener{};
  uint64_t durationNs = 0;
  std::vector<pid_t> producer, daemons;

  // Written by the data thread only, read by main once `done` is set.
  std::vector<uint32_t> latencyUs, producedUs;
  uint64_t firstNs = 0, lastNs = 0;
  uint64_t lastSequence = 0;
  uint64_t lost = 0, mismatches = 0, frames = 0;
  long long cpuStart[3] = {}, cpuEnd[3] = {};
  // Atomic because they cross threads: onDeadline reads `started` while frames may still be
  // arriving, and main reads `done` after the loop ends.
  std::atomic<bool> started{false}, done{false};
  bool failed = false;

  // The session manager links the stream once it knows the producer's node;
  // a consumer that asks first is told there is none, so it asks again.
  spa_source *retry = nullptr;
  int retriesLeft = 50;
  const spa_pod *format = nullptr;
};

// Connects the stream to the producer's node, linked by the session manager.
int connectStream(Consumer *c) {
  const spa_pod *params[1] = {c->format};
  return pw_stream_connect(c->stream, PW_DIRECTION_INPUT, PW_ID_ANY,
      pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS), params, 1);
}

void onRetry(void *data, uint64_t) {
  auto *c = static_cast<Consumer *>(data);
  pw_stream_disconnect(c->stream);
  if (int rc = connectStream(c); rc < 0) {
    std::fprintf(stderr, "consumer: connect failed: %s\n", spa_strerror(rc));
    c->failed = true;
    pw_main_loop_quit(c->loop);
  }
}

// A negative reading from cpuTicks counts as zero, so one unreadable process doesn't lower the sum
// of the others.
long long sumTicks(const std::vector<pid_t> &pids) {
  long long sum = 0;
  for (pid_t pid : pids) sum += std::max(0LL, cpuTicks(pid));
  return sum;
}

// The slots are producer, this process, daemons; pct in main uses the same indexes.
void sampleCpu(Consumer *c, long long (&into)[3]) {
  into[0] = sumTicks(c->producer);
  into[1] = cpuTicks(getpid());
  into[2] = sumTicks(c->daemons);
}

void onProcess(void *data) {
  auto *c = static_cast<Consumer *>(data);
  pw_buffer *b = pw_stream_dequeue_buffer(c->stream);
  if (!b) return;
  // Read before the pattern check, so the cost of checking stays out of the latency.
  uint64_t now = monotonicNs();
  spa_data &d = b->buffer->datas[0];
  // Frames that arrive after the end, or are too short, go straight back to the stream uncounted.
  // Relaxed order is enough because this thread is the one that sets `done`.
  if (!c->done.load(std::memory_order_relaxed) && d.data && d.chunk->size >= kFrameBytes) {
    const auto *frame = static_cast<const uint8_t *>(d.data) + d.chunk->offset;
    Stamp stamp;
    // Copied out rather than cast, so the frame's address needs no particular alignment.
    std::memcpy(&stamp, frame, sizeof stamp);
    if (!frameMatchesStamp(frame, stamp)) ++c->mismatches;
    // The first frame only sets the baseline. A consumer that joins at sequence 120 therefore
    // doesn't report the earlier frames as lost.
    if (!c->started.load(std::memory_order_relaxed)) {
      c->firstNs = now;
      sampleCpu(c, c->cpuStart);
      c->started.store(true, std::memory_order_release);
    } else if (stamp.sequence > c->lastSequence + 1) {
      // After sequence 7, receiving 10 adds 10 - 7 - 1 = 2 lost frames.
      c->lost += stamp.sequence - c->lastSequence - 1;
    }
    c->lastSequence = stamp.sequence;
    c->lastNs = now;
    ++c->frames;
    // A stamp later than `now` gives 0 instead of wrapping round to a huge unsigned value.
    // Fractions are cut: 1,234,567 ns becomes 1234 us.
    auto since = [now](uint64_t then) { return uint32_t(now > then ? (now - then) / 1000 : 0); };
    // Stopping at the reserved capacity keeps push_back from allocating on the data thread. Later
    // frames still count in `frames` but are missing from the percentiles.
    if (c->latencyUs.size() < c->latencyUs.capacity()) {
      c->latencyUs.push_back(since(stamp.queuedNs));
      c->producedUs.push_back(since(stamp.producedNs));
    }
    if (now - c->firstNs >= c->durationNs) {
      sampleCpu(c, c->cpuEnd);
      // Set after the last sample is stored; the release pairs with the acquire load in main,
      // which makes those results visible there.
      c->done.store(true, std::memory_order_release);
      pw_main_loop_quit(c->loop);
    }
  }
  // Skipped frames come through here too: a buffer that is kept would be missing from the stream's
  // pool.
  pw_stream_queue_buffer(c->stream, b);
}

void onStateChanged(void *data, pw_stream_state, pw_stream_state state, const char *error) {
  auto *c = static_cast<Consumer *>(data);
  std::fprintf(stderr, "consumer: stream %s%s%s\n", pw_stream_state_as_string(state), error ? ": " : "", error ? error : "");
  if (state != PW_STREAM_STATE_ERROR) return;
  // Before the first frame an error is the producer's node not being known
  // yet; once frames have come it ends the run.
  if (!c->started.load(std::memory_order_relaxed) && c->retriesLeft-- > 0) {
    timespec soon{0, 100'000'000}, never{0, 0};
    pw_loop_update_timer(pw_main_loop_get_loop(c->loop), c->retry, &soon, &never, false);
    return;
  }
  c->failed = true;
  pw_main_loop_quit(c->loop);
}

void onDeadline(void *data, uint64_t) {
  auto *c = static_cast<Consumer *>(data);
  std::fprintf(stderr, "consumer: %s\n", c->started.load() ? "frames stopped coming" : "no frame arrived");
  c->failed = true;
  pw_main_loop_quit(c->loop);
}

// An interrupted run counts as failed, so main prints no JSON for it.
void onSignal(void *data, int) {
  auto *c = static_cast<Consumer *>(data);
  c->failed = true;
  pw_main_loop_quit(c->loop);
}

uint32_t percentile(std::vector<uint32_t> sorted, double q) {
  if (sorted.empty()) return 0;
  std::sort(sorted.begin(), sorted.end());
  size_t i = std::min(sorted.size() - 1, size_t(q * double(sorted.size())));
  return sorted[i];
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SECONDS PRODUCER_PID [DAEMON_PID...]\n", argv[0]);
    return 2;
  }
  double seconds = std::atof(argv[1]);
  if (seconds <= 0) {
    std::fprintf(stderr, "consumer: SECONDS must be positive\n");
    return 2;
  }
  pw_init(&argc, &argv);
  Consumer c;
  c.durationNs = uint64_t(seconds * 1e9);
  c.producer.push_back(pid_t(std::atoi(argv[2])));
  for (int i = 3; i < argc; ++i) c.daemons.push_back(pid_t(std::atoi(argv[i])));
  c.latencyUs.reserve(size_t(seconds * kFps * 2) + 256);
  c.producedUs.reserve(c.latencyUs.capacity());

  c.loop = pw_main_loop_new(nullptr);
  pw_loop *l = pw_main_loop_get_loop(c.loop);
  pw_loop_add_signal(l, SIGINT, onSignal, &c);
  pw_loop_add_signal(l, SIGTERM, onSignal, &c);
  // A run that never streams, or stalls, ends instead of hanging.
  spa_source *deadline = pw_loop_add_timer(l, onDeadline, &c);
  timespec limit{time_t(seconds) + 20, 0}, never{0, 0};
  pw_loop_update_timer(l, deadline, &limit, &never, false);

  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = onStateChanged;
    e.process = onProcess;
    return e;
  }();
  c.stream = pw_stream_new_simple(l, "tovelin-bench-consumer",
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                        PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_TARGET_OBJECT, kNodeName, nullptr),
      &events, &c);

  uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  c.format = buildVideoFormat(&b);
  c.retry = pw_loop_add_timer(l, onRetry, &c);
  int rc = connectStream(&c);
  if (rc < 0) {
    std::fprintf(stderr, "consumer: connect failed: %s\n", spa_strerror(rc));
    return 1;
  }
  pw_main_loop_run(c.loop);
  pw_stream_destroy(c.stream);  // no process call runs after this returns
  bool complete = c.done.load(std::memory_order_acquire);
  pw_main_loop_destroy(c.loop);
  pw_deinit();
  if (c.failed || !complete) return 1;

  if (const char *file = std::getenv("PIPEWIRE_BENCH_LATENCIES"); file && *file) {
    std::ofstream out(file);
    for (uint32_t latency : c.latencyUs) out << latency << '\n';
  }
  double elapsed = double(c.lastNs - c.firstNs) / 1e9;
  double hz = double(sysconf(_SC_CLK_TCK));
  auto pct = [&](int i) { return 100.0 * double(c.cpuEnd[i] - c.cpuStart[i]) / hz / elapsed; };
  std::printf("{\"benchmark\":\"pipewire\",\"frames\":%llu,\"fps\":%.2f,\"latency_p50_us\":%u,\"latency_p99_us\":%u,"
              "\"producer_cpu_percent\":%.1f,\"consumer_cpu_percent\":%.1f,\"daemon_cpu_percent\":%.1f,"
              "\"produced_to_receive_p50_us\":%u,\"produced_to_receive_p99_us\":%u,\"lost\":%llu,\"content_mismatches\":%llu}\n",
              (unsigned long long)c.frames, double(c.frames - 1) / elapsed, percentile(c.latencyUs, 0.50),
              percentile(c.latencyUs, 0.99), pct(0), pct(1), pct(2), percentile(c.producedUs, 0.50),
              percentile(c.producedUs, 0.99), (unsigned long long)c.lost,
              (unsigned long long)c.mismatches);
  std::fflush(stdout);
  return c.mismatches == 0 ? 0 : 1;
}
