// transport_bench: frames between processes on the links camerad brokers,
// from a producer that feeds a sink stream like the host bridge, through an
// extension that forwards each buffer to its output stream, to one receiver
// (this process).
//
// Measures the enqueue-to-receive latency at 30 fps (p50, p99), the highest
// frame rate of the one-in-flight path, camerad's CPU time per second of
// streaming at 30 fps, and the same road to 1, 4 and 16 viewer processes at
// once; prints them against their targets.
//
//   transport_bench [benchmark options]      TRANSPORT_BENCH_SECONDS=N (default 30)
//
// A 99th percentile is only as steady as the frames behind it: 30 s at 30 fps
// puts nine frames above it, where 10 s would leave it to the third-worst.
// TRANSPORT_BENCH_DUMP=1 prints each frame's latency of the whole road on stderr;
// TRANSPORT_BENCH_LATENCIES=DIR writes every road's latencies to files there.
// Every process of the bench records the steps of each frame's road
// (TOVELIN_ROAD_STEPS, common/steps/RoadSteps.h) and the summary shows each
// step's share of the whole road at 30 fps; TRANSPORT_BENCH_STEPS=0 leaves the
// recording off. In builds without a sanitizer camerad runs with HeapCount.c
// preloaded, and the summary shows its calls into the heap per frame.
#include <CoreMediaIO/CMIOHardware.h>
#include <PlatformTesting/CameradTesting.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchReceiver.h"
#include "BenchRoles.h"
#include "ChildProcess.h"
#include "Percentile.h"
#include "RoadSteps.h"
#include "StepTable.h"
#include "protocol/CameradChannel.h"
#include "protocol/ControlMessages.h"

namespace transport_bench {
namespace {

using camerad_testing::ChildProcess;

std::string gSelf;

double benchSeconds() {
  const char* text = std::getenv("TRANSPORT_BENCH_SECONDS");
  double seconds = text != nullptr ? std::atof(text) : 0;
  return seconds > 0 ? seconds : 30;
}

// camerad's time on a CPU so far, in nanoseconds (scheduler statistics,
// else the tick-based counters of /proc/PID/stat).
uint64_t cpuNanoseconds(pid_t pid) {
  std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
  uint64_t onCpu = 0;
  if (schedstat >> onCpu) return onCpu;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto fields = line.substr(line.rfind(')') + 2);
  std::istringstream in(fields);
  std::string skip;
  for (int i = 0; i < 11; ++i) in >> skip;  // fields 3..13
  uint64_t user = 0, system = 0;
  in >> user >> system;
  return (user + system) * (1'000'000'000 / static_cast<uint64_t>(::sysconf(_SC_CLK_TCK)));
}

// camerad and the extension, started once for every benchmark.
class World {
 public:
  static World& get() {
    static World world;
    return world;
  }
  bool ready() const { return ready_; }
  pid_t cameradPid() const { return camerad_ ? camerad_->pid() : -1; }
  // Where every process records its road steps; empty when they do not.
  const std::string& stepsFolder() const { return stepsFolder_; }
  Receiver& receiver() { return receiver_; }

  // camerad's calls into the heap so far (HeapCount.c, preloaded into it);
  // nothing when this build does not count them.
  std::optional<uint64_t> cameradHeapCalls() const {
    if (heapCountFile_.empty()) return std::nullopt;
    std::ifstream in(heapCountFile_, std::ios::binary);
    uint64_t calls = 0;
    if (!in.read(reinterpret_cast<char*>(&calls), sizeof calls)) return std::nullopt;
    return calls;
  }

  // camerad's totals now; nothing when it did not answer.
  std::optional<platform::protocol::DaemonTotals> totals() {
    namespace protocol = platform::protocol;
    auto channel = protocol::CameradChannel::open(socket_, "transport_bench");
    if (!channel) return std::nullopt;
    auto reply = channel->request(protocol::encodeMessage(protocol::MessageKind::StatusQuery, 0,
                                                          protocol::StatusQueryRequest{}));
    protocol::StatusReport report;
    int32_t status = -1;
    if (!reply || !protocol::decodeReply(*reply, status, report) || status != 0)
      return std::nullopt;
    return report.totals;
  }

  // Runs a producer to its end; false when it failed.
  bool produce(double framesPerSecond, double seconds, uint64_t* sent, uint64_t* dropped) {
    ChildProcess producer({gSelf, "--role", "producer", "--rate", std::to_string(framesPerSecond),
                           "--seconds", std::to_string(seconds)},
                          {"CAMERAD_SOCKET=" + socket_});
    auto done = producer.waitForLine(
        "done", std::chrono::milliseconds(static_cast<int>(seconds * 1000) + 20000));
    if (!done) return false;
    unsigned long long s = 0, d = 0;
    std::sscanf(done->c_str(), "done %llu %llu", &s, &d);
    *sent = s;
    *dropped = d;
    producer.wait();
    return true;
  }

  // Has the extension send frames of its own; false when it did not finish.
  bool emit(double framesPerSecond, double seconds) {
    extension_->send("emit " + std::to_string(framesPerSecond) + " " + std::to_string(seconds));
    return extension_
        ->waitForLine("emitted",
                      std::chrono::milliseconds(static_cast<int>(seconds * 1000) + 20000))
        .has_value();
  }

  // Starts viewer processes until `count` are streaming; false when one failed.
  bool keepViewers(size_t count) {
    while (viewers_.size() < count) {
      viewers_.push_back(
          std::make_unique<ChildProcess>(std::vector<std::string>{gSelf, "--role", "viewer"},
                                         std::vector<std::string>{"CAMERAD_SOCKET=" + socket_}));
      if (!viewers_.back()->waitForLine("viewing")) return false;
    }
    return true;
  }

  // Each viewer's latencies since the last reset; nothing when one did not answer.
  std::optional<std::vector<std::vector<uint64_t>>> viewerLatencies() {
    std::vector<std::vector<uint64_t>> all;
    for (size_t i = 0; i < viewers_.size(); ++i) {
      std::string file = folder_ + "/viewer-" + std::to_string(i) + ".txt";
      viewers_[i]->send("report " + file);
      if (!viewers_[i]->waitForLine("reported")) return std::nullopt;
      std::ifstream in(file);
      std::vector<uint64_t> latencies;
      for (uint64_t value = 0; in >> value;) latencies.push_back(value);
      all.push_back(std::move(latencies));
    }
    return all;
  }

  bool resetViewers() {
    for (auto& viewer : viewers_) viewer->send("reset");
    for (auto& viewer : viewers_)
      if (!viewer->waitForLine("reset")) return false;
    return true;
  }

  ~World() {
    viewers_.clear();
    extension_.reset();
    if (camerad_) {
      camerad_->signal(SIGTERM);
      camerad_->wait();
    }
    std::error_code error;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, error);
  }

 private:
  World() {
    char pattern[] = "/tmp/transport-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    folder_ = pattern;
    socket_ = folder_ + "/run/camerad.sock";
    const char* steps = std::getenv("TRANSPORT_BENCH_STEPS");
    if (steps == nullptr || std::strcmp(steps, "0") != 0) {
      // Before any child starts: each inherits the folder.
      std::string folder = folder_ + "/steps";
      if (::setenv("TOVELIN_ROAD_STEPS", folder.c_str(), 1) == 0 &&
          platform_testing::recordRoadSteps(folder.c_str())) {
        stepsFolder_ = folder;
      }
    }
    std::vector<std::string> cameradEnvironment;
    if (std::strlen(HEAP_COUNT_LIBRARY) > 0) {
      heapCountFile_ = folder_ + "/camerad.heap";
      cameradEnvironment = {std::string("LD_PRELOAD=") + HEAP_COUNT_LIBRARY,
                            "TOVELIN_HEAP_COUNT_FILE=" + heapCountFile_};
    }
    camerad_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{CAMERAD_BINARY, "--root", folder_ + "/machine", "--socket",
                                 socket_, "--allow-manual-publish"},
        cameradEnvironment);
    if (!camerad_->waitForLine("camerad ready")) return;
    ::setenv("CAMERAD_SOCKET", socket_.c_str(), 1);
    extension_ =
        std::make_unique<ChildProcess>(std::vector<std::string>{gSelf, "--role", "extension"},
                                       std::vector<std::string>{"CAMERAD_SOCKET=" + socket_});
    if (!extension_->waitForLine("published")) return;
    ready_ = receiver_.open();
  }

  std::string folder_;
  std::string socket_;
  std::string stepsFolder_;
  std::string heapCountFile_;
  std::unique_ptr<ChildProcess> camerad_;
  std::unique_ptr<ChildProcess> extension_;
  std::vector<std::unique_ptr<ChildProcess>> viewers_;
  Receiver receiver_;
  bool ready_ = false;
};

// One configuration of the many-viewers run.
struct ViewerFigures {
  size_t viewers = 0;
  double slowestFramesPerSecond = 0;
  double slowestP50Microseconds = 0;
  double slowestP99Microseconds = 0;
  double cameradCorePercent = 0;
};

struct Figures {
  std::optional<double> descriptorsPerFrame;
  std::optional<double> cameradHeapCallsPerFrame;
  std::optional<double> directP50Microseconds;
  std::optional<double> directP99Microseconds;
  std::optional<double> p50Microseconds;
  std::optional<double> p99Microseconds;
  std::optional<double> framesPerSecond;
  std::optional<double> cameradCorePercent;
  size_t directFrames = 0;
  size_t frames = 0;
  std::vector<ViewerFigures> viewers;
  std::optional<StepTable> steps;
};
Figures gFigures;

// TRANSPORT_BENCH_LATENCIES=DIR: each road's latencies go to DIR/NAME.txt,
// one frame a line in microseconds, for the plot that make bench draws.
void writeLatencies(const char* name, const std::vector<uint64_t>& latencies) {
  const char* folder = std::getenv("TRANSPORT_BENCH_LATENCIES");
  if (folder == nullptr || *folder == 0) return;
  std::filesystem::create_directories(folder);
  std::ofstream out(std::filesystem::path(folder) / (std::string(name) + ".txt"));
  for (uint64_t latency : latencies) out << static_cast<double>(latency) / 1000.0 << '\n';
}

// One hop: the extension sends on the receiver's link, the receiver gets it.
void BM_SendToReceiveAt30fps(benchmark::State& state) {
  World& world = World::get();
  if (!world.ready()) return state.SkipWithError("camerad or the bench camera did not start");
  double seconds = benchSeconds();
  if (!world.emit(30, 1)) return state.SkipWithError("the extension did not send");  // warm-up
  for (auto _ : state) {
    world.receiver().reset();
    auto start = std::chrono::steady_clock::now();
    if (!world.emit(30, seconds)) return state.SkipWithError("the extension did not send");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    auto latencies = world.receiver().latencies();
    gFigures.directP50Microseconds = tovelin::percentileMicroseconds(latencies, 0.50);
    gFigures.directP99Microseconds = tovelin::percentileMicroseconds(latencies, 0.99);
    gFigures.directFrames = latencies.size();
    writeLatencies("one-hop", latencies);
    state.counters["p50_us"] = *gFigures.directP50Microseconds;
    state.counters["p99_us"] = *gFigures.directP99Microseconds;
    state.counters["max_us"] = tovelin::percentileMicroseconds(latencies, 1.0);
    state.counters["frames"] = static_cast<double>(latencies.size());
  }
}

// One window of streaming at 30 fps: how long it took, the frames the
// producer sent and dropped, and camerad's CPU share over it (the
// producer's start and end are inside the window, so the share errs high).
struct StreamingWindow {
  double seconds = 0;
  uint64_t sent = 0;
  uint64_t dropped = 0;
  double cameradCorePercent = 0;
};

// Nothing when the producer failed.
std::optional<StreamingWindow> streamAt30fps(World& world, double seconds) {
  StreamingWindow window;
  uint64_t cpuBefore = cpuNanoseconds(world.cameradPid());
  auto start = std::chrono::steady_clock::now();
  if (!world.produce(30, seconds, &window.sent, &window.dropped)) return std::nullopt;
  window.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  uint64_t cpu = cpuNanoseconds(world.cameradPid()) - cpuBefore;
  window.cameradCorePercent = 100.0 * static_cast<double>(cpu) / 1e9 / window.seconds;
  return window;
}

// What steady streaming costs, between two samples: the surface descriptors
// that crossed the links (in with a sink buffer or out with a frame, as the
// extension counts them), camerad's calls into the heap when they are
// counted (frames do not pass through it, so they are its status queries'),
// and the frames the producer sent.
struct SteadyCounts {
  platform::protocol::DaemonTotals totals;
  std::optional<uint64_t> heapCalls;

  // The status query that takes the totals costs camerad calls into the
  // heap of its own: the first sample reads the count after its query, the
  // last before, so that neither query falls between them.
  enum class Which { First, Last };
  static std::optional<SteadyCounts> sample(World& world, Which which) {
    std::optional<uint64_t> heapCalls;
    if (which == Which::Last) heapCalls = world.cameradHeapCalls();
    auto totals = world.totals();
    if (!totals) return std::nullopt;
    if (which == Which::First) heapCalls = world.cameradHeapCalls();
    return SteadyCounts{*totals, heapCalls};
  }
  uint64_t framesSince(const SteadyCounts& first) const {
    return totals.sinkBuffers - first.totals.sinkBuffers;
  }
  uint64_t descriptorsSince(const SteadyCounts& first) const {
    auto sum = [](const platform::protocol::DaemonTotals& t) {
      return t.linkDescriptorsReceived + t.linkDescriptorsSent;
    };
    return sum(totals) - sum(first.totals);
  }
};

// Warm-up: the first frames map each new surface once in every receiver;
// the figures are those of steady streaming.
bool warmUp(World& world) { return streamAt30fps(world, 1).has_value(); }

// The product's road: the producer's sink buffer, consumed and forwarded
// by the extension, reaches the receiver (two hops, one on each link).
void BM_EnqueueToReceiveAt30fps(benchmark::State& state) {
  World& world = World::get();
  if (!world.ready()) return state.SkipWithError("camerad or the bench camera did not start");
  double seconds = benchSeconds();
  if (!warmUp(world)) return state.SkipWithError("the producer failed");
  for (auto _ : state) {
    world.receiver().reset();
    uint64_t from = hostNowNanoseconds();
    // camerad's costs, every hop, from a second into the producer's run
    // (its pool has made its surfaces) to just before its end.
    std::optional<SteadyCounts> first, last;
    std::thread sampler([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      first = SteadyCounts::sample(world, SteadyCounts::Which::First);
      std::this_thread::sleep_for(std::chrono::duration<double>(std::max(seconds - 1.5, 0.5)));
      last = SteadyCounts::sample(world, SteadyCounts::Which::Last);
    });
    std::optional<StreamingWindow> window = streamAt30fps(world, seconds);
    sampler.join();
    if (!window) return state.SkipWithError("the producer failed");
    if (first && last && last->framesSince(*first) > 0) {
      auto frames = static_cast<double>(last->framesSince(*first));
      gFigures.descriptorsPerFrame = static_cast<double>(last->descriptorsSince(*first)) / frames;
      state.counters["descriptors_per_frame"] = *gFigures.descriptorsPerFrame;
      if (first->heapCalls && last->heapCalls) {
        gFigures.cameradHeapCallsPerFrame =
            static_cast<double>(*last->heapCalls - *first->heapCalls) / frames;
        state.counters["camerad_heap_calls_per_frame"] = *gFigures.cameradHeapCallsPerFrame;
      }
    }
    state.SetIterationTime(window->seconds);
    if (!world.stepsFolder().empty()) {
      gFigures.steps = stepTable(tovelin::road_steps::readFolder(world.stepsFolder()), from,
                                 hostNowNanoseconds());
    }
    auto latencies = world.receiver().latencies();
    gFigures.p50Microseconds = tovelin::percentileMicroseconds(latencies, 0.50);
    gFigures.p99Microseconds = tovelin::percentileMicroseconds(latencies, 0.99);
    gFigures.frames = latencies.size();
    writeLatencies("whole-road", latencies);
    gFigures.cameradCorePercent = window->cameradCorePercent;
    state.counters["p50_us"] = *gFigures.p50Microseconds;
    state.counters["p99_us"] = *gFigures.p99Microseconds;
    state.counters["p90_us"] = tovelin::percentileMicroseconds(latencies, 0.90);
    state.counters["max_us"] = tovelin::percentileMicroseconds(latencies, 1.0);
    if (std::getenv("TRANSPORT_BENCH_DUMP")) {
      for (size_t i = 0; i < latencies.size(); ++i)
        std::fprintf(stderr, "%zu %llu\n", i, (unsigned long long)latencies[i]);
    }
    state.counters["frames"] = static_cast<double>(latencies.size());
    state.counters["dropped"] = static_cast<double>(window->dropped);
    state.counters["camerad_core_pct"] = *gFigures.cameradCorePercent;
  }
}

void BM_OneInFlightMaxRate(benchmark::State& state) {
  World& world = World::get();
  if (!world.ready()) return state.SkipWithError("camerad or the bench camera did not start");
  double seconds = std::min(benchSeconds(), 5.0);
  for (auto _ : state) {
    world.receiver().reset();
    uint64_t sent = 0, dropped = 0;
    auto start = std::chrono::steady_clock::now();
    if (!world.produce(0, seconds, &sent, &dropped))
      return state.SkipWithError("the producer failed");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    gFigures.framesPerSecond = static_cast<double>(sent) / seconds;
    state.counters["frames_per_s"] = *gFigures.framesPerSecond;
    state.counters["received"] = static_cast<double>(world.receiver().latencies().size());
  }
}

// The whole road to 1, 4 and 16 viewer processes at once (the benchmark's own
// receiver stopped), a few seconds each: every viewer's frame rate, the
// latencies of the viewer served slowest (highest median), camerad's CPU.
void BM_ManyViewersAt30fps(benchmark::State& state) {
  World& world = World::get();
  if (!world.ready()) return state.SkipWithError("camerad or the bench camera did not start");
  double seconds = std::min(benchSeconds(), 5.0);
  world.receiver().stop();
  for (auto _ : state) {
    for (size_t count : {1, 4, 16}) {
      if (!world.keepViewers(count)) return state.SkipWithError("a viewer did not start");
      if (!warmUp(world)) return state.SkipWithError("the producer failed");
      if (!world.resetViewers()) return state.SkipWithError("a viewer did not answer");
      std::optional<StreamingWindow> window = streamAt30fps(world, seconds);
      if (!window) return state.SkipWithError("the producer failed");
      auto all = world.viewerLatencies();
      if (!all) return state.SkipWithError("a viewer did not report");
      ViewerFigures figures{.viewers = count};
      figures.slowestFramesPerSecond = 1e9;
      double slowestP50 = -1;
      const std::vector<uint64_t>* slowest = nullptr;
      for (const auto& latencies : *all) {
        figures.slowestFramesPerSecond = std::min(figures.slowestFramesPerSecond,
                                                  static_cast<double>(latencies.size()) / seconds);
        double p50 = tovelin::percentileMicroseconds(latencies, 0.50);
        if (p50 > slowestP50) {
          slowestP50 = p50;
          slowest = &latencies;
        }
      }
      figures.slowestP50Microseconds = slowestP50;
      figures.slowestP99Microseconds = tovelin::percentileMicroseconds(*slowest, 0.99);
      figures.cameradCorePercent = window->cameradCorePercent;
      writeLatencies(("whole-road-" + std::to_string(count) + "-viewers").c_str(), *slowest);
      std::string prefix = std::to_string(count) + "v_";
      state.counters[prefix + "min_fps"] = figures.slowestFramesPerSecond;
      state.counters[prefix + "p50_us"] = figures.slowestP50Microseconds;
      state.counters[prefix + "p99_us"] = figures.slowestP99Microseconds;
      state.counters[prefix + "camerad_core_pct"] = figures.cameradCorePercent;
      gFigures.viewers.push_back(figures);
    }
    state.SetIterationTime(1);
  }
}

BENCHMARK(BM_SendToReceiveAt30fps)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_EnqueueToReceiveAt30fps)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_OneInFlightMaxRate)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
// Last: it stops the benchmark's own receiver.
BENCHMARK(BM_ManyViewersAt30fps)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void printSummary() {
  auto line = [](const char* what, std::optional<double> value, const char* unit,
                 const char* target, bool met, int decimals = 1) {
    if (!value) {
      std::printf("  %-50s not measured\n", what);
      return;
    }
    std::printf("  %-50s %10.*f %-9s target %-12s %s\n", what, decimals, *value, unit, target,
                met ? "met" : "MISSED");
  };
  std::printf(
      "\ntransport_bench: 1280x720 BGRA frames between processes (%zu and %zu frames at 30 fps)\n",
      gFigures.directFrames, gFigures.frames);
  line("send-to-receive p50 (one hop)", gFigures.directP50Microseconds, "us", "-", true);
  line("send-to-receive p99 (one hop)", gFigures.directP99Microseconds, "us", "< 1000 us",
       gFigures.directP99Microseconds.value_or(1e9) < 1000);
  line("enqueue-to-receive p50 (sink, extension, output)", gFigures.p50Microseconds, "us", "-",
       true);
  line("enqueue-to-receive p99 (sink, extension, output)", gFigures.p99Microseconds, "us",
       "< 1000 us", gFigures.p99Microseconds.value_or(1e9) < 1000);
  line("one-in-flight maximum rate", gFigures.framesPerSecond, "frames/s", ">= 1000",
       gFigures.framesPerSecond.value_or(0) >= 1000);
  line("descriptors sent per frame in steady state", gFigures.descriptorsPerFrame, "fds", "0",
       gFigures.descriptorsPerFrame.value_or(1) == 0, 3);
  // Below 1 a call is an occasional one (a queue's new block), not one per frame.
  line("camerad heap allocations per frame in steady state", gFigures.cameradHeapCallsPerFrame,
       "calls", "< 1", gFigures.cameradHeapCallsPerFrame.value_or(1) < 1, 2);
  line("camerad CPU while streaming 30 fps", gFigures.cameradCorePercent, "% core", "< 3 %",
       gFigures.cameradCorePercent.value_or(100) < 3);
  if (gFigures.steps) {
    const StepTable& steps = *gFigures.steps;
    std::printf("\n  steps of the whole road at 30 fps, %zu frames with every step recorded:\n",
                steps.frames);
    int number = 0;
    for (const StepFigure& step : steps.steps) {
      double share = steps.roadP50Microseconds > 0
                         ? 100.0 * step.p50Microseconds / steps.roadP50Microseconds
                         : 0;
      std::string what = "road step " + std::to_string(++number) + ", " + step.name + ", p50";
      std::printf("  %-62s %8.1f us, %4.1f%% of the road p50, p99 %.1f us  target -  met\n",
                  what.c_str(), step.p50Microseconds, share, step.p99Microseconds);
    }
    std::printf("  %-62s %8.1f us, p99 %.1f us  target -  met\n",
                "road steps: whole road p50, enqueue to callback", steps.roadP50Microseconds,
                steps.roadP99Microseconds);
    for (const StepFigure& send : steps.sendCalls) {
      std::string what = "road steps: " + send.name + " (the call alone), p50";
      std::printf("  %-62s %8.1f us, p99 %.1f us  target -  met\n", what.c_str(),
                  send.p50Microseconds, send.p99Microseconds);
    }
    std::printf("\n");
  }
  for (const ViewerFigures& v : gFigures.viewers) {
    std::string at = std::to_string(v.viewers) + (v.viewers == 1 ? " viewer: " : " viewers: ");
    line((at + "lowest viewer frame rate").c_str(), v.slowestFramesPerSecond, "fps", ">= 29 fps",
         v.slowestFramesPerSecond >= 29);
    line((at + "whole road p50, slowest viewer").c_str(), v.slowestP50Microseconds, "us", "-",
         true);
    line((at + "whole road p99, slowest viewer").c_str(), v.slowestP99Microseconds, "us", "-",
         true);
    line((at + "camerad CPU").c_str(), v.cameradCorePercent, "% core", "< 2 %",
         v.cameradCorePercent < 2);
  }
  if (gFigures.viewers.size() >= 2) {
    const ViewerFigures& first = gFigures.viewers.front();
    const ViewerFigures& last = gFigures.viewers.back();
    line("camerad CPU per added viewer",
         (last.cameradCorePercent - first.cameradCorePercent) /
             static_cast<double>(last.viewers - first.viewers),
         "% core", "-", true, 2);
  }
}

}  // namespace
}  // namespace transport_bench

int main(int argc, char** argv) {
  transport_bench::gSelf = std::filesystem::canonical("/proc/self/exe").string();
  if (argc >= 3 && std::strcmp(argv[1], "--role") == 0) {
    std::string role = argv[2];
    if (role == "extension") return transport_bench::runExtension();
    if (role == "viewer") return transport_bench::runViewer();
    if (role == "producer") {
      double rate = 30, seconds = 10;
      for (int i = 3; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rate") == 0) rate = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
      }
      return transport_bench::runProducer(rate, seconds);
    }
    std::fprintf(stderr, "transport_bench: unknown role %s\n", role.c_str());
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  transport_bench::printSummary();
  return 0;
}
