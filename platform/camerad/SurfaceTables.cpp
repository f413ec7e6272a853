/*
 * Translates the surface ids a sender uses into the identity of the memory behind them, and that
 * identity into the ids each receiver knows. A frame passes through received, which yields a
 * FileKey, and then through name once per receiver. holders_ counts the ids by which each sender
 * holds a memory and decides how long files_ keeps its descriptor. namedTo_ is the reverse of
 * outgoing_, so the two must change together. When a sender lets go, dropIncoming follows namedTo_
 * to the receivers that must forget the memory too.
 */
#include "SurfaceTables.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "protocol/CameraMessages.h"

namespace camerad {

using platform::UniqueFd;
using platform::transport::encodeMessage;
using platform::transport::MessageKind;
using platform::transport::SurfaceTicket;

namespace {

// A frame's descriptor must be a memfd whose size is sealed and that nobody
// can map writable any more; camerad checks this before handing it on.
bool isSealedSurface(int fd, struct stat& info) {
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) return false;
  int seals = ::fcntl(fd, F_GET_SEALS);
  constexpr int kRequired = F_SEAL_SHRINK | F_SEAL_GROW;
  // F_GET_SEALS gives -1 for a file without seal support; with all its bits set, that would pass
  // both mask tests, hence the sign check.
  return seals >= 0 && (seals & kRequired) == kRequired &&
         (seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) != 0;
}

// Descriptors are handed out lowest first: keeping `fd` leaves what is above
// it free, and twice the daemon's reserve must stay free for frames passing.
bool leavesReserve(int fd) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  // If the limit were 1024 and the reserve 64, descriptor 895 could be kept (895 + 128 = 1023) and
  // 896 could not.
  return static_cast<rlim_t>(fd) + 2 * Daemon::kReservedDescriptors < limit.rlim_cur;
}

}  // namespace

std::optional<SurfaceTables::FileKey> SurfaceTables::received(PeerId sender, uint64_t surfaceId,
                                                              std::vector<UniqueFd>& descriptors) {
  // Without a descriptor the frame must name an id given earlier. The lookup uses find so that an
  // unknown sender leaves no empty table behind.
  if (descriptors.empty()) {
    auto table = incoming_.find(sender);
    if (table == incoming_.end()) return std::nullopt;
    auto found = table->second.find(surfaceId);
    if (found == table->second.end()) return std::nullopt;
    return found->second;
  }
  auto& table = incoming_[sender];
  struct stat info {};
  if (descriptors.size() != 1 || surfaceId == 0 || table.count(surfaceId) != 0 ||
      table.size() >= kMaxSurfacesPerConnection || !isSealedSurface(descriptors[0].get(), info)) {
    // operator[] above may just have created this table; a refused first surface must not leave it
    // behind.
    if (table.empty()) incoming_.erase(sender);
    return std::nullopt;
  }
  ++descriptorsReceived_;
  FileKey key{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
  // This is a count and not a flag, because one sender may give the same memory under several ids.
  ++holders_[key][sender];
  table[surfaceId] = key;
  // The same memory from another sender (the extension forwarding the
  // host's buffer) costs no second descriptor.
  if (files_.count(key) == 0) {
    if (leavesReserve(descriptors[0].get())) {
      files_.emplace(key, std::move(descriptors[0]));
    } else {
      // Kept, camerad would eat into the descriptors frames pass through:
      // the id stays known, its frames reach nobody, and the sender is
      // asked to forget it (it offers the descriptor again next time).
      daemon_.send(sender,
                   encodeMessage(MessageKind::SurfaceForgetAsked, 0, SurfaceTicket{surfaceId}));
    }
  }
  descriptors.clear();
  return key;
}

bool SurfaceTables::forget(PeerId sender, uint64_t surfaceId) {
  auto table = incoming_.find(sender);
  if (table == incoming_.end()) return false;
  auto found = table->second.find(surfaceId);
  if (found == table->second.end()) return false;
  // Copied out, because the erase below destroys the entry and dropIncoming still needs the key.
  FileKey key = found->second;
  table->second.erase(found);
  if (table->second.empty()) incoming_.erase(table);
  dropIncoming(sender, key);
  return true;
}

void SurfaceTables::dropIncoming(PeerId sender, const FileKey& key) {
  auto holders = holders_.find(key);
  if (holders != holders_.end()) {
    // A sender that gave one memory as ids 5 and 9 has count 2; forgetting 5 leaves 1, and the
    // descriptor stays until 9 goes as well.
    if (--holders->second[sender] <= 0) holders->second.erase(sender);
    if (holders->second.empty()) {
      holders_.erase(holders);
      files_.erase(key);
    }
  }
  auto named = namedTo_.find(key);
  if (named == namedTo_.end()) return;
  // sendForget removes receivers from this very set, and the set itself once it is empty, so the
  // loop runs over a copy.
  std::vector<PeerId> receivers(named->second.begin(), named->second.end());
  for (PeerId receiver : receivers) {
    if (!heldByOtherThan(key, receiver)) sendForget(receiver, key);
  }
}

bool SurfaceTables::heldByOtherThan(const FileKey& key, PeerId receiver) const {
  auto holders = holders_.find(key);
  if (holders == holders_.end()) return false;
  // dropIncoming erases a sender whose count reaches zero, so being listed here is enough to count
  // as holding the memory.
  for (const auto& [sender, count] : holders->second) {
    if (sender != receiver) return true;
  }
  return false;
}

void SurfaceTables::sendForget(PeerId receiver, const FileKey& key) {
  auto table = outgoing_.find(receiver);
  if (table == outgoing_.end()) return;
  auto found = table->second.find(key);
  if (found == table->second.end()) return;
  // Read before the erase, since the message below still has to carry the id.
  uint64_t surfaceId = found->second.surfaceId;
  table->second.erase(found);
  if (table->second.empty()) outgoing_.erase(table);
  if (auto named = namedTo_.find(key); named != namedTo_.end()) {
    named->second.erase(receiver);
    if (named->second.empty()) namedTo_.erase(named);
  }
  daemon_.send(receiver, encodeMessage(MessageKind::SurfaceForgotten, 0, SurfaceTicket{surfaceId}));
}

uint64_t SurfaceTables::name(PeerId receiver, const FileKey& surface,
                             std::vector<UniqueFd>& descriptors, bool* fresh) {
  auto& table = outgoing_[receiver];
  *fresh = false;
  if (auto found = table.find(surface); found != table.end()) {
    found->second.lastUse = ++useClock_;
    return found->second.surfaceId;
  }
  auto file = files_.find(surface);
  // The copy is made before any room is cleared, so a failure here does not cost the receiver an
  // id it already has. A memory whose descriptor was not kept fails the same way.
  UniqueFd copy(file == files_.end() ? -1 : ::fcntl(file->second.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) {
    if (table.empty()) outgoing_.erase(receiver);
    return 0;
  }
  if (table.size() >= kMaxSurfacesPerConnection) {
    auto oldest = table.begin();
    for (auto it = table.begin(); it != table.end(); ++it) {
      // With last uses 7, 3 and 9, the entry at 3 goes.
      if (it->second.lastUse < oldest->second.lastUse) oldest = it;
    }
    // The key is copied because sendForget erases the entry it comes from and goes on using the
    // key.
    sendForget(receiver, FileKey(oldest->first));  // may erase `table` only when it empties
  }
  auto& current = outgoing_[receiver];
  // Counting starts at 1, which leaves 0 free to mean that no id could be given.
  uint64_t surfaceId = ++lastSurfaceId_;
  current[surface] = Named{surfaceId, ++useClock_};
  namedTo_[surface].insert(receiver);
  descriptors.push_back(std::move(copy));
  ++descriptorsSent_;
  *fresh = true;
  return surfaceId;
}

// Undoes a name call that set *fresh, and must follow only such a call, or descriptorsSent_ would
// fall too low. No SurfaceForgotten is sent, because the receiver never got the id. The number is
// not reused: if 12 is withdrawn, the next new name is at least 13.
void SurfaceTables::unname(PeerId receiver, const FileKey& surface) {
  --descriptorsSent_;
  auto table = outgoing_.find(receiver);
  if (table == outgoing_.end()) return;
  table->second.erase(surface);
  if (table->second.empty()) outgoing_.erase(table);
  if (auto named = namedTo_.find(surface); named != namedTo_.end()) {
    named->second.erase(receiver);
    if (named->second.empty()) namedTo_.erase(named);
  }
}

void SurfaceTables::forgetAsked(PeerId receiver, uint64_t surfaceId) {
  auto table = outgoing_.find(receiver);
  if (table == outgoing_.end()) return;
  // The table is keyed by memory, so finding an id takes a scan; it returns right after
  // sendForget, which invalidates the iterator.
  for (const auto& [key, named] : table->second) {
    if (named.surfaceId == surfaceId) {
      sendForget(receiver, FileKey(key));
      return;
    }
  }
}

void SurfaceTables::peerGone(PeerId peer) {
  // The peer's role as receiver is cleared first, so that dropIncoming below no longer finds it
  // among the receivers to notify.
  if (auto table = outgoing_.find(peer); table != outgoing_.end()) {
    for (const auto& [key, named] : table->second) {
      if (auto receivers = namedTo_.find(key); receivers != namedTo_.end()) {
        receivers->second.erase(peer);
        if (receivers->second.empty()) namedTo_.erase(receivers);
      }
    }
    outgoing_.erase(table);
  }
  auto table = incoming_.find(peer);
  if (table == incoming_.end()) return;
  std::vector<FileKey> keys;
  // One key per id, repeats included, so that the peer's count for each memory comes down to zero.
  for (const auto& [id, key] : table->second) keys.push_back(key);
  incoming_.erase(table);
  for (const FileKey& key : keys) dropIncoming(peer, key);
}

}  // namespace camerad
