// A frame that arrived on a link, turned into a sample buffer of this
// process without copying its pixels.
//
// The surface is the read-only mapping the frame named (see
// ReceivedSurfaces.h). `onReturned` runs exactly once, when this process is
// done with the frame: its last wrapper was released and the surface is not
// in use by a further send of this process (an extension forwarding a sink
// buffer); also at once when the frame cannot be wrapped.
//
// Thread-safety: any thread; `format` is a per-caller cache of the format
// description and must not be shared between threads.
#pragma once

#include <CoreMedia/CoreMedia.h>
#include <IOSurface/IOSurface.h>

#include <functional>

#include "protocol/LinkMessages.h"

namespace platform::transport {

// A new sample buffer (the caller's one reference), or null. Takes the
// caller's reference to `surface`, which may be null (the frame is dropped).
CMSampleBufferRef wrapReceivedFrame(IOSurfaceRef surface, const protocol::FrameInfo& info,
                                    CMFormatDescriptionRef* format,
                                    std::function<void()> onReturned);

}  // namespace platform::transport
