// The camera's output stream as the exporter reads it: started through the
// CoreMediaIO device interface, its frames landing in the stream's buffer
// queue, and a wake-up on an eventfd for each one.
//
// Thread-safety: construct, take frames and destroy on one thread; the
// queue-altered callback runs on a framework thread and only writes to the
// eventfd.
#pragma once

#include <CoreMedia/CoreMedia.h>
#include <CoreMediaIO/CMIOHardware.h>

#include <cstdint>
#include <string>

namespace camera_pipewire {

class CameraFeed {
 public:
  // `wakeFd` is an eventfd that outlives the feed.
  CameraFeed(CMIODeviceID device, CMIOStreamID stream, int wakeFd);
  // Stops the stream, ends the callback registration and releases every
  // frame still queued.
  ~CameraFeed();
  CameraFeed(const CameraFeed&) = delete;
  CameraFeed& operator=(const CameraFeed&) = delete;

  // Empty on success, else what failed.
  std::string start();

  // The newest queued frame, owned by the caller, or null; older frames
  // still queued are released and counted in *skipped.
  CMSampleBufferRef takeNewest(uint64_t* skipped);

 private:
  static void queueAltered(CMIOStreamID, void*, void* refCon);

  CMIODeviceID device_;
  CMIOStreamID stream_;
  int wakeFd_;
  CMSimpleQueueRef queue_ = nullptr;
  bool started_ = false;
};

}  // namespace camera_pipewire
