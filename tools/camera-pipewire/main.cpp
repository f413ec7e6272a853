// camera-pipewire: the simulated machine's camera as a PipeWire camera. A
// client of the machine through the CoreMediaIO device interface (like a
// video call) and a PipeWire producer: while the camera is listed it offers
// a Video/Source node of the same name, starts the camera's output stream
// when the first consumer links and stops it when the last one leaves, and
// withdraws the node when the camera goes.
//
//   camera-pipewire [--camera NAME] [--poll-ms N]   (ExporterOptions.h)
//
// Before any PipeWire work it makes sure camerad answers; without it, it
// says which socket it tried and how to start camerad there, and exits 1.
//
// Threads: the PipeWire main loop on the main thread does all the work; the
// camera's queue-altered callback (a framework thread) only writes to an
// eventfd that the loop watches.
#include <CoreMediaIO/CMIOHardware.h>
#include <pipewire/pipewire.h>
#include <spa/utils/result.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CameraFeed.h"
#include "CameraNode.h"
#include "CameradHint.h"
#include "CmioClient.h"
#include "ExportState.h"
#include "ExporterOptions.h"
#include "protocol/SocketPath.h"

namespace {

using namespace camera_pipewire;

struct LoopDeleter {
  void operator()(pw_main_loop* loop) const { pw_main_loop_destroy(loop); }
};
struct ContextDeleter {
  void operator()(pw_context* context) const { pw_context_destroy(context); }
};
struct CoreDeleter {
  void operator()(pw_core* core) const { pw_core_disconnect(core); }
};

// Owns one descriptor and closes it once; copying is off because two owners would close the same
// number twice. A negative value is kept as it is, which lets start() detect that eventfd failed.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Totals {
  uint64_t framesReceived = 0;
  uint64_t framesSkipped = 0;  // older frames already replaced by a newer one in the queue
  NodeCounters node;           // summed over every node offered
  uint64_t nodesOffered = 0;
  uint64_t cameraStarts = 0;
  uint64_t cameraStops = 0;
};

class Exporter {
 public:
  Exporter(pw_main_loop* loop, pw_core* core, ExporterOptions options)
      : loop_(loop),
        core_(core),
        options_(std::move(options)),
        wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~Exporter() {
    // The camera's stream stops before the node goes, as when the last consumer leaves.
    feed_.reset();
    withdrawNode();
    pw_loop* loop = pw_main_loop_get_loop(loop_);
    // The sources go here in the body, before the members are destroyed, so the loop stops
    // watching wake_ while its descriptor is still open. Either may be null when start() failed or
    // was not called.
    if (pollTimer_ != nullptr) pw_loop_destroy_source(loop, pollTimer_);
    if (frameSource_ != nullptr) pw_loop_destroy_source(loop, frameSource_);
  }
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  bool start() {
    if (wake_.get() < 0) return false;
    pw_loop* loop = pw_main_loop_get_loop(loop_);
    // The false leaves closing the descriptor to wake_; with true the loop would close it as well.
    frameSource_ = pw_loop_add_io(loop, wake_.get(), SPA_IO_IN, false, &Exporter::onWake, this);
    pollTimer_ = pw_loop_add_timer(loop, &Exporter::onPoll, this);
    if (frameSource_ == nullptr || pollTimer_ == nullptr) return false;
    // One nanosecond makes the first poll come at once; an all-zero time would disarm the timer.
    // The interval is split because tv_nsec must stay below one second: 1500 ms becomes 1 s and
    // 500,000,000 ns.
    timespec first{0, 1};
    timespec interval{static_cast<time_t>(options_.pollMs / 1000),
                      static_cast<long>(options_.pollMs % 1000) * 1'000'000};
    pw_loop_update_timer(loop, pollTimer_, &first, &interval, false);
    std::fprintf(stderr, "camera-pipewire: waiting for \"%s\"\n", options_.camera.c_str());
    return true;
  }

  // totals_.node holds just the withdrawn nodes. The counters of a node still offered are added to
  // a copy, so withdrawNode() can add them later without counting them twice.
  Totals totals() const {
    Totals totals = totals_;
    if (node_) addCounters(&totals.node, node_->counters());
    return totals;
  }

  std::string nodeName() const { return lastNodeName_; }

 private:
  static void onPoll(void* data, uint64_t) {
    auto* self = static_cast<Exporter*>(data);
    self->apply(self->state_.deviceListed(tools::findDeviceNamed(self->options_.camera)));
  }

  static void onWake(void* data, int fd, uint32_t) {
    auto* self = static_cast<Exporter*>(data);
    uint64_t count = 0;
    // The read sets the eventfd counter back to zero, so several signals can end in one wake-up;
    // without it the loop would call again at once. It comes before the feed check because a
    // signal can still be pending after the feed is gone.
    [[maybe_unused]] ssize_t ignored = read(fd, &count, sizeof(count));
    if (!self->feed_) return;
    CMSampleBufferRef sample = self->feed_->takeNewest(&self->totals_.framesSkipped);
    if (sample == nullptr) return;
    ++self->totals_.framesReceived;
    // The sample's reference is dropped here only when there is no node to pass it to.
    if (self->node_) {
      self->node_->send(sample);
    } else {
      CFRelease(sample);
    }
  }

  void apply(const std::vector<ExportAction>& actions) {
    for (ExportAction action : actions) {
      switch (action) {
        case ExportAction::OfferNode:
          offerNode();
          break;
        case ExportAction::WithdrawNode:
          withdrawNode();
          break;
        case ExportAction::StartCamera:
          startCamera();
          break;
        case ExportAction::StopCamera:
          feed_.reset();
          ++totals_.cameraStops;
          reportSession();
          break;
      }
    }
  }

  // What the frames of the streaming that just ended cost: sent without a
  // copy, copied or converted, and how often the buffers were made again.
  void reportSession() {
    const NodeCounters now = node_ ? node_->counters() : NodeCounters{};
    // The counters run on over the node's life, so a session is the difference from the last stop:
    // 450 frames now and 300 then make 150. In-place frames must also be counted as BGRx or YUY2
    // for the copied share to come out right.
    const uint64_t sent =
        now.sentBGRx + now.sentYUY2 - sessionStart_.sentBGRx - sessionStart_.sentYUY2;
    const uint64_t inPlace = now.sentInPlace - sessionStart_.sentInPlace;
    std::fprintf(
        stderr,
        "camera-pipewire: no consumer left, camera stopped (%llu frames: %llu without a "
        "copy, %llu copied or converted; %llu renegotiations)\n",
        static_cast<unsigned long long>(sent), static_cast<unsigned long long>(inPlace),
        static_cast<unsigned long long>(sent - inPlace),
        static_cast<unsigned long long>(now.renegotiations - sessionStart_.renegotiations));
    sessionStart_ = now;
  }

  void offerNode() {
    const CMIODeviceID device = *state_.device();
    const std::vector<CMIOStreamID> sources =
        tools::streamsInScope(device, kCMIODevicePropertyScopeInput);
    const std::optional<std::string> uid =
        tools::copyStringProperty(device, kCMIODevicePropertyDeviceUID);
    if (sources.empty() || !uid) {
      // Listed but not ready to be read yet; the next poll sees it as new again.
      state_.deviceListed(std::nullopt);
      return;
    }
    // Set before the node exists, since a consumer that links leads to startCamera(), which opens
    // this stream.
    source_ = sources.front();
    CameraNode::Events events;
    events.listed = [this](uint32_t id) {
      std::fprintf(stderr, "camera-pipewire: offering \"%s\" as node %s (id %u)\n",
                   options_.camera.c_str(), node_->name().c_str(), id);
    };
    events.consumersActive = [this](bool active) { apply(state_.consumersActive(active)); };
    events.failed = [](const std::string& error) {
      std::fprintf(stderr, "camera-pipewire: the node failed: %s\n", error.c_str());
    };
    std::string error;
    node_ = CameraNode::create(core_, options_.camera, *uid, std::move(events), &error);
    if (!node_) {
      std::fprintf(stderr, "camera-pipewire: %s\n", error.c_str());
      // Clearing the device makes the next poll offer the node again, so a failure is retried once
      // per poll, every 500 ms by default.
      state_.deviceListed(std::nullopt);
      return;
    }
    lastNodeName_ = node_->name();
    // A new node counts from zero; keeping the old node's figures would make the first session's
    // differences wrap below zero.
    sessionStart_ = NodeCounters{};
    ++totals_.nodesOffered;
  }

  void withdrawNode() {
    if (!node_) return;
    // Read before the reset, since the counters go with the node.
    addCounters(&totals_.node, node_->counters());
    node_.reset();
    std::fprintf(stderr, "camera-pipewire: node of \"%s\" withdrawn\n", options_.camera.c_str());
  }

  static void addCounters(NodeCounters* sum, const NodeCounters& more) {
    sum->sentBGRx += more.sentBGRx;
    sum->sentInPlace += more.sentInPlace;
    sum->renegotiations += more.renegotiations;
    sum->buffersLost += more.buffersLost;
    sum->sentYUY2 += more.sentYUY2;
    sum->noBuffer += more.noBuffer;
    sum->unwritable += more.unwritable;
    sum->takenBack += more.takenBack;
  }

  void startCamera() {
    feed_ = std::make_unique<CameraFeed>(*state_.device(), source_, wake_.get());
    // An empty string means success. On failure the feed is dropped before state_ is told, and
    // cameraStarts stays unchanged because it counts successful starts.
    if (std::string failure = feed_->start(); !failure.empty()) {
      std::fprintf(stderr, "camera-pipewire: cannot start \"%s\": %s\n", options_.camera.c_str(),
                   failure.c_str());
      feed_.reset();
      state_.startFailed();
      return;
    }
    ++totals_.cameraStarts;
    std::fprintf(stderr, "camera-pipewire: a consumer linked, camera started\n");
  }

  pw_main_loop* loop_;
  pw_core* core_;
  ExporterOptions options_;
  FileDescriptor wake_;
  spa_source* pollTimer_ = nullptr;
  spa_source* frameSource_ = nullptr;
  ExportState state_;
  CMIOStreamID source_ = 0;
  std::unique_ptr<CameraNode> node_;
  std::unique_ptr<CameraFeed> feed_;
  Totals totals_;
  NodeCounters sessionStart_;  // the node's counters when the camera last stopped
  std::string lastNodeName_;
};

// Shared by main and the loop callbacks through their data pointer. The status stays 0 after a
// signal and becomes 1 when the server is lost.
struct RunState {
  pw_main_loop* loop;
  int status = 0;
};

// PipeWire delivers the signal as a loop event, not inside a signal handler, so ordinary calls are
// allowed here.
void onSignal(void* data, int) { pw_main_loop_quit(static_cast<RunState*>(data)->loop); }

void onCoreError(void* data, uint32_t id, int, int res, const char* message) {
  auto* run = static_cast<RunState*>(data);
  // A broken pipe on the core itself means the connection is gone, so the run ends with status 1.
  // Other errors are only logged and the loop goes on.
  if (id == PW_ID_CORE && res == -EPIPE) {
    std::fprintf(stderr, "camera-pipewire: lost the PipeWire server\n");
    run->status = 1;
    pw_main_loop_quit(run->loop);
    return;
  }
  std::fprintf(stderr, "camera-pipewire: PipeWire reports on object %u: %s (%s)\n", id,
               message != nullptr ? message : "", spa_strerror(res));
}

void printSummary(const Exporter& exporter) {
  const Totals t = exporter.totals();
  std::printf(
      "{\"node_name\":\"%s\",\"frames_received\":%llu,\"frames_skipped\":%llu,"
      "\"frames_sent\":{\"BGRx\":%llu,\"YUY2\":%llu},\"bgrx_in_place\":%llu,"
      "\"renegotiations\":%llu,\"buffers_lost\":%llu,\"no_buffer\":%llu,\"unwritable\":%llu,"
      "\"taken_back\":%llu,\"nodes_offered\":%llu,\"camera_starts\":%llu,\"camera_stops\":%llu}\n",
      exporter.nodeName().c_str(), static_cast<unsigned long long>(t.framesReceived),
      static_cast<unsigned long long>(t.framesSkipped),
      static_cast<unsigned long long>(t.node.sentBGRx),
      static_cast<unsigned long long>(t.node.sentYUY2),
      static_cast<unsigned long long>(t.node.sentInPlace),
      static_cast<unsigned long long>(t.node.renegotiations),
      static_cast<unsigned long long>(t.node.buffersLost),
      static_cast<unsigned long long>(t.node.noBuffer),
      static_cast<unsigned long long>(t.node.unwritable),
      static_cast<unsigned long long>(t.node.takenBack),
      static_cast<unsigned long long>(t.nodesOffered),
      static_cast<unsigned long long>(t.cameraStarts),
      static_cast<unsigned long long>(t.cameraStops));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  ExporterOptions options;
  tools::CommandLine commandLine("camera-pipewire", kExporterSummary);
  declareExporterOptions(commandLine, options);
  if (const std::optional<int> status = commandLine.parseOrExit(argc, argv)) return *status;

  // Without camerad the camera can never be listed: say so now rather than
  // wait for it for ever.
  const std::string cameradSocket = platform::protocol::configuredSocketPath();
  if (!platform::protocol::connectToSocket(cameradSocket)) {
    std::fputs(tools::cameradUnreachableText("camera-pipewire", cameradSocket,
                                             std::strerror(errno), "CAMERAD_SOCKET")
                   .c_str(),
               stderr);
    return 1;
  }

  // Before any platform call: the signals are taken on this thread, and
  // threads started later inherit the mask that keeps them off theirs.
  pw_init(&argc, &argv);
  std::unique_ptr<pw_main_loop, LoopDeleter> loop(pw_main_loop_new(nullptr));
  if (!loop) {
    std::fprintf(stderr, "camera-pipewire: cannot make a PipeWire loop\n");
    return 1;
  }
  RunState run{loop.get()};
  pw_loop_add_signal(pw_main_loop_get_loop(loop.get()), SIGINT, onSignal, &run);
  pw_loop_add_signal(pw_main_loop_get_loop(loop.get()), SIGTERM, onSignal, &run);
  std::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<pw_context, ContextDeleter> context(
      pw_context_new(pw_main_loop_get_loop(loop.get()), nullptr, 0));
  if (!context) {
    std::fprintf(stderr, "camera-pipewire: cannot make a PipeWire context\n");
    return 1;
  }
  std::unique_ptr<pw_core, CoreDeleter> core(pw_context_connect(context.get(), nullptr, 0));
  if (!core) {
    std::fputs(noPipeWireText(pipewireSocketPath([](const char* name) { return std::getenv(name); })).c_str(), stderr);
    return 3;
  }
  spa_hook coreListener{};
  static const pw_core_events kCoreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = onCoreError;
    return e;
  }();
  pw_core_add_listener(core.get(), &coreListener, &kCoreEvents, &run);

  int status = 0;
  {
    Exporter exporter(loop.get(), core.get(), options);
    if (!exporter.start()) {
      std::fprintf(stderr, "camera-pipewire: cannot watch the camera\n");
      status = 1;
    } else {
      pw_main_loop_run(loop.get());
      status = run.status;
    }
    printSummary(exporter);
  }
  spa_hook_remove(&coreListener);
  core.reset();
  context.reset();
  loop.reset();
  pw_deinit();
  return status;
}
