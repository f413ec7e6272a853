// test-producer: feeds a camera's sink stream from outside, using only the
// device-side CoreMediaIO calls, with frames of a known pattern (see
// FramePattern.h) so that a test knows every byte a viewer should receive.
// One frame is in flight at a time: a frame whose turn comes while the
// previous one has not been taken is dropped and counted.
//
// Threads: the main thread pushes; the queue-altered callback runs on a
// framework thread and only clears the in-flight slot and notes the index.
#include <CoreMedia/CoreMedia.h>
#include <CoreMediaIO/CMIOHardware.h>
#include <CoreVideo/CoreVideo.h>
#include <TovelinIdentity.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CmioClient.h"
#include "FramePattern.h"
#include "Json.h"
#include "ProducerOptions.h"
#include "StopSignals.h"

namespace {

using Clock = std::chrono::steady_clock;

// An int, because the alignment is handed to CFNumberCreate as kCFNumberIntType, which reads an
// int through the pointer.
constexpr int kRowAlignment = tovelin::identity::kFrameRowBytes;

std::atomic<bool> gStopRequested{false};

// Runs as a signal handler, so it does no more than set the flag; sleepUntil polls it on the main
// thread.
void onStopSignal(int) { gStopRequested.store(true); }

// The product is formed in 128 bits: with a nanosecond timescale, value * 1'000'000 would overflow
// 64 bits after about 2.6 hours of host time.
int64_t hostNowMicros() {
  const CMTime now = CMClockGetTime(CMClockGetHostTimeClock());
  return static_cast<int64_t>(static_cast<__int128>(now.value) * 1'000'000 / now.timescale);
}

// Attributes of every pixel buffer: IOSurface-backed, rows aligned to the frame's row bytes.
// Rows are aligned for the camera's width and packed for any other.
CFDictionaryRef makePixelBufferAttributes(size_t width) {
  // For a width of 640 other than the camera's, the alignment is 2560 bytes, exactly one row of
  // 4-byte pixels.
  const int rowAlignment =
      width == tovelin::identity::kFrameWidth ? kRowAlignment : static_cast<int>(width * 4);
  CFMutableDictionaryRef attributes = CFDictionaryCreateMutable(
      kCFAllocatorDefault, 2, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionaryRef surfaceProperties =
      CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                         &kCFTypeDictionaryValueCallBacks);
  CFNumberRef alignment = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &rowAlignment);
  CFDictionarySetValue(attributes, kCVPixelBufferIOSurfacePropertiesKey, surfaceProperties);
  CFDictionarySetValue(attributes, kCVPixelBufferBytesPerRowAlignmentKey, alignment);
  // The dictionary retains its values, so the local references are given up here. The dictionary
  // itself goes to the caller, who must release it.
  CFRelease(surfaceProperties);
  CFRelease(alignment);
  return attributes;
}

// Owns the sink's queue, the pixel buffer attributes and the format description, and offers one
// sample at a time. The main thread calls start, then push; queueAltered answers on a framework
// thread. The two meet in inFlight_: whoever swaps a sample out of it by compare-exchange is the
// one who settles that sample, so it is neither recorded nor released twice.
class SinkProducer {
 public:
  enum class Push { Delivered, Dropped, Failed };

  // The duration is kept in nanoseconds: 15 frames per second give 1e9 / 15, rounded to 66666667.
  SinkProducer(CMIODeviceID device, CMIOStreamID stream, double fps, size_t width, size_t height)
      : device_(device),
        stream_(stream),
        width_(width),
        height_(height),
        duration_(CMTimeMake(std::llround(1e9 / fps), 1'000'000'000)),
        attributes_(makePixelBufferAttributes(width)) {}

  // The stream is stopped and the registration ended before the queue is emptied and released,
  // because the callback was given this object's address. After a failed start the stream is not
  // stopped, but a queue that was handed out is still cleaned up.
  ~SinkProducer() {
    if (started_) CMIODeviceStopStream(device_, stream_);
    if (queue_ != nullptr) {
      tools::endQueueRegistration(stream_);
      // Only the buffer still in flight is ours to release: whatever the
      // device took, it released itself.
      while (const void* element = CMSimpleQueueDequeue(queue_)) {
        auto* sample = static_cast<CMSampleBufferRef>(const_cast<void*>(element));
        // A copy, because a failed compare-exchange overwrites its expected value.
        CMSampleBufferRef expected = sample;
        if (inFlight_.compare_exchange_strong(expected, nullptr)) CFRelease(sample);
      }
      inFlight_.store(nullptr);
      CFRelease(queue_);
    }
    if (format_ != nullptr) CFRelease(format_);
    CFRelease(attributes_);
  }
  // The callback is registered with this object's address, and a copy would release the same Core
  // Foundation objects a second time.
  SinkProducer(const SinkProducer&) = delete;
  SinkProducer& operator=(const SinkProducer&) = delete;

  // Empty on success, else what failed.
  std::string start() {
    std::string failure =
        tools::startStreamWithQueue(device_, stream_, &SinkProducer::queueAltered, this, &queue_);
    started_ = failure.empty();
    return failure;
  }

  // Needs a successful start, since it uses queue_. Delivered means only that the sample was
  // queued; whether the device took it shows in takenIndices. A dropped or failed index is not
  // tried again, so it leaves a gap there.
  Push push(uint64_t index) {
    // Both must be clear: the slot can be empty while the queue still holds an element.
    if (inFlight_.load(std::memory_order_acquire) != nullptr || CMSimpleQueueGetCount(queue_) > 0) {
      return Push::Dropped;
    }
    CVPixelBufferRef pixels = nullptr;
    if (CVPixelBufferCreate(kCFAllocatorDefault, width_, height_, kCVPixelFormatType_32BGRA,
                            attributes_, &pixels) != kCVReturnSuccess ||
        pixels == nullptr) {
      return Push::Failed;
    }
    if (CVPixelBufferLockBaseAddress(pixels, 0) == kCVReturnSuccess) {
      if (auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(pixels))) {
        // Uses the buffer's own row length, which CoreVideo may make longer than width * 4.
        tools::fillTestPattern(index, base, CVPixelBufferGetBytesPerRow(pixels), width_, height_);
      }
      CVPixelBufferUnlockBaseAddress(pixels, 0);
    }
    // Made from the first buffer and kept, since size and pixel format stay the same for later
    // frames. After a failure it is null again, so the next push retries.
    if (format_ == nullptr &&
        CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, pixels, &format_) != 0) {
      format_ = nullptr;
      CVPixelBufferRelease(pixels);
      return Push::Failed;
    }
    // Stamped with the host clock at the time of the push; the invalid last field means that there
    // is no separate decode time.
    const CMSampleTimingInfo timing{duration_, CMClockGetTime(CMClockGetHostTimeClock()),
                                    kCMTimeInvalid};
    CMSampleBufferRef sample = nullptr;
    const OSStatus created = CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, pixels,
                                                                      format_, &timing, &sample);
    // The sample buffer retains the pixels, so our reference can go whether or not the creation
    // worked.
    CVPixelBufferRelease(pixels);
    if (created != 0 || sample == nullptr) return Push::Failed;

    // Index and slot are set before the enqueue, because the callback can run on its own thread
    // before CMSimpleQueueEnqueue returns.
    inFlightIndex_.store(index);
    inFlight_.store(sample);
    if (CMSimpleQueueEnqueue(queue_, sample) != 0) {
      // The queue did not accept the sample and nobody else will release it, so empty the slot and
      // drop the reference here.
      CMSampleBufferRef expected = sample;
      if (inFlight_.compare_exchange_strong(expected, nullptr)) CFRelease(sample);
      return Push::Failed;
    }
    return Push::Delivered;
  }

  // Waits until the device took the frame in flight, if any.
  bool waitUntilTaken(std::chrono::milliseconds timeout) {
    // Returns at once when the slot is already empty, and false if the sample is still there after
    // the timeout.
    std::unique_lock lock(mutex_);
    return taken_.wait_for(lock, timeout, [this] { return inFlight_.load() == nullptr; });
  }

  std::vector<uint64_t> takenIndices() {
    // Hands out a copy made under the lock, as the callback may still be appending.
    std::lock_guard lock(mutex_);
    return takenIndices_;
  }

 private:
  static void queueAltered(CMIOStreamID, void* token, void* refCon) {
    auto* self = static_cast<SinkProducer*>(refCon);
    auto* sample = static_cast<CMSampleBufferRef>(token);
    CMSampleBufferRef expected = sample;
    // Ignores a null token and any sample that is not the one in the slot, so a repeated call for
    // the same sample does nothing.
    if (sample == nullptr || !self->inFlight_.compare_exchange_strong(expected, nullptr)) return;
    std::lock_guard lock(self->mutex_);
    self->takenIndices_.push_back(self->inFlightIndex_.load());
    // Notifies with the mutex held, so a waiter that has just found the slot full is already
    // asleep and gets woken.
    self->taken_.notify_all();
  }

  CMIODeviceID device_;
  CMIOStreamID stream_;
  size_t width_;
  size_t height_;
  CMTime duration_;
  CFDictionaryRef attributes_;
  CMVideoFormatDescriptionRef format_ = nullptr;
  CMSimpleQueueRef queue_ = nullptr;
  // Set only by a successful start; tells the destructor whether there is a stream to stop.
  bool started_ = false;
  // The enqueued frame that the device has not taken yet; holds no reference.
  std::atomic<CMSampleBufferRef> inFlight_{nullptr};
  std::atomic<uint64_t> inFlightIndex_{0};
  // Guards takenIndices_ and serves taken_; the slot itself is atomic.
  std::mutex mutex_;
  std::condition_variable taken_;
  std::vector<uint64_t> takenIndices_;
};

// Sleeps until `when` unless a stop is requested first; false when stopped.
bool sleepUntil(Clock::time_point when) {
  // The stop flag is tested before the time, so a stop wins even when `when` has passed. Sleeping
  // in slices of at most 20 ms keeps the reaction to a signal short.
  while (!gStopRequested.load()) {
    const Clock::time_point now = Clock::now();
    if (now >= when) return true;
    std::this_thread::sleep_for(
        std::min<Clock::duration>(when - now, std::chrono::milliseconds(20)));
  }
  return false;
}

// pushed is delivered plus dropped, and failed is a part of dropped. With 60 pushes, 3 finding the
// slot taken and 2 failing, delivered is 55, dropped 5 and failed 2. The times are host clock
// microseconds of delivered frames, 0 if there were none.
struct Counts {
  uint64_t pushed = 0;
  uint64_t delivered = 0;
  uint64_t dropped = 0;
  uint64_t failed = 0;
  int64_t firstPushMicros = 0;
  int64_t lastPushMicros = 0;
};

void printSummary(const Counts& counts, const std::vector<uint64_t>& taken, double seconds) {
  tools::Json summary;
  summary["pushed"] = counts.pushed;
  summary["delivered"] = counts.delivered;
  summary["dropped"] = counts.dropped;
  summary["failed"] = counts.failed;
  summary["taken"] = taken.size();
  summary["first_push_us"] = counts.firstPushMicros;
  summary["last_push_us"] = counts.lastPushMicros;
  // Rounded to milliseconds: 2.34567 becomes 2.346.
  summary["seconds"] = std::round(seconds * 1000) / 1000;
  summary["taken_indices"] = taken;
  std::printf("%s\n", tools::jsonLine(summary).c_str());
  std::fflush(stdout);
}

int run(const tools::ProducerOptions& options) {
  const std::optional<CMIODeviceID> device = tools::findDeviceWithUID(options.uid);
  if (!device) {
    std::fprintf(stderr, "test-producer: no device with the unique identifier %s\n",
                 options.uid.c_str());
    return 1;
  }
  const std::optional<CMIOStreamID> stream = tools::findStreamNamed(*device, options.stream);
  if (!stream) {
    std::fprintf(stderr, "test-producer: the device has no stream named \"%s\"\n",
                 options.stream.c_str());
    return 1;
  }

  // Installed before the stream starts, so that a signal while frames flow ends the loop and the
  // summary is still printed.
  tools::installStopHandler(onStopSignal);

  // These outlive the block below, whose end destroys the producer and so stops the sink before
  // the summary is printed.
  Counts counts;
  std::vector<uint64_t> taken;
  const Clock::time_point started = Clock::now();
  {
    SinkProducer producer(*device, *stream, options.fps, options.width, options.height);
    if (std::string failure = producer.start(); !failure.empty()) {
      std::fprintf(stderr, "test-producer: cannot start \"%s\": %s\n", options.stream.c_str(),
                   failure.c_str());
      return 1;
    }
    // Tests wait for this line before they look for the frames.
    std::fprintf(stderr, "test-producer: started \"%s\"\n", options.stream.c_str());

    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / options.fps));
    Clock::time_point next = Clock::now();
    for (uint64_t index = 0; options.frames == 0 || index < options.frames; ++index) {
      if (!sleepUntil(next)) break;
      // Read just before the push, on the same clock as the sample's own timestamp but slightly
      // earlier.
      const int64_t now = hostNowMicros();
      switch (producer.push(index)) {
        case SinkProducer::Push::Delivered:
          ++counts.delivered;
          if (counts.firstPushMicros == 0) counts.firstPushMicros = now;
          counts.lastPushMicros = now;
          break;
        case SinkProducer::Push::Dropped:
          ++counts.dropped;
          break;
        case SinkProducer::Push::Failed:
          ++counts.failed;
          ++counts.dropped;
          break;
      }
      ++counts.pushed;
      // Counts from the planned time, not from now, so small delays do not add up. At 10 frames
      // per second, a frame due at 0 ms and done at 150 leaves next at 100: the following one goes
      // out at once and the schedule holds. Done at 250, it is past 200, and the schedule restarts
      // from there.
      next += interval;
      // After a stall, carry on at the rate rather than bursting to catch up.
      if (Clock::now() > next + interval) next = Clock::now();
    }
    // Gives the device up to half a second for the last sample before the producer is torn down; a
    // timeout is not treated as an error.
    producer.waitUntilTaken(std::chrono::milliseconds(500));
    if (options.lingerSeconds > 0) {
      // After a stop request this returns at once, so a signal also cuts the linger short.
      sleepUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(options.lingerSeconds)));
    }
    taken = producer.takenIndices();
  }
  // Covers starting the stream, the linger and the teardown, not just the time spent pushing.
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  printSummary(counts, taken, seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tools::ProducerOptions options;
  tools::CommandLine commandLine("test-producer", tools::kProducerSummary);
  tools::declareProducerOptions(commandLine, options);
  // A status from the parser ends the program here, before any device is looked up.
  if (const std::optional<int> status = commandLine.parseOrExit(argc, argv)) return *status;
  return run(options);
}
