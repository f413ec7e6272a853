// The link fuzzer's one meeting point with the transport's API: an
// in-memory link whose ends are the channels the real tables and fan-out
// send on, and the calls of those that the fuzzer makes. Kept in this one
// file so that a change of the transport's calls is mended here alone.
//
// A MemoryLink is a SOCK_SEQPACKET socket pair without the kernel: each end
// has an inbox of what the other end sent (descriptors duplicated, as
// SCM_RIGHTS would), read only when the fuzz script says its peer reads, so
// every run is deterministic and single-threaded. An inbox holds
// `capacity` messages, like a socket's buffer. A send (`send`) into a full
// inbox ends the link from the sender's side, as a direct link does with a
// peer that stopped reading, and is counted when the extension's end does it
// (in a counter the caller gives). A send that must not wait
// (`sendWithoutWaiting`) is refused with *wouldBlock set. Either end may
// close the link (misbehaved() records what the end found, then closes it
// from that end): sends fail from then on, the closer's inbox is dropped,
// and the other end still reads what it was sent before it meets the end,
// as with a socket whose peer closed.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "protocol/CameraMessages.h"
#include "transport/ChannelIds.h"
#include "transport/FanOut.h"
#include "transport/MessageChannel.h"
#include "transport/OutstandingSends.h"
#include "transport/ReceivedSurfaces.h"
#include "transport/SentSurfaces.h"

namespace platform::fuzzing::link {

namespace transport = platform::transport;

// The bounds the fuzzer checks the transport against.
inline constexpr size_t kFramesHeldPerViewer = transport::kMaxFramesHeldPerViewer;
inline constexpr size_t kFanOutFrames = transport::kMaxFramesHeld;
inline constexpr size_t kReservedFanOutFrames = transport::kReservedFrameSlots;
inline constexpr size_t kSinkSends = transport::kMaxUnreleasedSends;
inline constexpr size_t kSurfacesPerLink = protocol::kMaxSurfacesPerLink;

// Whether the transport promises that no peer can hold up another: no send
// waits on a full link, a viewer within its bound always gets the next
// frame, and viewers holding what they may never use up the host's sends. When it does, a break of
// either is a fault and stops the fuzzer; until then (or with TOVELIN_LINK_FUZZ_STRICT=0/1 in the
// environment saying otherwise) the fuzzer only counts them.
inline constexpr bool kTransportPromisesLiveness = true;
inline bool livenessIsChecked() {
  const char* strict = std::getenv("TOVELIN_LINK_FUZZ_STRICT");
  if (strict == nullptr || strict[0] == '\0') return kTransportPromisesLiveness;
  return strict[0] == '1';
}

class MemoryLink {
 public:
  enum Side { kExtension = 0, kPeer = 1 };

  class End final : public transport::MessageChannel {
   public:
    End(MemoryLink& link, Side side) : link_(link), side_(side) {}
    uint64_t channelId() const override { return id_; }
    bool send(const protocol::Message& message) override {
      if (link_.closed_) return false;
      if (peerInbox().size() >= link_.capacity_) {
        // As a direct link does: a full socket means the peer stopped
        // reading, and the sender ends the link rather than wait for it.
        if (side_ == kExtension) ++*link_.fullLinksEnded_;
        misbehaved("does not read its link (its socket is full)");
        return false;
      }
      deliver(message);
      return true;
    }
    bool sendWithoutWaiting(const protocol::Message& message, bool* wouldBlock) override {
      *wouldBlock = false;
      if (link_.closed_) return false;
      if (peerInbox().size() >= link_.capacity_) {
        *wouldBlock = true;
        return false;
      }
      deliver(message);
      return true;
    }
    void misbehaved(const char* what) override {
      if (misbehaviour.empty()) misbehaviour = what;
      link_.close(side_);
    }

    // What the other end sent, oldest first; nothing when none is left.
    // Empty and closed() is the end, as a reader meets it.
    std::optional<protocol::Message> receive() {
      auto& inbox = link_.inboxes_[side_];
      if (inbox.empty()) return std::nullopt;
      protocol::Message message = std::move(inbox.front());
      inbox.pop_front();
      return message;
    }
    size_t unread() const { return link_.inboxes_[side_].size(); }
    size_t unread(protocol::MessageKind kind) const {
      size_t count = 0;
      for (const protocol::Message& message : link_.inboxes_[side_]) count += message.kind == kind;
      return count;
    }
    // Whether the other end's inbox has room for `messages` more.
    bool peerHasRoom(size_t messages) const {
      return link_.inboxes_[1 - side_].size() + messages <= link_.capacity_;
    }

    uint64_t newestFrameId = 0;  // the id of the last FrameDelivered sent here
    std::string misbehaviour;    // what this end found wrong with its peer, first

   private:
    std::deque<protocol::Message>& peerInbox() { return link_.inboxes_[1 - side_]; }
    void deliver(const protocol::Message& message) {
      protocol::Message copy;
      copy.kind = message.kind;
      copy.requestId = message.requestId;
      copy.payload = message.payload;
      for (const UniqueFd& descriptor : message.descriptors) {
        UniqueFd duplicate(::fcntl(descriptor.get(), F_DUPFD_CLOEXEC, 0));
        if (!duplicate.valid()) std::abort();  // out of descriptors: a leak
        copy.descriptors.push_back(std::move(duplicate));
      }
      if (message.kind == protocol::MessageKind::FrameDelivered) {
        protocol::FrameMessage frame;
        if (protocol::decodePayload(message, frame)) newestFrameId = frame.id;
      }
      peerInbox().push_back(std::move(copy));
    }

    MemoryLink& link_;
    const Side side_;
    const uint64_t id_ = transport::newChannelId();
  };

  // `fullLinksEnded` counts the links the extension's end ended because
  // their peer stopped reading, over every link it is given to.
  MemoryLink(size_t capacity, uint64_t* fullLinksEnded)
      : capacity_(capacity), fullLinksEnded_(fullLinksEnded) {}
  MemoryLink(const MemoryLink&) = delete;
  MemoryLink& operator=(const MemoryLink&) = delete;

  End& end(Side side) { return side == kExtension ? extension_ : peer_; }
  bool closed() const { return closed_; }
  // The end on `side` closes the link (its process hung up or ended it).
  void close(Side side) {
    closed_ = true;
    inboxes_[side].clear();
  }
  // Both ends are gone: nothing is left to read.
  void closeBoth() {
    closed_ = true;
    inboxes_[0].clear();
    inboxes_[1].clear();
  }

 private:
  const size_t capacity_;
  uint64_t* const fullLinksEnded_;
  bool closed_ = false;
  std::deque<protocol::Message> inboxes_[2];
  End extension_{*this, kExtension};
  End peer_{*this, kPeer};
};

// The transport's calls, as the fuzzer makes them.
using FanOut = transport::FanOut;
using Viewer = transport::FanOut::Viewer;

inline std::shared_ptr<Viewer> addViewer(FanOut& fanOut, uint32_t streamId,
                                         transport::MessageChannel& link) {
  return fanOut.addViewer(streamId, link);
}
inline size_t sendFrame(FanOut& fanOut, uint32_t streamId, IOSurfaceRef surface,
                        const protocol::FrameInfo& info) {
  return fanOut.send(streamId, surface, info);
}
inline size_t framesHeldBy(const FanOut& fanOut, const Viewer& viewer) {
  return fanOut.viewerCounts(viewer).framesHeld;
}

// How the extension host sends what it sends itself on a link (a sink's
// credits, the release of a sink buffer).
inline bool extensionHostSend(transport::MessageChannel& link, const protocol::Message& message) {
  return link.send(message);
}

inline bool sendHostBuffer(uint64_t consumeId, CMSampleBufferRef sampleBuffer,
                           uint64_t hostTimeNanoseconds, transport::MessageChannel& link,
                           transport::SentSurfaces& surfaces) {
  return transport::sendSinkBuffer(consumeId, sampleBuffer, hostTimeNanoseconds, link, surfaces);
}
inline void sinkSendReleased(uint64_t channelId, uint64_t sendId) {
  transport::releaseSend(channelId, sendId);
}
inline void sinkLinkEnded(uint64_t channelId) { transport::releaseChannelSends(channelId); }

}  // namespace platform::fuzzing::link
