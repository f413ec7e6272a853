// CVPixelBufferCreate's cache of surfaces whose buffers were released, so
// that a buffer made per frame costs no memfd, mapping or page faults once
// the first few frames are out. Private to the platform.
//
// Thread-safety: any thread.
#pragma once

#include "media/Surface.h"

namespace platform {

// A cached surface of `layout` that nobody uses (use count zero, no other
// reference), with one reference for the caller; null when there is none.
Surface* takeRecycledSurface(const SurfaceLayout& layout);
// Keeps the caller's reference to `surface` for a later buffer of its layout.
void recycleSurface(Surface* surface);

}  // namespace platform
