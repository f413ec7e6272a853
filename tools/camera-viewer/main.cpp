// camera-viewer: a client application like a video call. It opens a camera
// by name through the CoreMediaIO device interface, starts its output stream
// and watches the frames: how many, how fast, black or content, how late,
// and writes a snapshot on request.
//
// Threads: the main thread does all the work; the queue-altered callback
// (a framework thread) and the signal handler only wake it through an eventfd.
#include <CoreMedia/CoreMedia.h>
#include <CoreMediaIO/CMIOHardware.h>
#include <CoreVideo/CoreVideo.h>
#include <TovelinIdentity.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CmioClient.h"
#include "FrameAnalysis.h"
#include "LiveLine.h"
#include "MissingCamera.h"
#include "PngSnapshot.h"
#include "StopSignals.h"
#include "ViewerOptions.h"
#include "ViewerStats.h"

namespace {

using Clock = std::chrono::steady_clock;

// A frame of any other size stays Malformed in Viewer::take.
constexpr size_t kWidth = tovelin::identity::kFrameWidth;
constexpr size_t kHeight = tovelin::identity::kFrameHeight;

// Zero while no stop signal has come. The handler stores the signal number here and the loop in
// run() ends when it sees it.
std::atomic<int> gStopSignal{0};
// The handler takes no argument of its own, so the descriptor reaches it through this global.
// run() sets it before it installs the handler.
int gWakeFd = -1;

// The signal is stored before the write, so the main thread finds it set once the write has woken
// it.
void onStopSignal(int signal) {
  gStopSignal.store(signal);
  const uint64_t one = 1;
  // write(2) is safe in a signal handler; a full counter still wakes the reader.
  [[maybe_unused]] ssize_t ignored = write(gWakeFd, &one, sizeof(one));
}

// An eventfd that the callback and the signal handler poke to wake the main thread.
class WakeSignal {
 public:
  // Non-blocking, so that wait() can read after a timeout without hanging and wake() does not
  // block its caller.
  WakeSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~WakeSignal() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor twice.
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  int fd() const { return fd_; }
  // Adds one to the counter. Several wakes before the next wait() merge into one, so the woken
  // side has to drain the whole queue and not expect one frame per wake.
  void wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = write(fd_, &one, sizeof(one));
  }
  // Waits until woken or the timeout passes, then clears the counter.
  void wait(std::chrono::milliseconds timeout) const {
    // The timeout is clamped at zero because poll takes a negative one as "wait forever". An early
    // return, for example on an interrupting signal, does no harm: the caller's loop checks its
    // conditions again.
    pollfd entry{fd_, POLLIN, 0};
    poll(&entry, 1, static_cast<int>(std::max<int64_t>(timeout.count(), 0)));
    uint64_t count = 0;
    // Reading an eventfd sets its counter back to zero. Without this the next poll would return at
    // once and the loop would spin.
    [[maybe_unused]] ssize_t ignored = read(fd_, &count, sizeof(count));
  }

 private:
  int fd_;
};

// Converts to whole microseconds, dropping the fraction: 1001/30000 s gives 33,366. An invalid
// time or a zero timescale gives 0, which also avoids dividing by zero.
int64_t microsOf(CMTime time) {
  if (CMTIME_IS_INVALID(time) || time.timescale == 0) return 0;
  // The product needs 128 bits: with a nanosecond timescale, 10,000 s is 10^13 units, and times
  // 10^6 that is already more than int64_t holds.
  return static_cast<int64_t>(static_cast<__int128>(time.value) * 1'000'000 / time.timescale);
}

// The host clock is what the frames' presentation times are compared with to get the latency.
int64_t hostNowMicros() { return microsOf(CMClockGetTime(CMClockGetHostTimeClock())); }

// One retained sample buffer, released when replaced or destroyed.
class HeldSample {
 public:
  HeldSample() = default;
  ~HeldSample() { reset(nullptr); }
  // A copy would release the same reference twice.
  HeldSample(const HeldSample&) = delete;
  HeldSample& operator=(const HeldSample&) = delete;

  // The new sample is retained before the old one is released, so passing the sample already held
  // cannot free it in between. Null just lets go of the old one.
  void reset(CMSampleBufferRef sample) {
    if (sample != nullptr) CFRetain(sample);
    if (sample_ != nullptr) CFRelease(sample_);
    sample_ = sample;
  }
  CMSampleBufferRef get() const { return sample_; }

 private:
  CMSampleBufferRef sample_ = nullptr;
};

// Read access to a sample buffer's pixels for the scope.
class LockedPixels {
 public:
  // The image buffer is borrowed from the sample, not retained, so the sample must outlive this
  // object.
  explicit LockedPixels(CMSampleBufferRef sample) : buffer_(CMSampleBufferGetImageBuffer(sample)) {
    if (buffer_ == nullptr ||
        CVPixelBufferLockBaseAddress(buffer_, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) {
      // Null also marks "not locked", which keeps the destructor from unlocking a buffer whose
      // lock failed.
      buffer_ = nullptr;
      return;
    }
    // The view points into the locked memory and must not be used after this object is gone.
    view_ = tools::FrameView{static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(buffer_)),
                             CVPixelBufferGetBytesPerRow(buffer_), CVPixelBufferGetWidth(buffer_),
                             CVPixelBufferGetHeight(buffer_)};
  }
  ~LockedPixels() {
    if (buffer_ != nullptr) CVPixelBufferUnlockBaseAddress(buffer_, kCVPixelBufferLock_ReadOnly);
  }
  LockedPixels(const LockedPixels&) = delete;
  LockedPixels& operator=(const LockedPixels&) = delete;

  // Null base when the pixels cannot be read.
  const tools::FrameView& view() const { return view_; }
  OSType pixelFormat() const {
    return buffer_ != nullptr ? CVPixelBufferGetPixelFormatType(buffer_) : 0;
  }

 private:
  CVPixelBufferRef buffer_;
  tools::FrameView view_{nullptr, 0, 0, 0};
};

// The source stream of one device, started, with its buffer queue. Stops the
// stream, ends the callback registration and empties the queue when destroyed.
class StreamingSession {
 public:
  // Runs on a framework thread, so it touches neither the queue nor the statistics. refCon is the
  // WakeSignal that start() passed.
  static void queueAltered(CMIOStreamID, void*, void* refCon) {
    static_cast<const WakeSignal*>(refCon)->wake();
  }

  // Keeps a reference to the wake signal, which must therefore outlive the session; run() declares
  // it first.
  StreamingSession(CMIODeviceID device, CMIOStreamID stream, const WakeSignal& wake)
      : device_(device), stream_(stream), wake_(wake) {}
  ~StreamingSession() {
    // The stream is stopped first and the callback registration ended next, so the queue is
    // emptied only after its source is shut off. The two conditions are separate because a failed
    // start may still have left a queue behind.
    if (started_) CMIODeviceStopStream(device_, stream_);
    if (queue_ != nullptr) {
      // Each element left in the queue carries a reference that dequeuing hands over, so each is
      // released before the queue itself.
      tools::endQueueRegistration(stream_);
      while (const void* element = CMSimpleQueueDequeue(queue_)) CFRelease(element);
      CFRelease(queue_);
    }
  }
  StreamingSession(const StreamingSession&) = delete;
  StreamingSession& operator=(const StreamingSession&) = delete;

  // Empty on success, else what failed.
  std::string start() {
    // The callback context is a plain void pointer, so const is cast away here; queueAltered puts
    // it back.
    std::string failure =
        tools::startStreamWithQueue(device_, stream_, &StreamingSession::queueAltered,
                                    const_cast<WakeSignal*>(&wake_), &queue_);
    started_ = failure.empty();
    return failure;
  }

  // The next frame, owned by the caller, or null.
  CMSampleBufferRef next() {
    // Needs a successful start(), which sets the queue. Null means the queue is empty for now, not
    // that the stream has ended.
    return static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueDequeue(queue_)));
  }

 private:
  CMIODeviceID device_;
  CMIOStreamID stream_;
  const WakeSignal& wake_;
  CMSimpleQueueRef queue_ = nullptr;
  bool started_ = false;
};

// Follows the camera by name while it streams: when it leaves the device
// list the session ends, and when a camera of that name is listed again a
// new session opens it. The device list's listener only wakes the thread.
class CameraWatch {
 public:
  // How often a camera that is listed but would not start is tried again.
  static constexpr std::chrono::milliseconds kRetry{250};

  CameraWatch(std::string name, CMIODeviceID device, const WakeSignal& wake)
      : name_(std::move(name)), device_(device), wake_(wake) {
    changed_ = [this](UInt32, const CMIOObjectPropertyAddress*) {
      changedFlag_.store(true);
      wake_.wake();
    };
    listening_ = CMIOObjectAddPropertyListenerBlock(kCMIOObjectSystemObject, &kDevices, nullptr,
                                                    changed_) == noErr;
  }
  ~CameraWatch() {
    if (listening_)
      CMIOObjectRemovePropertyListenerBlock(kCMIOObjectSystemObject, &kDevices, nullptr, changed_);
  }
  CameraWatch(const CameraWatch&) = delete;
  CameraWatch& operator=(const CameraWatch&) = delete;

  // Ends `session` if its camera went, or opens a new one if it is back.
  void follow(std::unique_ptr<StreamingSession>& session) {
    const bool changed = changedFlag_.exchange(false);
    if (session && !changed) return;
    if (!session && !changed && Clock::now() < nextTry_) return;
    const std::optional<CMIODeviceID> listed = tools::findDeviceNamed(name_);
    if (session) {
      if (listed == device_) return;
      session.reset();
      std::fprintf(stderr, "camera-viewer: \"%s\" went away; waiting for it to come back\n",
                   name_.c_str());
    }
    nextTry_ = Clock::now() + kRetry;
    if (!listed) return;
    const std::vector<CMIOStreamID> sources =
        tools::streamsInScope(*listed, kCMIODevicePropertyScopeInput);
    if (sources.empty()) return;
    auto reopened = std::make_unique<StreamingSession>(*listed, sources.front(), wake_);
    if (!reopened->start().empty()) return;
    device_ = *listed;
    session = std::move(reopened);
    std::fprintf(stderr, "camera-viewer: \"%s\" is back; streaming again\n", name_.c_str());
  }

 private:
  static constexpr CMIOObjectPropertyAddress kDevices{
      kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};

  const std::string name_;
  CMIODeviceID device_;
  const WakeSignal& wake_;
  CMIOObjectPropertyListenerBlock changed_;
  bool listening_ = false;
  std::atomic<bool> changedFlag_{false};
  Clock::time_point nextTry_{};
};

class Viewer {
 public:
  // Keeps a reference to the options, which must outlive the viewer.
  explicit Viewer(const tools::ViewerOptions& options)
      : options_(options), stats_(options.checksums) {}

  // Takes one frame (and its reference).
  void take(CMSampleBufferRef sample) {
    // The frame starts as Malformed and changes only if every check below passes. The arrival time
    // is taken first, so the time spent on the pixels does not count as latency.
    tools::ReceivedFrame frame{tools::FrameKind::Malformed, hostNowMicros(), 0, 0, 0, 0};
    frame.latencyMicros =
        frame.arrivalMicros - microsOf(CMSampleBufferGetPresentationTimeStamp(sample));
    {
      // The inner scope unlocks the pixels before the sample is released at the end.
      LockedPixels pixels(sample);
      const tools::FrameView& view = pixels.view();
      // Both sizes are 0 when the pixels could not be read.
      frame.width = static_cast<uint32_t>(view.width);
      frame.height = static_cast<uint32_t>(view.height);
      // A row may be longer than its pixels because of padding, hence "at least" width times 4
      // bytes for BGRA.
      if (view.base != nullptr && view.width == kWidth && view.height == kHeight &&
          view.bytesPerRow >= kWidth * 4 && pixels.pixelFormat() == kCVPixelFormatType_32BGRA) {
        if (tools::isOpaqueBlack(view)) {
          frame.kind = tools::FrameKind::Black;
        } else {
          frame.kind = tools::FrameKind::Content;
          if (options_.checksums) frame.checksum = tools::frameChecksum(view);
        }
      }
    }
    stats_.record(frame);
    // Samples are kept only when a snapshot was asked for, and then at most two: the latest frame
    // and the latest content frame. Each holder takes its own reference before the caller's is
    // given up below.
    if (options_.snapshot) {
      lastFrame_.reset(sample);
      if (frame.kind == tools::FrameKind::Content) lastContent_.reset(sample);
    }
    CFRelease(sample);
  }

  const tools::ViewerStats& stats() const { return stats_; }

  // Empty on success, else why the snapshot was not written.
  std::string writeSnapshot() const {
    // A content frame is preferred even if black ones came after it; without one, the latest frame
    // of whatever kind is used. Call this only when the snapshot option is set, since its path is
    // read below.
    CMSampleBufferRef chosen =
        lastContent_.get() != nullptr ? lastContent_.get() : lastFrame_.get();
    if (chosen == nullptr) return "no frame to write";
    LockedPixels pixels(chosen);
    std::string error;
    if (!tools::writePngSnapshot(*options_.snapshot, pixels.view(), &error)) return error;
    return {};
  }

 private:
  const tools::ViewerOptions& options_;
  tools::ViewerStats stats_;
  HeldSample lastFrame_;
  HeldSample lastContent_;
};

int64_t microsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}

// The camera, waiting up to `waitSeconds` for it to appear: the device
// list's listener wakes the thread, which looks again only then.
std::optional<CMIODeviceID> awaitCamera(const std::string& name, double waitSeconds,
                                        const WakeSignal& wake) {
  const CMIOObjectPropertyAddress devices{
      kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};
  CMIOObjectPropertyListenerBlock changed = [&wake](UInt32, const CMIOObjectPropertyAddress*) {
    wake.wake();
  };
  const bool listening = CMIOObjectAddPropertyListenerBlock(kCMIOObjectSystemObject, &devices,
                                                            nullptr, changed) == noErr;
  std::optional<CMIODeviceID> device = tools::findDeviceNamed(name);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(waitSeconds));
  if (!device && listening)
    std::fprintf(stderr, "camera-viewer: waiting for \"%s\"\n", name.c_str());
  while (!device && listening && gStopSignal.load() == 0 && Clock::now() < deadline) {
    wake.wait(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
    device = tools::findDeviceNamed(name);
  }
  if (listening)
    CMIOObjectRemovePropertyListenerBlock(kCMIOObjectSystemObject, &devices, nullptr, changed);
  return device;
}

int run(const tools::ViewerOptions& options) {
  WakeSignal wake;
  gWakeFd = wake.fd();
  tools::installStopHandler(onStopSignal);

  const std::optional<CMIODeviceID> device =
      options.waitSeconds ? awaitCamera(options.camera, *options.waitSeconds, wake)
                          : tools::findDeviceNamed(options.camera);
  if (!device) {
    std::fputs(tools::missingCameraText(options.camera).c_str(), stderr);
    return 1;
  }
  const std::vector<CMIOStreamID> sources =
      tools::streamsInScope(*device, kCMIODevicePropertyScopeInput);
  if (sources.empty()) {
    std::fprintf(stderr, "camera-viewer: \"%s\" has no output stream\n", options.camera.c_str());
    return 1;
  }

  Viewer viewer(options);
  // The live line is for a person at a terminal: never in JSON, never into a pipe or file.
  const bool live = !options.json && isatty(STDOUT_FILENO) != 0;
  Clock::time_point started;
  Clock::time_point ended;
  bool timedOutWithoutFrames = false;
  {
    auto session = std::make_unique<StreamingSession>(*device, sources.front(), wake);
    if (std::string failure = session->start(); !failure.empty()) {
      std::fprintf(stderr, "camera-viewer: cannot start \"%s\": %s\n", options.camera.c_str(),
                   failure.c_str());
      return 1;
    }
    // Should the camera go (its extension ended), it is opened again once it
    // is back, as an application would: the device list says when.
    CameraWatch watch(options.camera, *device, wake);
    started = Clock::now();
    const auto seconds = [](double s) {
      return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    // Without --seconds the run has no end of its own (time_point::max()).
    const Clock::time_point deadline =
        options.seconds ? started + seconds(*options.seconds) : Clock::time_point::max();
    const Clock::time_point firstFrameDeadline =
        options.seconds ? deadline : started + seconds(tools::kDefaultFirstFrameSeconds);
    bool announced = false;
    tools::LiveLine liveLine(started);

    while (gStopSignal.load() == 0) {
      watch.follow(session);
      while (session && (!options.frames || viewer.stats().frames() < *options.frames)) {
        CMSampleBufferRef sample = session->next();
        if (sample == nullptr) break;
        viewer.take(sample);
      }
      if (!announced && viewer.stats().frames() > 0) {
        // Tests wait for this line before they change anything on the machine.
        std::fprintf(stderr, "camera-viewer: streaming \"%s\"\n", options.camera.c_str());
        announced = true;
      }
      const Clock::time_point now = Clock::now();
      if (options.frames && viewer.stats().frames() >= *options.frames) break;
      if (now >= deadline) break;
      if (viewer.stats().frames() == 0 && now >= firstFrameDeadline) {
        timedOutWithoutFrames = true;
        break;
      }
      Clock::time_point wakeAt = deadline;
      if (viewer.stats().frames() == 0) wakeAt = std::min(wakeAt, firstFrameDeadline);
      // The status line starts after the first frame, below the "streaming" line.
      if (live && announced) {
        if (std::optional<std::string> line = liveLine.update(viewer.stats(), now)) {
          std::fputs(line->c_str(), stdout);
          std::fflush(stdout);
        }
        wakeAt = std::min(wakeAt, liveLine.nextUpdate());
      }
      if (!session) wakeAt = std::min(wakeAt, now + CameraWatch::kRetry);
      const auto timeout = wakeAt == Clock::time_point::max()
                               ? std::chrono::milliseconds(1000)
                               : std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now);
      wake.wait(std::min(timeout, std::chrono::milliseconds(1000)));
    }
    ended = Clock::now();
    // The summary goes on below the live line.
    if (liveLine.shown()) std::fputs("\n", stdout);
  }

  const int64_t window = microsBetween(started, ended);
  const tools::ViewerStats& stats = viewer.stats();
  int status = 0;
  if (timedOutWithoutFrames || stats.frames() == 0) {
    std::fprintf(stderr, "camera-viewer: no frame from \"%s\" within %.1f s\n",
                 options.camera.c_str(), static_cast<double>(window) / 1e6);
    status = 1;
  }
  if (options.snapshot && stats.frames() > 0) {
    if (std::string failure = viewer.writeSnapshot(); !failure.empty()) {
      std::fprintf(stderr, "camera-viewer: cannot write %s: %s\n", options.snapshot->c_str(),
                   failure.c_str());
      status = 1;
    }
  }
  if (options.json) {
    const tools::SummaryOptions summary{options.checksums, options.timeline};
    std::printf("%s\n", stats.summaryJSON(window, summary).c_str());
  } else {
    std::printf(
        "camera-viewer: %llu frames in %.1f s (%.1f fps), black %llu, content %llu, gaps %llu, "
        "latency p50 %lld us, p99 %lld us\n",
        static_cast<unsigned long long>(stats.frames()), static_cast<double>(window) / 1e6,
        stats.framesPerSecond(window), static_cast<unsigned long long>(stats.black()),
        static_cast<unsigned long long>(stats.content()),
        static_cast<unsigned long long>(stats.gaps()),
        static_cast<long long>(stats.latencyPercentile(0.50)),
        static_cast<long long>(stats.latencyPercentile(0.99)));
  }
  std::fflush(stdout);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  tools::ViewerOptions options;
  tools::CommandLine commandLine("camera-viewer", tools::kViewerSummary);
  tools::declareViewerOptions(commandLine, options);
  // A value means that the run ends here with that status.
  if (const std::optional<int> status = commandLine.parseOrExit(argc, argv)) return *status;
  return run(options);
}
