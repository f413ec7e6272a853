#include "CameraNode.h"

#include <CoreVideo/CoreVideo.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <cstdio>

#include "NodeIdentity.h"

namespace camera_pipewire {
namespace {

constexpr struct {
  VideoLayout layout;
  spa_video_format format;
} kOffered[] = {
    // BGRx first: a consumer that takes either gets the camera's own bytes.
    {VideoLayout::BGRx, SPA_VIDEO_FORMAT_BGRx},
    {VideoLayout::YUY2, SPA_VIDEO_FORMAT_YUY2},
};

const spa_pod* buildFormat(spa_pod_builder* builder, spa_video_format format) {
  spa_video_info_raw info{};
  info.format = format;
  info.size = SPA_RECTANGLE(CameraNode::kWidth, CameraNode::kHeight);
  info.framerate = SPA_FRACTION(CameraNode::kFps, 1);
  return spa_format_video_raw_build(builder, SPA_PARAM_EnumFormat, &info);
}

// The node's own buffers: enough for the frames of surfaces not bound yet,
// and all of a YUY2 consumer's frames, while others are still with consumers.
constexpr int kOwnedBuffers = 4;
// At most how many surfaces have a descriptor ready for binding: twice
// what the host's pool recycles.
constexpr size_t kMaxKnownSurfaces = 32;
// The most buffers asked for; consumers commonly take up to 16.
constexpr int kMaxBuffers = 16;
// A YUY2 consumer's frames all go through the node's own buffers, which
// rotate: fewer of them stay warmer in the cache.
constexpr int kMaxConvertedBuffers = 8;

void buildFormats(spa_pod_builder* builder, const spa_pod* (&formats)[std::size(kOffered)]) {
  for (size_t i = 0; i < std::size(kOffered); ++i)
    formats[i] = buildFormat(builder, kOffered[i].format);
}

// At most how many frames a surface stays held after its buffer left the
// set: as long as a consumer could keep a buffer from a producer rotating 16.
// It is held as long as consumers have kept buffers so far, and two frames more.
constexpr uint64_t kRetiredHoldFrames = 16;

// How long a renegotiation may keep the node paused before the pause counts
// as every consumer gone.
constexpr timespec kRenegotiationGrace{2, 0};
// How long buffers may take once a format is set or streaming starts: they
// normally come within milliseconds, before streaming starts.
constexpr timespec kBuffersGrace{0, 250'000'000};
// At most how often in a row the formats are offered again for want of
// buffers: should PipeWire never give any, the node must not renegotiate for ever.
constexpr int kMaxOffersForBuffers = 3;
// How many frames the node's own buffer out longest may stay out while no
// other is free before the node takes it back: a second.
constexpr uint64_t kHoldCycles = 30;

int64_t nanosOf(CMTime time) {
  if (CMTIME_IS_INVALID(time) || time.timescale == 0) return 0;
  return static_cast<int64_t>(static_cast<__int128>(time.value) * 1'000'000'000 / time.timescale);
}

// Read access to a sample buffer's pixels for the scope.
class LockedPixels {
 public:
  explicit LockedPixels(CMSampleBufferRef sample) : buffer_(CMSampleBufferGetImageBuffer(sample)) {
    if (buffer_ == nullptr ||
        CVPixelBufferGetPixelFormatType(buffer_) != kCVPixelFormatType_32BGRA ||
        CVPixelBufferLockBaseAddress(buffer_, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) {
      buffer_ = nullptr;
      return;
    }
    pixels_ = SourcePixels{static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(buffer_)),
                           CVPixelBufferGetBytesPerRow(buffer_),
                           static_cast<uint32_t>(CVPixelBufferGetWidth(buffer_)),
                           static_cast<uint32_t>(CVPixelBufferGetHeight(buffer_))};
  }
  ~LockedPixels() {
    if (buffer_ != nullptr) CVPixelBufferUnlockBaseAddress(buffer_, kCVPixelBufferLock_ReadOnly);
  }
  LockedPixels(const LockedPixels&) = delete;
  LockedPixels& operator=(const LockedPixels&) = delete;

  // A null base when the frame cannot be read as BGRA.
  const SourcePixels& pixels() const { return pixels_; }

 private:
  CVPixelBufferRef buffer_;
  SourcePixels pixels_{nullptr, 0, 0, 0};
};

}  // namespace

CameraNode::CameraNode(Token, std::string name, Events events)
    : name_(std::move(name)), events_(std::move(events)) {}

std::unique_ptr<CameraNode> CameraNode::create(pw_core* core, const std::string& cameraName,
                                               const std::string& uid, Events events,
                                               std::string* error) {
  auto node = std::make_unique<CameraNode>(Token{}, nodeNameForUID(uid), std::move(events));
  pw_properties* properties = pw_properties_new(nullptr, nullptr);
  for (const auto& [key, value] : nodeProperties(cameraName, uid)) {
    pw_properties_set(properties, key.c_str(), value.c_str());
  }
  node->stream_ = pw_stream_new(core, node->name_.c_str(), properties);
  if (node->stream_ == nullptr) {
    *error = "cannot make a PipeWire stream";
    return nullptr;
  }
  static const pw_stream_events kEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = &CameraNode::onStateChanged;
    e.param_changed = &CameraNode::onParamChanged;
    e.process = &CameraNode::onProcess;
    e.add_buffer = &CameraNode::onAddBuffer;
    e.remove_buffer = &CameraNode::onRemoveBuffer;
    return e;
  }();
  pw_stream_add_listener(node->stream_, &node->listener_, &kEvents, node.get());

  node->loop_ = pw_context_get_main_loop(pw_core_get_context(core));
  node->settleTimer_ = pw_loop_add_timer(node->loop_, &CameraNode::onSettleTimeout, node.get());
  node->buffersTimer_ = pw_loop_add_timer(node->loop_, &CameraNode::onBuffersCheck, node.get());
  uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* formats[std::size(kOffered)];
  buildFormats(&builder, formats);
  // A driver: the graph runs when a frame arrives, at the camera's pace.
  const int rc = pw_stream_connect(
      node->stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS), formats,
      std::size(kOffered));
  if (rc < 0) {
    *error = std::string("cannot connect the node: ") + spa_strerror(rc);
    return nullptr;
  }
  return node;
}

CameraNode::~CameraNode() {
  releasePending();
  if (stream_ != nullptr) {
    spa_hook_remove(&listener_);
    pw_stream_destroy(stream_);
  }
  if (settleTimer_ != nullptr) pw_loop_destroy_source(loop_, settleTimer_);
  if (buffersTimer_ != nullptr) pw_loop_destroy_source(loop_, buffersTimer_);
  releaseRetired(true);
  // The frames still held go with the slots.
}

CameraNode::Slot::~Slot() { releaseHeld(); }

void CameraNode::Slot::releaseHeld() {
  if (held != nullptr) CFRelease(held);
  held = nullptr;
}

void CameraNode::releasePending() {
  if (pending_ != nullptr) CFRelease(pending_);
  pending_ = nullptr;
  pendingSurface_.reset();
}

void CameraNode::send(CMSampleBufferRef sample) {
  if (!streaming_ || !layout_) {
    CFRelease(sample);
    return;
  }
  releasePending();
  pending_ = sample;
  if (*layout_ == VideoLayout::BGRx) noteSurface(sample);
  pw_stream_trigger_process(stream_);
}

const ReadOnlyMemory* CameraNode::shareableSurface(CMSampleBufferRef sample, uint64_t identity) {
  if (auto it = shareable_.find(identity); it != shareable_.end()) return &it->second;
  // More than a pool's worth in a few seconds: the rest are copied.
  if (unshareable_.contains(identity) || shareable_.size() >= kMaxKnownSurfaces) return nullptr;
  CVPixelBufferRef pixels = CMSampleBufferGetImageBuffer(sample);
  IOSurfaceRef surface = CVPixelBufferGetIOSurface(pixels);
  const FrameGeometry geometry = *geometryOf(VideoLayout::BGRx, kWidth, kHeight);
  // In place only when the surface's bytes are the frame as consumers
  // expect it: packed rows from the start of the memory.
  bool packed = CVPixelBufferGetPixelFormatType(pixels) == kCVPixelFormatType_32BGRA &&
                CVPixelBufferGetWidth(pixels) == kWidth &&
                CVPixelBufferGetHeight(pixels) == kHeight &&
                CVPixelBufferGetBytesPerRow(pixels) == geometry.stride;
  if (packed &&
      CVPixelBufferLockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly) == kCVReturnSuccess) {
    packed = CVPixelBufferGetBaseAddress(pixels) == IOSurfaceGetBaseAddress(surface);
    CVPixelBufferUnlockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
  } else {
    packed = false;
  }
  std::string why = "not a packed 1280x720 BGRA frame";
  if (packed) {
    Descriptor fd(IOSurfaceCreateFileDescriptor(surface));
    if (std::optional<ReadOnlyMemory> memory = shareReadOnly(fd.get(), geometry.size, &why)) {
      return &shareable_.emplace(identity, std::move(*memory)).first->second;
    }
  }
  // Said once per surface; its frames are copied.
  std::fprintf(stderr, "camera-pipewire: frames of surface %llu are copied: %s\n",
               static_cast<unsigned long long>(identity), why.c_str());
  if (unshareable_.size() > 64) unshareable_.clear();
  unshareable_.insert(identity);
  return nullptr;
}

void CameraNode::noteSurface(CMSampleBufferRef sample) {
  IOSurfaceRef surface = CVPixelBufferGetIOSurface(CMSampleBufferGetImageBuffer(sample));
  if (surface == nullptr) return;
  const uint64_t identity = IOSurfaceGetGlobalIdentity(surface);
  if (shareableSurface(sample, identity) == nullptr) return;
  pendingSurface_ = identity;
  const auto now = SurfaceBindings::Clock::now();
  bindings_.frameIn(identity, now);
  for (uint64_t gone : bindings_.forgetIdle(now)) shareable_.erase(gone);
  if (bindings_.renegotiationDue(now)) renegotiate();
}

void CameraNode::renegotiate() {
  ++counters_.renegotiations;
  // Buffers are only made again with a new format: offering the formats
  // once more makes every consumer settle on one again (the same one), and
  // the new buffer set follows from it.
  plan_ = shareablePart(bindings_.replan(SurfaceBindings::Clock::now()));
  offerFormats();
}

void CameraNode::offerFormats() {
  renegotiating_ = true;
  uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* formats[std::size(kOffered)];
  buildFormats(&builder, formats);
  pw_stream_update_params(stream_, formats, std::size(kOffered));
}

void CameraNode::checkBuffersSoon() {
  timespec grace = kBuffersGrace;
  pw_loop_update_timer(loop_, buffersTimer_, &grace, nullptr, false);
}

void CameraNode::onBuffersCheck(void* data, uint64_t) {
  auto* node = static_cast<CameraNode*>(data);
  if (!node->streaming_ || !node->layout_ || node->buffers_ > 0) return;
  if (node->offersForBuffers_ == kMaxOffersForBuffers) return;
  ++node->offersForBuffers_;
  ++node->counters_.buffersLost;
  std::fprintf(stderr, "camera-pipewire: streaming without buffers; offering the formats again\n");
  node->offerFormats();
}

void CameraNode::onSettleTimeout(void* data, uint64_t) {
  auto* node = static_cast<CameraNode*>(data);
  node->renegotiating_ = false;
  if (!node->streaming_) return;
  node->releaseRetired(true);
  node->streaming_ = false;
  if (node->events_.consumersActive) node->events_.consumersActive(false);
}

void CameraNode::onStateChanged(void* data, pw_stream_state, pw_stream_state state,
                                const char* error) {
  auto* node = static_cast<CameraNode*>(data);
  if (!node->listed_ && (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING)) {
    node->listed_ = true;
    if (node->events_.listed) node->events_.listed(pw_stream_get_node_id(node->stream_));
  }
  const bool streaming = state == PW_STREAM_STATE_STREAMING;
  if (!streaming) node->releasePending();
  if (streaming) {
    node->renegotiating_ = false;
    pw_loop_update_timer(node->loop_, node->settleTimer_, nullptr, nullptr, false);
    node->checkBuffersSoon();
  } else if (node->renegotiating_ && node->streaming_ && state == PW_STREAM_STATE_PAUSED) {
    // Paused by the node's own renegotiation: the consumers come back.
    timespec grace = kRenegotiationGrace;
    pw_loop_update_timer(node->loop_, node->settleTimer_, &grace, nullptr, false);
    return;
  }
  if (!streaming) {
    node->releaseRetired(true);  // nobody left to read them
    node->takeBackAll();
  }
  if (streaming != node->streaming_) {
    if (streaming) node->bindings_.restartSpacing();
    node->streaming_ = streaming;
    if (node->events_.consumersActive) node->events_.consumersActive(streaming);
  }
  if (state == PW_STREAM_STATE_ERROR && node->events_.failed) {
    node->events_.failed(error != nullptr ? error : "unknown error");
  }
}

void CameraNode::onParamChanged(void* data, uint32_t id, const spa_pod* param) {
  auto* node = static_cast<CameraNode*>(data);
  if (id != SPA_PARAM_Format) return;
  node->layout_.reset();
  if (param == nullptr) return;  // the format was cleared: no consumer any longer
  spa_video_info_raw info{};
  uint32_t mediaType = 0;
  uint32_t mediaSubtype = 0;
  if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
      mediaSubtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &info) < 0) {
    return;
  }
  for (const auto& offered : kOffered) {
    if (offered.format == info.format) node->layout_ = offered.layout;
  }
  if (!node->layout_) return;
  node->sendBufferParams();
  if (node->streaming_) node->checkBuffersSoon();
}

std::vector<uint64_t> CameraNode::shareablePart(const std::vector<uint64_t>& surfaces) const {
  std::vector<uint64_t> part;
  for (uint64_t surface : surfaces) {
    if (part.size() + kOwnedBuffers == kMaxBuffers) break;
    if (shareable_.contains(surface)) part.push_back(surface);
  }
  return part;
}

void CameraNode::sendBufferParams() {
  const FrameGeometry geometry = *geometryOf(*layout_, kWidth, kHeight);
  if (*layout_ != VideoLayout::BGRx) {
    plan_.clear();
  } else if (!renegotiating_) {
    plan_ = shareablePart(bindings_.plan(SurfaceBindings::Clock::now()));
  }
  const int count = kOwnedBuffers + static_cast<int>(plan_.size());

  uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[2];
  // Memory the node makes (see onAddBuffer); a consumer that takes fewer
  // buffers leaves some surfaces unbound, and their frames are copied.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(count, 2,
                               *layout_ == VideoLayout::BGRx ? kMaxBuffers : kMaxConvertedBuffers),
      SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
      SPA_POD_Int(static_cast<int>(geometry.size)), SPA_PARAM_BUFFERS_stride,
      SPA_POD_Int(static_cast<int>(geometry.stride)), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
      SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
      SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
  pw_stream_update_params(stream_, params, 2);
}

void CameraNode::onAddBuffer(void* data, pw_buffer* buffer) {
  auto* node = static_cast<CameraNode*>(data);
  ++node->buffers_;
  node->offersForBuffers_ = 0;
  spa_data& memory = buffer->buffer->datas[0];
  if (buffer->buffer->n_datas < 1 || (memory.type & (1u << SPA_DATA_MemFd)) == 0 ||
      !node->layout_) {
    return;  // left without memory: never filled
  }
  auto slot = std::make_unique<Slot>();
  slot->buffer = buffer;
  const size_t owned = static_cast<size_t>(std::count_if(
      node->slots_.begin(), node->slots_.end(), [](const auto& s) { return !s->surface; }));
  // The node's own buffers first, so that a consumer taking fewer buffers
  // than asked still leaves room for every frame.
  if (owned >= kOwnedBuffers) {
    for (uint64_t surface : node->plan_) {
      const bool bound = std::any_of(node->slots_.begin(), node->slots_.end(),
                                     [surface](const auto& s) { return s->surface == surface; });
      auto it = node->shareable_.find(surface);
      if (bound || it == node->shareable_.end()) continue;
      slot->surfaceMemory = it->second.fd.duplicate();
      if (!slot->surfaceMemory.valid()) continue;
      slot->surface = surface;
      memory.fd = slot->surfaceMemory.get();
      memory.maxsize = static_cast<uint32_t>(it->second.size);
      memory.data = nullptr;
      break;
    }
  }
  if (!slot->surface) {
    std::string why;
    std::optional<OwnedFrameMemory> made =
        OwnedFrameMemory::make(geometryOf(*node->layout_, kWidth, kHeight)->size, &why);
    if (!made) {
      std::fprintf(stderr, "camera-pipewire: %s\n", why.c_str());
      return;
    }
    slot->owned.emplace(std::move(*made));
    memory.fd = slot->owned->fd();
    memory.maxsize = static_cast<uint32_t>(slot->owned->size());
    memory.data = slot->owned->data();
  }
  memory.type = SPA_DATA_MemFd;
  // Consumers map it for reading; the seals would refuse them anything else.
  memory.flags = SPA_DATA_FLAG_READABLE;
  memory.mapoffset = 0;
  buffer->user_data = slot.get();
  node->slots_.push_back(std::move(slot));
}

void CameraNode::onRemoveBuffer(void* data, pw_buffer* buffer) {
  auto* node = static_cast<CameraNode*>(data);
  --node->buffers_;
  // A consumer may still read a buffer of the old set after a renegotiation
  // (its own mapping outlives the set): its surface stays held a while.
  if (auto* slot = static_cast<Slot*>(buffer->user_data);
      slot != nullptr && slot->held != nullptr) {
    node->retired_.push_back({slot->held, node->queued_});
    slot->held = nullptr;
  }
  std::erase_if(node->slots_, [buffer](const auto& slot) { return slot->buffer == buffer; });
  buffer->user_data = nullptr;
}

void CameraNode::releaseRetired(bool all) {
  // As many frames as consumers have kept a buffer so far, and a margin.
  const uint64_t hold = std::min(kRetiredHoldFrames, deepestHold_ + 2);
  std::erase_if(retired_, [&](const Retired& retired) {
    if (!all && queued_ - retired.at < hold) return false;
    CFRelease(retired.sample);
    return true;
  });
}

void CameraNode::reclaim() {
  while (pw_buffer* buffer = pw_stream_dequeue_buffer(stream_)) {
    if (auto* slot = static_cast<Slot*>(buffer->user_data)) {
      if (slot->queuedAt) deepestHold_ = std::max(deepestHold_, queued_ - *slot->queuedAt);
      slot->queuedAt.reset();
      slot->free = true;
      slot->freedAt = ++reclaimed_;
      slot->releaseHeld();
    }
  }
}

void CameraNode::takeBackAll() {
  // Only the buffers sent and not given back: the rest PipeWire has, and
  // they are dequeued before the next frame is written (dequeuing from the
  // paused stream here left the node without process calls after it).
  for (const auto& slot : slots_) {
    if (slot->free || !slot->queuedAt) continue;
    ++counters_.takenBack;
    slot->free = true;
    slot->queuedAt.reset();
    slot->freedAt = ++reclaimed_;
    slot->releaseHeld();
  }
}

CameraNode::Slot* CameraNode::overheldSlot(std::optional<uint64_t> surface) {
  Slot* oldest = nullptr;
  uint64_t out = 0;
  for (const auto& slot : slots_) {
    if (slot->free || slot->surface != surface || (!surface && !slot->owned)) continue;
    ++out;
    if (oldest == nullptr || slot->sentInCycle < oldest->sentInCycle) oldest = slot.get();
  }
  // Out for kHoldCycles frames: far longer than a consumer that reads its
  // frames keeps one. Sooner, a consumer holding a few frames in its own
  // pipeline (pipewiresrc) would be handed one of them again, and ends.
  if (oldest == nullptr || cycles_ - oldest->sentInCycle < std::max<uint64_t>(out, kHoldCycles)) {
    return nullptr;
  }
  ++counters_.takenBack;
  oldest->releaseHeld();
  oldest->queuedAt.reset();
  return oldest;
}

CameraNode::Slot* CameraNode::freeSlot(std::optional<uint64_t> surface) {
  // The one back the longest, as PipeWire's own queue would hand it: a
  // consumer that reads a little after giving a buffer back still finds it.
  Slot* oldest = nullptr;
  for (const auto& slot : slots_) {
    if (!slot->free || slot->surface != surface || (!surface && !slot->owned)) continue;
    if (oldest == nullptr || slot->freedAt < oldest->freedAt) oldest = slot.get();
  }
  return oldest;
}

void CameraNode::onProcess(void* data) {
  auto* node = static_cast<CameraNode*>(data);
  if (node->pending_ == nullptr || !node->layout_) return;
  node->reclaim();
  ++node->cycles_;
  Slot* slot = node->pendingSurface_ ? node->freeSlot(node->pendingSurface_) : nullptr;
  const bool inPlace = slot != nullptr;
  if (slot == nullptr) slot = node->freeSlot(std::nullopt);
  if (slot == nullptr) slot = node->overheldSlot(std::nullopt);
  if (slot == nullptr) {
    ++node->counters_.noBuffer;
    node->releasePending();
    return;
  }
  spa_buffer* spaBuffer = slot->buffer->buffer;
  spa_data& target = spaBuffer->datas[0];
  const FrameGeometry geometry = *geometryOf(*node->layout_, kWidth, kHeight);
  size_t written = 0;
  if (inPlace) {
    written = geometry.size;
  } else {
    LockedPixels locked(node->pending_);
    const SourcePixels& pixels = locked.pixels();
    if (pixels.width == kWidth && pixels.height == kHeight) {
      written = writeFrame(pixels, *node->layout_, slot->owned->data(), slot->owned->size(),
                           geometry.stride);
    }
  }
  if (written == 0) {
    ++node->counters_.unwritable;
  } else if (*node->layout_ == VideoLayout::BGRx) {
    ++node->counters_.sentBGRx;
    if (inPlace) ++node->counters_.sentInPlace;
  } else {
    ++node->counters_.sentYUY2;
  }
  if (auto* header = static_cast<spa_meta_header*>(
          spa_buffer_find_meta_data(spaBuffer, SPA_META_Header, sizeof(spa_meta_header)))) {
    header->flags = written == 0 ? SPA_META_HEADER_FLAG_CORRUPTED : 0;
    header->pts = nanosOf(CMSampleBufferGetPresentationTimeStamp(node->pending_));
    header->dts_offset = 0;
    header->seq = node->counters_.sentBGRx + node->counters_.sentYUY2;
  }
  target.chunk->offset = 0;
  target.chunk->size = static_cast<uint32_t>(written);
  target.chunk->stride = static_cast<int32_t>(geometry.stride);
  target.chunk->flags = written == 0 ? SPA_CHUNK_FLAG_CORRUPTED : 0;
  if (inPlace) {
    // The host may not write this surface again until consumers are done.
    slot->held = node->pending_;
    node->pending_ = nullptr;
    node->pendingSurface_.reset();
  } else {
    node->releasePending();
  }
  slot->free = false;
  slot->queuedAt = node->queued_;
  slot->sentInCycle = node->cycles_;
  // Refused when PipeWire still has it queued after all (a buffer taken
  // back that was on its way home): it comes back by reclaim.
  if (pw_stream_queue_buffer(node->stream_, slot->buffer) < 0) return;
  ++node->queued_;
  node->releaseRetired(false);
}

}  // namespace camera_pipewire
