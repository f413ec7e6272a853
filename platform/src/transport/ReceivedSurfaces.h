// The surfaces a peer has given this process on one channel, by id: a frame
// that brings a descriptor gives a new id, later frames name it, and the
// peer's SurfaceForgotten drops it. Each entry holds the one reference to its
// read-only mapping (next to the frames still out with the process), so the
// mapping goes when the peer forgets the id, which it does once the surface's
// sender destroyed it, or when the table goes with its channel.
//
// A peer naming an id it never gave (or forgot), giving an id twice,
// forgetting one it never gave, or going past kMaxSurfacesPerLink is
// misbehaving: its channel is closed, as for a malformed message.
//
// A frame's id is looked up by the handler that received it, before it hands
// reading on, so that a forget read after the frame is applied after it.
//
// Thread-safety: any thread. The channel must outlive its table.
#pragma once

#include <IOSurface/IOSurface.h>

#include <cstdint>
#include <map>
#include <vector>

#include "TovelinThreadSafety.h"
#include "protocol/LinkMessages.h"
#include "protocol/UniqueFd.h"
#include "transport/MessageChannel.h"

namespace platform::transport {

enum class SurfaceLookup {
  Found,       // *surface is the caller's reference
  Unusable,    // the id is known, but its memory could not be mapped with this shape
  Misbehaved,  // the peer broke the rules; its channel is being closed
};

class ReceivedSurfaces {
 public:
  explicit ReceivedSurfaces(MessageChannel& channel);
  ~ReceivedSurfaces();
  ReceivedSurfaces(const ReceivedSurfaces&) = delete;
  ReceivedSurfaces& operator=(const ReceivedSurfaces&) = delete;

  // The surface a frame received on this channel names.
  SurfaceLookup lookUp(uint64_t surfaceId, std::vector<UniqueFd>& descriptors,
                       const protocol::SurfaceShape& shape, IOSurfaceRef* surface);
  // The peer's SurfaceForgotten.
  void forgotten(const protocol::Message& message);
  // Asks the peer to forget every id it gave; how many were asked.
  size_t askToForgetAll();
  size_t size();

  // For tests: the same over every table of the process.
  static size_t countEverywhere();
  static size_t askToForgetAllEverywhere();

 private:
  MessageChannel& channel_;
  tovelin::Mutex mutex_;
  std::map<uint64_t, IOSurfaceRef> entries_ TOVELIN_GUARDED_BY(mutex_);  // null: unmappable
};

}  // namespace platform::transport
