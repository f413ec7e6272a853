// The payloads of the link messages: what travels on the link between a
// stream's client and its extension (frames, sink credits and buffers, the
// surfaces named by id, returned deliveries, released sends). camerad only
// hands out a link's ends and never reads what crosses it, so it neither
// includes this header nor links its library.
//
// Codecs as in CameraMessages.h (write()/read() per payload; encodeMessage()
// and decodePayload() work on these too).
//
// Thread-safety: plain values.
#pragma once

#include <CoreMedia/CoreMedia.h>

#include <cstddef>
#include <cstdint>

#include "protocol/CameraMessages.h"

namespace platform::protocol {

// Surfaces one side may have given the other by id on a link (see FrameMessage).
inline constexpr size_t kMaxSurfacesPerLink = 32;

// What a received surface descriptor is mapped as.
struct SurfaceShape {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bytesPerRow = 0;
  uint32_t pixelFormat = 0;
};

// Everything about a frame except its pixels, which travel as a descriptor.
struct FrameInfo {
  SurfaceShape surface;
  CMTime duration = kCMTimeInvalid;
  CMTime presentationTime = kCMTimeInvalid;
  CMTime decodeTime = kCMTimeInvalid;
  uint64_t hostTimeNanoseconds = 0;
  uint32_t discontinuity = 0;
};

// FrameDelivered: the extension -> a viewing client, on its link.
//
// `surfaceId` names the frame's surface on this link, in this direction. A
// frame that carries a descriptor gives the receiver a new id for it; a
// frame without one names an id given before and not forgotten since
// (SurfaceForgotten). Ids are never given twice on one link. SinkBufferSent
// names its surface the same way.
struct FrameMessage {
  uint32_t streamId = 0;
  uint64_t id = 0;  // the delivery's id, which DeliveryReturned gives back
  uint64_t surfaceId = 0;
  FrameInfo frame;
};

// SurfaceForgotten: the sender will not name the id again (the surface was
// destroyed, or evicted from the sender's table), and the receiver drops it.
// SurfaceForgetAsked: a receiver that wants to drop an id early asks its
// sender, and keeps the id until the SurfaceForgotten that answers it.
struct SurfaceTicket {
  uint64_t surfaceId = 0;
};

// DeliveryReturned, SendReleased.
struct FrameTicket {
  uint64_t id = 0;
};

// SinkCredit: the extension -> the client, on a sink link: one consume
// request of the extension waits for a buffer.
struct SinkCreditMessage {
  uint64_t consumeId = 0;
};

// SinkBufferSent: the client -> the extension, on a sink link, against the
// credit of `consumeId`. `sendId` and `surfaceId` as in FrameMessage, on the link.
struct SinkBufferMessage {
  uint64_t consumeId = 0;
  uint64_t sendId = 0;
  uint64_t surfaceId = 0;
  FrameInfo frame;
};

#define TOVELIN_LINK_PAYLOAD_CODEC(Type)             \
  void write(PayloadWriter& out, const Type& value); \
  bool read(PayloadReader& in, Type& value);
TOVELIN_LINK_PAYLOAD_CODEC(SurfaceShape)
TOVELIN_LINK_PAYLOAD_CODEC(FrameInfo)
TOVELIN_LINK_PAYLOAD_CODEC(FrameMessage)
TOVELIN_LINK_PAYLOAD_CODEC(FrameTicket)
TOVELIN_LINK_PAYLOAD_CODEC(SurfaceTicket)
TOVELIN_LINK_PAYLOAD_CODEC(SinkCreditMessage)
TOVELIN_LINK_PAYLOAD_CODEC(SinkBufferMessage)
#undef TOVELIN_LINK_PAYLOAD_CODEC

}  // namespace platform::protocol
