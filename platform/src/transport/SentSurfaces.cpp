/*
 * Gives each surface this process sends an id on the current connection, so that its descriptor
 * travels once and later frames carry the id alone. name finds or makes the entry; forgets go out
 * when the surface is destroyed, when camerad asks, or when a full table evicts its least recently
 * used entry. sendMutex_ keeps forgets behind the frames that used the id, and is taken before
 * mutex_, which guards the table. A destroyed surface is reported without waiting, and an id that
 * a full socket held up is kept for flushPending.
 */
#include "transport/SentSurfaces.h"

#include <PlatformTesting/CameradTesting.h>

#include <algorithm>
#include <optional>

#include "core/Immortal.h"
#include "media/MediaInternal.h"

namespace platform::transport {
namespace {

Message forgetMessage(uint64_t surfaceId) {
  return encodeMessage(MessageKind::SurfaceForgotten, 0, SurfaceTicket{surfaceId});
}

}  // namespace

SentSurfaces& SentSurfaces::shared() {
  static Immortal<SentSurfaces> table;
  return *table;
}

SentSurfaces::SentSurfaces() {
  {
    tovelin::MutexLock guard(mutex_);
    entries_.reserve(kMaxSurfacesPerConnection);
  }
  platform::setSurfaceDestroyedObserver(&SentSurfaces::surfaceDestroyed);
  Connection& connection = Connection::shared();
  connection.setEventHandler(MessageKind::SurfaceForgetAsked,
                             [this](Message&& message, uint64_t generation) {
                               SurfaceTicket ticket;
                               if (decodePayload(message, ticket)) {
                                 forgetAsked(generation, ticket.surfaceId);
                               }
                             });
  connection.addDisconnectObserver([this](uint64_t generation) { connectionEnded(generation); });
}

void SentSurfaces::forgetAsked(uint64_t generation, uint64_t surfaceId) {
  // Under sendMutex_, so the forget follows every frame that named the id.
  tovelin::MutexLock sending(sendMutex_);
  {
    tovelin::MutexLock guard(mutex_);
    if (generation != generation_) return;
    // An id forgotten already (destroyed, evicted) was answered by that forget.
    if (std::erase_if(entries_, [surfaceId](const Entry& entry) {
          return entry.surfaceId == surfaceId;
        }) == 0) {
      return;
    }
  }
  // Sent with mutex_ released but sendMutex_ still held: this send may wait, and a surface
  // destroyed meanwhile needs only mutex_.
  Connection::shared().send(generation, forgetMessage(surfaceId));
}

void SentSurfaces::surfaceDestroyed(IOSurfaceRef surface) { shared().forget(surface); }

// Returns 0 when the connection has ended or no descriptor can be made. A new id sets *fresh and
// adds one descriptor; a surface already named does neither.
uint64_t SentSurfaces::name(IOSurfaceRef surface, uint64_t generation,
                            std::vector<UniqueFd>& descriptors, bool* fresh) {
  *fresh = false;
  std::optional<uint64_t> evicted;
  uint64_t surfaceId = 0;
  {
    tovelin::MutexLock guard(mutex_);
    if (generation < generation_) return 0;  // that connection has ended
    if (generation > generation_) {
      // Ids of another connection mean nothing on this one.
      entries_.clear();
      pending_.clear();
      generation_ = generation;
    }
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [surface](const Entry& entry) { return entry.surface == surface; });
    if (found != entries_.end()) {
      found->lastUse = ++useClock_;
      return found->surfaceId;
    }
    // Made before the eviction, so a failure here costs no other surface its id.
    UniqueFd descriptor(IOSurfaceCreateFileDescriptor(surface));
    if (!descriptor.valid()) return 0;
    if (entries_.size() >= kMaxSurfacesPerConnection) {
      // Each use stamps its entry with the next tick of useClock_: with lastUse values 5, 9 and 7,
      // the entry with 5 goes.
      auto oldest =
          std::min_element(entries_.begin(), entries_.end(),
                           [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });
      evicted = oldest->surfaceId;
      entries_.erase(oldest);
    }
    // The counter runs on across connections and evictions, so an evicted surface that is sent
    // again gets a new id and a new descriptor.
    surfaceId = ++lastSurfaceId_;
    entries_.push_back({surface, surfaceId, ++useClock_});
    descriptors.push_back(std::move(descriptor));
  }
  // Under sendMutex_: no frame naming the evicted id can still be on its way.
  if (evicted) Connection::shared().send(generation, forgetMessage(*evicted));
  *fresh = true;
  return surfaceId;
}

// Tells camerad nothing, unlike forget: had camerad received the id, it would go on holding it.
void SentSurfaces::erase(IOSurfaceRef surface) {
  tovelin::MutexLock guard(mutex_);
  std::erase_if(entries_, [surface](const Entry& entry) { return entry.surface == surface; });
}

void SentSurfaces::forget(IOSurfaceRef surface) {
  tovelin::MutexLock guard(mutex_);
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [surface](const Entry& entry) { return entry.surface == surface; });
  if (found == entries_.end()) return;
  uint64_t surfaceId = found->surfaceId;
  // Entries are matched by address, and a later surface may get the same one; a leftover entry
  // would send it under the destroyed surface's id.
  entries_.erase(found);
  bool wouldBlock = false;
  // Forgets that wait already go first, so this one waits behind them.
  if (!pending_.empty() || (!Connection::shared().sendWithoutWaiting(
                                generation_, forgetMessage(surfaceId), &wouldBlock) &&
                            wouldBlock)) {
    // Reached only when the socket is full or others wait already. A send that fails because the
    // connection is gone queues nothing, as the id means nothing on the next one.
    pending_.push_back(surfaceId);
  }
}

void SentSurfaces::flushPending(uint64_t generation) {
  std::vector<uint64_t> waiting;
  {
    tovelin::MutexLock guard(mutex_);
    if (generation != generation_ || pending_.empty()) return;
    // Taken out under the lock but sent outside it, because these sends may wait.
    waiting.swap(pending_);
  }
  for (uint64_t surfaceId : waiting)
    Connection::shared().send(generation, forgetMessage(surfaceId));
}

void SentSurfaces::connectionEnded(uint64_t generation) {
  tovelin::MutexLock guard(mutex_);
  if (generation != generation_) return;
  entries_.clear();
  pending_.clear();
}

size_t SentSurfaces::size() {
  uint64_t current = Connection::shared().currentGeneration();
  tovelin::MutexLock guard(mutex_);
  return generation_ == current ? entries_.size() : 0;
}

}  // namespace platform::transport

size_t platform_testing::sentSurfaceCount() {
  return platform::transport::SentSurfaces::shared().size();
}
