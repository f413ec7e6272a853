/*
 * Replays short event sequences against a fresh ExportState, comparing the returned actions after
 * every event and the camera's state at the end. The helpers listed(), consumers() and
 * startFails() build the steps of the scenario table, and one parameterized test body runs each
 * row. Since the steps of a row share one state, an expectation depends on the events before it as
 * well as on its own.
 */
#include "ExportState.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace camera_pipewire {
namespace {

using A = ExportAction;

// One event the exporter reports, and what it must do then.
struct Step {
  // Selects the call the test makes, and so which of the two input fields counts.
  enum Kind { Listed, Consumers, StartFails } kind;
  std::optional<uint32_t> device = std::nullopt;  // Listed
  bool active = false;                            // Consumers
  std::vector<ExportAction> expected = {};
};

Step listed(std::optional<uint32_t> device, std::vector<ExportAction> expected) {
  return {Step::Listed, device, false, std::move(expected)};
}
Step consumers(bool active, std::vector<ExportAction> expected) {
  return {Step::Consumers, std::nullopt, active, std::move(expected)};
}
// startFailed() returns no actions, so the default empty `expected` is what the test compares.
Step startFails() { return {Step::StartFails}; }

struct Scenario {
  std::string name;
  std::vector<Step> steps;
  // Catches a state that drifts from the actions, such as a start returned without being recorded.
  bool startedAtEnd;
};

class ExportStateTest : public testing::TestWithParam<Scenario> {};

TEST_P(ExportStateTest, DoesWhatEachEventCallsFor) {
  ExportState state;
  int index = 0;
  for (const Step& step : GetParam().steps) {
    std::vector<ExportAction> actions;
    if (step.kind == Step::Listed) actions = state.deviceListed(step.device);
    if (step.kind == Step::Consumers) actions = state.consumersActive(step.active);
    if (step.kind == Step::StartFails) state.startFailed();
    EXPECT_EQ(actions, step.expected) << "step " << index;
    ++index;
  }
  EXPECT_EQ(state.cameraStarted(), GetParam().startedAtEnd);
}

// Vectors compare element by element, so the order of actions counts too. In the retry scenario,
// startFails() clears the started flag while the consumers stay recorded; listed(7) therefore
// starts again, and the second listed(7) finds the camera started and returns nothing.
const Scenario kScenarios[] = {
    {"NodeWithoutConsumersLeavesTheCameraStopped",
     {listed(7, {A::OfferNode}), listed(7, {}), consumers(false, {})},
     false},
    {"FirstConsumerStartsLastOneStops",
     {listed(7, {A::OfferNode}), consumers(true, {A::StartCamera}), consumers(true, {}),
      consumers(false, {A::StopCamera})},
     false},
    // The trap of a producer that serves only its first consumer: a later
    // one must start the camera again.
    {"ConsumerAfterTheFirstLeftStartsAgain",
     {listed(7, {A::OfferNode}), consumers(true, {A::StartCamera}),
      consumers(false, {A::StopCamera}), consumers(true, {A::StartCamera})},
     true},
    {"CameraGoingWhileStreamingStopsThenWithdraws",
     {listed(7, {A::OfferNode}), consumers(true, {A::StartCamera}),
      listed(std::nullopt, {A::StopCamera, A::WithdrawNode})},
     false},
    {"CameraBackOffersANodeButStartsNothingYet",
     {listed(7, {A::OfferNode}), consumers(true, {A::StartCamera}),
      listed(std::nullopt, {A::StopCamera, A::WithdrawNode}), listed(9, {A::OfferNode})},
     false},
    {"CameraReplacedBetweenPollsGetsANewNode",
     {listed(7, {A::OfferNode}), consumers(true, {A::StartCamera}),
      listed(9, {A::StopCamera, A::WithdrawNode, A::OfferNode}), consumers(true, {A::StartCamera})},
     true},
    {"ReportsFromANodeBeingTornDownAreIgnored",
     {listed(7, {A::OfferNode}), listed(std::nullopt, {A::WithdrawNode}), consumers(true, {}),
      consumers(false, {})},
     false},
    {"FailedStartIsRetriedByTheNextPollWhileConsumersWait",
     {listed(7, {A::OfferNode}), consumers(true, {A::StartCamera}), startFails(),
      listed(7, {A::StartCamera}), listed(7, {})},
     true},
    {"FailedStartIsNotRetriedOnceConsumersLeft",
     {listed(7, {A::OfferNode}), consumers(true, {A::StartCamera}), startFails(),
      consumers(false, {}), listed(7, {})},
     false},
};

INSTANTIATE_TEST_SUITE_P(Events, ExportStateTest, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) {
                           // GoogleTest needs these names to be unique and made of letters, digits
                           // or underscores.
                           return info.param.name;
                         });

}  // namespace
}  // namespace camera_pipewire
