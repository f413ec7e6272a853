// Hooks of the media types that the platform's transport needs. Private to
// the platform.
#pragma once

#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>

#include <functional>

namespace platform {

// Called (on the enqueuing thread, after the element is in the queue) after
// every successful CMSimpleQueueEnqueue; an empty function removes it.
void setSimpleQueueEnqueueObserver(CMSimpleQueueRef queue, std::function<void()> observer);

// A pixel buffer around a received surface whose last release runs
// `onFinalRelease` (on the releasing thread) after the buffer let go of the surface.
CVReturn createPixelBufferForReceivedSurface(IOSurfaceRef surface,
                                             std::function<void()> onFinalRelease,
                                             CVPixelBufferRef* pixelBufferOut);

// Runs `onUnused` once, the next time the surface's use count drops to zero
// (at once when it already is zero).
void whenSurfaceUnused(IOSurfaceRef surface, std::function<void()> onUnused);

}  // namespace platform
