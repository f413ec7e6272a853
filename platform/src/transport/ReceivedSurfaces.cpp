/*
 * Keeps the surfaces camerad handed over on the newest connection, and turns the id in a frame
 * into a surface reference for the caller. receivedSurface checks id, descriptors and shape in one
 * step under the mutex, and maps new memory when a descriptor came along. Entries leave when
 * camerad forgets the id, when the connection ends, or when a frame of a newer generation arrives.
 * References are dropped and the connection is closed after the mutex is let go, since both can
 * lead to code that takes locks.
 */
#include "transport/ReceivedSurfaces.h"

#include <PlatformTesting/CameradTesting.h>

#include <cstdio>
#include <map>

#include "TovelinThreadSafety.h"
#include "core/Immortal.h"
#include "media/MediaInternal.h"
#include "transport/Connection.h"
#include "transport/SentSurfaces.h"

namespace platform::transport {
namespace {

// All four values must match: a surface mapped as 1280 by 720 and later named as 1920 by 1080 is
// refused as Unusable, but its entry stays.
bool hasShape(IOSurfaceRef surface, const SurfaceShape& shape) {
  return IOSurfaceGetWidth(surface) == shape.width && IOSurfaceGetHeight(surface) == shape.height &&
         IOSurfaceGetBytesPerRow(surface) == shape.bytesPerRow &&
         IOSurfaceGetPixelFormat(surface) == shape.pixelFormat;
}

class ReceivedTable {
 public:
  ReceivedTable() {
    Connection& connection = Connection::shared();
    connection.setEventHandler(
        MessageKind::SurfaceForgotten, [this](Message&& message, uint64_t generation) {
          SurfaceTicket ticket;
          if (!decodePayload(message, ticket) || !forget(generation, ticket.surfaceId)) {
            misbehaved(generation, "forgot a surface it never gave");
          }
        });
    connection.addDisconnectObserver([this](uint64_t generation) { reset(generation); });
  }

  SurfaceLookup lookUp(uint64_t generation, uint64_t surfaceId, std::vector<UniqueFd>& descriptors,
                       const SurfaceShape& shape, IOSurfaceRef* surface) {
    *surface = nullptr;
    std::vector<IOSurfaceRef> stale;
    SurfaceLookup result = SurfaceLookup::Found;
    {
      tovelin::MutexLock guard(mutex_);
      // The first frame of a newer connection empties the table even if the old one's end has not
      // been reported yet: with generation_ at 3, a frame of 4 clears it, and a late frame of 3 is
      // then dropped.
      if (generation > generation_) {
        for (auto& [id, held] : entries_) stale.push_back(held);
        entries_.clear();
        generation_ = generation;
      }
      auto found = entries_.find(surfaceId);
      if (generation < generation_) {
        // A late frame of a connection that has ended: dropped.
        return SurfaceLookup::Unusable;
      } else if (descriptors.empty()) {
        if (found == entries_.end()) {
          result = SurfaceLookup::Misbehaved;
        } else if (found->second == nullptr || !hasShape(found->second, shape)) {
          result = SurfaceLookup::Unusable;
        } else {
          *surface = found->second;
          CFRetain(*surface);
        }
      } else if (descriptors.size() != 1 || surfaceId == 0 || found != entries_.end() ||
                 entries_.size() >= kMaxSurfacesPerConnection) {
        // Either several descriptors came, or the id was 0, already taken, or one too many.
        // Unmappable ids count towards the limit too, as they keep an entry.
        result = SurfaceLookup::Misbehaved;
      } else {
        // An id whose memory cannot be mapped is kept, so its later frames are
        // dropped quietly instead of taken for an unknown id.
        IOSurfaceRef mapped =
            mapReceivedSurface(descriptors[0].release(), shape.width, shape.height,
                               shape.bytesPerRow, shape.pixelFormat);
        entries_.emplace(surfaceId, mapped);
        if (mapped == nullptr) {
          result = SurfaceLookup::Unusable;
        } else {
          *surface = mapped;
          // The table keeps the reference the mapping came with and the caller gets its own, so a
          // frame in use outlives a forget.
          CFRetain(mapped);
        }
      }
    }
    for (IOSurfaceRef old : stale) {
      if (old != nullptr) CFRelease(old);
    }
    if (result == SurfaceLookup::Misbehaved) {
      misbehaved(generation, "named a surface it never gave, or gave one twice or too many");
    }
    return result;
  }

  // Only asks: the entries stay until camerad's SurfaceForgotten for each id comes in. The result
  // counts the ids asked about, whether or not each send succeeded.
  size_t askToForgetAll() {
    uint64_t generation = Connection::shared().currentGeneration();
    std::vector<uint64_t> ids;
    {
      tovelin::MutexLock guard(mutex_);
      // Until a new connection brings its first frame, the table still belongs to an older
      // generation, whose ids must not be sent on this one.
      if (generation != generation_) return 0;
      for (const auto& [id, held] : entries_) ids.push_back(id);
    }
    for (uint64_t id : ids) {
      Connection::shared().send(
          generation, encodeMessage(MessageKind::SurfaceForgetAsked, 0, SurfaceTicket{id}));
    }
    return ids.size();
  }

  size_t size() {
    uint64_t generation = Connection::shared().currentGeneration();
    tovelin::MutexLock guard(mutex_);
    return generation == generation_ ? entries_.size() : 0;
  }

 private:
  // False tells the handler that camerad broke the rules; an id with a null mapping still counts
  // as given and returns true.
  bool forget(uint64_t generation, uint64_t surfaceId) {
    IOSurfaceRef dropped = nullptr;
    {
      tovelin::MutexLock guard(mutex_);
      if (generation != generation_) return false;
      auto found = entries_.find(surfaceId);
      if (found == entries_.end()) return false;
      dropped = found->second;
      entries_.erase(found);
    }
    // Outside the lock: the last release may forget a surface this process sent on.
    if (dropped != nullptr) CFRelease(dropped);
    return true;
  }

  void reset(uint64_t generation) {
    std::vector<IOSurfaceRef> dropped;
    {
      tovelin::MutexLock guard(mutex_);
      // A late report of an older connection's end must not empty the table of the newer one.
      if (generation != generation_) return;
      for (auto& [id, held] : entries_) dropped.push_back(held);
      entries_.clear();
    }
    for (IOSurfaceRef surface : dropped) {
      if (surface != nullptr) CFRelease(surface);
    }
  }

  static void misbehaved(uint64_t generation, const char* what) {
    std::fprintf(stderr, "platform: camerad %s; disconnecting\n", what);
    Connection& connection = Connection::shared();
    // Another connection may be live by now, and it must not be closed for what an earlier one
    // did.
    if (connection.currentGeneration() == generation) connection.disconnect();
  }

  tovelin::Mutex mutex_;
  uint64_t generation_ TOVELIN_GUARDED_BY(mutex_) = 0;
  std::map<uint64_t, IOSurfaceRef> entries_ TOVELIN_GUARDED_BY(mutex_);  // null: unmappable
};

ReceivedTable& receivedTable() {
  static Immortal<ReceivedTable> table;
  return *table;
}

}  // namespace

SurfaceLookup receivedSurface(uint64_t generation, uint64_t surfaceId,
                              std::vector<UniqueFd>& descriptors, const SurfaceShape& shape,
                              IOSurfaceRef* surface) {
  return receivedTable().lookUp(generation, surfaceId, descriptors, shape, surface);
}

}  // namespace platform::transport

size_t platform_testing::receivedSurfaceCount() {
  return platform::transport::receivedTable().size();
}

size_t platform_testing::askCameradToForgetReceivedSurfaces() {
  return platform::transport::receivedTable().askToForgetAll();
}
