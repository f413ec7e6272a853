// What putting one frame into a PipeWire buffer costs, against a plain
// memcpy of the frame: BGRx is that one copy (row by row when the pixel
// buffer's rows are padded), YUY2 is one libyuv conversion pass.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "FrameWriter.h"
#include "RatioReport.h"

namespace camera_pipewire {
namespace {

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;
constexpr size_t kFrameBytes = size_t{kWidth} * kHeight * 4;

// Page-aligned, touched once, so no benchmark pays for first-touch faults.
class Prefaulted {
 public:
  explicit Prefaulted(size_t bytes)
      : bytes_(static_cast<uint8_t*>(std::aligned_alloc(4096, (bytes + 4095) / 4096 * 4096))) {
    for (size_t i = 0; i < bytes; ++i) bytes_.get()[i] = static_cast<uint8_t>(i * 31);
  }
  uint8_t* data() { return bytes_.get(); }

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> bytes_;
};

void BM_MemcpyFrame(benchmark::State& state) {
  Prefaulted source(kFrameBytes), destination(kFrameBytes);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), kFrameBytes);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyFrame);

// state.range(0): bytes of padding after each source row.
void BM_WriteFrame(benchmark::State& state, VideoLayout layout) {
  const size_t bytesPerRow = kWidth * 4 + static_cast<size_t>(state.range(0));
  Prefaulted source(bytesPerRow * kHeight);
  const FrameGeometry geometry = *geometryOf(layout, kWidth, kHeight);
  Prefaulted destination(geometry.size);
  const SourcePixels pixels{source.data(), bytesPerRow, kWidth, kHeight};
  for (auto _ : state) {
    if (writeFrame(pixels, layout, destination.data(), geometry.size, geometry.stride) == 0) {
      state.SkipWithError("the frame did not fit");
      break;
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK_CAPTURE(BM_WriteFrame, BGRx, VideoLayout::BGRx)->Arg(0)->Arg(64);
BENCHMARK_CAPTURE(BM_WriteFrame, YUY2, VideoLayout::YUY2)->Arg(0);

// The exporter's budget: under 2% of a core at 30 fps for BGRx (0.67 ms a
// frame, all of it but the copy left to PipeWire), under 5% with the
// conversion (1.67 ms); a memcpy of the frame takes about 0.26 ms here.
TOVELIN_BENCH_RATIO("BGRx frame into a PipeWire buffer", "BM_WriteFrame/BGRx/0", "BM_MemcpyFrame",
                    1.1);
TOVELIN_BENCH_RATIO("BGRx frame from padded rows", "BM_WriteFrame/BGRx/64", "BM_MemcpyFrame", 1.3);
TOVELIN_BENCH_RATIO("YUY2 conversion of a frame", "BM_WriteFrame/YUY2/0", "BM_MemcpyFrame", 5.0);

}  // namespace
}  // namespace camera_pipewire
