/*
 * Checks what formatText and formatJson make of one hand-built status report. The tests start from
 * a fresh sampleReport, alter it where the case needs it, format one or more views and search the
 * result for exact fragments, so column widths and JSON spacing are part of what they pin down.
 */
#include "StatusFormat.h"

#include <CoreMediaIO/CMIOHardware.h>
#include <gtest/gtest.h>

#include "Json.h"

namespace cameractl {
namespace {

using platform::protocol::StatusReport;
using platform::protocol::StreamDirection;

// The ids tie the records together: stream 35 belongs to device 33, and client 7 lists 35 among
// the streams it started.
StatusReport sampleReport() {
  StatusReport report;
  report.daemonPid = 42;
  report.devices.push_back(
      {33, "Camera \"One\"\n", "0872CB17-B947-438A-B9E9-B2BB9889DBAD", "Maker", "Model", 100});
  platform::protocol::StreamStatus sink;
  sink.id = 35;
  sink.deviceId = 33;
  sink.name = "Sink";
  sink.direction = StreamDirection::Sink;
  sink.scopes = {kCMIODevicePropertyScopeInput, kCMIODevicePropertyScopeOutput};
  sink.startedBy = 1;
  sink.scheduledOutputs = 4;
  sink.lastSequenceNumber = 4;
  sink.lastHostTimeNanoseconds = 123456789;
  report.streams.push_back(sink);
  report.clients.push_back({7, 200, "node", false, false, {35}});
  return report;
}

// Names come from other processes: whatever they hold must stay one JSON
// string, and bytes that are not UTF-8 must not cost the whole answer.
TEST(JsonOutput, KeepsAnyNameOneString) {
  StatusReport report = sampleReport();
  std::string json = formatJson(report, View::Devices);
  EXPECT_NE(json.find("\"name\":\"Camera \\\"One\\\"\\n\""), std::string::npos) << json;

  // The byte ff never occurs in UTF-8, so it must come out as U+FFFD, the bytes ef bf bd. The byte
  // 01 is valid but a control character, so it must be escaped.
  report.devices[0].name = "Cam\xff\x01";
  json = formatJson(report, View::Devices);
  EXPECT_NE(json.find("\"name\":\"Cam\xef\xbf\xbd\\u0001\""), std::string::npos) << json;
  // Parsing the answer back shows that the odd name left the document well-formed and the other
  // fields readable.
  EXPECT_EQ(tools::Json::parse(json)["devices"][0]["uid"], "0872CB17-B947-438A-B9E9-B2BB9889DBAD");
}

TEST(JsonOutput, StatusCarriesEverySection) {
  std::string json = formatJson(sampleReport(), View::Status);
  for (const char* key :
       {"\"devices\":", "\"streams\":", "\"clients\":", "\"outputs\":", "\"totals\":",
        "\"scopes\":[\"inpt\",\"outp\"]", "\"sequenceNumber\":4", "\"streamsStarted\":[35]"}) {
    EXPECT_NE(json.find(key), std::string::npos) << key << " in " << json;
  }
}

TEST(TextOutput, ShowsScopesAsFourCharacterCodesAndMissingReportsAsDashes) {
  StatusReport report = sampleReport();
  // Stream 36 sets nothing past its scopes, so its output row must show two dashes and a 0, while
  // stream 35 in the same table shows its time.
  report.streams.push_back(
      {36, 33, "Out", StreamDirection::Source, {kCMIODevicePropertyScopeInput}});
  std::string streams = formatText(report, View::Streams);
  EXPECT_NE(streams.find("inpt,outp"), std::string::npos) << streams;
  std::string outputs = formatText(report, View::Outputs);
  EXPECT_NE(outputs.find("123456789"), std::string::npos) << outputs;
  EXPECT_NE(outputs.find("36      Out   -         -             0"), std::string::npos) << outputs;
}

}  // namespace
}  // namespace cameractl
