// The floors every frame-path cost is measured against: copying and clearing
// one 1280x720 BGRA frame, and the black fill of memset_pattern16.
#include <benchmark/benchmark.h>
#include <libSystem/libSystem.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "RatioReport.h"

namespace {

constexpr size_t kFrameBytes = 3'686'400;  // 1280 x 720 x 4

// A page-aligned frame whose pages are touched before timing starts.
class PrefaultedFrame {
 public:
  PrefaultedFrame() : bytes_(static_cast<uint8_t*>(std::aligned_alloc(4096, kFrameBytes))) {
    std::memset(bytes_.get(), 0x5A, kFrameBytes);
  }
  uint8_t* data() { return bytes_.get(); }

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> bytes_;
};

void BM_MemcpyFrame(benchmark::State& state) {
  PrefaultedFrame source, destination;
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), kFrameBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes));
}
BENCHMARK(BM_MemcpyFrame);

void BM_MemsetFrame(benchmark::State& state) {
  PrefaultedFrame frame;
  for (auto _ : state) {
    std::memset(frame.data(), 0, kFrameBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes));
}
BENCHMARK(BM_MemsetFrame);

void BM_Pattern16Frame(benchmark::State& state) {
  PrefaultedFrame frame;
  const uint8_t opaqueBlack[16] = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
  for (auto _ : state) {
    memset_pattern16(frame.data(), opaqueBlack, kFrameBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes));
}
BENCHMARK(BM_Pattern16Frame);

// A pattern whose two halves differ cannot use the string store.
void BM_Pattern16FrameMixed(benchmark::State& state) {
  PrefaultedFrame frame;
  uint8_t mixed[16];
  for (int i = 0; i < 16; ++i) mixed[i] = uint8_t(i * 17);
  for (auto _ : state) {
    memset_pattern16(frame.data(), mixed, kFrameBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes));
}
BENCHMARK(BM_Pattern16FrameMixed);

}  // namespace

TOVELIN_BENCH_RATIO("memset_pattern16 frame fill", "BM_Pattern16Frame", "BM_MemsetFrame", 1.2);
TOVELIN_BENCH_RATIO("memset_pattern16 fill, 16-byte period", "BM_Pattern16FrameMixed",
                    "BM_MemsetFrame", 1.2);
