/*
 * Keeps, for one channel, a map from the ids a peer gave to the surfaces mapped here, and a
 * process-wide list of these maps. A frame's lookup either adds an entry or finds one, and hands
 * the caller a reference of its own next to the map's. A forget erases the entry and drops the
 * map's reference. Rule breaks are decided under the table's lock and reported to the channel
 * after it is released.
 */
#include "transport/ReceivedSurfaces.h"

#include <algorithm>

#include "core/Immortal.h"
#include "media/MediaInternal.h"

namespace platform::transport {
namespace {

bool hasShape(IOSurfaceRef surface, const protocol::SurfaceShape& shape) {
  return IOSurfaceGetWidth(surface) == shape.width && IOSurfaceGetHeight(surface) == shape.height &&
         IOSurfaceGetBytesPerRow(surface) == shape.bytesPerRow &&
         IOSurfaceGetPixelFormat(surface) == shape.pixelFormat;
}

// Every table of the process, for the counts tests ask for.
struct LiveTables {
  static LiveTables& shared() {
    static Immortal<LiveTables> tables;
    return *tables;
  }
  // Taken before a table's own mutex_: the walks below hold it while they call into each table, so
  // code holding mutex_ must not ask for it.
  tovelin::Mutex mutex;
  std::vector<ReceivedSurfaces*> tables TOVELIN_GUARDED_BY(mutex);
};

}  // namespace

ReceivedSurfaces::ReceivedSurfaces(MessageChannel& channel) : channel_(channel) {
  LiveTables& live = LiveTables::shared();
  tovelin::MutexLock guard(live.mutex);
  live.tables.push_back(this);
}

ReceivedSurfaces::~ReceivedSurfaces() {
  {
    LiveTables& live = LiveTables::shared();
    tovelin::MutexLock guard(live.mutex);
    // Leaving the list comes first: a walk in progress holds the list's lock, so this waits for
    // it, and no later walk can reach a table being torn down.
    std::erase(live.tables, this);
  }
  std::map<uint64_t, IOSurfaceRef> dropped;
  {
    tovelin::MutexLock guard(mutex_);
    dropped.swap(entries_);
  }
  // Outside the lock: the last release may forget a surface this process sent on.
  for (auto& [id, surface] : dropped) {
    if (surface != nullptr) CFRelease(surface);
  }
}

SurfaceLookup ReceivedSurfaces::lookUp(uint64_t surfaceId, std::vector<UniqueFd>& descriptors,
                                       const protocol::SurfaceShape& shape, IOSurfaceRef* surface) {
  *surface = nullptr;
  SurfaceLookup result = SurfaceLookup::Found;
  {
    tovelin::MutexLock guard(mutex_);
    auto found = entries_.find(surfaceId);
    if (descriptors.empty()) {
      if (found == entries_.end()) {
        result = SurfaceLookup::Misbehaved;
      } else if (found->second == nullptr || !hasShape(found->second, shape)) {
        // A shape that differs from the mapping costs only this frame: the entry stays, and a
        // later frame with the right shape is found.
        result = SurfaceLookup::Unusable;
      } else {
        *surface = found->second;
        // Retained under the lock, because a forget on another thread could otherwise drop the
        // map's reference first.
        CFRetain(*surface);
      }
    } else if (descriptors.size() != 1 || surfaceId == 0 || found != entries_.end() ||
               entries_.size() >= protocol::kMaxSurfacesPerLink) {
      result = SurfaceLookup::Misbehaved;
    } else {
      // An id whose memory cannot be mapped is kept, so its later frames are
      // dropped quietly instead of taken for an unknown id.
      IOSurfaceRef mapped = mapReceivedSurface(descriptors[0].release(), shape.width, shape.height,
                                               shape.bytesPerRow, shape.pixelFormat);
      // The map takes over the new mapping's reference. A null entry counts towards the limit too.
      entries_.emplace(surfaceId, mapped);
      if (mapped == nullptr) {
        result = SurfaceLookup::Unusable;
      } else {
        *surface = mapped;
        CFRetain(mapped);
      }
    }
  }
  if (result == SurfaceLookup::Misbehaved) {
    channel_.misbehaved("named a surface it never gave, or gave one twice or too many");
  }
  return result;
}

void ReceivedSurfaces::forgotten(const protocol::Message& message) {
  protocol::SurfaceTicket ticket;
  IOSurfaceRef dropped = nullptr;
  bool known = false;
  if (protocol::decodePayload(message, ticket)) {
    tovelin::MutexLock guard(mutex_);
    auto found = entries_.find(ticket.surfaceId);
    if (found != entries_.end()) {
      known = true;
      dropped = found->second;
      entries_.erase(found);
    }
  }
  // A payload that does not decode ends here as well. The flag is separate from the pointer
  // because an unmappable id is held as null, yet forgetting it is legitimate.
  if (!known) {
    channel_.misbehaved("forgot a surface it never gave");
    return;
  }
  // Outside the lock: the last release may forget a surface this process sent on.
  if (dropped != nullptr) CFRelease(dropped);
}

size_t ReceivedSurfaces::askToForgetAll() {
  std::vector<uint64_t> ids;
  {
    tovelin::MutexLock guard(mutex_);
    // Ids are copied so that no send runs under the lock. Entries stay until the peer's forgets
    // arrive, so a second call before then asks for them again.
    for (const auto& [id, held] : entries_) ids.push_back(id);
  }
  for (uint64_t id : ids) {
    channel_.send(protocol::encodeMessage(protocol::MessageKind::SurfaceForgetAsked, 0,
                                          protocol::SurfaceTicket{id}));
  }
  return ids.size();
}

size_t ReceivedSurfaces::size() {
  tovelin::MutexLock guard(mutex_);
  return entries_.size();
}

size_t ReceivedSurfaces::countEverywhere() {
  LiveTables& live = LiveTables::shared();
  tovelin::MutexLock guard(live.mutex);
  size_t count = 0;
  // Tables are locked one after another, so the sum need not match any single moment.
  for (ReceivedSurfaces* table : live.tables) count += table->size();
  return count;
}

size_t ReceivedSurfaces::askToForgetAllEverywhere() {
  LiveTables& live = LiveTables::shared();
  tovelin::MutexLock guard(live.mutex);
  size_t count = 0;
  for (ReceivedSurfaces* table : live.tables) count += table->askToForgetAll();
  return count;
}

}  // namespace platform::transport
