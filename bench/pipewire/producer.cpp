// The PipeWire peer's producer: a Video/Source node that drives the graph at
// 30 fps and fills one of PipeWire's own shared-memory (memfd) buffers per
// frame with a distinct pattern, its host time and its number in the first
// bytes. Runs until SIGINT or SIGTERM.
#include <pipewire/pipewire.h>
#include <spa/utils/result.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/buffers.h>
#include <spa/buffer/meta.h>

#include <cstdio>

#include "Frame.h"
#include "StreamFormat.h"

using namespace pwbench;

namespace {

// The stream is connected without RT_PROCESS, so onProcess runs on the main loop's thread like the
// other callbacks, and plain fields are enough.
struct Producer {
  pw_main_loop *loop = nullptr;
  pw_stream *stream = nullptr;
  spa_source *timer = nullptr;
  spa_hook listener{};
  uint64_t sequence = 0;
  uint64_t produced = 0;
  uint64_t noBuffer = 0;
  // Buffers of an unwanted memory type; one is enough to make the exit status 1.
  uint64_t notShared = 0;
  uint64_t fillNs = 0;
  bool streaming = false;
};

void onProcess(void *data) {
  auto *p = static_cast<Producer *>(data);
  // Taken before the dequeue and the fill, so the frame's production time covers both.
  uint64_t now = monotonicNs();
  pw_buffer *b = pw_stream_dequeue_buffer(p->stream);
  // With no free buffer the cycle is skipped before a sequence number is used, so the consumer
  // sees no gap and doesn't count it as lost.
  if (!b) {
    ++p->noBuffer;
    return;
  }
  spa_buffer *buf = b->buffer;
  spa_data &d = buf->datas[0];
  // An unmapped or too small buffer goes back unfilled, again without using up a number.
  if (!d.data || d.maxsize < kFrameBytes) {
    pw_stream_queue_buffer(p->stream, b);
    return;
  }
  uint64_t seq = p->sequence++;
  fillFrame(static_cast<uint8_t *>(d.data), seq, now);
  // The header is optional: the lookup gives null if the buffer carries none, and the frame is
  // sent all the same, since its own first bytes hold the stamps.
  if (auto *h = static_cast<spa_meta_header *>(spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)))) {
    h->pts = int64_t(now);
    h->flags = 0;
    h->seq = seq;
    h->dts_offset = 0;
  }
  // The consumer finds the frame through this offset and drops any chunk smaller than kFrameBytes.
  d.chunk->offset = 0;
  d.chunk->size = kFrameBytes;
  d.chunk->stride = int32_t(kStride);
  // One reading serves both the fill total and the queued stamp. It is written last, just before
  // the buffer is queued, so the consumer's latency_* leaves out the fill.
  uint64_t queued = monotonicNs();
  p->fillNs += queued - now;
  stampQueued(static_cast<uint8_t *>(d.data), queued);
  pw_stream_queue_buffer(p->stream, b);
  ++p->produced;
}

// This node drives the graph, so each tick starts a cycle, which in turn leads to onProcess. The
// flag stops a late tick from triggering a stream that has left the streaming state.
void onTimeout(void *data, uint64_t) {
  auto *p = static_cast<Producer *>(data);
  if (p->streaming) pw_stream_trigger_process(p->stream);
}

void onStateChanged(void *data, pw_stream_state, pw_stream_state state, const char *error) {
  auto *p = static_cast<Producer *>(data);
  std::fprintf(stderr, "producer: stream %s%s%s\n", pw_stream_state_as_string(state), error ? ": " : "", error ? error : "");
  p->streaming = state == PW_STREAM_STATE_STREAMING;
  pw_loop *l = pw_main_loop_get_loop(p->loop);
  if (p->streaming) {
    // The first expiry is 1 ns because a zero value would disarm the timer. At 30 fps the interval
    // is 33,333,333 ns, cut to whole nanoseconds.
    timespec first{0, 1}, interval{0, long(1'000'000'000 / kFps)};
    pw_loop_update_timer(l, p->timer, &first, &interval, false);
  } else {
    // Null times disarm the timer, so a paused stream gets no ticks until it streams again.
    pw_loop_update_timer(l, p->timer, nullptr, nullptr, false);
  }
  if (state == PW_STREAM_STATE_ERROR) pw_main_loop_quit(p->loop);
}

// Once a format is agreed, answers with the buffers and metadata this node wants. A null param
// means the format was cleared and needs no answer.
void onParamChanged(void *data, uint32_t id, const spa_pod *param) {
  auto *p = static_cast<Producer *>(data);
  if (!param || id != SPA_PARAM_Format) return;
  // Both pods are built one after the other in this array and must stay there until
  // pw_stream_update_params returns.
  uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod *params[2];
  // Shared memory only: memfd buffers that PipeWire allocates, no dmabuf.
  params[0] = static_cast<const spa_pod *>(spa_pod_builder_add_object(&b,
      SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
      SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
      SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
      SPA_PARAM_BUFFERS_size, SPA_POD_Int(int(kFrameBytes)),
      SPA_PARAM_BUFFERS_stride, SPA_POD_Int(int(kStride)),
      SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
  // Asks for the header metadata that onProcess fills when a buffer has it.
  params[1] = static_cast<const spa_pod *>(spa_pod_builder_add_object(&b,
      SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
      SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
      SPA_PARAM_META_size, SPA_POD_Int(int(sizeof(spa_meta_header)))));
  pw_stream_update_params(p->stream, params, 2);
}

// PipeWire places each frame inside the buffer memory it shares between the
// processes (one memfd block); the data shows up here as a pointer into that
// block (MemPtr) or as a memfd of its own. Anything else, dmabuf above all,
// is not the path this peer is meant to measure.
void onAddBuffer(void *data, pw_buffer *b) {
  auto *p = static_cast<Producer *>(data);
  const spa_data &d = b->buffer->datas[0];
  bool shared = d.type == SPA_DATA_MemPtr || d.type == SPA_DATA_MemFd;
  // Only counted here; the run goes on, and main turns the count into the exit status.
  if (!shared) ++p->notShared;
  std::fprintf(stderr, "producer: buffer of %u bytes, %s\n", d.maxsize,
               d.type == SPA_DATA_MemPtr ? "inside PipeWire's shared memfd block"
               : d.type == SPA_DATA_MemFd ? "a memfd of its own"
               : d.type == SPA_DATA_DmaBuf ? "dmabuf (not wanted)" : "unknown memory (not wanted)");
}

// A signal is the normal way to stop, so main still prints its summary and can return 0.
void onSignal(void *data, int) { pw_main_loop_quit(static_cast<Producer *>(data)->loop); }

}  // namespace

int main(int argc, char **argv) {
  pw_init(&argc, &argv);
  Producer p;
  p.loop = pw_main_loop_new(nullptr);
  pw_loop *l = pw_main_loop_get_loop(p.loop);
  pw_loop_add_signal(l, SIGINT, onSignal, &p);
  pw_loop_add_signal(l, SIGTERM, onSignal, &p);
  // Created unarmed; onStateChanged arms it when streaming starts. It must exist before the stream
  // connects, because that callback uses it on every state change.
  p.timer = pw_loop_add_timer(l, onTimeout, &p);

  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = onStateChanged;
    e.param_changed = onParamChanged;
    e.add_buffer = onAddBuffer;
    e.process = onProcess;
    return e;
  }();
  p.stream = pw_stream_new_simple(l, "tovelin-bench-producer",
      pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                        PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
                        PW_KEY_NODE_NAME, kNodeName, nullptr),
      &events, &p);

  // Backs the format pod, so it has to outlive the connect call.
  uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod *params[1] = {buildVideoFormat(&b)};
  // DRIVER lets this node start the cycles itself from its timer; MAP_BUFFERS provides the pointer
  // that onProcess writes through.
  int rc = pw_stream_connect(p.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                             pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  if (rc < 0) {
    std::fprintf(stderr, "producer: connect failed: %s\n", spa_strerror(rc));
    return 1;
  }
  pw_main_loop_run(p.loop);
  // 90,000,000 ns of filling over 300 frames prints as 300 us. The test on `produced` avoids
  // dividing by zero when no frame was made.
  std::fprintf(stderr, "producer: %llu frames produced, %llu cycles without a free buffer, fill %.0f us a frame on average\n",
               (unsigned long long)p.produced, (unsigned long long)p.noBuffer,
               p.produced ? double(p.fillNs) / 1e3 / double(p.produced) : 0.0);
  // The stream goes before the loop it was created on.
  pw_stream_destroy(p.stream);
  pw_main_loop_destroy(p.loop);
  pw_deinit();
  return p.notShared == 0 ? 0 : 1;
}
