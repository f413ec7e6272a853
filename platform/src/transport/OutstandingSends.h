// The sink buffers this process has sent to an extension on their links and
// the extension has not released yet. (An extension's frames are held by
// its fan-out, FanOut.h, which keeps its own books.)
//
// Each send holds one use count on its surface (and one reference to it),
// so that no pool or surface cache in this process hands the surface out
// again while another process may still read it. SendReleased from the peer,
// on the channel the send went out on, gives both back; so does the end of
// that channel (its receivers are then gone, or the peer settled for them).
//
// Bound: a process has at most kMaxUnreleasedSends such sends: as many as
// the extension's fan-out may hold for its viewers (FanOut.h) and some on
// their way, so that viewers holding what they may never use them all up.
// Past it (the extension stalled, or holds every buffer sent) a further send
// is refused and the frame dropped, so that no pool or surface cache of this
// process grows to make up for surfaces that do not come back. The device
// side does not take a buffer from the queue while the bound is reached
// (canSendMore), so the client sees its frame wait rather than vanish.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <IOSurface/IOSurface.h>

#include <cstdint>

#include "protocol/LinkMessages.h"
#include "transport/MessageChannel.h"
#include "transport/SentSurfaces.h"

namespace platform::transport {

// The frame as it travels: the surface's shape and the sample's timing.
protocol::FrameInfo describeFrame(IOSurfaceRef surface, CMSampleBufferRef sampleBuffer,
                                  uint64_t hostTimeNanoseconds, uint32_t discontinuity);

inline constexpr size_t kMaxUnreleasedSends = 40;

// Sends a client's sink buffer on its link against the credit of `consumeId`
// (SinkBufferSent), naming the surface in `surfaces`, the link's table.
// False, with nothing held, when the buffer has no surface, the link has
// ended or kMaxUnreleasedSends are out already.
bool sendSinkBuffer(uint64_t consumeId, CMSampleBufferRef sampleBuffer,
                    uint64_t hostTimeNanoseconds, MessageChannel& link, SentSurfaces& surfaces);

// False while kMaxUnreleasedSends are out: a send now would be refused.
bool canSendMore();

// The peer's SendReleased on the channel `channelId`; a send of another
// channel, or one released already, is left alone.
void releaseSend(uint64_t channelId, uint64_t sendId);
// The channel has ended: every send still out on it is released.
void releaseChannelSends(uint64_t channelId);

}  // namespace platform::transport
