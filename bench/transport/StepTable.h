// Each step's share of the whole road, from the step records of every
// process (common/steps/RoadSteps.h): for each frame presented within a
// window, the time from one step to the next, from its enqueue (its
// presentation time) to the viewer's callback. A step that ends at a read in
// another process holds the sender's send call, the message's way through the
// kernel and the wake-up of the reader; the send calls alone are shown beside.
//
// A frame counts only when every step of the road was recorded for it, in
// order; where a step happened more than once (camerad sends a frame to each
// client) the earliest counts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "RoadSteps.h"

namespace transport_bench {

struct StepFigure {
  std::string name;
  double p50Microseconds = 0;
  double p99Microseconds = 0;
};

struct StepTable {
  size_t frames = 0;
  double roadP50Microseconds = 0;
  double roadP99Microseconds = 0;
  // In road order; they add up to the road, frame by frame.
  std::vector<StepFigure> steps;
  // Each process's send call, from just before it to its return (within the steps above).
  std::vector<StepFigure> sendCalls;
};

// Frames whose presentation time lies in [fromNanoseconds, toNanoseconds].
StepTable stepTable(const std::vector<tovelin::road_steps::Record>& records,
                    uint64_t fromNanoseconds, uint64_t toNanoseconds);

}  // namespace transport_bench
