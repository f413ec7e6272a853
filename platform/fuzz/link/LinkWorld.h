// One extension, up to four viewers of its source stream and one client of
// its sink stream, joined by in-memory links (LinkAdapter.h) and driven by
// a fuzz script (LinkScript.h) against the real surface tables, fan-out and
// outstanding sends. The extension's side of each link is played as the
// extension host plays it: a viewer's returns and forget requests go to the
// fan-out, a session that is over closes its link once the viewer holds
// nothing, a sink buffer must name a credit the extension gave, and a
// received frame is wrapped, held and let go as a process does.
//
// Checked after every step (a break aborts, with what broke on stderr):
//   - no message names a surface its receiver does not hold, and no table
//     forgets what it was never given: a receiver's table never finds the
//     real code's sends misbehaving; and each id names the very surface the
//     sender meant (every surface carries a tag of its own in its pixels);
//   - no bound is passed: frames held by the fan-out, deliveries held per
//     viewer, surfaces per table, sink sends out;
//   - the use counts of every surface the extension or the host owns add up
//     to no more than the frames and sends that hold them;
//   - when liveness is checked (LinkAdapter.h): no send of the extension
//     waits on a full link, a viewer within its bound with room on its link
//     takes every frame, and the host's sends are never all held by frames
//     the viewers keep.
// At the end the world drains (every peer reads and lets go of everything),
// after which no frame, send or use count is held, then hangs up every link,
// after which every table is empty and each surface's only reference is its
// owner's; once the owners let go, the process has the descriptors it had
// before the run.
//
// Thread-safety: single-threaded; one world at a time per process (the
// transport's tables of sends and surfaces are the process's).
#pragma once

#include <CoreVideo/CoreVideo.h>
#include <IOSurface/IOSurface.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <vector>

#include "LinkAdapter.h"
#include "LinkScript.h"

namespace platform::fuzzing::link {

struct WorldCounts {
  uint64_t fullLinksEnded = 0;  // links the extension ended: their peer stopped reading
  uint64_t starvedViewers = 0;  // frames a viewer within its bound missed
  uint64_t refusedSinkSends = 0;
};

class LinkWorld {
 public:
  LinkWorld();
  // Drains, hangs up and checks the end state.
  ~LinkWorld();
  LinkWorld(const LinkWorld&) = delete;
  LinkWorld& operator=(const LinkWorld&) = delete;

  void run(const uint8_t* data, size_t size);
  const WorldCounts& counts() const { return counts_; }

 private:
  // Each side of a link learns of its end only when it reads past what was
  // sent to it, as a link's reader does, so the other side may still send
  // (and fail) in between.
  struct ViewerPeer {
    std::shared_ptr<MemoryLink> link;
    std::shared_ptr<Viewer> handle;
    // The viewer process's side; destroyed before the link.
    std::unique_ptr<transport::ReceivedSurfaces> table;
    CMFormatDescriptionRef format = nullptr;
    std::vector<CMSampleBufferRef> held;
    bool removed = false;    // its session is over at the extension
    bool linkEnded = false;  // the extension read the link's end
    bool gone = false;       // the viewer hung up, or read the end
    bool guessed = false;    // it returned ids it was never given
  };
  struct SinkSession {
    std::shared_ptr<MemoryLink> link;
    std::unique_ptr<transport::SentSurfaces> hostTable;           // on the host's end
    std::unique_ptr<transport::ReceivedSurfaces> extensionTable;  // on the extension's end
    std::deque<uint64_t> hostCredits;  // credits the host read and has not used
    std::set<uint64_t> credits;        // consume requests waiting at the extension
    bool hostGuessed = false;
    bool extensionEnded = false;  // the extension read the link's end
    bool hostGone = false;        // the host hung up, or read the end
  };

  void step(const Step& step);
  void check();
  // Forgets the viewers whose link both sides are done with.
  void settleViewers();

  // The extension.
  void sendToViewers(IOSurfaceRef surface);
  void extensionReadsViewer(size_t v, size_t messages);
  void extensionReadsSink(size_t messages);
  void giveCredit();
  void endViewerSession(size_t v);
  void closeViewerIfDone(size_t v);
  void extensionHearsViewerEnd(size_t v);
  void extensionHearsSinkEnd();
  // A viewer.
  void startViewer(size_t v);
  void viewerReads(size_t v, size_t messages);
  void viewerReturns(size_t v, size_t which);
  void viewerGuesses(size_t v, size_t back);
  void viewerLeaves(size_t v);
  // The host.
  void startSink();
  void hostReads(size_t messages);
  void hostSends(size_t surface, uint64_t consumeId);
  void hostLeaves();
  CVPixelBufferRef hostBuffer(size_t which);
  IOSurfaceRef ownSurface(size_t which);

  void drain();
  // Nothing is on its way or held by a peer.
  bool quiet() const;
  void hangUpAll();
  bool liveViewer(size_t v) const;

  FanOut fanOut_;
  std::array<ViewerPeer, kViewerSlots> viewers_{};
  std::unique_ptr<SinkSession> sink_;
  // Sink buffers the extension holds (its wrappers); a buffer's release goes
  // on its link if that link is still there.
  std::vector<CMSampleBufferRef> extensionHeld_;
  CMFormatDescriptionRef extensionFormat_ = nullptr;
  std::array<IOSurfaceRef, kOwnSurfaces> own_{};
  std::array<CVPixelBufferRef, kOwnSurfaces> hostBuffers_{};
  uint64_t lastConsumeId_ = 0;
  uint64_t lastTag_ = 0;
  uint64_t newestDeliveryId_ = 0;
  WorldCounts counts_;
  const size_t descriptorsBefore_;
};

}  // namespace platform::fuzzing::link
