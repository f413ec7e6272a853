// A frame that arrived from camerad as a descriptor, turned into a sample
// buffer of this process without copying its pixels.
//
// The surface is mapped read-only (the lookup reuses the mapping of a
// surface seen before). `onReturned` runs exactly once, when this process is
// done with the frame: its last wrapper was released and the surface is not
// in use by a further send of this process (an extension forwarding a sink
// buffer); also at once when the frame cannot be wrapped.
//
// Thread-safety: any thread; `format` is a per-caller cache of the format
// description and must not be shared between threads.
#pragma once

#include <CoreMedia/CoreMedia.h>

#include <functional>

#include "protocol/CameraMessages.h"
#include "protocol/UniqueFd.h"

namespace platform::transport {

// A new sample buffer (the caller's one reference), or null.
CMSampleBufferRef wrapReceivedFrame(UniqueFd descriptor, const FrameInfo& info,
                                    CMFormatDescriptionRef* format,
                                    std::function<void()> onReturned);

}  // namespace platform::transport
