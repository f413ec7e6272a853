#include "transport/SentSurfaces.h"

#include <algorithm>
#include <optional>

#include "core/Immortal.h"
#include "media/MediaInternal.h"
#include "protocol/LinkMessages.h"

namespace platform::transport {
namespace {

protocol::Message forgetMessage(uint64_t surfaceId) {
  return protocol::encodeMessage(protocol::MessageKind::SurfaceForgotten, 0,
                                 protocol::SurfaceTicket{surfaceId});
}

// Every live table, so that a destroyed surface is forgotten on each channel
// it went out on. The media layer has room for one observer.
struct LiveTables {
  LiveTables() { platform::setSurfaceDestroyedObserver(&destroyed); }

  static LiveTables& shared() {
    static Immortal<LiveTables> tables;
    return *tables;
  }
  static void destroyed(IOSurfaceRef surface);

  tovelin::Mutex mutex;
  std::vector<SentSurfaces*> tables TOVELIN_GUARDED_BY(mutex);
};

}  // namespace

SentSurfaces::SentSurfaces(MessageChannel& channel) : channel_(channel) {
  {
    tovelin::MutexLock guard(mutex_);
    entries_.reserve(protocol::kMaxSurfacesPerLink);
  }
  LiveTables& live = LiveTables::shared();
  tovelin::MutexLock guard(live.mutex);
  live.tables.push_back(this);
}

SentSurfaces::~SentSurfaces() {
  // Waits for a destruction being told to this table.
  LiveTables& live = LiveTables::shared();
  tovelin::MutexLock guard(live.mutex);
  std::erase(live.tables, this);
}

void LiveTables::destroyed(IOSurfaceRef surface) {
  LiveTables& live = shared();
  tovelin::MutexLock guard(live.mutex);
  for (SentSurfaces* table : live.tables) table->surfaceDestroyedHere(surface);
}

size_t SentSurfaces::countEverywhere() {
  LiveTables& live = LiveTables::shared();
  tovelin::MutexLock guard(live.mutex);
  size_t count = 0;
  for (SentSurfaces* table : live.tables) count += table->size();
  return count;
}

void SentSurfaces::forgetAsked(uint64_t surfaceId) {
  // Under sendMutex_, so the forget follows every frame that named the id.
  tovelin::MutexLock sending(sendMutex_);
  {
    tovelin::MutexLock guard(mutex_);
    // An id forgotten already (destroyed, evicted) was answered by that forget.
    if (std::erase_if(entries_, [surfaceId](const Entry& entry) {
          return entry.surfaceId == surfaceId;
        }) == 0) {
      return;
    }
  }
  channel_.send(forgetMessage(surfaceId));
}

uint64_t SentSurfaces::name(IOSurfaceRef surface, std::vector<UniqueFd>& descriptors, bool* fresh) {
  *fresh = false;
  std::optional<uint64_t> evicted;
  uint64_t surfaceId = 0;
  {
    tovelin::MutexLock guard(mutex_);
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [surface](const Entry& entry) { return entry.surface == surface; });
    if (found != entries_.end()) {
      found->lastUse = ++useClock_;
      return found->surfaceId;
    }
    UniqueFd descriptor(IOSurfaceCreateFileDescriptor(surface));
    if (!descriptor.valid()) return 0;
    if (entries_.size() >= protocol::kMaxSurfacesPerLink) {
      auto oldest =
          std::min_element(entries_.begin(), entries_.end(),
                           [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });
      evicted = oldest->surfaceId;
      entries_.erase(oldest);
    }
    surfaceId = ++lastSurfaceId_;
    entries_.push_back({surface, surfaceId, ++useClock_});
    descriptors.push_back(std::move(descriptor));
  }
  // Under sendMutex_: no frame naming the evicted id can still be on its way.
  if (evicted) channel_.send(forgetMessage(*evicted));
  *fresh = true;
  return surfaceId;
}

// Tells camerad nothing, unlike forget: had camerad received the id, it would go on holding it.
void SentSurfaces::erase(IOSurfaceRef surface) {
  tovelin::MutexLock guard(mutex_);
  std::erase_if(entries_, [surface](const Entry& entry) { return entry.surface == surface; });
}

void SentSurfaces::surfaceDestroyedHere(IOSurfaceRef surface) {
  tovelin::MutexLock guard(mutex_);
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [surface](const Entry& entry) { return entry.surface == surface; });
  if (found == entries_.end()) return;
  uint64_t surfaceId = found->surfaceId;
  entries_.erase(found);
  bool wouldBlock = false;
  // Forgets that wait already go first, so this one waits behind them.
  if (!pending_.empty() ||
      (!channel_.sendWithoutWaiting(forgetMessage(surfaceId), &wouldBlock) && wouldBlock)) {
    pending_.push_back(surfaceId);
  }
}

void SentSurfaces::flushPending() {
  std::vector<uint64_t> waiting;
  {
    tovelin::MutexLock guard(mutex_);
    if (pending_.empty()) return;
    waiting.swap(pending_);
  }
  for (uint64_t surfaceId : waiting) channel_.send(forgetMessage(surfaceId));
}

size_t SentSurfaces::size() {
  tovelin::MutexLock guard(mutex_);
  return entries_.size();
}

}  // namespace platform::transport
