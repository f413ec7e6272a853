// The surfaces this process has given a peer on one channel, each under an
// id, so that a surface's descriptor crosses the channel once: the first
// frame of a surface carries its descriptor and a new id, later frames only
// the id. One table per channel: each direct link has its own.
//
// Ids come from one 64-bit counter per table and are never given twice, so a
// stale id cannot name another surface. The id is forgotten (SurfaceForgotten,
// sent on the same channel) when the surface is destroyed here, or when the
// table is full and its least recently sent surface makes room. The table
// holds no reference to a surface: it learns of the destruction through the
// media layer's observer, which every live table hears, so a pool that gives
// back an idle buffer still frees its memory, and every receiver lets go of
// it in turn.
//
// Order: the peer must read a forget after every frame that named the id.
// Frames and evictions go out under `sendMutex_`, one at a time. A destroyed
// surface can have no frame of its own on the way (each send holds a
// reference to its surface), so its forget needs only the table's lock; the
// destroying thread (a pool's sweep, the host's JavaScript thread) never
// waits for the peer: when the socket is full the forget waits in `pending_`
// for the next frame, or for the peer's next SendReleased.
//
// The peer may ask to forget an id (SurfaceForgetAsked); the answer is the
// same forget, and the surface's next frame brings its descriptor again.
//
// Bound: kMaxSurfacesPerLink surfaces; a peer closes a channel that
// gives it more. The channel must outlive its table.
//
// Thread-safety: any thread.
#pragma once

#include <IOSurface/IOSurface.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "TovelinThreadSafety.h"
#include "protocol/CameraMessages.h"
#include "protocol/UniqueFd.h"
#include "transport/MessageChannel.h"

namespace platform::transport {

class SentSurfaces {
 public:
  explicit SentSurfaces(MessageChannel& channel);
  ~SentSurfaces();
  SentSurfaces(const SentSurfaces&) = delete;
  SentSurfaces& operator=(const SentSurfaces&) = delete;

  // Sends build(surfaceId, descriptors) on the channel, where the
  // descriptors are empty unless this is the surface's first frame there.
  // False when it was not sent; a first frame not sent gives no id.
  template <class Build>
  bool send(IOSurfaceRef surface, Build&& build) {
    tovelin::MutexLock sending(sendMutex_);
    flushPending();
    std::vector<UniqueFd> descriptors;
    bool fresh = false;
    uint64_t surfaceId = name(surface, descriptors, &fresh);
    if (surfaceId == 0) return false;
    bool sent = channel_.send(build(surfaceId, std::move(descriptors)));
    if (!sent && fresh) erase(surface);
    return sent;
  }

  MessageChannel& channel() const { return channel_; }
  // The media layer destroyed `surface`: its id, if it has one here, is forgotten.
  void surfaceDestroyedHere(IOSurfaceRef surface);
  // The peer asks to drop an id (it could not keep the descriptor).
  void forgetAsked(uint64_t surfaceId);
  // Sends the forgets that found the socket full; the peer reads again. A
  // forget of a destroyed surface has no frame to follow, so this needs no
  // turn to send.
  void flushPending();
  // Surfaces with an id on this channel.
  size_t size();
  // Surfaces with an id, summed over every table of the process.
  static size_t countEverywhere();

 private:
  struct Entry {
    IOSurfaceRef surface = nullptr;
    uint64_t surfaceId = 0;
    uint64_t lastUse = 0;
  };

  uint64_t name(IOSurfaceRef surface, std::vector<UniqueFd>& descriptors, bool* fresh)
      TOVELIN_REQUIRES(sendMutex_);
  void erase(IOSurfaceRef surface);

  MessageChannel& channel_;
  // Order: sendMutex_, then mutex_; neither is held while a surface is released.
  tovelin::Mutex sendMutex_ TOVELIN_ACQUIRED_BEFORE(mutex_);
  tovelin::Mutex mutex_;
  std::vector<Entry> entries_ TOVELIN_GUARDED_BY(mutex_);
  std::vector<uint64_t> pending_ TOVELIN_GUARDED_BY(mutex_);  // forgets not sent yet
  uint64_t lastSurfaceId_ TOVELIN_GUARDED_BY(mutex_) = 0;
  uint64_t useClock_ TOVELIN_GUARDED_BY(mutex_) = 0;
};

}  // namespace platform::transport
