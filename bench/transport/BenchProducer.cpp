/*
 * Finds the bench camera's sink stream from the client side and feeds it newly made frames, either
 * at a fixed rate or as fast as the device takes them. One atomic pointer marks the frame in
 * flight: the pushing thread sets it, and the queue callback clears it and wakes that thread
 * through the mutex and condition variable. A new frame is therefore pushed only after the last
 * one was taken. The run ends by printing the sent and dropped counts, stopping the stream and
 * emptying the queue.
 */
#include <CoreMediaIO/CMIOHardware.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchRoles.h"

namespace transport_bench {
namespace {

std::atomic<CMSampleBufferRef> gInFlight{nullptr};
std::mutex gMutex;
std::condition_variable gTaken;

// Like the host bridge: the device took the buffer, so the next may go.
void sinkQueueAltered(CMIOStreamID, void* token, void*) {
  CMSampleBufferRef expected = static_cast<CMSampleBufferRef>(token);
  // Only the frame in flight clears the slot. A null token is refused first, since it would match
  // an empty slot.
  if (token != nullptr && gInFlight.compare_exchange_strong(expected, nullptr)) {
    // The waiter tests the slot under this mutex; without it the wake-up could fall between its
    // test and its sleep and be lost.
    std::lock_guard guard(gMutex);
    gTaken.notify_all();
  }
}

std::vector<CMIOObjectID> ids(CMIOObjectID object, CMIOObjectPropertySelector selector,
                              CMIOObjectPropertyScope scope) {
  CMIOObjectPropertyAddress address{selector, scope, kCMIOObjectPropertyElementMain};
  UInt32 size = 0;
  if (CMIOObjectGetPropertyDataSize(object, &address, 0, nullptr, &size) != 0) return {};
  std::vector<CMIOObjectID> list(size / 4);
  UInt32 used = 0;
  if (CMIOObjectGetPropertyData(object, &address, 0, nullptr, size, &used, list.data()) != 0)
    return {};
  // The list can shrink between the two calls, so it is cut to the bytes written; an id takes 4
  // bytes, so 12 bytes give 3 ids.
  list.resize(used / 4);
  return list;
}

std::string text(CMIOObjectID object, CMIOObjectPropertySelector selector) {
  CMIOObjectPropertyAddress address{selector, kCMIOObjectPropertyScopeGlobal, 0};
  CFStringRef string = nullptr;
  UInt32 used = 0;
  if (CMIOObjectGetPropertyData(object, &address, 0, nullptr, sizeof(string), &used, &string) !=
          0 ||
      string == nullptr) {
    return {};
  }
  std::string result = CFStringGetCStringPtr(string, kCFStringEncodingUTF8);
  CFRelease(string);
  return result;
}

bool findSink(CMIODeviceID* device, CMIOStreamID* sink) {
  for (CMIOObjectID candidate :
       ids(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal)) {
    // Letter case is ignored because the same UUID may be written in either.
    if (::strcasecmp(text(candidate, kCMIODevicePropertyDeviceUID).c_str(), kDeviceUid) != 0)
      continue;
    for (CMIOObjectID stream :
         ids(candidate, kCMIODevicePropertyStreams, kCMIODevicePropertyScopeOutput)) {
      if (text(stream, kCMIOObjectPropertyName) == kSinkName) {
        *device = candidate;
        *sink = stream;
        return true;
      }
    }
  }
  return false;
}

CFDictionaryRef bufferAttributes() {
  // One full BGRA row is already a multiple of this alignment, so rows need no padding. The empty
  // surface dictionary asks for IOSurface backing with default settings.
  int alignment = kWidth * 4;
  CFNumberRef rowAlignment = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &alignment);
  CFDictionaryRef surface =
      CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                         &kCFTypeDictionaryValueCallBacks);
  const void* keys[] = {kCVPixelBufferIOSurfacePropertiesKey,
                        kCVPixelBufferBytesPerRowAlignmentKey};
  const void* values[] = {surface, rowAlignment};
  CFDictionaryRef attributes =
      CFDictionaryCreate(kCFAllocatorDefault, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                         &kCFTypeDictionaryValueCallBacks);
  CFRelease(surface);
  CFRelease(rowAlignment);
  return attributes;
}

// A new frame, presented now; its reference is the one that travels in the queue.
CMSampleBufferRef makeFrame(CFDictionaryRef attributes) {
  CVPixelBufferRef pixels = nullptr;
  if (CVPixelBufferCreate(kCFAllocatorDefault, kWidth, kHeight, kCVPixelFormatType_32BGRA,
                          attributes, &pixels) != kCVReturnSuccess) {
    return nullptr;
  }
  CMSampleBufferRef sample = camerad_testing::makeSample(pixels);
  CVPixelBufferRelease(pixels);
  return sample;
}

}  // namespace

int runProducer(double framesPerSecond, double seconds) {
  CMIODeviceID device = 0;
  CMIOStreamID sink = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The camera may not be published yet, so it is looked for every 10 ms for about 10 seconds.
  while (!findSink(&device, &sink)) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "transport_bench: the bench camera did not appear\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  CMSimpleQueueRef queue = nullptr;
  if (CMIOStreamCopyBufferQueue(sink, sinkQueueAltered, nullptr, &queue) != 0 ||
      CMIODeviceStartStream(device, sink) != 0) {
    std::fprintf(stderr, "transport_bench: cannot start the sink\n");
    return 1;
  }
  CFDictionaryRef attributes = bufferAttributes();
  uint64_t sent = 0, dropped = 0;
  auto push = [&] {
    CMSampleBufferRef frame = makeFrame(attributes);
    if (frame == nullptr) return;
    // Set before the enqueue: the callback may run at once, and if it found the slot still empty,
    // the frame would stay marked in flight for good.
    gInFlight.store(frame);
    if (CMSimpleQueueEnqueue(queue, frame) == 0) {
      ++sent;
    } else {
      // The queue did not take the frame, so the slot is freed and the reference is still ours to
      // release.
      gInFlight.store(nullptr);
      CFRelease(frame);
      ++dropped;
    }
  };

  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
  if (framesPerSecond > 0) {
    auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / framesPerSecond));
    for (auto tick = start; tick < end; tick += interval) {
      std::this_thread::sleep_until(tick);
      // This thread is the only one that fills the slot, so once seen empty it stays empty until
      // push.
      if (gInFlight.load(std::memory_order_acquire) != nullptr) {
        ++dropped;  // the last frame is still waiting: this one is dropped, as pushFrame does
      } else {
        push();
      }
    }
  } else {
    while (std::chrono::steady_clock::now() < end) {
      std::unique_lock guard(gMutex);
      // If nothing is taken for a second, the run ends early and still prints its counts.
      if (!gTaken.wait_for(guard, std::chrono::seconds(1),
                           [] { return gInFlight.load() == nullptr; })) {
        break;
      }
      guard.unlock();
      push();
    }
  }
  std::printf("done %llu %llu\n", static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(dropped));
  std::fflush(stdout);
  CMIODeviceStopStream(device, sink);
  // Asking again with no callback unregisters the old one. Frames left in the queue still hold
  // their references, so they are drained before the queue itself is released.
  CMSimpleQueueRef ended = nullptr;
  if (CMIOStreamCopyBufferQueue(sink, nullptr, nullptr, &ended) == 0 && ended != nullptr)
    CFRelease(ended);
  while (const void* left = CMSimpleQueueDequeue(queue)) CFRelease(left);
  CFRelease(queue);
  CFRelease(attributes);
  return 0;
}

}  // namespace transport_bench
