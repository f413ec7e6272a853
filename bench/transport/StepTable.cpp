/*
 * Turns raw step records into per-step latency percentiles in three passes. Records are first
 * folded into one row of times per frame, keyed by presentation time; rows that form a complete,
 * ordered road are then split into durations; percentiles are taken last. The two constant tables
 * drive the later passes, and each duration list shares its index with its table entry.
 */
#include "StepTable.h"

#include <algorithm>
#include <array>
#include <map>

#include "Percentile.h"

namespace transport_bench {
namespace {

using tovelin::road_steps::Record;
using tovelin::road_steps::Step;

// The road in order: each step ends where it is recorded.
struct RoadStep {
  Step step;
  const char* name;
};
constexpr std::array<RoadStep, 5> kRoad{{
    {Step::SinkTaken, "host: enqueue to the sink queue's thread"},
    {Step::ExtensionReceived, "host's send to the extension's read (link)"},
    {Step::ExtensionForwarded, "extension: read to sendSampleBuffer"},
    {Step::ViewerReceived, "extension's send to the viewer's read (link)"},
    {Step::ViewerCalledBack, "viewer: read to the callback"},
}};

// These intervals lie inside road steps, so they are reported beside the road and not added to it.
struct SendCall {
  Step from;
  Step to;
  const char* name;
};
constexpr std::array<SendCall, 2> kSendCalls{{
    {Step::SinkTaken, Step::SinkSent, "host's send of the sink buffer"},
    {Step::ExtensionForwarded, Step::ExtensionSent, "extension's sends of the frame"},
}};

constexpr size_t kSteps = 14;  // every Step value indexes this

StepFigure figure(const char* name, const std::vector<uint64_t>& durations) {
  return {name, tovelin::percentileMicroseconds(durations, 0.50),
          tovelin::percentileMicroseconds(durations, 0.99)};
}

}  // namespace

StepTable stepTable(const std::vector<Record>& records, uint64_t fromNanoseconds,
                    uint64_t toNanoseconds) {
  // frame -> the earliest time of each step (0: not seen).
  std::map<uint64_t, std::array<uint64_t, kSteps>> frames;
  for (const Record& record : records) {
    auto step = static_cast<size_t>(record.step);
    // Both window ends are inclusive. The step check keeps a value read from a record from
    // indexing past the row.
    if (record.frame < fromNanoseconds || record.frame > toNanoseconds || step >= kSteps) continue;
    // A new row starts zeroed, which is what lets 0 mean not seen.
    uint64_t& slot = frames[record.frame][step];
    if (slot == 0 || record.nanoseconds < slot) slot = record.nanoseconds;
  }
  std::vector<std::vector<uint64_t>> durations(kRoad.size());
  std::vector<std::vector<uint64_t>> sends(kSendCalls.size());
  std::vector<uint64_t> roads;
  for (const auto& [frame, times] : frames) {
    // A step missing (the frame was dropped on the way) or out of order (a
    // key that named two frames) makes no road.
    bool whole = true;
    uint64_t previous = frame;
    for (const RoadStep& step : kRoad) {
      uint64_t at = times[static_cast<size_t>(step.step)];
      // Equal times pass and give a zero duration.
      whole = whole && at != 0 && at >= previous;
      previous = at;
    }
    if (!whole) continue;
    // Rewound to the enqueue time for the second walk. Order is already proven, so the unsigned
    // subtractions cannot wrap: offsets 10, 30, 60, 100, 150 give 10, 20, 30, 40, 50.
    previous = frame;
    for (size_t i = 0; i < kRoad.size(); ++i) {
      uint64_t at = times[static_cast<size_t>(kRoad[i].step)];
      durations[i].push_back(at - previous);
      previous = at;
    }
    roads.push_back(previous - frame);
    for (size_t i = 0; i < kSendCalls.size(); ++i) {
      uint64_t from = times[static_cast<size_t>(kSendCalls[i].from)];
      uint64_t to = times[static_cast<size_t>(kSendCalls[i].to)];
      // A missing send return loses only this sample; the frame still counts, so this list can be
      // shorter than the roads.
      if (to != 0 && to >= from) sends[i].push_back(to - from);
    }
  }
  StepTable table;
  table.frames = roads.size();
  table.roadP50Microseconds = tovelin::percentileMicroseconds(roads, 0.50);
  table.roadP99Microseconds = tovelin::percentileMicroseconds(roads, 0.99);
  for (size_t i = 0; i < kRoad.size(); ++i)
    table.steps.push_back(figure(kRoad[i].name, durations[i]));
  for (size_t i = 0; i < kSendCalls.size(); ++i)
    table.sendCalls.push_back(figure(kSendCalls[i].name, sends[i]));
  return table;
}

}  // namespace transport_bench
