#include "transport/OutstandingSends.h"

#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <PlatformTesting/CameradTesting.h>

#include <map>
#include <vector>

#include "TovelinThreadSafety.h"
#include "core/Immortal.h"
#include "transport/Connection.h"

namespace platform::transport {
namespace {

class SendTable {
 public:
  SendTable() {
    Connection& connection = Connection::shared();
    connection.setEventHandler(MessageKind::SendReleased, [this](Message&& message, uint64_t) {
      FrameTicket ticket;
      if (decodePayload(message, ticket)) release(ticket.id);
    });
    connection.addDisconnectObserver(
        [this](uint64_t generation) { releaseGeneration(generation); });
  }

  uint64_t add(IOSurfaceRef surface, uint64_t generation) {
    CFRetain(surface);
    IOSurfaceIncrementUseCount(surface);
    tovelin::MutexLock guard(mutex_);
    uint64_t id = ++lastId_;
    sends_.emplace(id, Entry{surface, generation});
    return id;
  }

  void release(uint64_t id) {
    IOSurfaceRef surface = nullptr;
    {
      tovelin::MutexLock guard(mutex_);
      auto found = sends_.find(id);
      if (found == sends_.end()) return;
      surface = found->second.surface;
      sends_.erase(found);
    }
    giveBack(surface);
  }

  void releaseGeneration(uint64_t generation) {
    std::vector<IOSurfaceRef> surfaces;
    {
      tovelin::MutexLock guard(mutex_);
      for (auto it = sends_.begin(); it != sends_.end();) {
        if (it->second.generation == generation) {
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
  struct Entry {
    IOSurfaceRef surface;
    uint64_t generation;
  };

  // Outside the lock: dropping the use count may run a waiter that sends.
  static void giveBack(IOSurfaceRef surface) {
    IOSurfaceDecrementUseCount(surface);
    CFRelease(surface);
  }

  tovelin::Mutex mutex_;
  std::map<uint64_t, Entry> sends_ TOVELIN_GUARDED_BY(mutex_);
  uint64_t lastId_ TOVELIN_GUARDED_BY(mutex_) = 0;
};

SendTable& sendTable() {
  static Immortal<SendTable> table;
  return *table;
}

}  // namespace

FrameInfo describeFrame(IOSurfaceRef surface, CMSampleBufferRef sampleBuffer,
                        uint64_t hostTimeNanoseconds, uint32_t discontinuity) {
  FrameInfo info;
  info.surface.width = static_cast<uint32_t>(IOSurfaceGetWidth(surface));
  info.surface.height = static_cast<uint32_t>(IOSurfaceGetHeight(surface));
  info.surface.bytesPerRow = static_cast<uint32_t>(IOSurfaceGetBytesPerRow(surface));
  info.surface.pixelFormat = IOSurfaceGetPixelFormat(surface);
  CMSampleTimingInfo timing{kCMTimeInvalid, kCMTimeInvalid, kCMTimeInvalid};
  if (CMSampleBufferGetSampleTimingInfo(sampleBuffer, 0, &timing) == noErr) {
    info.duration = timing.duration;
    info.presentationTime = timing.presentationTimeStamp;
    info.decodeTime = timing.decodeTimeStamp;
  }
  info.hostTimeNanoseconds = hostTimeNanoseconds;
  info.discontinuity = discontinuity;
  return info;
}

bool sendSurface(MessageKind kind, uint32_t streamId, CMSampleBufferRef sampleBuffer,
                 uint64_t hostTimeNanoseconds, uint32_t discontinuity, uint64_t generation) {
  if (sampleBuffer == nullptr || generation == 0) return false;
  CVImageBufferRef image = CMSampleBufferGetImageBuffer(sampleBuffer);
  IOSurfaceRef surface = image != nullptr ? CVPixelBufferGetIOSurface(image) : nullptr;
  if (surface == nullptr) return false;
  std::vector<UniqueFd> descriptors;
  descriptors.emplace_back(IOSurfaceCreateFileDescriptor(surface));
  if (!descriptors[0].valid()) return false;

  SendTable& table = sendTable();
  uint64_t sendId = table.add(surface, generation);
  FrameMessage frame{streamId, sendId,
                     describeFrame(surface, sampleBuffer, hostTimeNanoseconds, discontinuity)};
  if (!Connection::shared().send(generation,
                                 encodeMessage(kind, 0, frame, std::move(descriptors)))) {
    table.release(sendId);
    return false;
  }
  return true;
}

}  // namespace platform::transport

size_t platform_testing::outstandingSendCount() { return platform::transport::sendTable().size(); }
