// The frame paths of the media stand-in against their floors: a producer's
// frame (a new IOSurface-backed buffer, rows copied in, released) against one
// memcpy of a frame, and a black frame (pool buffer, pattern fill, sample
// buffer, released) against one memset of a frame. Each also reports the
// allocations and new surfaces per iteration once warm; in steady state the
// platform makes neither.
#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <PlatformTesting/PlatformTesting.h>
#include <benchmark/benchmark.h>
#include <libSystem/libSystem.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ReplaceGlobalNew.h"
#include "RatioReport.h"

namespace {

using media_testing::Owned;

constexpr int64_t kWidth = 1280;
constexpr int64_t kHeight = 720;
constexpr size_t kRowBytes = 5'120;
constexpr int kWarmUpFrames = 8;

// The attributes a producer builds for every frame (five entries).
Owned<CFMutableDictionaryRef> frameAttributes() {
  return media_testing::bufferAttributes(kWidth, kHeight, kRowBytes, true);
}

// Allocations and surfaces made over the timed loop, per iteration.
class SteadyStateCounters {
 public:
  explicit SteadyStateCounters(benchmark::State& state)
      : state_(state), surfacesBefore_(platform_testing::surfacesCreated()) {}
  ~SteadyStateCounters() {
    state_.counters["allocs/iter"] = benchmark::Counter(static_cast<double>(allocations_.count()),
                                                        benchmark::Counter::kAvgIterations);
    state_.counters["surfaces/iter"] = benchmark::Counter(
        static_cast<double>(platform_testing::surfacesCreated() - surfacesBefore_),
        benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  uint64_t surfacesBefore_;
  media_testing::AllocationCounter allocations_;
};

// One producer frame: a new buffer from fresh attributes, 720 rows copied at
// the buffer's stride, released.
void produceFrame(const uint8_t* source) {
  auto attributes = frameAttributes();
  CVPixelBufferRef buffer = nullptr;
  if (CVPixelBufferCreate(kCFAllocatorDefault, kWidth, kHeight, kCVPixelFormatType_32BGRA,
                          attributes.get(), &buffer) != kCVReturnSuccess) {
    return;
  }
  CVPixelBufferLockBaseAddress(buffer, 0);
  auto* destination = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
  size_t stride = CVPixelBufferGetBytesPerRow(buffer);
  for (int64_t row = 0; row < kHeight; ++row) {
    std::memcpy(destination + row * stride, source + row * kRowBytes, kRowBytes);
  }
  benchmark::ClobberMemory();
  CVPixelBufferUnlockBaseAddress(buffer, 0);
  CVPixelBufferRelease(buffer);
}

void BM_ProducerFrame(benchmark::State& state) {
  std::vector<uint8_t> source(kRowBytes * kHeight, 0x5A);
  for (int i = 0; i < kWarmUpFrames; ++i) produceFrame(source.data());
  SteadyStateCounters counters(state);
  for (auto _ : state) produceFrame(source.data());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()));
}
BENCHMARK(BM_ProducerFrame);

// One black frame the way the camera's output stream makes it.
void makeBlackFrame(CVPixelBufferPoolRef pool, CMVideoFormatDescriptionRef description) {
  static const uint8_t kOpaqueBlack[16] = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
  CVPixelBufferRef buffer = nullptr;
  if (CVPixelBufferPoolCreatePixelBuffer(kCFAllocatorDefault, pool, &buffer) != kCVReturnSuccess) {
    return;
  }
  CVPixelBufferLockBaseAddress(buffer, 0);
  if (void* base = CVPixelBufferGetBaseAddress(buffer)) {
    memset_pattern16(base, kOpaqueBlack, CVPixelBufferGetBytesPerRow(buffer) * kHeight);
  }
  benchmark::ClobberMemory();
  CVPixelBufferUnlockBaseAddress(buffer, 0);
  CMSampleTimingInfo timing{CMTimeMake(1, 30), CMClockGetTime(CMClockGetHostTimeClock()),
                            kCMTimeInvalid};
  CMSampleBufferRef sample = nullptr;
  CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, buffer, description, &timing,
                                           &sample);
  CVPixelBufferRelease(buffer);
  if (sample != nullptr) CFRelease(sample);
}

void BM_BlackFrame(benchmark::State& state) {
  auto attributes = frameAttributes();
  CVPixelBufferPoolRef pool = nullptr;
  CMVideoFormatDescriptionRef description = nullptr;
  if (CVPixelBufferPoolCreate(kCFAllocatorDefault, nullptr, attributes.get(), &pool) !=
          kCVReturnSuccess ||
      CMVideoFormatDescriptionCreate(kCFAllocatorDefault, kCVPixelFormatType_32BGRA, kWidth,
                                     kHeight, nullptr, &description) != noErr) {
    state.SkipWithError("no pool or format description");
    return;
  }
  for (int i = 0; i < kWarmUpFrames; ++i) makeBlackFrame(pool, description);
  {
    SteadyStateCounters counters(state);
    for (auto _ : state) makeBlackFrame(pool, description);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRowBytes * kHeight));
  CFRelease(description);
  CVPixelBufferPoolRelease(pool);
}
BENCHMARK(BM_BlackFrame);

}  // namespace

TOVELIN_BENCH_RATIO("producer frame: create, copy rows, release", "BM_ProducerFrame",
                    "BM_MemcpyFrame", 1.4);
TOVELIN_BENCH_RATIO("black frame: pool buffer, fill, sample buffer", "BM_BlackFrame",
                    "BM_MemsetFrame", 1.2);
