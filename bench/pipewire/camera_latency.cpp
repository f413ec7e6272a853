// The camera through camera-pipewire, timed frame by frame: one process that
// reads the camera twice, straight from the machine (as camera-viewer does)
// and as a PipeWire consumer of the exporter's node (as pipewiresrc does).
// Each frame's presentation time is the host clock when the host's pushFrame
// made it, and it travels in PipeWire's buffer header, so the same frame is
// found on both roads: the PipeWire road's latency from pushFrame, and what
// the exporter adds to it over the direct road, per frame. It also reads the
// exporter's CPU over the same window. Prints one JSON line.
//
//   pipewire_bench_camera_latency SECONDS CAMERA_NAME NODE_NAME EXPORTER_PID
#include <CoreMedia/CoreMedia.h>
#include <CoreMediaIO/CMIOHardware.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "CmioClient.h"
#include "CpuTicks.h"
#include "Frame.h"
#include "StreamFormat.h"

using namespace pwbench;

namespace {

int64_t nanosOf(CMTime time) {
  if (CMTIME_IS_INVALID(time) || time.timescale == 0) return -1;
  return static_cast<int64_t>(static_cast<__int128>(time.value) * 1'000'000'000 / time.timescale);
}

// The direct road: arrival time by presentation time, filled on the
// framework's thread.
class DirectReader {
 public:
  DirectReader(CMIODeviceID device, CMIOStreamID stream) : device_(device), stream_(stream) {}
  ~DirectReader() {
    if (started_) CMIODeviceStopStream(device_, stream_);
    if (queue_ != nullptr) {
      tools::endQueueRegistration(stream_);
      while (const void* element = CMSimpleQueueDequeue(queue_)) CFRelease(element);
      CFRelease(queue_);
    }
  }
  DirectReader(const DirectReader&) = delete;
  DirectReader& operator=(const DirectReader&) = delete;

  std::string start() {
    std::string failure =
        tools::startStreamWithQueue(device_, stream_, &DirectReader::altered, this, &queue_);
    started_ = failure.empty();
    return failure;
  }

  void stopRecording() { recording_.store(false, std::memory_order_release); }

  // Arrival on the direct road of the frame presented at `pts`, or -1.
  int64_t arrivalOf(int64_t pts) {
    std::lock_guard lock(mutex_);
    auto found = arrivals_.find(pts);
    return found == arrivals_.end() ? -1 : found->second;
  }

 private:
  static void altered(CMIOStreamID, void*, void* refCon) {
    auto* self = static_cast<DirectReader*>(refCon);
    const int64_t now = static_cast<int64_t>(monotonicNs());
    while (const void* element = CMSimpleQueueDequeue(self->queue_)) {
      auto sample = static_cast<CMSampleBufferRef>(const_cast<void*>(element));
      const int64_t pts = nanosOf(CMSampleBufferGetPresentationTimeStamp(sample));
      CFRelease(sample);
      if (pts < 0 || !self->recording_.load(std::memory_order_acquire)) continue;
      std::lock_guard lock(self->mutex_);
      self->arrivals_.emplace(pts, now);
    }
  }

  CMIODeviceID device_;
  CMIOStreamID stream_;
  CMSimpleQueueRef queue_ = nullptr;
  bool started_ = false;
  std::atomic<bool> recording_{true};
  std::mutex mutex_;
  std::unordered_map<int64_t, int64_t> arrivals_;
};

struct Arrival {
  int64_t pts;
  int64_t at;
};

struct Consumer {
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  uint64_t durationNs = 0;
  pid_t exporter = 0;
  // Written by PipeWire's data thread only, read by main once the loop ends.
  std::vector<Arrival> arrivals;
  uint64_t firstNs = 0, lastNs = 0, withoutHeader = 0;
  long long cpuStart = 0, cpuEnd = 0;
  bool started = false;
  std::atomic<bool> done{false};
  bool failed = false;
  spa_source* retry = nullptr;
  int retriesLeft = 50;
  const spa_pod* format = nullptr;
};

void onProcess(void* data) {
  auto* c = static_cast<Consumer*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(c->stream);
  if (b == nullptr) return;
  const uint64_t now = monotonicNs();
  if (!c->done.load(std::memory_order_relaxed)) {
    auto* header = static_cast<const spa_meta_header*>(
        spa_buffer_find_meta_data(b->buffer, SPA_META_Header, sizeof(spa_meta_header)));
    if (!c->started) {
      c->started = true;
      c->firstNs = now;
      c->cpuStart = cpuTicks(c->exporter);
    }
    if (header == nullptr || header->pts <= 0) {
      ++c->withoutHeader;
    } else if (c->arrivals.size() < c->arrivals.capacity()) {
      c->arrivals.push_back({header->pts, static_cast<int64_t>(now)});
    }
    c->lastNs = now;
    if (now - c->firstNs >= c->durationNs) {
      c->cpuEnd = cpuTicks(c->exporter);
      c->done.store(true, std::memory_order_release);
      pw_main_loop_quit(c->loop);
    }
  }
  pw_stream_queue_buffer(c->stream, b);
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* c = static_cast<Consumer*>(data);
  std::fprintf(stderr, "camera-latency: stream %s%s%s\n", pw_stream_state_as_string(state),
               error ? ": " : "", error ? error : "");
  if (state != PW_STREAM_STATE_ERROR) return;
  // Before the first frame an error is the session manager not knowing the
  // exporter's node yet: ask again shortly.
  if (!c->started && c->retriesLeft-- > 0) {
    timespec soon{0, 100'000'000}, never{0, 0};
    pw_loop_update_timer(pw_main_loop_get_loop(c->loop), c->retry, &soon, &never, false);
    return;
  }
  c->failed = true;
  pw_main_loop_quit(c->loop);
}

// Links the stream to the exporter's node through the session manager.
int connectStream(Consumer* c) {
  const spa_pod* params[1] = {c->format};
  return pw_stream_connect(c->stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                           pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                           PW_STREAM_FLAG_RT_PROCESS),
                           params, 1);
}

void onRetry(void* data, uint64_t) {
  auto* c = static_cast<Consumer*>(data);
  pw_stream_disconnect(c->stream);
  if (const int rc = connectStream(c); rc < 0) {
    std::fprintf(stderr, "camera-latency: connect failed: %s\n", spa_strerror(rc));
    c->failed = true;
    pw_main_loop_quit(c->loop);
  }
}

// Buffers carry a header only when both ends ask for one: it holds the
// presentation time.
void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
  auto* c = static_cast<Consumer*>(data);
  if (param == nullptr || id != SPA_PARAM_Format) return;
  uint8_t storage[256];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
      SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
      SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))))};
  pw_stream_update_params(c->stream, params, 1);
}

void onDeadline(void* data, uint64_t) {
  auto* c = static_cast<Consumer*>(data);
  std::fprintf(stderr, "camera-latency: the run did not finish in time\n");
  c->failed = true;
  pw_main_loop_quit(c->loop);
}

void onSignal(void* data, int) {
  auto* c = static_cast<Consumer*>(data);
  c->failed = true;
  pw_main_loop_quit(c->loop);
}

int64_t percentile(std::vector<int64_t> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(q * double(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s SECONDS CAMERA_NAME NODE_NAME EXPORTER_PID\n", argv[0]);
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  const std::string cameraName = argv[2];
  const char* nodeName = argv[3];
  if (seconds <= 0) {
    std::fprintf(stderr, "camera-latency: SECONDS must be positive\n");
    return 2;
  }

  // Before any platform call, so that the framework's threads inherit the
  // signal mask that keeps them off PipeWire's signal sources.
  pw_init(&argc, &argv);
  Consumer c;
  c.durationNs = static_cast<uint64_t>(seconds * 1e9);
  c.exporter = static_cast<pid_t>(std::atoi(argv[4]));
  c.arrivals.reserve(static_cast<size_t>(seconds * kFps * 2) + 256);
  c.loop = pw_main_loop_new(nullptr);
  pw_loop* l = pw_main_loop_get_loop(c.loop);
  pw_loop_add_signal(l, SIGINT, onSignal, &c);
  pw_loop_add_signal(l, SIGTERM, onSignal, &c);

  const std::optional<CMIODeviceID> device = tools::findDeviceNamed(cameraName);
  const std::vector<CMIOStreamID> sources =
      device ? tools::streamsInScope(*device, kCMIODevicePropertyScopeInput)
             : std::vector<CMIOStreamID>{};
  if (sources.empty()) {
    std::fprintf(stderr, "camera-latency: no camera named \"%s\"\n", cameraName.c_str());
    return 1;
  }
  DirectReader direct(*device, sources.front());
  if (std::string failure = direct.start(); !failure.empty()) {
    std::fprintf(stderr, "camera-latency: cannot read the camera: %s\n", failure.c_str());
    return 1;
  }

  spa_source* deadline = pw_loop_add_timer(l, onDeadline, &c);
  timespec limit{static_cast<time_t>(seconds) + 20, 0}, never{0, 0};
  pw_loop_update_timer(l, deadline, &limit, &never, false);

  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = onStateChanged;
    e.param_changed = onParamChanged;
    e.process = onProcess;
    return e;
  }();
  // The same consumer as the PipeWire peer's, so that both roads end alike.
  c.stream = pw_stream_new_simple(
      l, "tovelin-bench-camera-latency",
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                        PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_TARGET_OBJECT, nodeName, nullptr),
      &events, &c);
  uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  c.format = buildVideoFormat(&b);
  c.retry = pw_loop_add_timer(l, onRetry, &c);
  const int rc = connectStream(&c);
  if (rc < 0) {
    std::fprintf(stderr, "camera-latency: connect failed: %s\n", spa_strerror(rc));
    return 1;
  }
  pw_main_loop_run(c.loop);
  pw_stream_destroy(c.stream);  // no process call runs after this returns
  const bool complete = c.done.load(std::memory_order_acquire);
  pw_main_loop_destroy(c.loop);
  // A frame on the PipeWire road can reach the exporter before the direct
  // reader has it in hand; give the direct road a moment to catch up.
  usleep(100'000);
  direct.stopRecording();
  if (c.failed || !complete || c.arrivals.size() < 2) {
    std::fprintf(stderr, "camera-latency: %zu frames timed, %llu without a presentation time\n",
                 c.arrivals.size(), static_cast<unsigned long long>(c.withoutHeader));
    return 1;
  }

  std::vector<int64_t> throughPipeWire, added;
  for (const Arrival& a : c.arrivals) {
    throughPipeWire.push_back(a.at - a.pts);
    if (const int64_t directAt = direct.arrivalOf(a.pts); directAt >= 0) {
      added.push_back(a.at - directAt);
    }
  }
  auto us = [](int64_t ns) { return static_cast<long long>(ns / 1000); };
  const double elapsed = double(c.lastNs - c.firstNs) / 1e9;
  const double cpu = 100.0 * double(c.cpuEnd - c.cpuStart) / double(sysconf(_SC_CLK_TCK)) / elapsed;
  std::printf(
      "{\"benchmark\":\"camera-pipewire-latency\",\"frames\":%zu,\"fps\":%.2f,"
      "\"push_to_consumer_p50_us\":%lld,\"push_to_consumer_p99_us\":%lld,"
      "\"matched\":%zu,\"added_p50_us\":%lld,\"added_p99_us\":%lld,"
      "\"without_header\":%llu,\"exporter_cpu_percent\":%.2f}\n",
      c.arrivals.size(), double(c.arrivals.size() - 1) / elapsed,
      us(percentile(throughPipeWire, 0.50)), us(percentile(throughPipeWire, 0.99)), added.size(),
      us(percentile(added, 0.50)), us(percentile(added, 0.99)),
      static_cast<unsigned long long>(c.withoutHeader), cpu);
  std::fflush(stdout);
  return 0;
}
