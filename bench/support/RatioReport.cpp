/*
 * Runs the linked benchmarks through a reporter that wraps the printing one, then compares the
 * collected medians pair by pair. Pairs gather in one process-wide list before main; runMain fills
 * in default flags, hands the command line to the benchmark library and passes it the wrapper.
 * During the run the wrapper records times in nanoseconds under their run names, and afterwards
 * the table looks up both names of a pair. The table has to come after the run, since the medians
 * are complete only then.
 */
#include "RatioReport.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tovelin_bench {
namespace {

struct Pair {
  std::string title;
  std::string benchmark;
  std::string floor;
  double target;
};

// A function-local static is built on first use, so a declaration made during static
// initialisation finds the list ready whatever order the translation units start in.
std::vector<Pair>& pairs() {
  static std::vector<Pair> declared;
  return declared;
}

// The multiplier is units per second, 1e3 for milliseconds, so 2.5 ms becomes 2.5 * (1e9 / 1e3) =
// 2,500,000 ns.
double toNanoseconds(double value, benchmark::TimeUnit unit) {
  return value * (1e9 / benchmark::GetTimeUnitMultiplier(unit));
}

// Forwards everything to the reporter that prints, and keeps real times.
class MedianRecorder : public benchmark::BenchmarkReporter {
 public:
  explicit MedianRecorder(std::unique_ptr<benchmark::BenchmarkReporter> display)
      : display_(std::move(display)) {}

  bool ReportContext(const Context& context) override {
    // The library knows only this object, so its streams are passed on before the display writes
    // its header.
    display_->SetOutputStream(&GetOutputStream());
    display_->SetErrorStream(&GetErrorStream());
    return display_->ReportContext(context);
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // The run name leaves out the aggregate suffix, so repetitions and aggregates of one
      // instance share an entry.
      Times& times = times_[run.run_name.str()];
      times.functionName = run.run_name.function_name;
      double nanoseconds = toNanoseconds(run.GetAdjustedRealTime(), run.time_unit);
      if (run.run_type == Run::RT_Aggregate) {
        // Other aggregates, such as the mean, are ignored. With a single repetition there are
        // none, and median() falls back to the samples.
        if (run.aggregate_name == "median") times.reportedMedian = nanoseconds;
      } else {
        times.samples.push_back(nanoseconds);
      }
    }
    display_->ReportRuns(runs);
  }

  void Finalize() override { display_->Finalize(); }

  // The median real time of `name`, a full run name or a function name with one instance.
  std::optional<double> median(const std::string& name) const {
    const Times* match = nullptr;
    // An exact run name wins. Otherwise the function name must fit one entry: with BM_Copy/64 and
    // BM_Copy/512 recorded, "BM_Copy" yields nothing.
    if (auto found = times_.find(name); found != times_.end()) {
      match = &found->second;
    } else {
      for (const auto& [runName, times] : times_) {
        if (times.functionName != name) continue;
        if (match != nullptr) return std::nullopt;  // ambiguous
        match = &times;
      }
    }
    if (match == nullptr) return std::nullopt;
    if (match->reportedMedian) return match->reportedMedian;
    if (match->samples.empty()) return std::nullopt;
    std::vector<double> sorted = match->samples;
    std::sort(sorted.begin(), sorted.end());
    // For 40, 10, 30, 20 the middle index is 2, giving (20 + 30) / 2 = 25.
    size_t middle = sorted.size() / 2;
    return sorted.size() % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
  }

 private:
  struct Times {
    std::string functionName;
    std::optional<double> reportedMedian;
    std::vector<double> samples;
  };
  std::unique_ptr<benchmark::BenchmarkReporter> display_;
  std::map<std::string, Times> times_;
};

std::string formatTime(double nanoseconds) {
  char text[32];
  // The unit is chosen before rounding: 1500 prints as 1.5 us, but 999.96 as 1000.0 ns.
  if (nanoseconds >= 1e6) {
    std::snprintf(text, sizeof text, "%.2f ms", nanoseconds / 1e6);
  } else if (nanoseconds >= 1e3) {
    std::snprintf(text, sizeof text, "%.1f us", nanoseconds / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.1f ns", nanoseconds);
  }
  return text;
}

// Prints the table; returns the number of pairs over target or not measured.
int printTable(const MedianRecorder& recorder, FILE* out) {
  if (pairs().empty()) return 0;
  int failures = 0;
  std::fprintf(out, "\nbenchmark / floor = ratio (median real time)\n");
  for (const Pair& pair : pairs()) {
    std::optional<double> measured = recorder.median(pair.benchmark);
    std::optional<double> floor = recorder.median(pair.floor);
    // A floor of zero cannot be divided by, so it counts as a failure like a missing median.
    if (!measured || !floor || *floor <= 0) {
      ++failures;
      std::fprintf(out, "  %s: %s / %s not measured (filtered out or failed)\n", pair.title.c_str(),
                   pair.benchmark.c_str(), pair.floor.c_str());
      continue;
    }
    double ratio = *measured / *floor;
    // Compared unrounded: 1.204 against 1.20 prints as 1.20 and is still over target.
    bool pass = ratio <= pair.target;
    failures += pass ? 0 : 1;
    std::fprintf(out, "  %s: %s %s / %s %s = %.2f (target <= %.2f) %s\n", pair.title.c_str(),
                 pair.benchmark.c_str(), formatTime(*measured).c_str(), pair.floor.c_str(),
                 formatTime(*floor).c_str(), ratio, pair.target, pass ? "PASS" : "OVER TARGET");
  }
  return failures;
}

bool hasFlag(const std::vector<char*>& arguments, const char* prefix) {
  return std::any_of(arguments.begin(), arguments.end(), [&](const char* a) {
    return std::strncmp(a, prefix, std::strlen(prefix)) == 0;
  });
}

std::string flagValue(const std::vector<char*>& arguments, const char* prefix) {
  for (const char* argument : arguments) {
    if (std::strncmp(argument, prefix, std::strlen(prefix)) == 0) {
      return argument + std::strlen(prefix);
    }
  }
  return "";
}

}  // namespace

void RatioReport::compare(std::string title, std::string benchmark, std::string floor,
                          double target) {
  pairs().push_back({std::move(title), std::move(benchmark), std::move(floor), target});
}

int RatioReport::runMain(int argc, char** argv) {
  std::vector<char*> arguments(argv, argv + argc);
  bool strict = false;
  // The library would reject this flag as unrecognised, so it is taken out first. Starting at
  // begin() + 1 keeps the program name and needs argc to be at least 1.
  arguments.erase(std::remove_if(arguments.begin() + 1, arguments.end(),
                                 [&](const char* a) {
                                   bool isStrict = std::strcmp(a, "--ratio_strict") == 0;
                                   strict |= isStrict;
                                   return isStrict;
                                 }),
                  arguments.end());
  std::string repetitions = "--benchmark_repetitions=5";
  std::string aggregatesOnly = "--benchmark_report_aggregates_only=true";
  // Only pointers go into the list, so the strings behind them must live, unchanged, until
  // Initialize has parsed them.
  if (!hasFlag(arguments, "--benchmark_repetitions")) arguments.push_back(repetitions.data());
  if (!hasFlag(arguments, "--benchmark_report_aggregates_only") &&
      !hasFlag(arguments, "--benchmark_display_aggregates_only")) {
    arguments.push_back(aggregatesOnly.data());
  }
  // Repetitions of different benchmarks interleave, so a change in the machine's
  // load during the run weighs on a benchmark and its floor alike.
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  if (!hasFlag(arguments, "--benchmark_enable_random_interleaving")) {
    arguments.push_back(interleave.data());
  }
  // Read before Initialize, which removes the flags it recognises from the array.
  const std::string format = flagValue(arguments, "--benchmark_format=");

  // Counted before the null terminator is added, as argv[argc] is not an argument.
  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;

  std::unique_ptr<benchmark::BenchmarkReporter> display;
  if (format == "json") {
    display = std::make_unique<benchmark::JSONReporter>();
  } else {
    display = std::make_unique<benchmark::ConsoleReporter>(
        isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                              : benchmark::ConsoleReporter::OO_Tabular);
  }
  MedianRecorder recorder(std::move(display));
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();

  // JSON on stdout stays clean; the table goes to stderr then.
  FILE* tableOut = format == "json" ? stderr : stdout;
  int failures = printTable(recorder, tableOut);
  std::fflush(tableOut);
  return strict && failures > 0 ? 1 : 0;
}

}  // namespace tovelin_bench
