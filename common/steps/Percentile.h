// The nearest-rank percentile of a set of durations, as every latency figure
// of the benchmarks reports it: the value at rank fraction * (n - 1),
// rounded. 0 for an empty set. The benchmarks measure in nanoseconds and
// print microseconds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tovelin {

inline uint64_t percentile(std::vector<uint64_t> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

inline double percentileMicroseconds(const std::vector<uint64_t>& nanoseconds, double fraction) {
  return static_cast<double>(percentile(nanoseconds, fraction)) / 1000.0;
}

}  // namespace tovelin
