// The surfaces camerad has given this process on its connection, by id: a
// frame that brings a descriptor gives a new id, later frames name it, and
// camerad's SurfaceForgotten drops it. Each entry holds the one reference
// to its read-only mapping (next to the frames still out with the process),
// so the mapping goes when camerad forgets the id, which it does once the
// surface's sender destroyed it.
//
// camerad naming an id it never gave (or forgot), giving an id twice,
// forgetting one it never gave, or going past kMaxSurfacesPerConnection is
// misbehaving: the connection is closed, as for a malformed message.
//
// A frame's id is looked up by the handler that received it, before it hands
// reading on, so that a forget read after the frame is applied after it.
//
// Thread-safety: any thread.
#pragma once

#include <IOSurface/IOSurface.h>

#include <cstdint>
#include <vector>

#include "protocol/CameraMessages.h"
#include "protocol/UniqueFd.h"

namespace platform::transport {

enum class SurfaceLookup {
  Found,       // *surface is the caller's reference
  Unusable,    // the id is known, but its memory could not be mapped with this shape
  Misbehaved,  // camerad broke the rules; the connection is being closed
};

// The surface a frame received on the connection of `generation` names.
SurfaceLookup receivedSurface(uint64_t generation, uint64_t surfaceId,
                              std::vector<UniqueFd>& descriptors, const SurfaceShape& shape,
                              IOSurfaceRef* surface);

}  // namespace platform::transport
