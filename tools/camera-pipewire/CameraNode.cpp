#include "CameraNode.h"

#include <CoreVideo/CoreVideo.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>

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
    return e;
  }();
  pw_stream_add_listener(node->stream_, &node->listener_, &kEvents, node.get());

  uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* formats[std::size(kOffered)];
  for (size_t i = 0; i < std::size(kOffered); ++i) {
    formats[i] = buildFormat(&builder, kOffered[i].format);
  }
  // A driver: the graph runs when a frame arrives, at the camera's pace.
  const int rc = pw_stream_connect(
      node->stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), formats,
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
}

void CameraNode::releasePending() {
  if (pending_ != nullptr) CFRelease(pending_);
  pending_ = nullptr;
}

void CameraNode::send(CMSampleBufferRef sample) {
  if (!streaming_ || !layout_) {
    CFRelease(sample);
    return;
  }
  releasePending();
  pending_ = sample;
  pw_stream_trigger_process(stream_);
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
  if (streaming != node->streaming_) {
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
  const FrameGeometry geometry = *geometryOf(*node->layout_, kWidth, kHeight);

  uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[2];
  // Shared memory that PipeWire allocates and maps in every consumer.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
      SPA_PARAM_BUFFERS_size, SPA_POD_Int(static_cast<int>(geometry.size)),
      SPA_PARAM_BUFFERS_stride, SPA_POD_Int(static_cast<int>(geometry.stride)),
      SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
      SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
      SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
  pw_stream_update_params(node->stream_, params, 2);
}

void CameraNode::onProcess(void* data) {
  auto* node = static_cast<CameraNode*>(data);
  if (node->pending_ == nullptr || !node->layout_) return;
  pw_buffer* buffer = pw_stream_dequeue_buffer(node->stream_);
  if (buffer == nullptr) {
    ++node->counters_.noBuffer;
    node->releasePending();
    return;
  }
  spa_buffer* spaBuffer = buffer->buffer;
  spa_data& target = spaBuffer->datas[0];
  const FrameGeometry geometry = *geometryOf(*node->layout_, kWidth, kHeight);
  size_t written = 0;
  {
    LockedPixels locked(node->pending_);
    const SourcePixels& pixels = locked.pixels();
    if (target.data != nullptr && pixels.width == kWidth && pixels.height == kHeight) {
      written = writeFrame(pixels, *node->layout_, static_cast<uint8_t*>(target.data),
                           target.maxsize, geometry.stride);
    }
  }
  if (written == 0) {
    ++node->counters_.unwritable;
  } else if (*node->layout_ == VideoLayout::BGRx) {
    ++node->counters_.sentBGRx;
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
  node->releasePending();
  pw_stream_queue_buffer(node->stream_, buffer);
}

}  // namespace camera_pipewire
