#include "StatusFormat.h"

#include <algorithm>
#include <vector>

#include "JsonWriter.h"

namespace cameractl {

using platform::transport::ClientStatus;
using platform::transport::DeviceStatus;
using platform::transport::StatusReport;
using platform::transport::StreamDirection;
using platform::transport::StreamStatus;

namespace {

using Row = std::vector<std::string>;

// Left-aligned columns two blanks apart.
std::string table(const Row& header, const std::vector<Row>& rows) {
  std::vector<size_t> widths(header.size(), 0);
  auto measure = [&](const Row& row) {
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i)
      widths[i] = std::max(widths[i], row[i].size());
  };
  measure(header);
  for (const Row& row : rows) measure(row);
  std::string text;
  auto emit = [&](const Row& row) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    text += line + "\n";
  };
  emit(header);
  for (const Row& row : rows) emit(row);
  return text;
}

const char* directionName(StreamDirection direction) {
  return direction == StreamDirection::Sink ? "sink" : "source";
}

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

const char* roleOf(const ClientStatus& client) {
  if (client.publishes) return client.trusted ? "extension" : "extension (manual)";
  return client.trusted ? "launched" : "client";
}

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
    rows.push_back({std::to_string(client.pid), client.program.empty() ? "-" : client.program,
                    roleOf(client), idsText(client.startedStreams),
                    std::to_string(client.framesHeld), std::to_string(client.framesDropped)});
  }
  return table({"PID", "PROGRAM", "ROLE", "STREAMS-STARTED", "HELD", "DROPPED"}, rows);
}

std::string outputsText(const StatusReport& report) {
  std::vector<Row> rows;
  for (const StreamStatus& stream : report.streams) {
    bool any = stream.scheduledOutputs > 0;
    rows.push_back({std::to_string(stream.id), stream.name,
                    any ? std::to_string(stream.lastSequenceNumber) : "-",
                    any ? std::to_string(stream.lastHostTimeNanoseconds) : "-",
                    std::to_string(stream.scheduledOutputs)});
  }
  return table({"STREAM", "NAME", "SEQUENCE", "HOST-TIME-NS", "REPORTS"}, rows);
}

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
      {"sends released", std::to_string(t.sendsReleased)},
      {"sends outstanding", std::to_string(t.sendsOutstanding)},
  };
  return table({"TOTAL", "COUNT"}, rows);
}

void devicesJson(JsonWriter& json, const StatusReport& report) {
  json.beginArray();
  for (const DeviceStatus& device : report.devices) {
    json.beginObject();
    json.key("id").value(device.id);
    json.key("name").value(device.name);
    json.key("uid").value(device.uid);
    json.key("manufacturer").value(device.manufacturer);
    json.key("model").value(device.model);
    json.key("extensionPid").value(device.extensionPid);
    json.endObject();
  }
  json.endArray();
}

void scopesJson(JsonWriter& json, const std::vector<uint32_t>& scopes) {
  json.beginArray();
  for (uint32_t scope : scopes) json.value(fourCharacters(scope));
  json.endArray();
}

void streamsJson(JsonWriter& json, const StatusReport& report) {
  json.beginArray();
  for (const StreamStatus& stream : report.streams) {
    json.beginObject();
    json.key("id").value(stream.id);
    json.key("deviceId").value(stream.deviceId);
    json.key("name").value(stream.name);
    json.key("direction").value(directionName(stream.direction));
    json.key("scopes");
    scopesJson(json, stream.scopes);
    json.key("startedBy").value(stream.startedBy);
    json.key("framesSent").value(stream.framesSent);
    json.key("framesDelivered").value(stream.framesDelivered);
    json.key("framesDropped").value(stream.framesDropped);
    json.endObject();
  }
  json.endArray();
}

void clientsJson(JsonWriter& json, const StatusReport& report) {
  json.beginArray();
  for (const ClientStatus& client : report.clients) {
    json.beginObject();
    json.key("pid").value(client.pid);
    json.key("program").value(client.program);
    json.key("trusted").value(client.trusted);
    json.key("publishes").value(client.publishes);
    json.key("streamsStarted").beginArray();
    for (uint32_t id : client.startedStreams) json.value(id);
    json.endArray();
    json.key("framesHeld").value(client.framesHeld);
    json.key("framesDropped").value(client.framesDropped);
    json.endObject();
  }
  json.endArray();
}

void outputsJson(JsonWriter& json, const StatusReport& report) {
  json.beginArray();
  for (const StreamStatus& stream : report.streams) {
    json.beginObject();
    json.key("streamId").value(stream.id);
    json.key("name").value(stream.name);
    json.key("reports").value(stream.scheduledOutputs);
    json.key("sequenceNumber").value(stream.lastSequenceNumber);
    json.key("hostTimeNanoseconds").value(stream.lastHostTimeNanoseconds);
    json.endObject();
  }
  json.endArray();
}

void totalsJson(JsonWriter& json, const StatusReport& report) {
  const auto& t = report.totals;
  json.beginObject();
  json.key("connectionsAccepted").value(t.connectionsAccepted);
  json.key("peersRefused").value(t.peersRefused);
  json.key("connectionsClosedMalformed").value(t.connectionsClosedMalformed);
  json.key("connectionsClosedUnresponsive").value(t.connectionsClosedUnresponsive);
  json.key("framesSent").value(t.framesSent);
  json.key("framesDelivered").value(t.framesDelivered);
  json.key("framesDropped").value(t.framesDropped);
  json.key("sinkBuffers").value(t.sinkBuffers);
  json.key("sendsReleased").value(t.sendsReleased);
  json.key("sendsOutstanding").value(t.sendsOutstanding);
  json.endObject();
}

}  // namespace

std::string fourCharacters(uint32_t code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = static_cast<char>((code >> shift) & 0xFF);
    text += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return text;
}

std::string formatText(const StatusReport& report, View view) {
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
      return "camerad pid " + std::to_string(report.daemonPid) + "\n\nDevices\n" +
             devicesText(report) + "\nStreams\n" + streamsText(report) + "\nClients\n" +
             clientsText(report) + "\nScheduled output\n" + outputsText(report) + "\n" +
             totalsText(report);
  }
  return {};
}

std::string formatJson(const StatusReport& report, View view) {
  JsonWriter json;
  switch (view) {
    case View::Devices:
      devicesJson(json, report);
      break;
    case View::Streams:
      streamsJson(json, report);
      break;
    case View::Clients:
      clientsJson(json, report);
      break;
    case View::Outputs:
      outputsJson(json, report);
      break;
    case View::Status:
      json.beginObject();
      json.key("pid").value(report.daemonPid);
      json.key("devices");
      devicesJson(json, report);
      json.key("streams");
      streamsJson(json, report);
      json.key("clients");
      clientsJson(json, report);
      json.key("outputs");
      outputsJson(json, report);
      json.key("totals");
      totalsJson(json, report);
      json.endObject();
      break;
  }
  return json.text() + "\n";
}

}  // namespace cameractl
