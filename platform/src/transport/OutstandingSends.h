// The surfaces this process has sent through camerad and camerad has not
// released yet (sink buffers of a client, frames of an extension).
//
// Each send holds one use count on its surface (and one reference to it),
// so that no pool or surface cache in this process hands the surface out
// again while another process may still read it. SendReleased from camerad
// gives both back; so does the end of the connection the send went out on
// (its receivers are then gone, or camerad settled for them).
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <IOSurface/IOSurface.h>

#include <cstdint>

#include "protocol/CameraMessages.h"

namespace platform::transport {

// The frame as it travels: the surface's shape and the sample's timing.
FrameInfo describeFrame(IOSurfaceRef surface, CMSampleBufferRef sampleBuffer,
                        uint64_t hostTimeNanoseconds, uint32_t discontinuity);

// Sends `kind` (SinkBufferSent or FrameSent) for the sample buffer's surface
// on the connection of `generation`. False, with nothing held, when the
// buffer has no surface or the connection is gone.
bool sendSurface(MessageKind kind, uint32_t streamId, CMSampleBufferRef sampleBuffer,
                 uint64_t hostTimeNanoseconds, uint32_t discontinuity, uint64_t generation);

}  // namespace platform::transport
