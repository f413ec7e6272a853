// The surfaces this process has given camerad on its connection, each under
// an id, so that a surface's descriptor crosses the connection once: the
// first frame of a surface carries its descriptor and a new id, later frames
// only the id.
//
// Ids come from one 64-bit counter and are never given twice, so a stale id
// cannot name another surface. The id is forgotten (SurfaceForgotten, sent
// on the same connection) when the surface is destroyed here, or when the
// table is full and its least recently sent surface makes room. The table
// holds no reference to a surface: it learns of the destruction through the
// media layer's observer, so a pool that gives back an idle buffer still
// frees its memory, and camerad and every receiver let go of it in turn.
//
// Order: camerad must read a forget after every frame that named the id.
// Frames and evictions go out under `sendMutex_`, one at a time. A destroyed
// surface can have no frame of its own on the way (each send holds a
// reference to its surface), so its forget needs only the table's lock; the
// destroying thread (a pool's sweep, the host's JavaScript thread) never
// waits for camerad: when the socket is full the forget waits in `pending_`
// for the next frame, or for camerad's next SendReleased.
//
// camerad may ask to forget an id (SurfaceForgetAsked); the answer is the
// same forget, and the surface's next frame brings its descriptor again.
//
// Bound: kMaxSurfacesPerConnection surfaces; camerad closes a peer that
// gives it more. A new connection starts with an empty table.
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
#include "transport/Connection.h"

namespace platform::transport {

class SentSurfaces {
 public:
  static SentSurfaces& shared();
  SentSurfaces();

  // Sends build(surfaceId, descriptors) on the connection of `generation`,
  // where the descriptors are empty unless this is the surface's first frame
  // there. False when it was not sent; a first frame not sent gives no id.
  template <class Build>
  bool send(IOSurfaceRef surface, uint64_t generation, Build&& build) {
    tovelin::MutexLock sending(sendMutex_);
    flushPending(generation);
    std::vector<UniqueFd> descriptors;
    bool fresh = false;
    uint64_t surfaceId = name(surface, generation, descriptors, &fresh);
    if (surfaceId == 0) return false;
    bool sent = Connection::shared().send(generation, build(surfaceId, std::move(descriptors)));
    if (!sent && fresh) erase(surface);
    return sent;
  }

  // Sends the forgets that found the socket full; camerad reads again.
  void flushPending(uint64_t generation);
  // Surfaces with an id on the current connection.
  size_t size();

 private:
  struct Entry {
    IOSurfaceRef surface = nullptr;
    uint64_t surfaceId = 0;
    uint64_t lastUse = 0;
  };

  static void surfaceDestroyed(IOSurfaceRef surface);
  // camerad asks to drop an id (it could not keep the descriptor).
  void forgetAsked(uint64_t generation, uint64_t surfaceId);
  void forget(IOSurfaceRef surface);
  void connectionEnded(uint64_t generation);
  uint64_t name(IOSurfaceRef surface, uint64_t generation, std::vector<UniqueFd>& descriptors,
                bool* fresh) TOVELIN_REQUIRES(sendMutex_);
  void erase(IOSurfaceRef surface);

  // Order: sendMutex_, then mutex_; neither is held while a surface is released.
  tovelin::Mutex sendMutex_ TOVELIN_ACQUIRED_BEFORE(mutex_);
  tovelin::Mutex mutex_;
  uint64_t generation_ TOVELIN_GUARDED_BY(mutex_) = 0;
  std::vector<Entry> entries_ TOVELIN_GUARDED_BY(mutex_);
  std::vector<uint64_t> pending_ TOVELIN_GUARDED_BY(mutex_);  // forgets not sent yet
  uint64_t lastSurfaceId_ TOVELIN_GUARDED_BY(mutex_) = 0;
  uint64_t useClock_ TOVELIN_GUARDED_BY(mutex_) = 0;
};

}  // namespace platform::transport
