/*
 * Encodes frame, surface and sink messages as fixed sequences of values and decodes them in the
 * same order. The larger messages end in a FrameInfo, which itself starts with a SurfaceShape, so
 * a change to either layout reaches both FrameMessage and SinkBufferMessage, and both ends of the
 * link.
 */
#include "protocol/LinkMessages.h"

namespace platform::protocol {

void write(PayloadWriter& out, const SurfaceShape& value) {
  out.u32(value.width).u32(value.height).u32(value.bytesPerRow).u32(value.pixelFormat);
}
bool read(PayloadReader& in, SurfaceShape& value) {
  value.width = in.u32();
  value.height = in.u32();
  value.bytesPerRow = in.u32();
  value.pixelFormat = in.u32();
  return in.ok();
}

void write(PayloadWriter& out, const FrameInfo& value) {
  write(out, value.surface);
  write(out, value.duration);
  write(out, value.presentationTime);
  write(out, value.decodeTime);
  out.u64(value.hostTimeNanoseconds).u32(value.discontinuity);
}
// The nested results are not looked at one by one; a failure in any of them has to show in the
// closing in.ok().
bool read(PayloadReader& in, FrameInfo& value) {
  read(in, value.surface);
  read(in, value.duration);
  read(in, value.presentationTime);
  read(in, value.decodeTime);
  value.hostTimeNanoseconds = in.u64();
  value.discontinuity = in.u32();
  return in.ok();
}

void write(PayloadWriter& out, const FrameMessage& value) {
  out.u32(value.streamId).u64(value.id).u64(value.surfaceId);
  write(out, value.frame);
}
bool read(PayloadReader& in, FrameMessage& value) {
  value.streamId = in.u32();
  value.id = in.u64();
  value.surfaceId = in.u64();
  return read(in, value.frame);
}

void write(PayloadWriter& out, const FrameTicket& value) { out.u64(value.id); }
bool read(PayloadReader& in, FrameTicket& value) {
  value.id = in.u64();
  return in.ok();
}

void write(PayloadWriter& out, const SurfaceTicket& value) { out.u64(value.surfaceId); }
bool read(PayloadReader& in, SurfaceTicket& value) {
  value.surfaceId = in.u64();
  return in.ok();
}

void write(PayloadWriter& out, const SinkCreditMessage& value) { out.u64(value.consumeId); }
bool read(PayloadReader& in, SinkCreditMessage& value) {
  value.consumeId = in.u64();
  return in.ok();
}

// Three ids come first, each 64 bits wide, so swapping two of them in one place would still decode
// without an error and only mix up their meaning.
void write(PayloadWriter& out, const SinkBufferMessage& value) {
  out.u64(value.consumeId).u64(value.sendId).u64(value.surfaceId);
  write(out, value.frame);
}
bool read(PayloadReader& in, SinkBufferMessage& value) {
  value.consumeId = in.u64();
  value.sendId = in.u64();
  value.surfaceId = in.u64();
  return read(in, value.frame);
}

}  // namespace platform::protocol
