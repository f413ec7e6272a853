// The surfaces this process has sent to another process and the peer has not
// released yet (sink buffers of a client, frames of an extension), on any
// channel: the connection to camerad or a direct link.
//
// Each send holds one use count on its surface (and one reference to it),
// so that no pool or surface cache in this process hands the surface out
// again while another process may still read it. SendReleased from the peer,
// on the channel the send went out on, gives both back; so does the end of
// that channel (its receivers are then gone, or the peer settled for them).
//
// Bound: a process has at most kMaxUnreleasedSends such sends. Past it (camerad
// stalled, or clients hold every frame sent) a further send is refused and
// the frame dropped, so that no pool or surface cache of this process grows
// to make up for surfaces that do not come back.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <IOSurface/IOSurface.h>

#include <cstdint>

#include "protocol/CameraMessages.h"
#include "transport/MessageChannel.h"
#include "transport/SentSurfaces.h"

namespace platform::transport {

// The frame as it travels: the surface's shape and the sample's timing.
FrameInfo describeFrame(IOSurfaceRef surface, CMSampleBufferRef sampleBuffer,
                        uint64_t hostTimeNanoseconds, uint32_t discontinuity);

inline constexpr size_t kMaxUnreleasedSends = 16;

// Sends `kind` (FrameSent) for the sample buffer's surface
// on `channel`, naming the surface in `surfaces`, the channel's table. False,
// with nothing held, when the buffer has no surface, the channel has ended or
// kMaxUnreleasedSends are out already.
bool sendSurface(MessageKind kind, uint32_t streamId, CMSampleBufferRef sampleBuffer,
                 uint64_t hostTimeNanoseconds, uint32_t discontinuity, MessageChannel& channel,
                 SentSurfaces& surfaces);
// Sends a client's sink buffer on its link against the credit of `consumeId`
// (SinkBufferSent), with the same promises.
bool sendSinkBuffer(uint64_t consumeId, CMSampleBufferRef sampleBuffer,
                    uint64_t hostTimeNanoseconds, MessageChannel& link, SentSurfaces& surfaces);
// sendSurface on the connection to camerad of `generation`.
bool sendSurface(MessageKind kind, uint32_t streamId, CMSampleBufferRef sampleBuffer,
                 uint64_t hostTimeNanoseconds, uint32_t discontinuity, uint64_t generation);

// The peer's SendReleased on the channel `channelId`; a send of another
// channel, or one released already, is left alone.
void releaseSend(uint64_t channelId, uint64_t sendId);
// The channel has ended: every send still out on it is released.
void releaseChannelSends(uint64_t channelId);

}  // namespace platform::transport
