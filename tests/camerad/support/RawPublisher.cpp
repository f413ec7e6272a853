#include "RawPublisher.h"

#include <future>

namespace camerad_testing {

void RawPublisherTest::SetUp() {
  CameradTest::SetUp();
  extension_ = greetedConnection(camerad_->socketPath());
  ASSERT_TRUE(extension_);
  auto camera = publishRawCamera(extension_.get(), direction_);
  ASSERT_TRUE(camera);
  device_ = camera->device;
  stream_ = camera->stream;
}

void RawPublisherTest::TearDown() {
  if (queue_ != nullptr) {
    CMSimpleQueueRef ended = nullptr;
    if (CMIOStreamCopyBufferQueue(stream_, nullptr, nullptr, &ended) == 0 && ended)
      CFRelease(ended);
    while (const void* left = CMSimpleQueueDequeue(queue_)) CFRelease(left);
    CFRelease(queue_);
  }
  CameradTest::TearDown();
}

platform::UniqueFd RawPublisherTest::startFromThisProcess(CMIODeviceStreamQueueAlteredProc callback,
                                                          void* refCon) {
  if (CMIOStreamCopyBufferQueue(stream_, callback, refCon, &queue_) != 0) return {};
  auto started =
      std::async(std::launch::async, [this] { return CMIODeviceStartStream(device_, stream_); });
  platform::UniqueFd link = answerClientStart(extension_.get());
  if (started.get() != 0) return {};
  return link;
}

}  // namespace camerad_testing
