#include "ViewerStats.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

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
  return "unknown";
}

void ViewerStats::record(const ReceivedFrame& frame) {
  if (frames_ > 0) {
    const int64_t interval = frame.arrivalMicros - lastArrivalMicros_;
    if (interval > kGapMicros) ++gaps_;
    maxIntervalMicros_ = std::max(maxIntervalMicros_, interval);
  } else {
    width_ = frame.width;
    height_ = frame.height;
  }
  ++frames_;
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
  if (timeline_.empty() || timeline_.back().kind != frame.kind) {
    timeline_.push_back({frame.kind, 0, frame.arrivalMicros, frame.arrivalMicros});
  }
  TimelineSegment& segment = timeline_.back();
  ++segment.frames;
  segment.lastArrivalMicros = frame.arrivalMicros;
}

int64_t ViewerStats::latencyPercentile(double q) const {
  if (latencies_.empty()) return 0;
  std::vector<int64_t> sorted = latencies_;
  const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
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
  std::string json;
  char field[160];
  auto append = [&](const char* format, auto... values) {
    std::snprintf(field, sizeof(field), format, values...);
    json += field;
  };
  append("{\"frames\":%" PRIu64, frames_);
  append(",\"fps\":%.2f", framesPerSecond(windowMicros));
  append(",\"seconds\":%.3f", static_cast<double>(windowMicros) / 1e6);
  append(",\"width\":%u,\"height\":%u", width_, height_);
  append(",\"black\":%" PRIu64 ",\"content\":%" PRIu64 ",\"malformed\":%" PRIu64, black_, content_,
         malformed_);
  append(",\"gaps\":%" PRIu64 ",\"max_interval_us\":%" PRId64, gaps_, maxIntervalMicros_);
  append(",\"latency_p50_us\":%" PRId64 ",\"latency_p99_us\":%" PRId64, latencyPercentile(0.50),
         latencyPercentile(0.99));
  if (options.checksums) {
    json += ",\"checksums\":[";
    for (size_t i = 0; i < checksums_.size(); ++i) {
      append("%s\"%016" PRIx64 "\"", i == 0 ? "" : ",", checksums_[i]);
    }
    json += "]";
  }
  if (options.timeline) {
    json += ",\"timeline\":[";
    for (size_t i = 0; i < timeline_.size(); ++i) {
      const TimelineSegment& s = timeline_[i];
      append("%s{\"kind\":\"%s\",\"frames\":%" PRIu64 ",\"first_us\":%" PRId64
             ",\"last_us\":%" PRId64 "}",
             i == 0 ? "" : ",", frameKindName(s.kind), s.frames, s.firstArrivalMicros,
             s.lastArrivalMicros);
    }
    json += "]";
  }
  json += "}";
  return json;
}

}  // namespace tools
