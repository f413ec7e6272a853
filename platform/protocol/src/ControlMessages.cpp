/*
 * Turns the daemon's status report into payload bytes and back. Each write has a read that takes
 * the same fields in the same order, with no tags between them, so both must change together. The
 * reads fill the value as they go, so it is usable only when read returned true. Lists carry their
 * count first and may be cut to fit one message.
 */
#include "protocol/ControlMessages.h"

#include <algorithm>

namespace platform::protocol {
namespace {

// Room left for the lists after this one and the totals.
constexpr size_t kReportReserveBytes = 4096;

// Writes as many items as fit in one message (the report says how many it holds).
template <class T>
void writeList(PayloadWriter& out, const std::vector<T>& items) {
  // The count is known only after the loop, so a zero holds its place here and is patched at the
  // end.
  size_t countAt = out.size();
  out.u32(0);
  uint32_t count = 0;
  for (const auto& item : items) {
    if (count == kMaxReportedItems) break;
    PayloadWriter one;
    write(one, item);
    // The item is encoded on its own first to learn its size: one of 300 bytes is added only while
    // out leaves at least 4396 bytes. The loop stops at the first that does not fit, so the list
    // is a prefix of items.
    if (out.size() + one.size() + kReportReserveBytes > kMaxPayloadBytes) break;
    out.append(one);
    ++count;
  }
  out.patchU32(countAt, count);
}

}  // namespace

void write(PayloadWriter& out, const DeviceStatus& value) {
  out.u32(value.id)
      .string(value.name, kMaxNameBytes)
      .string(value.uid, kMaxNameBytes)
      .string(value.manufacturer, kMaxNameBytes)
      .string(value.model, kMaxNameBytes)
      .i32(value.extensionPid);
}
bool read(PayloadReader& in, DeviceStatus& value) {
  value.id = in.u32();
  value.name = in.string(kMaxNameBytes);
  value.uid = in.string(kMaxNameBytes);
  value.manufacturer = in.string(kMaxNameBytes);
  value.model = in.string(kMaxNameBytes);
  value.extensionPid = in.i32();
  return in.ok();
}

void write(PayloadWriter& out, const StreamStatus& value) {
  out.u32(value.id).u32(value.deviceId).string(value.name, kMaxNameBytes);
  out.u8(static_cast<uint8_t>(value.direction));
  writeIds(out, value.scopes);
  out.u32(value.startedBy)
      .u64(value.framesSent)
      .u64(value.framesDelivered)
      .u64(value.framesDropped)
      .u64(value.scheduledOutputs)
      .u64(value.lastSequenceNumber)
      .u64(value.lastHostTimeNanoseconds);
}
bool read(PayloadReader& in, StreamStatus& value) {
  value.id = in.u32();
  value.deviceId = in.u32();
  value.name = in.string(kMaxNameBytes);
  uint8_t direction = in.u8();
  // 0 and 1 are the valid directions; a 2 marks the reader as failed. The cast below still runs,
  // so the final ok() is what rejects it.
  if (direction > 1) in.fail();
  value.direction = static_cast<StreamDirection>(direction);
  readIds(in, value.scopes, kMaxScopesPerStream);
  value.startedBy = in.u32();
  value.framesSent = in.u64();
  value.framesDelivered = in.u64();
  value.framesDropped = in.u64();
  value.scheduledOutputs = in.u64();
  value.lastSequenceNumber = in.u64();
  value.lastHostTimeNanoseconds = in.u64();
  return in.ok();
}

void write(PayloadWriter& out, const ClientStatus& value) {
  out.u64(value.connectionId)
      .i32(value.pid)
      .string(value.program, kMaxNameBytes)
      .boolean(value.trusted)
      .boolean(value.publishes);
  writeIds(out, value.startedStreams);
  out.u32(value.framesHeld).u64(value.framesDropped);
}
bool read(PayloadReader& in, ClientStatus& value) {
  value.connectionId = in.u64();
  value.pid = in.i32();
  value.program = in.string(kMaxNameBytes);
  value.trusted = in.boolean();
  value.publishes = in.boolean();
  if (!readIds(in, value.startedStreams, kMaxListedObjects)) return false;
  value.framesHeld = in.u32();
  value.framesDropped = in.u64();
  return in.ok();
}

void write(PayloadWriter& out, const DaemonTotals& value) {
  out.u64(value.connectionsAccepted)
      .u64(value.peersRefused)
      .u64(value.connectionsClosedMalformed)
      .u64(value.connectionsClosedUnresponsive)
      .u64(value.framesSent)
      .u64(value.framesDelivered)
      .u64(value.framesDropped)
      .u64(value.sinkBuffers)
      .u64(value.framesHeld)
      .u64(value.linkDescriptorsReceived)
      .u64(value.linkDescriptorsSent);
}
bool read(PayloadReader& in, DaemonTotals& value) {
  value.connectionsAccepted = in.u64();
  value.peersRefused = in.u64();
  value.connectionsClosedMalformed = in.u64();
  value.connectionsClosedUnresponsive = in.u64();
  value.framesSent = in.u64();
  value.framesDelivered = in.u64();
  value.framesDropped = in.u64();
  value.sinkBuffers = in.u64();
  value.framesHeld = in.u64();
  value.linkDescriptorsReceived = in.u64();
  value.linkDescriptorsSent = in.u64();
  return in.ok();
}

void write(PayloadWriter& out, const StatusReport& value) {
  out.i32(value.daemonPid);
  // Earlier lists get the room first: many devices can leave streams and clients with just their
  // counts. Those two counts and the eleven totals take 4 + 4 + 88 = 96 bytes, well inside the
  // reserve.
  writeList(out, value.devices);
  writeList(out, value.streams);
  writeList(out, value.clients);
  write(out, value.totals);
}
bool read(PayloadReader& in, StatusReport& value) {
  value.daemonPid = in.i32();
  // The last argument is the smallest encoding of one item, with empty strings at 2 bytes and
  // empty lists at 4. A device needs 4 + 4 * 2 + 4 = 16, a stream 67 and a client 32; a new field
  // has to be added to its sum.
  readList(in, value.devices, kMaxReportedItems, 4 + 8 + 4);
  readList(in, value.streams, kMaxReportedItems, 4 + 4 + 2 + 1 + 4 + 4 + 48);
  readList(in, value.clients, kMaxReportedItems, 8 + 4 + 2 + 2 + 4 + 4 + 8);
  return read(in, value.totals);
}

}  // namespace platform::protocol
