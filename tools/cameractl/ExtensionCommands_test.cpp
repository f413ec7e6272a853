/*
 * Tests the id parser and the two list formatters as plain functions, with hand-built lists and no
 * camerad. Expected output is compared whole, so a change in spacing, wording or JSON key order
 * fails here.
 */
#include "ExtensionCommands.h"

#include <gtest/gtest.h>

namespace cameractl {
namespace {

// Covers both edges of the range: UINT64_MAX is accepted, and the number one above it overflows
// and is refused, as is 0.
TEST(ParseRequestId, TakesOnlyAPositiveDecimalNumber) {
  struct Case {
    const char* text;
    std::optional<uint64_t> id;
  };
  for (const Case& c :
       {Case{"7", 7u}, Case{"18446744073709551615", UINT64_MAX}, Case{"0", {}}, Case{"", {}},
        Case{"-1", {}}, Case{"3x", {}}, Case{" 3", {}}, Case{"18446744073709551616", {}}}) {
    EXPECT_EQ(parseRequestId(c.text), c.id) << '"' << c.text << '"';
  }
}

TEST(FormatRequests, NamesKindAndStateInWords) {
  using platform::protocol::ExtensionRequestKind;
  using platform::protocol::ExtensionRequestState;
  // The quotes in the first path show the difference between the forms: text prints them as they
  // are, while JSON must escape them.
  const platform::protocol::PendingExtensionRequests list{
      {{3, ExtensionRequestKind::Activation, ExtensionRequestState::AwaitingApproval,
        "com.example.camera-extension", "/Applications/Example \"One\".app"},
       {4, ExtensionRequestKind::Deactivation, ExtensionRequestState::AwaitingReplacementAnswer,
        "com.example.other", "/Applications/Other.app"}}};
  EXPECT_EQ(formatRequests(list, false),
            "3  activation  awaiting-approval  com.example.camera-extension  "
            "/Applications/Example \"One\".app\n"
            "4  deactivation  awaiting-replacement-answer  com.example.other  "
            "/Applications/Other.app\n");
  EXPECT_EQ(formatRequests(list, true),
            "{\"requests\":[{\"id\":3,\"kind\":\"activation\",\"state\":\"awaiting-approval\","
            "\"identifier\":\"com.example.camera-extension\",\"applicationPath\":"
            "\"/Applications/Example \\\"One\\\".app\"},{\"id\":4,\"kind\":\"deactivation\","
            "\"state\":\"awaiting-replacement-answer\",\"identifier\":\"com.example.other\","
            "\"applicationPath\":\"/Applications/Other.app\"}]}\n");
  // An empty list gives a sentence in text but still an object with an empty array in JSON.
  EXPECT_EQ(formatRequests({}, false), "no system-extension requests are waiting\n");
  EXPECT_EQ(formatRequests({}, true), "{\"requests\":[]}\n");
}

TEST(FormatExtensions, SaysWhatWaitsForARestart) {
  // One entry per state phrase: running, staged only, active with a staged successor and a pending
  // deactivation, and changed program. The first three leave out the last field, programChanged,
  // which is then false.
  const platform::protocol::ActivatedExtensions list{{
      {"com.example.a", "2", "2.0", "", "/Applications/A.app", true, false},
      {"com.example.b", "", "", "3", "/Applications/B.app", false, false},
      {"com.example.c", "4", "4.0", "5", "/Applications/C.app", false, true},
      {"com.example.d", "6", "6.0", "", "/Applications/D.app", false, false, true},
  }};
  // The entry ending in b has no active version, so its staged 3 appears in the version column and
  // is not repeated in the state.
  EXPECT_EQ(formatExtensions(list, false),
            "com.example.a  2  running  /Applications/A.app\n"
            "com.example.b  3  activates after a restart  /Applications/B.app\n"
            "com.example.c  4  not running, 5 after a restart, deactivates after a restart  "
            "/Applications/C.app\n"
            "com.example.d  6  not started: its program changed since it was approved  "
            "/Applications/D.app\n");
  EXPECT_EQ(formatExtensions({}, true), "{\"extensions\":[]}\n");
}

}  // namespace
}  // namespace cameractl
