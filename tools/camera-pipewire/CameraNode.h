// The camera as one PipeWire node: a Video/Source stream that drives its
// graph with the camera's frames. It offers 1280x720 at 30/1 in BGRx and
// YUY2 and makes its buffers' memory itself. For a BGRx consumer, buffers are
// the received surfaces themselves (see SurfaceBindings): a frame in a bound
// surface goes out without a copy, its sample buffer held until PipeWire
// gives the buffer back so that the host cannot write the surface while a
// consumer reads it. A frame in any other surface, and every YUY2 frame, is
// written into one of the node's own buffers (one copy, or one conversion).
//
// Whether anyone is streaming is PipeWire's own word: the node runs while at
// least one link to it is active and pauses when the last one goes, however
// many came and went in between. The node is only ever told about frames; it
// keeps no frame timer of its own, so a consumer that links late finds the
// same path as the first one did. Its two timers serve its own
// renegotiations: one ends their grace (the pause they cause is not taken
// for consumers leaving unless it lasts), the other makes sure buffers
// came. A consumer that leaves while the node renegotiates can make PipeWire
// stream the node on without any, which starves every other consumer until
// something renegotiates again; the node then offers its formats once more.
// A buffer counts as back once
// no consumer streams any longer; and when none is free, the one out longest
// is taken back and filled again once it has been out a second: a consumer
// that holds every buffer it gets slows the others but no longer starves them.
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
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "FrameWriter.h"
#include "SharedFrameMemory.h"
#include "SurfaceBindings.h"

namespace camera_pipewire {

struct NodeCounters {
  uint64_t sentBGRx = 0;
  uint64_t sentInPlace = 0;  // of sentBGRx: the received surface itself, no copy
  uint64_t sentYUY2 = 0;
  uint64_t renegotiations = 0;  // buffer sets asked for again after the surfaces changed
  uint64_t buffersLost = 0;     // streaming went on without buffers; formats offered again
  uint64_t noBuffer = 0;        // a frame came while every buffer was with consumers
  uint64_t unwritable = 0;      // a frame that was not 1280x720 BGRA, or a buffer too small
  uint64_t takenBack = 0;       // buffers a consumer kept while none was free, or left with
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
  static void onAddBuffer(void* data, pw_buffer* buffer);
  static void onRemoveBuffer(void* data, pw_buffer* buffer);
  static void onSettleTimeout(void* data, uint64_t expirations);
  static void onBuffersCheck(void* data, uint64_t expirations);

  // One PipeWire buffer: a bound surface's memory, or the node's own.
  struct Slot {
    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();
    void releaseHeld();

    pw_buffer* buffer = nullptr;
    std::optional<uint64_t> surface;        // bound: the surface's identity
    Descriptor surfaceMemory;               // bound: what consumers map
    std::optional<OwnedFrameMemory> owned;  // otherwise: written here
    CMSampleBufferRef held = nullptr;       // the frame a consumer may be reading
    bool free = false;                      // dequeued, ours to fill
    std::optional<uint64_t> queuedAt;       // the node's queued_ when it was sent
    uint64_t sentInCycle = 0;               // the node's cycles_ when it was sent
    uint64_t freedAt = 0;                   // the node's reclaimed_ when it came back
  };

  void releasePending();
  // Every buffer counts as back: nobody is streaming to read them.
  void takeBackAll();
  // The node's own buffer out longest, once it has been out kHoldCycles frames.
  Slot* overheldSlot(std::optional<uint64_t> surface);
  // Remembers the surface of the pending frame when consumers could read it in place.
  void noteSurface(CMSampleBufferRef sample);
  void sendBufferParams();
  // The surfaces of `surfaces` consumers may map, as many as the buffers can bind.
  std::vector<uint64_t> shareablePart(const std::vector<uint64_t>& surfaces) const;
  // Asks for a new buffer set, bound to the surfaces in use now.
  void renegotiate();
  // Offers the formats again: every consumer settles on one once more, and
  // the buffers for the current plan follow.
  void offerFormats();
  // Offers the formats again a while from now should streaming have no buffers then.
  void checkBuffersSoon();
  // Lets go of the surfaces of removed buffers held long enough (or all).
  void releaseRetired(bool all);
  // Takes back every buffer PipeWire has done with.
  void reclaim();
  Slot* freeSlot(std::optional<uint64_t> surface);
  // The consumers' read-only descriptor of the surface behind `sample`, made on its first frame.
  const ReadOnlyMemory* shareableSurface(CMSampleBufferRef sample, uint64_t identity);

  std::string name_;
  Events events_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  pw_loop* loop_ = nullptr;
  spa_source* settleTimer_ = nullptr;  // ends a renegotiation's grace
  spa_source* buffersTimer_ = nullptr;  // runs checkBuffersSoon's check
  size_t buffers_ = 0;                  // PipeWire buffers added and not removed
  int offersForBuffers_ = 0;            // offered again in a row, and no buffer came
  bool renegotiating_ = false;
  std::optional<VideoLayout> layout_;
  bool streaming_ = false;
  bool listed_ = false;
  CMSampleBufferRef pending_ = nullptr;
  std::optional<uint64_t> pendingSurface_;  // set when the pending frame could go in place
  NodeCounters counters_;
  SurfaceBindings bindings_;
  std::vector<uint64_t> plan_;  // the surfaces the buffers asked for last should be
  std::unordered_map<uint64_t, ReadOnlyMemory> shareable_;
  std::unordered_set<uint64_t> unshareable_;
  std::vector<std::unique_ptr<Slot>> slots_;
  struct Retired {
    CMSampleBufferRef sample;
    uint64_t at;  // queued_ when its buffer was removed
  };
  std::vector<Retired> retired_;
  uint64_t queued_ = 0;       // frames handed to PipeWire
  uint64_t cycles_ = 0;       // frames that had a cycle, with a buffer or not
  uint64_t reclaimed_ = 0;    // buffers PipeWire gave back
  uint64_t deepestHold_ = 0;  // the most frames sent while a consumer kept one buffer
};

}  // namespace camera_pipewire
