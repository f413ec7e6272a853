/*
 * Folds each received frame into running totals, then derives rates, percentiles and the JSON
 * summary from them on request. record() is the only method that changes state; the others read it
 * and can be called at any point. Rates and per-second counts take the window from the caller,
 * because the run may go on after the last frame. Latencies are kept one per frame, so memory
 * grows with the length of the run.
 */
#include "ViewerStats.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "Json.h"

namespace tools {

const char* frameKindName(FrameKind kind) {
  switch (kind) {
    case FrameKind::Black:
      return "black";
    case FrameKind::Content:
      return "content";
    case FrameKind::Malformed:
      return "malformed";
  }
  // Reached only for a value outside the enumerators; without a default case, compilers can warn
  // when a new kind is not handled.
  return "unknown";
}

void ViewerStats::record(const ReceivedFrame& frame) {
  // The first frame has no predecessor, so it adds no interval; it fixes the size reported and the
  // origin of the per-second counts.
  if (frames_ > 0) {
    const int64_t interval = frame.arrivalMicros - lastArrivalMicros_;
    if (interval > kGapMicros) ++gaps_;
    maxIntervalMicros_ = std::max(maxIntervalMicros_, interval);
  } else {
    width_ = frame.width;
    height_ = frame.height;
    firstArrivalMicros_ = frame.arrivalMicros;
  }
  ++frames_;
  // Seconds count from the first arrival: with the first at 500'000, an arrival at 2'600'000 falls
  // in second 2. An arrival before the first is put in second 0, which keeps the index from
  // wrapping.
  const auto second = static_cast<size_t>(
      std::max<int64_t>(0, frame.arrivalMicros - firstArrivalMicros_) / 1'000'000);
  // Growing to the index also fills the seconds skipped without a frame with 0.
  if (eachSecond_.size() <= second) eachSecond_.resize(second + 1, 0);
  ++eachSecond_[second];
  lastArrivalMicros_ = frame.arrivalMicros;
  lastLatencyMicros_ = frame.latencyMicros;
  latencies_.push_back(frame.latencyMicros);
  switch (frame.kind) {
    case FrameKind::Black:
      ++black_;
      break;
    case FrameKind::Content:
      ++content_;
      if (keepChecksums_) checksums_.push_back(frame.checksum);
      break;
    case FrameKind::Malformed:
      ++malformed_;
      break;
  }
  // A new run starts with 0 frames because the shared code below counts this frame, whether the
  // run is new or continued.
  if (timeline_.empty() || timeline_.back().kind != frame.kind) {
    timeline_.push_back({frame.kind, 0, frame.arrivalMicros, frame.arrivalMicros});
  }
  TimelineSegment& segment = timeline_.back();
  ++segment.frames;
  segment.lastArrivalMicros = frame.arrivalMicros;
}

std::vector<uint64_t> ViewerStats::framesEachSecond(int64_t windowMicros) const {
  std::vector<uint64_t> seconds = eachSecond_;
  // Only whole seconds pad the result, and it is never shortened: a frame at exactly 3 s keeps a
  // fourth entry in a 3 s window.
  const auto whole = static_cast<size_t>(std::max<int64_t>(0, windowMicros) / 1'000'000);
  if (seconds.size() < whole) seconds.resize(whole, 0);
  return seconds;
}

int64_t ViewerStats::latencyPercentile(double q) const {
  if (latencies_.empty()) return 0;
  // nth_element reorders its input, so it works on a copy and the recorded latencies stay in
  // arrival order.
  std::vector<int64_t> sorted = latencies_;
  const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  // Ranks start at 1 and indexes at 0: of 100 latencies, q = 0.99 gives rank 99 and index 98. The
  // clamp keeps the index in range for q outside (0, 1].
  const size_t index = std::clamp<size_t>(rank, 1, sorted.size()) - 1;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(index),
                   sorted.end());
  return sorted[index];
}

double ViewerStats::framesPerSecond(int64_t windowMicros) const {
  if (windowMicros <= 0) return 0.0;
  return static_cast<double>(frames_) * 1e6 / static_cast<double>(windowMicros);
}

std::string ViewerStats::summaryJSON(int64_t windowMicros, const SummaryOptions& options) const {
  // Rates and durations to the precision a reader cares about, not every bit of a double.
  const auto rounded = [](double value, double scale) { return std::round(value * scale) / scale; };
  Json summary;
  summary["frames"] = frames_;
  summary["fps"] = rounded(framesPerSecond(windowMicros), 100);
  summary["seconds"] = rounded(static_cast<double>(windowMicros) / 1e6, 1000);
  summary["width"] = width_;
  summary["height"] = height_;
  summary["black"] = black_;
  summary["content"] = content_;
  summary["malformed"] = malformed_;
  summary["gaps"] = gaps_;
  summary["max_interval_us"] = maxIntervalMicros_;
  summary["latency_p50_us"] = latencyPercentile(0.50);
  summary["latency_p99_us"] = latencyPercentile(0.99);
  Json eachSecond = Json::array();
  for (uint64_t count : framesEachSecond(windowMicros)) eachSecond.push_back(count);
  summary["frames_each_second"] = std::move(eachSecond);
  // The list is filled only if the object was built with keepChecksums; otherwise this section is
  // an empty array.
  if (options.checksums) {
    // 64-bit checksums travel as hexadecimal text: JSON readers keep numbers in doubles.
    Json checksums = Json::array();
    for (uint64_t checksum : checksums_) {
      // Sixteen hexadecimal digits and the terminating null.
      char hex[17];
      std::snprintf(hex, sizeof(hex), "%016" PRIx64, checksum);
      checksums.push_back(hex);
    }
    summary["checksums"] = std::move(checksums);
  }
  if (options.timeline) {
    Json timeline = Json::array();
    for (const TimelineSegment& segment : timeline_) {
      timeline.push_back({{"kind", frameKindName(segment.kind)},
                          {"frames", segment.frames},
                          {"first_us", segment.firstArrivalMicros},
                          {"last_us", segment.lastArrivalMicros}});
    }
    summary["timeline"] = std::move(timeline);
  }
  return jsonLine(summary);
}

}  // namespace tools
