/*
 * Turns one StatusReport into what cameractl prints, as aligned text tables or as a single line of
 * JSON. formatText and formatJson choose by View, and each section of the report has one builder
 * for text and one for JSON. The text builders make rows of strings and hand them to table, which
 * does the alignment; the JSON builders keep numbers and flags as values. No state is kept between
 * calls, so the output depends only on the report and the view. A field added to the report
 * appears only where a builder names it.
 */
#include "StatusFormat.h"

#include <algorithm>
#include <vector>

#include "Json.h"

namespace cameractl {

using platform::protocol::ClientStatus;
using platform::protocol::DeviceStatus;
using platform::protocol::StatusReport;
using platform::protocol::StreamDirection;
using platform::protocol::StreamStatus;

namespace {

using Row = std::vector<std::string>;

// Left-aligned columns two blanks apart.
std::string table(const Row& header, const std::vector<Row>& rows) {
  // Works in two passes, since a column's width is known only after the header and all rows have
  // been measured.
  std::vector<size_t> widths(header.size(), 0);
  auto measure = [&](const Row& row) {
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i)
      widths[i] = std::max(widths[i], row[i].size());
  };
  measure(header);
  for (const Row& row : rows) measure(row);
  std::string text;
  // Looks up widths by the row's own index, so rows must have the same number of cells as the
  // header.
  auto emit = [&](const Row& row) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Pads to the column width plus two: in a column 6 wide, "12" gets 6 - 2 + 2 = 6 blanks. The
      // last cell gets none, which keeps trailing blanks off the line.
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    text += line + "\n";
  };
  emit(header);
  for (const Row& row : rows) emit(row);
  return text;
}

// Used for both text and JSON, so the two forms can't differ in wording. A value other than Sink
// reads as "source".
const char* directionName(StreamDirection direction) {
  return direction == StreamDirection::Sink ? "sink" : "source";
}

// Joins the codes with commas and no blanks, so they stay together in one column. An empty list
// becomes "-" to keep the column from looking blank.
std::string scopesText(const std::vector<uint32_t>& scopes) {
  std::string text;
  for (uint32_t scope : scopes) {
    if (!text.empty()) text += ',';
    text += fourCharacters(scope);
  }
  return text.empty() ? "-" : text;
}

std::string idsText(const std::vector<uint32_t>& ids) {
  std::string text;
  for (uint32_t id : ids) {
    if (!text.empty()) text += ',';
    text += std::to_string(id);
  }
  return text.empty() ? "-" : text;
}

// Combines two flags into one word. A publishing client is an extension, with "(manual)" added
// when it is not trusted; one that doesn't publish is "launched" when trusted and "client"
// otherwise. The JSON output gives the two flags instead of this word.
const char* roleOf(const ClientStatus& client) {
  if (client.publishes) return client.trusted ? "extension" : "extension (manual)";
  return client.trusted ? "launched" : "client";
}

// Shows only the identifying fields; manufacturer, model and extensionPid are in the JSON form
// alone.
std::string devicesText(const StatusReport& report) {
  std::vector<Row> rows;
  for (const DeviceStatus& device : report.devices) {
    rows.push_back({std::to_string(device.id), device.name, device.uid});
  }
  return table({"ID", "NAME", "UID"}, rows);
}

std::string streamsText(const StatusReport& report) {
  std::vector<Row> rows;
  for (const StreamStatus& stream : report.streams) {
    // Cells are matched to the header below by position only, so a new column must be inserted at
    // the same place in both lists.
    rows.push_back({std::to_string(stream.id), std::to_string(stream.deviceId), stream.name,
                    directionName(stream.direction), scopesText(stream.scopes),
                    std::to_string(stream.startedBy), std::to_string(stream.framesSent),
                    std::to_string(stream.framesDelivered), std::to_string(stream.framesDropped)});
  }
  return table(
      {"ID", "DEVICE", "NAME", "DIRECTION", "SCOPES", "STARTED-BY", "SENT", "DELIVERED", "DROPPED"},
      rows);
}

std::string clientsText(const StatusReport& report) {
  std::vector<Row> rows;
  for (const ClientStatus& client : report.clients) {
    // The "-" for an empty program is for the table alone; clientsJson passes the empty string on.
    rows.push_back({std::to_string(client.pid), client.program.empty() ? "-" : client.program,
                    roleOf(client), idsText(client.startedStreams),
                    std::to_string(client.framesHeld), std::to_string(client.framesDropped)});
  }
  return table({"PID", "PROGRAM", "ROLE", "STREAMS-STARTED", "HELD", "DROPPED"}, rows);
}

std::string outputsText(const StatusReport& report) {
  std::vector<Row> rows;
  for (const StreamStatus& stream : report.streams) {
    // Until a stream has reported an output there is no last sequence number or time to show, so
    // both cells read "-" and REPORTS shows 0. This keeps a real sequence number of 0 distinct
    // from no report.
    bool any = stream.scheduledOutputs > 0;
    rows.push_back({std::to_string(stream.id), stream.name,
                    any ? std::to_string(stream.lastSequenceNumber) : "-",
                    any ? std::to_string(stream.lastHostTimeNanoseconds) : "-",
                    std::to_string(stream.scheduledOutputs)});
  }
  return table({"STREAM", "NAME", "SEQUENCE", "HOST-TIME-NS", "REPORTS"}, rows);
}

// The labels are prose versions of the keys in totalsJson, in the same order. A new counter needs
// an entry in both.
std::string totalsText(const StatusReport& report) {
  const auto& t = report.totals;
  std::vector<Row> rows = {
      {"connections accepted", std::to_string(t.connectionsAccepted)},
      {"peers refused", std::to_string(t.peersRefused)},
      {"closed as malformed", std::to_string(t.connectionsClosedMalformed)},
      {"closed for not reading", std::to_string(t.connectionsClosedUnresponsive)},
      {"frames sent", std::to_string(t.framesSent)},
      {"frames delivered", std::to_string(t.framesDelivered)},
      {"frames dropped", std::to_string(t.framesDropped)},
      {"sink buffers", std::to_string(t.sinkBuffers)},
      {"frames held by viewers", std::to_string(t.framesHeld)},
      {"link descriptors received", std::to_string(t.linkDescriptorsReceived)},
      {"link descriptors sent", std::to_string(t.linkDescriptorsSent)},
  };
  return table({"TOTAL", "COUNT"}, rows);
}

tools::Json devicesJson(const StatusReport& report) {
  tools::Json devices = tools::Json::array();
  for (const DeviceStatus& device : report.devices) {
    devices.push_back({{"id", device.id},
                       {"name", device.name},
                       {"uid", device.uid},
                       {"manufacturer", device.manufacturer},
                       {"model", device.model},
                       {"extensionPid", device.extensionPid}});
  }
  return devices;
}

tools::Json streamsJson(const StatusReport& report) {
  tools::Json streams = tools::Json::array();
  for (const StreamStatus& stream : report.streams) {
    // Scopes become an array of four-character strings, empty when there are none, where the text
    // form has a comma-joined cell or "-".
    tools::Json scopes = tools::Json::array();
    for (uint32_t scope : stream.scopes) scopes.push_back(fourCharacters(scope));
    streams.push_back({{"id", stream.id},
                       {"deviceId", stream.deviceId},
                       {"name", stream.name},
                       {"direction", directionName(stream.direction)},
                       {"scopes", std::move(scopes)},
                       {"startedBy", stream.startedBy},
                       {"framesSent", stream.framesSent},
                       {"framesDelivered", stream.framesDelivered},
                       {"framesDropped", stream.framesDropped}});
  }
  return streams;
}

tools::Json clientsJson(const StatusReport& report) {
  tools::Json clients = tools::Json::array();
  for (const ClientStatus& client : report.clients) {
    clients.push_back({{"pid", client.pid},
                       {"program", client.program},
                       {"trusted", client.trusted},
                       {"publishes", client.publishes},
                       {"streamsStarted", client.startedStreams},
                       {"framesHeld", client.framesHeld},
                       {"framesDropped", client.framesDropped}});
  }
  return clients;
}

// Streams without a report are listed too, with their number fields as they stand. A reader should
// look at "reports" first: when it is 0, the sequence number and time describe no output.
tools::Json outputsJson(const StatusReport& report) {
  tools::Json outputs = tools::Json::array();
  for (const StreamStatus& stream : report.streams) {
    outputs.push_back({{"streamId", stream.id},
                       {"name", stream.name},
                       {"reports", stream.scheduledOutputs},
                       {"sequenceNumber", stream.lastSequenceNumber},
                       {"hostTimeNanoseconds", stream.lastHostTimeNanoseconds}});
  }
  return outputs;
}

tools::Json totalsJson(const StatusReport& report) {
  const auto& t = report.totals;
  return {{"connectionsAccepted", t.connectionsAccepted},
          {"peersRefused", t.peersRefused},
          {"connectionsClosedMalformed", t.connectionsClosedMalformed},
          {"connectionsClosedUnresponsive", t.connectionsClosedUnresponsive},
          {"framesSent", t.framesSent},
          {"framesDelivered", t.framesDelivered},
          {"framesDropped", t.framesDropped},
          {"sinkBuffers", t.sinkBuffers},
          {"framesHeld", t.framesHeld},
          {"linkDescriptorsReceived", t.linkDescriptorsReceived},
          {"linkDescriptorsSent", t.linkDescriptorsSent}};
}

}  // namespace

// Reads the code from its highest byte down, so 0x676C6F62 gives "glob". The result is four
// characters long whatever the input, because a byte outside printable ASCII becomes '?':
// 0x676C6F00 gives "glo?".
std::string fourCharacters(uint32_t code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = static_cast<char>((code >> shift) & 0xFF);
    // Bytes from 0x80 up are rejected whether char is signed or not: as negative values they fail
    // the first comparison, as positive ones the second.
    text += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return text;
}

std::string formatText(const StatusReport& report, View view) {
  // There is no default case, so compilers that check enum switches can point out a View that was
  // added but not handled. The return after the switch covers a value that matches no case.
  switch (view) {
    case View::Devices:
      return devicesText(report);
    case View::Streams:
      return streamsText(report);
    case View::Clients:
      return clientsText(report);
    case View::Outputs:
      return outputsText(report);
    case View::Status:
      // Each table ends with a newline, so the "\n" that starts the next title leaves one blank
      // line between sections. The totals need no title because their header row already says
      // TOTAL.
      return "camerad pid " + std::to_string(report.daemonPid) + "\n\nDevices\n" +
             devicesText(report) + "\nStreams\n" + streamsText(report) + "\nClients\n" +
             clientsText(report) + "\nScheduled output\n" + outputsText(report) + "\n" +
             totalsText(report);
  }
  return {};
}

// A single view is wrapped in an object under the same key that the Status view uses, so a script
// can read "streams" the same way from either command.
std::string formatJson(const StatusReport& report, View view) {
  tools::Json json;
  switch (view) {
    case View::Devices:
      json = {{"devices", devicesJson(report)}};
      break;
    case View::Streams:
      json = {{"streams", streamsJson(report)}};
      break;
    case View::Clients:
      json = {{"clients", clientsJson(report)}};
      break;
    case View::Outputs:
      json = {{"outputs", outputsJson(report)}};
      break;
    case View::Status:
      json = {{"pid", report.daemonPid},        {"devices", devicesJson(report)},
              {"streams", streamsJson(report)}, {"clients", clientsJson(report)},
              {"outputs", outputsJson(report)}, {"totals", totalsJson(report)}};
      break;
  }
  // The newline is added here because the caller writes the string with fputs, which adds none.
  return tools::jsonLine(json) + "\n";
}

}  // namespace cameractl
