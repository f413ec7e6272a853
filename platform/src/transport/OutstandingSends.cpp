/*
 * Sends sample buffers' surfaces to another process and keeps each one held until the peer
 * releases it or its channel ends. A send first enters a process-wide table, which gives it an id
 * and a hold, and then goes out through the channel's SentSurfaces with that id in the message.
 * The id later comes back through releaseSend, which ends the hold; a failed send ends its own at
 * once. Channels share the one table and its bound, so each entry records the channel it belongs
 * to.
 */
#include "transport/OutstandingSends.h"

#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <PlatformTesting/CameradTesting.h>

#include <map>
#include <vector>

#include "TovelinThreadSafety.h"
#include "core/Immortal.h"
#include "transport/ReceivedSurfaces.h"

namespace platform::transport {
namespace {

class SendTable {
 public:
  // The send's id, or 0 when kMaxUnreleasedSends are out already.
  uint64_t add(IOSurfaceRef surface, uint64_t channelId) {
    uint64_t id;
    {
      tovelin::MutexLock guard(mutex_);
      // Tested under the same lock as the insert, so concurrent senders cannot pass the bound
      // together: with 39 out, one of two gets an id and the other 0.
      if (sends_.size() >= kMaxUnreleasedSends) return 0;
      id = ++lastId_;
      sends_.emplace(id, Entry{surface, channelId});
    }
    CFRetain(surface);
    IOSurfaceIncrementUseCount(surface);
    return id;
  }

  void release(uint64_t channelId, uint64_t id) {
    IOSurfaceRef surface = nullptr;
    {
      tovelin::MutexLock guard(mutex_);
      auto found = sends_.find(id);
      // Ids are unique across channels, but the peer names them, so the channel must match too. A
      // repeated release finds no entry and cannot drop the use count twice.
      if (found == sends_.end() || found->second.channelId != channelId) return;
      surface = found->second.surface;
      sends_.erase(found);
    }
    giveBack(surface);
  }

  void releaseChannel(uint64_t channelId) {
    // A surface sent twice on the channel is listed twice, since each send took a hold of its own.
    std::vector<IOSurfaceRef> surfaces;
    {
      tovelin::MutexLock guard(mutex_);
      for (auto it = sends_.begin(); it != sends_.end();) {
        if (it->second.channelId == channelId) {
          surfaces.push_back(it->second.surface);
          it = sends_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (IOSurfaceRef surface : surfaces) giveBack(surface);
  }

  size_t size() {
    tovelin::MutexLock guard(mutex_);
    return sends_.size();
  }

 private:
  // The pointer does not manage its reference: whoever erases an entry must pass its surface to
  // giveBack exactly once.
  struct Entry {
    IOSurfaceRef surface;
    uint64_t channelId;
  };

  // Outside the lock: dropping the use count may run a waiter that sends.
  static void giveBack(IOSurfaceRef surface) {
    // The use count goes first, as the release may destroy the surface.
    IOSurfaceDecrementUseCount(surface);
    CFRelease(surface);
  }

  tovelin::Mutex mutex_;
  std::map<uint64_t, Entry> sends_ TOVELIN_GUARDED_BY(mutex_);
  // Raised before use, so the first id is 1 and 0 stays free to mean refused. Ids are not reused,
  // so a late release cannot hit a newer send.
  uint64_t lastId_ TOVELIN_GUARDED_BY(mutex_) = 0;
};

SendTable& sendTable() {
  static Immortal<SendTable> table;
  return *table;
}

}  // namespace

protocol::FrameInfo describeFrame(IOSurfaceRef surface, CMSampleBufferRef sampleBuffer,
                                  uint64_t hostTimeNanoseconds, uint32_t discontinuity) {
  protocol::FrameInfo info;
  info.surface.width = static_cast<uint32_t>(IOSurfaceGetWidth(surface));
  info.surface.height = static_cast<uint32_t>(IOSurfaceGetHeight(surface));
  info.surface.bytesPerRow = static_cast<uint32_t>(IOSurfaceGetBytesPerRow(surface));
  info.surface.pixelFormat = IOSurfaceGetPixelFormat(surface);
  CMSampleTimingInfo timing{kCMTimeInvalid, kCMTimeInvalid, kCMTimeInvalid};
  // Without timing for the first sample, the three times keep FrameInfo's defaults.
  if (CMSampleBufferGetSampleTimingInfo(sampleBuffer, 0, &timing) == noErr) {
    info.duration = timing.duration;
    info.presentationTime = timing.presentationTimeStamp;
    info.decodeTime = timing.decodeTimeStamp;
  }
  info.hostTimeNanoseconds = hostTimeNanoseconds;
  info.discontinuity = discontinuity;
  return info;
}

namespace {

// Holds the sample buffer's surface for a send, then sends
// encode(sendId, surfaceId, frame, descriptors) on the channel.
template <class Encode>
bool sendHeld(CMSampleBufferRef sampleBuffer, uint64_t hostTimeNanoseconds, uint32_t discontinuity,
              MessageChannel& channel, SentSurfaces& surfaces, Encode&& encode) {
  if (sampleBuffer == nullptr) return false;
  CVImageBufferRef image = CMSampleBufferGetImageBuffer(sampleBuffer);
  IOSurfaceRef surface = image != nullptr ? CVPixelBufferGetIOSurface(image) : nullptr;
  if (surface == nullptr) return false;

  SendTable& table = sendTable();
  uint64_t channelId = channel.channelId();
  // Held before sending, because the message carries the id and the peer may release it before the
  // send call returns.
  uint64_t sendId = table.add(surface, channelId);
  if (sendId == 0) return false;
  protocol::FrameInfo frame =
      describeFrame(surface, sampleBuffer, hostTimeNanoseconds, discontinuity);
  // The surface's descriptor goes only with its first frame on this channel.
  bool sent = surfaces.send(surface, [&](uint64_t surfaceId, std::vector<UniqueFd> descriptors) {
    return encode(sendId, surfaceId, frame, std::move(descriptors));
  });
  // Releasing by id does nothing if the channel's end has already settled this send.
  if (!sent) {
    table.release(channelId, sendId);
    return false;
  }
  return true;
}

}  // namespace

bool sendSinkBuffer(uint64_t consumeId, CMSampleBufferRef sampleBuffer,
                    uint64_t hostTimeNanoseconds, MessageChannel& link, SentSurfaces& surfaces) {
  return sendHeld(sampleBuffer, hostTimeNanoseconds, 0, link, surfaces,
                  [&](uint64_t sendId, uint64_t surfaceId, const protocol::FrameInfo& frame,
                      std::vector<UniqueFd> descriptors) {
                    return protocol::encodeMessage(
                        protocol::MessageKind::SinkBufferSent, 0,
                        protocol::SinkBufferMessage{consumeId, sendId, surfaceId, frame},
                        std::move(descriptors));
                  });
}

// Only a snapshot: another thread may take the last place before the caller sends, so
// sendSinkBuffer can still be refused.
bool canSendMore() { return sendTable().size() < kMaxUnreleasedSends; }

void releaseSend(uint64_t channelId, uint64_t sendId) { sendTable().release(channelId, sendId); }

void releaseChannelSends(uint64_t channelId) { sendTable().releaseChannel(channelId); }

}  // namespace platform::transport

// Counts sends, not distinct surfaces: one surface out twice counts as 2.
size_t platform_testing::outstandingSendCount() { return platform::transport::sendTable().size(); }

size_t platform_testing::sentSurfaceCount() {
  return platform::transport::SentSurfaces::countEverywhere();
}

size_t platform_testing::receivedSurfaceCount() {
  return platform::transport::ReceivedSurfaces::countEverywhere();
}

size_t platform_testing::askToForgetReceivedSurfaces() {
  return platform::transport::ReceivedSurfaces::askToForgetAllEverywhere();
}
