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

// Maps a surface received from another process (`fd` is taken) read-only,
// after checking its seals and size against the layout; null when they do
// not fit. Unlike IOSurfaceLookupFromFileDescriptor it keeps no cache entry:
// the caller's reference is the only one, so the mapping goes when it does.
IOSurfaceRef mapReceivedSurface(int fd, size_t width, size_t height, size_t bytesPerRow,
                                OSType pixelFormat);

// Called with every surface of this process as it is destroyed (on the
// releasing thread, before its memory is unmapped), so that a table keyed by
// surface can forget it without holding a reference; null removes it. One
// observer per process.
void setSurfaceDestroyedObserver(void (*observer)(IOSurfaceRef surface));

}  // namespace platform
