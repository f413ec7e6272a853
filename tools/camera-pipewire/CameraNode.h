// The camera as one PipeWire node: a Video/Source stream that drives its
// graph with the camera's frames. It offers 1280x720 at 30/1 in BGRx and
// YUY2, sizes its buffers for the layout a consumer picks, and writes each
// frame it is handed into one buffer (one copy, or one conversion).
//
// Whether anyone is streaming is PipeWire's own word: the node runs while at
// least one link to it is active and pauses when the last one goes, however
// many came and went in between. The node is only ever told about frames; it
// keeps no timer of its own, so a consumer that links late finds the same
// path as the first one did.
//
// Thread-safety: every call and callback on the thread of the PipeWire loop
// the core belongs to (the stream is made without real-time processing).
#pragma once

#include <CoreMedia/CoreMedia.h>
#include <pipewire/pipewire.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FrameWriter.h"

namespace camera_pipewire {

struct NodeCounters {
  uint64_t sentBGRx = 0;
  uint64_t sentYUY2 = 0;
  uint64_t noBuffer = 0;    // a frame came while every buffer was with consumers
  uint64_t unwritable = 0;  // a frame that was not 1280x720 BGRA, or a buffer too small
};

class CameraNode {
 public:
  struct Events {
    // The node has its id in the graph: it is listed now.
    std::function<void(uint32_t nodeId)> listed;
    // At least one consumer streams (true), or none any longer (false).
    std::function<void(bool)> consumersActive;
    // The stream failed; the node is of no use any more.
    std::function<void(const std::string&)> failed;
  };

  static constexpr uint32_t kWidth = 1280;
  static constexpr uint32_t kHeight = 720;
  static constexpr uint32_t kFps = 30;

  // Connects a new node for the camera `cameraName` with the device UID `uid`.
  // Empty (with *error) when PipeWire refused it.
  static std::unique_ptr<CameraNode> create(pw_core* core, const std::string& cameraName,
                                            const std::string& uid, Events events,
                                            std::string* error);
  // Disconnects the node: PipeWire removes it from the graph.
  ~CameraNode();

 private:
  struct Token {};

 public:
  CameraNode(Token, std::string name, Events events);
  CameraNode(const CameraNode&) = delete;
  CameraNode& operator=(const CameraNode&) = delete;

  const std::string& name() const { return name_; }
  bool streaming() const { return streaming_; }
  const NodeCounters& counters() const { return counters_; }

  // Sends one frame (takes the reference) in the next cycle of the graph; a
  // frame still waiting for its cycle is replaced. Dropped while nobody streams.
  void send(CMSampleBufferRef sample);

 private:
  static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state,
                             const char* error);
  static void onParamChanged(void* data, uint32_t id, const spa_pod* param);
  static void onProcess(void* data);

  void releasePending();

  std::string name_;
  Events events_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  std::optional<VideoLayout> layout_;
  bool streaming_ = false;
  bool listed_ = false;
  CMSampleBufferRef pending_ = nullptr;
  NodeCounters counters_;
};

}  // namespace camera_pipewire
