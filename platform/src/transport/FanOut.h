// The viewers of this process's source streams, each on a link of its own,
// and the sending of every frame of a stream to each of them.
//
// A frame goes to every viewer of its stream as FrameDelivered, under a
// delivery id unique in the process, naming its surface through that
// viewer's own SentSurfaces: a surface's descriptor crosses each link once.
// While any delivery of a frame is out, the frame holds its surface (one
// reference and one use count, however many viewers took it), so that no
// pool of this process hands the surface out again while a viewer may still
// read it. The hold ends when the last delivery came back (DeliveryReturned)
// or the link of its holder ended; a frame that no viewer took holds nothing.
//
// Bounds: a viewer holds at most kMaxFramesHeldPerViewer deliveries it has
// not returned; while it does, further frames skip it and are counted as
// dropped for it and for the stream, as is a frame whose send to it failed.
// Neither the sender nor the other viewers notice. At most kMaxFramesHeld
// frames are held at once; past that a frame goes to no viewer and counts as
// dropped for each, so that no pool grows to make up for frames that do not
// come back. So that viewers holding what they may cannot take every frame
// from the others, the last kReservedFrameSlots are kept for viewers that
// hold none (as one that keeps up does when the next frame comes): three
// viewers at their limit leave the reserve free, and it runs out only when
// seven more each keep a frame. That bound is this fan-out's own: the frames
// it holds are not sends of OutstandingSends.h, whose bound leaves room for
// all of them.

// Viewers: addViewer gives a std::shared_ptr to an opaque Viewer, which the
// caller passes back with each event of that viewer's link. The handle only
// names the viewer: once the viewer is removed and its link has ended, the
// fan-out forgets it, and a handle kept past that (a link's handler that
// runs late) makes every call a no-op rather than touching freed state. The
// handle never keeps the link's channel in use: the viewer's surface table
// is destroyed when its link ends (before the caller may let the channel
// go), and no frame goes to the viewer once removeViewer has returned.
//
// Ending a viewer takes two events, in either order: removeViewer (its
// session is over: no more frames go to it, but what it holds stays held
// until returned) and viewerLinkEnded (everything it held counts as
// returned). The caller keeps the channel alive until both happened.
//
// Locks: the books (viewers, deliveries, held frames, counts) are under one
// lock, which is never held while a frame is sent, so a viewer whose socket
// is full delays neither the returns of the others nor their counts. Each
// viewer's table has a lock of its own, held while a frame is sent to it.
// The two are never held together. Surfaces are given back with no lock
// held: dropping a use count may run a waiter that sends a frame.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <IOSurface/IOSurface.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "TovelinThreadSafety.h"
#include "protocol/LinkMessages.h"
#include "transport/MessageChannel.h"
#include "transport/OutstandingSends.h"

namespace platform::transport {

// A viewer's stream queue holds 8 frames: more than that it would drop anyway.
inline constexpr size_t kMaxFramesHeldPerViewer = 8;
inline constexpr size_t kMaxFramesHeld = 32;
inline constexpr size_t kReservedFrameSlots = 8;
// The host's buffers the extension forwards are held here: its sends must
// not run out before these slots do.
static_assert(kMaxUnreleasedSends >= kMaxFramesHeld + kReservedFrameSlots);

class FanOut {
 public:
  class Viewer;

  struct StreamCounts {
    uint64_t framesSent = 0;       // frames that came into the fan-out
    uint64_t framesDelivered = 0;  // one per viewer that took a frame
    uint64_t framesDropped = 0;    // one per viewer that missed a frame
    uint64_t descriptorsSent = 0;  // surface descriptors that went with them
  };
  struct ViewerCounts {
    size_t framesHeld = 0;
    uint64_t framesDropped = 0;
  };

  FanOut();
  // Gives back every surface still held and drops every viewer's table.
  ~FanOut();
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  // A new viewer of `streamId` on `link`; it takes every frame of the stream
  // sent from now on.
  std::shared_ptr<Viewer> addViewer(uint32_t streamId, MessageChannel& link);
  // The viewer's session is over: no frame goes to it once this returns.
  void removeViewer(Viewer& viewer);
  // The viewer's link ended: every delivery it held counts as returned.
  void viewerLinkEnded(Viewer& viewer);

  // Sends the frame to every viewer of the stream that can take it; the
  // number that took it. The caller's reference to `surface` stays its own;
  // a null surface goes to nobody and counts as dropped for each viewer.
  size_t send(uint32_t streamId, IOSurfaceRef surface, const protocol::FrameInfo& info);

  // The viewer's DeliveryReturned. An id it was not given, or one settled
  // already, changes nothing. Either way the viewer reads again, so the
  // forgets that found its link full go now.
  void deliveryReturned(Viewer& viewer, uint64_t deliveryId);
  // The viewer's SurfaceForgetAsked.
  void forgetAsked(Viewer& viewer, uint64_t surfaceId);

  // A stream's counts stay after its last viewer went: they are the stream's.
  StreamCounts streamCounts(uint32_t streamId) const;
  // Zero for a viewer the fan-out has forgotten.
  ViewerCounts viewerCounts(const Viewer& viewer) const;
  // Frames whose surface is held now.
  size_t framesHeld() const;

 private:
  static constexpr size_t kFrameSlots = kMaxFramesHeld;
  struct Frame {
    IOSurfaceRef surface = nullptr;  // null: the slot is free
    uint32_t outstanding = 0;        // deliveries of it held by viewers
  };
  struct Held {
    uint64_t deliveryId = 0;
    size_t frame = 0;  // its slot in frames_
  };
  struct Book {
    std::shared_ptr<Viewer> viewer;
    std::vector<Held> held;  // at most kMaxFramesHeldPerViewer
    uint64_t framesDropped = 0;
    bool removed = false;
    bool linkEnded = false;
  };
  struct Stream {
    StreamCounts counts;
    std::vector<uint64_t> viewers;  // ids of those that take its frames, in the order added
  };
  class GiveBack;

  Book* book(const Viewer& viewer) TOVELIN_REQUIRES(mutex_);
  // Counts the frame as dropped for every viewer of the stream.
  void dropForAll(Stream& stream) TOVELIN_REQUIRES(mutex_);
  // Settles one delivery of the frame in `slot`; the last gives back its surface.
  void settle(size_t slot, GiveBack& giveBack) TOVELIN_REQUIRES(mutex_);
  // Takes the delivery off the viewer's books, if it is still there.
  bool settleDelivery(Book& book, uint64_t deliveryId, GiveBack& giveBack) TOVELIN_REQUIRES(mutex_);
  // Once removed and its link ended, the viewer is forgotten.
  void forgetIfDone(uint64_t viewerId, const Book& book) TOVELIN_REQUIRES(mutex_);

  mutable tovelin::Mutex mutex_;
  std::map<uint32_t, Stream> streams_ TOVELIN_GUARDED_BY(mutex_);
  std::map<uint64_t, Book> books_ TOVELIN_GUARDED_BY(mutex_);
  std::array<Frame, kFrameSlots> frames_ TOVELIN_GUARDED_BY(mutex_){};
  size_t framesHeld_ TOVELIN_GUARDED_BY(mutex_) = 0;
};

}  // namespace platform::transport
