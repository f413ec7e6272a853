// Benchmarks measured against their floors.
//
// A benchmark file declares pairs "this benchmark against that floor, at most
// this many times slower"; the shared main (BenchMain.cpp) runs every
// benchmark with repetitions, keeps each one's median real time, and ends with
// a table "benchmark / floor = ratio" marking each pair PASS or over target.
// Everything runs on the main thread; declarations happen during static
// initialisation, before main.
#pragma once

#include <string>

namespace tovelin_bench {

class RatioReport {
 public:
  // Declares that `benchmark`'s median real time should be at most `target`
  // times `floor`'s. Names are benchmark names as reported ("BM_Name" or
  // "BM_Name/arg"); a bare function name matches its only instance.
  static void compare(std::string title, std::string benchmark, std::string floor, double target);

  // Runs the benchmarks selected on the command line and prints the table.
  // Adds --benchmark_repetitions=5, --benchmark_report_aggregates_only=true
  // and --benchmark_enable_random_interleaving=true unless given. With --ratio_strict the exit
  // status is 1 when a pair is over its target or could not be measured.
  static int runMain(int argc, char** argv);
};

// Declares a pair from namespace scope: TOVELIN_BENCH_RATIO("title", "BM_A", "BM_Floor", 1.2);
struct RatioRegistrar {
  RatioRegistrar(const char* title, const char* benchmark, const char* floor, double target) {
    RatioReport::compare(title, benchmark, floor, target);
  }
};

}  // namespace tovelin_bench

#define TOVELIN_BENCH_RATIO_JOIN2(a, b) a##b
#define TOVELIN_BENCH_RATIO_JOIN(a, b) TOVELIN_BENCH_RATIO_JOIN2(a, b)
#define TOVELIN_BENCH_RATIO(title, benchmark, floor, target)                                      \
  static const ::tovelin_bench::RatioRegistrar TOVELIN_BENCH_RATIO_JOIN(gRatioPair, __COUNTER__)( \
      title, benchmark, floor, target)
