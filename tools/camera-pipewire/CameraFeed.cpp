/*
 * Starts a camera stream and passes its frames on from a queue. The callback only signals the
 * eventfd; the reader then calls takeNewest, which empties the queue, so a later wake-up may find
 * nothing.
 */
#include "CameraFeed.h"

#include <unistd.h>

#include "CmioClient.h"

namespace camera_pipewire {

CameraFeed::CameraFeed(CMIODeviceID device, CMIOStreamID stream, int wakeFd)
    : device_(device), stream_(stream), wakeFd_(wakeFd) {}

CameraFeed::~CameraFeed() {
  // A camera that has gone answers with an error; there is nothing left to stop then.
  if (started_) CMIODeviceStopStream(device_, stream_);
  if (queue_ != nullptr) {
    // Comes before the queue is drained and released, since the registration holds the address of
    // wakeFd_, a member of this object.
    tools::endQueueRegistration(stream_);
    while (const void* element = CMSimpleQueueDequeue(queue_)) CFRelease(element);
    CFRelease(queue_);
  }
}

void CameraFeed::queueAltered(CMIOStreamID, void*, void* refCon) {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = write(*static_cast<const int*>(refCon), &one, sizeof(one));
}

std::string CameraFeed::start() {
  std::string failure =
      tools::startStreamWithQueue(device_, stream_, &CameraFeed::queueAltered, &wakeFd_, &queue_);
  started_ = failure.empty();
  return failure;
}

CMSampleBufferRef CameraFeed::takeNewest(uint64_t* skipped) {
  if (queue_ == nullptr) return nullptr;
  CMSampleBufferRef newest = nullptr;
  // With three frames queued, the first two are released, *skipped grows by 2 and the third is
  // returned.
  while (const void* element = CMSimpleQueueDequeue(queue_)) {
    if (newest != nullptr) {
      CFRelease(newest);
      ++*skipped;
    }
    newest = static_cast<CMSampleBufferRef>(const_cast<void*>(element));
  }
  return newest;
}

}  // namespace camera_pipewire
