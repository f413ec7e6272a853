// What one black-frame tick of the output stream costs: a pool buffer, the
// black fill, a sample buffer and the send (to a test host that lets go of
// the frame at once), measured against clearing one frame with memset; and
// how many heap allocations a tick makes once the pool is warm.
#include <ExtensionTestHost.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "RatioReport.h"
#include "ReplaceGlobalNewCounting.h"
#include "TovelinCameraProvider.h"

// ---- Counting every heap allocation of the process, on any thread ----

namespace {
std::atomic<bool> gCountAllocations{false};
std::atomic<uint64_t> gAllocations{0};
}  // namespace

void global_new::noteAllocation() {
  if (gCountAllocations.load(std::memory_order_relaxed)) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
  }
}

namespace tovelin::extension {

struct TovelinCameraTestAccess {
  static void sendFrame(TovelinSourceStreamSource& source) { source.sendFrame(); }
  static TovelinRoutingState& routingState(TovelinSourceStreamSource& source) {
    return *source.routingState_;
  }
};

namespace {

constexpr size_t kFrameBytes = 3'686'400;

// The camera published into a test host that only counts sends, with one
// output client counted but no timer running: the benchmark itself plays the
// timer, calling the tick's work on its own thread.
class TickingCamera {
 public:
  TickingCamera() {
    host_.setSendHistoryLimit(0);
    startService(camera_->provider());
    LockGuard guard(routing().lock);
    routing().sourceClientCount = 1;
  }
  void tick() { TovelinCameraTestAccess::sendFrame(source()); }
  size_t sends() const { return host_.sendCount(); }

 private:
  TovelinSourceStreamSource& source() { return *camera_->deviceSource()->sourceStreamSource(); }
  TovelinRoutingState& routing() { return TovelinCameraTestAccess::routingState(source()); }

  platform_testing::ExtensionTestHost host_;
  std::shared_ptr<TovelinProviderSource> camera_ = TovelinProviderSource::create();
};

void BM_MemsetFrame(benchmark::State& state) {
  std::vector<uint8_t> frame(kFrameBytes, 0x5A);  // every page touched first
  for (auto _ : state) {
    std::memset(frame.data(), 0, kFrameBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes));
}
BENCHMARK(BM_MemsetFrame);

void BM_BlackFrameTick(benchmark::State& state) {
  TickingCamera camera;
  for (int i = 0; i < 8; ++i) camera.tick();  // warm the pool
  const size_t before = camera.sends();
  for (auto _ : state) camera.tick();
  if (camera.sends() - before != size_t(state.iterations())) {
    state.SkipWithError("a tick sent no frame");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes));
}
BENCHMARK(BM_BlackFrameTick);

void BM_BlackFrameTickAllocations(benchmark::State& state) {
  TickingCamera camera;
  for (int i = 0; i < 8; ++i) camera.tick();
  uint64_t allocations = 0;
  uint64_t ticks = 0;
  for (auto _ : state) {
    gAllocations.store(0, std::memory_order_relaxed);
    gCountAllocations.store(true, std::memory_order_relaxed);
    camera.tick();
    gCountAllocations.store(false, std::memory_order_relaxed);
    allocations += gAllocations.load(std::memory_order_relaxed);
    ++ticks;
  }
  state.counters["allocations_per_tick"] =
      benchmark::Counter(ticks == 0 ? 0.0 : double(allocations) / double(ticks));
}
BENCHMARK(BM_BlackFrameTickAllocations);

}  // namespace
}  // namespace tovelin::extension

TOVELIN_BENCH_RATIO("one black-frame tick (pool buffer, fill, sample buffer, send)",
                    "BM_BlackFrameTick", "BM_MemsetFrame", 1.2);
