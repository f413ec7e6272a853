// The viewer's record of what arrived: counts by kind, frame rate, gaps
// between arrivals, latency percentiles, the checksums of content frames and
// the run-length timeline of black and content frames; and its JSON summary.
//
// Thread-safety: none; the viewer's main thread owns it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tools {

enum class FrameKind { Black, Content, Malformed };

struct ReceivedFrame {
  FrameKind kind;
  int64_t arrivalMicros;  // host time when the viewer took the frame
  int64_t latencyMicros;  // arrival minus the frame's presentation time
  uint64_t checksum;      // content frames only
  uint32_t width;
  uint32_t height;
};

// A run of consecutive frames of one kind.
struct TimelineSegment {
  FrameKind kind;
  uint64_t frames;
  int64_t firstArrivalMicros;
  int64_t lastArrivalMicros;
};

struct SummaryOptions {
  bool checksums = false;
  bool timeline = false;
};

class ViewerStats {
 public:
  // An interval longer than this between two arrivals is a gap (1.5 frames at 30 fps).
  static constexpr int64_t kGapMicros = 50'000;

  explicit ViewerStats(bool keepChecksums) : keepChecksums_(keepChecksums) {}

  void record(const ReceivedFrame& frame);

  uint64_t frames() const { return frames_; }
  uint64_t black() const { return black_; }
  uint64_t content() const { return content_; }
  uint64_t malformed() const { return malformed_; }
  uint64_t gaps() const { return gaps_; }
  int64_t maxIntervalMicros() const { return maxIntervalMicros_; }
  const std::vector<uint64_t>& checksums() const { return checksums_; }
  const std::vector<TimelineSegment>& timeline() const { return timeline_; }
  // Frames that arrived in each whole second since the first one; seconds
  // without a frame up to the end of a window of `windowMicros` count as 0.
  std::vector<uint64_t> framesEachSecond(int64_t windowMicros) const;
  int64_t lastLatencyMicros() const { return lastLatencyMicros_; }

  // Nearest-rank percentile of the latencies seen (q in (0, 1]); 0 without frames.
  int64_t latencyPercentile(double q) const;
  // Frames per second over a window of `windowMicros`.
  double framesPerSecond(int64_t windowMicros) const;

  // One line of JSON, without a trailing newline.
  std::string summaryJSON(int64_t windowMicros, const SummaryOptions& options) const;

 private:
  bool keepChecksums_;
  uint64_t frames_ = 0;
  uint64_t black_ = 0;
  uint64_t content_ = 0;
  uint64_t malformed_ = 0;
  uint64_t gaps_ = 0;
  int64_t maxIntervalMicros_ = 0;
  int64_t firstArrivalMicros_ = 0;
  int64_t lastArrivalMicros_ = 0;
  int64_t lastLatencyMicros_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  std::vector<int64_t> latencies_;
  std::vector<uint64_t> checksums_;
  std::vector<TimelineSegment> timeline_;
  std::vector<uint64_t> eachSecond_;
};

const char* frameKindName(FrameKind kind);

}  // namespace tools
