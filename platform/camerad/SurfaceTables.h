// Which surfaces each connection has given camerad by id, and which camerad
// has given each receiver, so that a surface's descriptor crosses each
// connection once instead of with every frame.
//
// Coming in: a frame that brings a descriptor gives camerad a new id for it
// on that connection (checked once to be a sealed memfd and kept); later
// frames name the id. The sender's SurfaceForgotten drops it. A sender that
// names an id it never gave (or forgot), gives an id twice, forgets one it
// never gave, or holds more than kMaxSurfacesPerConnection is misbehaving,
// and its connection is closed.
//
// Going out: what camerad sends a receiver is keyed by the memfd's identity
// (st_dev, st_ino), because the same surface reaches camerad from the host
// and again from the extension. The first frame of a surface to a receiver
// carries a copy of the descriptor and a new id (ids come from one counter
// and are never given twice); later frames name the id. camerad forgets a
// receiver's id (SurfaceForgotten, on the receiver's stream, after every
// frame that named it) when the receiver asks (SurfaceForgetAsked), when it
// must make room at kMaxSurfacesPerConnection (the least recently named
// goes), and when no other connection holds that memory any more: the
// receiver's own copy does not count, or the extension, which forwards the
// host's surface, would keep the host's memory alive through camerad.
//
// Descriptors: camerad keeps one per memory, however many senders gave it,
// and none that would leave fewer than twice Daemon::kReservedDescriptors
// free: such an id stays known, its frames reach nobody (dropped, counted),
// and camerad asks its sender to forget it (SurfaceForgetAsked).
//
// Memory: camerad keeps a descriptor only while a sender holds the surface, so a surface its sender
// destroys (a pool giving back an idle buffer) is released here and then by every receiver.
//
// Thread: the daemon's event loop thread only.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "Daemon.h"
#include "protocol/CameraMessages.h"
#include "protocol/UniqueFd.h"

namespace camerad {

class SurfaceTables {
 public:
  static constexpr size_t kMaxSurfacesPerConnection =
      platform::transport::kMaxSurfacesPerConnection;

  struct FileKey {
    uint64_t device = 0;
    uint64_t inode = 0;
    auto operator<=>(const FileKey&) const = default;
  };

  explicit SurfaceTables(Daemon& daemon) : daemon_(daemon) {}

  // The memory a frame from `sender` names: the surface it brings in
  // `descriptors` (taken, under a new id) or the one given earlier with that
  // id. Nothing when the sender misbehaves.
  std::optional<FileKey> received(PeerId sender, uint64_t surfaceId,
                                  std::vector<platform::UniqueFd>& descriptors);
  // SurfaceForgotten from a sender; false when it never gave that id.
  bool forget(PeerId sender, uint64_t surfaceId);

  // The id that names `surface` in a frame to `receiver`; a new id puts a
  // copy of the descriptor in `descriptors`, *fresh says so. 0 when the
  // descriptor cannot be copied.
  uint64_t name(PeerId receiver, const FileKey& surface,
                std::vector<platform::UniqueFd>& descriptors, bool* fresh);
  // The frame that was to give the receiver a fresh id was not taken.
  void unname(PeerId receiver, const FileKey& surface);
  // SurfaceForgetAsked from a receiver; an id camerad already forgot is ignored.
  void forgetAsked(PeerId receiver, uint64_t surfaceId);

  void peerGone(PeerId peer);

  uint64_t descriptorsReceived() const { return descriptorsReceived_; }
  uint64_t descriptorsSent() const { return descriptorsSent_; }

 private:
  struct Named {
    uint64_t surfaceId = 0;
    uint64_t lastUse = 0;
  };

  void dropIncoming(PeerId sender, const FileKey& key);
  bool heldByOtherThan(const FileKey& key, PeerId receiver) const;
  void sendForget(PeerId receiver, const FileKey& key);

  Daemon& daemon_;
  std::map<PeerId, std::map<uint64_t, FileKey>> incoming_;
  std::map<FileKey, std::map<PeerId, int>> holders_;  // senders that gave camerad the memory
  // One descriptor per memory while any sender holds it, however many gave it.
  std::map<FileKey, platform::UniqueFd> files_;
  std::map<PeerId, std::map<FileKey, Named>> outgoing_;
  std::map<FileKey, std::set<PeerId>> namedTo_;  // receivers with an id for the memory
  uint64_t lastSurfaceId_ = 0;
  uint64_t useClock_ = 0;
  uint64_t descriptorsReceived_ = 0;
  uint64_t descriptorsSent_ = 0;
};

}  // namespace camerad
