// Frames on the links camerad opens between clients and the extension:
// fan-out to viewers, sink buffers into the extension, and the accounting that keeps a surface from being reused
// while any process still reads it.
#include "Frames.h"

#include <CoreMediaIO/CMIOHardware.h>
#include <IOSurface/IOSurface.h>
#include <PlatformTesting/CameradTesting.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "CameradFixture.h"
#include "Cmio.h"

namespace camerad_testing {
namespace {

// What the queue-altered callback saw: each token and its retain count then.
struct CallbackRecord {
  std::mutex mutex;
  std::vector<std::pair<void*, CFIndex>> calls;

  size_t count() {
    std::lock_guard guard(mutex);
    return calls.size();
  }
  std::pair<void*, CFIndex> at(size_t i) {
    std::lock_guard guard(mutex);
    return calls.at(i);
  }
};

void recordCallback(CMIOStreamID, void* token, void* refCon) {
  auto* record = static_cast<CallbackRecord*>(refCon);
  std::lock_guard guard(record->mutex);
  record->calls.emplace_back(token, CFGetRetainCount(token));
}

// "sent N CHECKSUM IDENTITY" / "consumed SEQ CHECKSUM IDENTITY" / "frame CHECKSUM IDENTITY".
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> result;
  for (std::string word; in >> word;) result.push_back(word);
  return result;
}

std::string hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%016" PRIx64, value);
  return text;
}

class FramesTest : public CameradTest {
 protected:
  void SetUp() override {
    CameradTest::SetUp();
    extension_ = startExtension();
    device_ = findDevice(kTestDeviceUid);
    output_ = findStream(device_, "Test Out");
    sink_ = findStream(device_, "Test Sink");
    ASSERT_NE(sink_, 0u);
  }

  void TearDown() override {
    if (sinkQueue_ != nullptr) {
      CMSimpleQueueRef ended = nullptr;
      if (CMIOStreamCopyBufferQueue(sink_, nullptr, nullptr, &ended) == 0 && ended)
        CFRelease(ended);
      while (const void* left = CMSimpleQueueDequeue(sinkQueue_)) CFRelease(left);
      CFRelease(sinkQueue_);
    }
    for (CMSampleBufferRef sample : samples_) CFRelease(sample);
    CameradTest::TearDown();
  }

  // Opens the sink like the host bridge does and starts it.
  void openSink() {
    ASSERT_EQ(CMIOStreamCopyBufferQueue(sink_, recordCallback, &record_, &sinkQueue_), 0);
    ASSERT_NE(sinkQueue_, nullptr);
    ASSERT_EQ(CMIODeviceStartStream(device_, sink_), 0);
    ASSERT_TRUE(extension_->waitForLine("start sink"));
  }

  // A new frame whose reference goes into the sink queue; the test keeps one more.
  CMSampleBufferRef enqueueFrame(uint32_t seed) {
    CVPixelBufferRef buffer = makeSurfaceBuffer();
    EXPECT_TRUE(fillFrame(buffer, seed));
    CMSampleBufferRef sample = makeSample(buffer);
    CVPixelBufferRelease(buffer);
    CFRetain(sample);
    samples_.push_back(sample);
    EXPECT_EQ(CMSimpleQueueEnqueue(sinkQueue_, sample), 0);
    return sample;
  }

  bool outstandingInExtensionIs(size_t expected) {
    return eventually([&] {
      extension_->send("outstanding");
      return extension_->waitForLine("outstanding") == "outstanding " + std::to_string(expected);
    });
  }

  std::unique_ptr<ChildProcess> extension_;
  CMIODeviceID device_ = 0;
  CMIOStreamID output_ = 0;
  CMIOStreamID sink_ = 0;
  CMSimpleQueueRef sinkQueue_ = nullptr;
  CallbackRecord record_;
  std::vector<CMSampleBufferRef> samples_;
};

TEST_F(FramesTest, EveryViewerGetsEveryFrameIntactInTheSameMemory) {
  auto first = startViewer("Test Out");
  auto second = startViewer("Test Out");
  extension_->send("send 3");
  for (int i = 1; i <= 3; ++i) {
    auto sent = extension_->waitForLine("sent " + std::to_string(i) + " ");
    ASSERT_TRUE(sent);
    auto expected = words(*sent);  // sent N CHECKSUM IDENTITY
    for (ChildProcess* viewer : {first.get(), second.get()}) {
      auto frame = viewer->waitForLine("frame");
      ASSERT_TRUE(frame) << "frame " << i;
      auto got = words(*frame);
      EXPECT_EQ(got.at(1), expected.at(2)) << "pixels of frame " << i;
      EXPECT_EQ(got.at(2), expected.at(3)) << "frame " << i << " was copied";
    }
  }
  // Both viewers gave back every frame, so the extension holds none.
  EXPECT_TRUE(outstandingInExtensionIs(0));
  auto report = status();
  EXPECT_EQ(report.totals.framesSent, 3u);
  EXPECT_EQ(report.totals.framesDelivered, 6u);
  EXPECT_EQ(report.totals.framesHeld, 0u);
}

TEST_F(FramesTest, FramesOfAStreamNobodyStartedAreReleasedAtOnce) {
  extension_->send("send 2");
  ASSERT_TRUE(extension_->waitForLine("sent 2"));
  EXPECT_TRUE(outstandingInExtensionIs(0));
  EXPECT_EQ(status().totals.framesDelivered, 0u);
}

TEST_F(FramesTest, SinkBuffersAreTakenOnlyAgainstAConsumeRequestAndNumberedFromOne) {
  openSink();
  CMSampleBufferRef first = enqueueFrame(1);
  // No consume request is outstanding: the buffer stays in the queue. (A
  // bounded wait: nothing may happen, so there is no event to wait for.)
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(CMSimpleQueueGetCount(sinkQueue_), 1);
  EXPECT_EQ(record_.count(), 0u);

  extension_->send("consume");
  auto consumed = extension_->waitForLine("consumed");
  ASSERT_TRUE(consumed);
  auto got = words(*consumed);
  EXPECT_EQ(got.at(1), "1");
  EXPECT_EQ(got.at(2), hex(sampleChecksum(first)));
  EXPECT_EQ(got.at(3), std::to_string(sampleSurfaceIdentity(first)))
      << "the sink buffer was copied";

  ASSERT_TRUE(eventually([&] { return record_.count() == 1; }));
  // The callback named the taken buffer while the queue's reference was still alive.
  EXPECT_EQ(record_.at(0).first, first);
  EXPECT_EQ(record_.at(0).second, 2);
  EXPECT_TRUE(eventually([&] { return CFGetRetainCount(first) == 1; }));
  EXPECT_EQ(CMSimpleQueueGetCount(sinkQueue_), 0);

  // A consume request that waits takes the next buffer as soon as it is enqueued.
  extension_->send("consume");
  ASSERT_TRUE(eventually(
      [&] { return status().totals.sinkBuffers == 1 && extension_->countLines("consumed") == 1; }));
  CMSampleBufferRef second = enqueueFrame(2);
  consumed = extension_->waitForLine("consumed");
  ASSERT_TRUE(consumed);
  EXPECT_EQ(words(*consumed).at(1), "2");
  EXPECT_EQ(words(*consumed).at(2), hex(sampleChecksum(second)));
  ASSERT_TRUE(eventually([&] { return record_.count() == 2; }));
  EXPECT_EQ(record_.at(1).first, second);

  // Each consumed buffer was reported as scheduled output; camerad keeps the last.
  ASSERT_TRUE(eventually([&] { return status().streams.at(1).scheduledOutputs == 2; }));
  EXPECT_EQ(status().streams.at(1).lastSequenceNumber, 2u);
}

TEST_F(FramesTest, StoppingTheSinkEndsItsConsumeRequestAndItsCredit) {
  openSink();
  extension_->send("consume");
  ASSERT_EQ(CMIODeviceStopStream(device_, sink_), 0);
  EXPECT_TRUE(extension_->waitForLine("consume-failed"));

  // Started again, the old credit is gone: an enqueued buffer waits for a new request.
  ASSERT_EQ(CMIODeviceStartStream(device_, sink_), 0);
  enqueueFrame(3);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(CMSimpleQueueGetCount(sinkQueue_), 1);
  extension_->send("consume");
  auto consumed = extension_->waitForLine("consumed");
  ASSERT_TRUE(consumed);
  EXPECT_EQ(words(*consumed).at(1), "1");
}

// Stopping the sink ends its session, but not the extension's hold on the
// buffers it consumed: their surfaces stay in use here, so that the host
// does not write the next frame into memory the extension still reads.
TEST_F(FramesTest, AStoppedSinksBuffersStayInUseUntilTheExtensionGivesThemBack) {
  openSink();
  extension_->send("hold-consumed on");
  ASSERT_TRUE(extension_->waitForLine("ok"));
  CMSampleBufferRef sample = enqueueFrame(1);
  IOSurfaceRef surface = CVPixelBufferGetIOSurface(CMSampleBufferGetImageBuffer(sample));
  extension_->send("consume");
  ASSERT_TRUE(extension_->waitForLine("consumed"));
  ASSERT_EQ(CMIODeviceStopStream(device_, sink_), 0);
  // A bounded wait: nothing may happen, so there is no event to wait for.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(IOSurfaceIsInUse(surface));
  EXPECT_EQ(platform_testing::outstandingSendCount(), 1u);

  extension_->send("drop-consumed");
  ASSERT_EQ(extension_->waitForLine("dropped"), "dropped 1");
  EXPECT_TRUE(eventually([&] { return !IOSurfaceIsInUse(surface); }));
  EXPECT_TRUE(eventually([] { return platform_testing::outstandingSendCount() == 0; }));
}

TEST_F(FramesTest, APoolBufferHeldByAViewerIsNotHandedOutAgainUntilReleased) {
  auto viewer = startViewer("Test Out", /*hold=*/true);
  extension_->send("send 3");
  std::set<std::string> held;
  for (int i = 1; i <= 3; ++i) {
    auto sent = extension_->waitForLine("sent " + std::to_string(i) + " ");
    ASSERT_TRUE(sent);
    held.insert(words(*sent).at(3));
    ASSERT_TRUE(viewer->waitForLine("frame"));
  }
  EXPECT_EQ(held.size(), 3u) << "a surface still held by the viewer was handed out again";

  viewer->send("release");
  ASSERT_EQ(viewer->waitForLine("released"), "released 3");
  ASSERT_TRUE(outstandingInExtensionIs(0));
  extension_->send("send 3");
  for (int i = 4; i <= 6; ++i) {
    auto sent = extension_->waitForLine("sent " + std::to_string(i) + " ");
    ASSERT_TRUE(sent);
    EXPECT_EQ(held.count(words(*sent).at(3)), 1u) << "released surfaces were not reused";
  }
}

TEST_F(FramesTest, AFrameThatFindsTheQueueFullIsDroppedAndReturned) {
  CMSimpleQueueRef queue = nullptr;
  ASSERT_EQ(CMIOStreamCopyBufferQueue(output_, recordCallback, &record_, &queue), 0);
  ASSERT_EQ(CMIODeviceStartStream(device_, output_), 0);
  int capacity = CMSimpleQueueGetCapacity(queue);
  extension_->send("send " + std::to_string(capacity + 2));
  ASSERT_TRUE(extension_->waitForLine("sent " + std::to_string(capacity + 2)));
  ASSERT_TRUE(eventually([&] { return CMSimpleQueueGetCount(queue) == capacity; }));
  // The queued frames are still held here; the two that found it full are not.
  EXPECT_TRUE(outstandingInExtensionIs(static_cast<size_t>(capacity)));
  EXPECT_EQ(record_.count(), static_cast<size_t>(capacity));

  while (const void* frame = CMSimpleQueueDequeue(queue)) CFRelease(frame);
  EXPECT_TRUE(outstandingInExtensionIs(0));
  CMSimpleQueueRef ended = nullptr;
  ASSERT_EQ(CMIOStreamCopyBufferQueue(output_, nullptr, nullptr, &ended), 0);
  EXPECT_EQ(ended, queue);
  CFRelease(ended);
  CFRelease(queue);
}

struct SlowCallback {
  std::atomic<bool> running{false};
  std::atomic<int> calls{0};
  std::atomic<bool> ended{false};
  std::atomic<int> callsAfterEnd{0};
};

void slowCallback(CMIOStreamID, void*, void* refCon) {
  auto* slow = static_cast<SlowCallback*>(refCon);
  slow->running = true;
  ++slow->calls;
  if (slow->ended) ++slow->callsAfterEnd;
  std::this_thread::sleep_for(50ms);
  slow->running = false;
}

TEST_F(FramesTest, NoCallbackRunsOnceTheRegistrationHasEnded) {
  SlowCallback slow;
  CMSimpleQueueRef queue = nullptr;
  ASSERT_EQ(CMIOStreamCopyBufferQueue(output_, slowCallback, &slow, &queue), 0);
  ASSERT_EQ(CMIODeviceStartStream(device_, output_), 0);
  extension_->send("send 5");
  ASSERT_TRUE(eventually([&] { return slow.running.load(); }));

  // Ended while a callback runs: the call returns only after it finished.
  CMSimpleQueueRef ended = nullptr;
  ASSERT_EQ(CMIOStreamCopyBufferQueue(output_, nullptr, nullptr, &ended), 0);
  EXPECT_FALSE(slow.running.load());
  slow.ended = true;
  int callsAtEnd = slow.calls;
  EXPECT_LT(callsAtEnd, 5);

  extension_->send("send 3");
  ASSERT_TRUE(extension_->waitForLine("sent 8"));
  // Frames still arrive for the started stream; nobody may be called for them.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(slow.callsAfterEnd, 0);
  EXPECT_EQ(slow.calls, callsAtEnd);
  while (const void* frame = CMSimpleQueueDequeue(queue)) CFRelease(frame);
  EXPECT_TRUE(outstandingInExtensionIs(0)) << "frames that came after the end were not returned";
  CFRelease(ended);
  CFRelease(queue);
}

// The product's road: a client's sink buffer, forwarded by the extension,
// reaches a viewer as the very same memory; the client's surface stays in
// use until the viewer lets go of the frame.
TEST_F(FramesTest, ForwardedSinkBufferStaysInUseUntilTheViewerReleasesIt) {
  auto viewer = startViewer("Test Out", /*hold=*/true);
  extension_->send("forward on");
  ASSERT_TRUE(extension_->waitForLine("ok"));
  openSink();
  CMSampleBufferRef frame = enqueueFrame(7);
  IOSurfaceRef surface = CVPixelBufferGetIOSurface(CMSampleBufferGetImageBuffer(frame));
  extension_->send("consume");
  auto shown = viewer->waitForLine("frame");
  ASSERT_TRUE(shown);
  EXPECT_EQ(words(*shown).at(1), hex(sampleChecksum(frame)));
  EXPECT_EQ(words(*shown).at(2), std::to_string(IOSurfaceGetGlobalIdentity(surface)));

  EXPECT_TRUE(IOSurfaceIsInUse(surface));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(IOSurfaceIsInUse(surface)) << "released while the viewer still holds the frame";
  viewer->send("release");
  EXPECT_TRUE(eventually([&] { return !IOSurfaceIsInUse(surface); }));
}

// A frame's callback runs on the thread that received it, so that thread
// must first stop being the connection's reader: the callback may then ask
// camerad for something and wait, and replies and frames keep arriving.
struct AskingCallback {
  std::atomic<int> calls{0};
  std::atomic<int> failedRequests{0};
  std::atomic<bool> holding{false};
  std::promise<void> letGo;
  std::shared_future<void> released = letGo.get_future().share();
};

void askingCallback(CMIOStreamID, void*, void* refCon) {
  auto* asking = static_cast<AskingCallback*>(refCon);
  CMIOObjectPropertyAddress devices{kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal,
                                    kCMIOObjectPropertyElementMain};
  UInt32 size = 0;
  if (CMIOObjectGetPropertyDataSize(kCMIOObjectSystemObject, &devices, 0, nullptr, &size) != 0 ||
      size == 0) {
    ++asking->failedRequests;
  }
  if (asking->calls.fetch_add(1) == 0) {
    asking->holding = true;
    asking->released.wait();
  }
}

TEST_F(FramesTest, AFrameCallbackMayAskCameradAndWaitWhileTheConnectionReadsOn) {
  AskingCallback asking;
  CMSimpleQueueRef queue = nullptr;
  ASSERT_EQ(CMIOStreamCopyBufferQueue(output_, askingCallback, &asking, &queue), 0);
  ASSERT_EQ(CMIODeviceStartStream(device_, output_), 0);
  extension_->send("send 3");
  ASSERT_TRUE(eventually([&] { return asking.holding.load(); }));

  // The first callback waits: this thread's requests are still answered
  // (well within the ten seconds a request waits for its reply).
  auto askedAt = std::chrono::steady_clock::now();
  EXPECT_EQ(findDevice(kTestDeviceUid), device_);
  EXPECT_LT(std::chrono::steady_clock::now() - askedAt, 5s);
  asking.letGo.set_value();

  ASSERT_TRUE(eventually([&] { return asking.calls.load() == 3; }));
  EXPECT_EQ(asking.failedRequests.load(), 0);
  while (const void* frame = CMSimpleQueueDequeue(queue)) CFRelease(frame);
  CMSimpleQueueRef ended = nullptr;
  ASSERT_EQ(CMIOStreamCopyBufferQueue(output_, nullptr, nullptr, &ended), 0);
  CFRelease(ended);
  CFRelease(queue);
}

// The thread that enqueues a sink buffer may send it, but never runs the
// callback: that happens on a platform thread, even with a credit waiting.
struct ThreadRecord {
  std::mutex mutex;
  std::vector<std::thread::id> threads;

  std::vector<std::thread::id> seen() {
    std::lock_guard guard(mutex);
    return threads;
  }
};

void recordThread(CMIOStreamID, void*, void* refCon) {
  auto* record = static_cast<ThreadRecord*>(refCon);
  std::lock_guard guard(record->mutex);
  record->threads.push_back(std::this_thread::get_id());
}

TEST_F(FramesTest, ASinkBufferIsCalledBackOffTheEnqueuingThread) {
  ThreadRecord record;
  ASSERT_EQ(CMIOStreamCopyBufferQueue(sink_, recordThread, &record, &sinkQueue_), 0);
  ASSERT_EQ(CMIODeviceStartStream(device_, sink_), 0);
  ASSERT_TRUE(extension_->waitForLine("start sink"));
  extension_->send("consume");
  // The credit for that request comes within a millisecond or so; this is
  // ample room for it to be here before the buffer is.
  std::this_thread::sleep_for(300ms);
  CMSampleBufferRef frame = enqueueFrame(11);
  auto consumed = extension_->waitForLine("consumed");
  ASSERT_TRUE(consumed);
  EXPECT_EQ(words(*consumed).at(2), hex(sampleChecksum(frame)));
  ASSERT_TRUE(eventually([&] { return record.seen().size() == 1; }));
  EXPECT_NE(record.seen().at(0), std::this_thread::get_id());
}

// Buffers that waited in the queue go from the queue's thread, a buffer that
// finds a consume request waiting goes from the enqueuing thread: either way
// the extension takes them, and the client hears of them, in enqueue order.
TEST_F(FramesTest, SinkBuffersKeepTheirOrderWhicheverThreadSendsThem) {
  openSink();
  std::vector<CMSampleBufferRef> enqueued;
  for (uint32_t seed = 1; seed <= 3; ++seed) enqueued.push_back(enqueueFrame(seed));
  auto consumeNext = [&](size_t index) {
    extension_->send("consume");
    auto consumed = extension_->waitForLine("consumed");
    ASSERT_TRUE(consumed) << "buffer " << index;
    EXPECT_EQ(words(*consumed).at(1), std::to_string(index + 1));
    EXPECT_EQ(words(*consumed).at(2), hex(sampleChecksum(enqueued.at(index))))
        << "buffer " << index << " came out of order";
  };
  for (size_t index = 0; index < 3; ++index) consumeNext(index);

  extension_->send("consume");
  ASSERT_TRUE(eventually([&] { return CMSimpleQueueGetCount(sinkQueue_) == 0; }));
  std::this_thread::sleep_for(100ms);  // room for the request's credit to arrive
  enqueued.push_back(enqueueFrame(4));
  enqueued.push_back(enqueueFrame(5));
  auto fourth = extension_->waitForLine("consumed");
  ASSERT_TRUE(fourth);
  EXPECT_EQ(words(*fourth).at(2), hex(sampleChecksum(enqueued.at(3))));
  consumeNext(4);

  ASSERT_TRUE(eventually([&] { return record_.count() == 5; }));
  for (size_t index = 0; index < 5; ++index) {
    EXPECT_EQ(record_.at(index).first, enqueued.at(index)) << "callback " << index;
  }
}

// Surfaces by id: each surface's descriptor crosses each link once, and
// every table lets go of a surface its sender destroyed.
class SurfaceIdsTest : public FramesTest {
 protected:
  // Sends `count` frames to `viewer`, checks each arrives intact and in
  // order, and returns the surfaces they used.
  std::set<std::string> sendIntact(ChildProcess& viewer, int count) {
    std::set<std::string> surfaces;
    extension_->send("send " + std::to_string(count));
    for (int i = 0; i < count; ++i) {
      auto sent = extension_->waitForLine("sent ");
      auto frame = viewer.waitForLine("frame");
      if (!sent || !frame) {
        ADD_FAILURE() << "frame " << i << " of " << count << " did not arrive";
        break;
      }
      EXPECT_EQ(words(*frame).at(1), words(*sent).at(2)) << "pixels or order of frame " << i;
      EXPECT_EQ(words(*frame).at(2), words(*sent).at(3)) << "frame " << i << " was copied";
      surfaces.insert(words(*sent).at(3));
    }
    return surfaces;
  }

  std::string surfacesOfExtension() {
    extension_->send("surfaces");
    return extension_->waitForLine("surfaces").value_or("");
  }

  static size_t surfacesOfViewer(ChildProcess& viewer) {
    viewer.send("surfaces");
    auto line = viewer.waitForLine("surfaces");
    return line ? std::stoul(words(*line).at(1)) : SIZE_MAX;
  }
};

TEST_F(SurfaceIdsTest, ADescriptorCrossesOnlyWithTheFirstFrameOfItsSurface) {
  auto viewer = startViewer("Test Out");
  std::set<std::string> surfaces;
  for (int batch = 0; batch < 3; ++batch) {
    surfaces.merge(sendIntact(*viewer, 4));
    ASSERT_TRUE(outstandingInExtensionIs(0));
  }
  auto totals = status().totals;
  EXPECT_EQ(totals.framesDelivered, 12u);
  ASSERT_LT(surfaces.size(), 12u) << "the pool never reused a surface; nothing is shown";
  EXPECT_EQ(totals.linkDescriptorsSent, surfaces.size());
  EXPECT_EQ(surfacesOfViewer(*viewer), surfaces.size());
}

TEST_F(SurfaceIdsTest, AViewerThatDropsItsSurfacesGetsTheirDescriptorsAgain) {
  auto viewer = startViewer("Test Out");
  std::set<std::string> before = sendIntact(*viewer, 4);
  ASSERT_TRUE(outstandingInExtensionIs(0));
  viewer->send("forget");
  ASSERT_EQ(viewer->waitForLine("asked"), "asked " + std::to_string(before.size()));
  // It keeps each surface until the extension's forget, then holds none.
  EXPECT_TRUE(eventually([&] { return surfacesOfViewer(*viewer) == 0; }));

  std::set<std::string> after = sendIntact(*viewer, 4);
  EXPECT_EQ(status().totals.linkDescriptorsSent, before.size() + after.size());
}

TEST_F(SurfaceIdsTest, ASurfaceItsPoolGivesBackIsFreedOnEverySide) {
  // A viewer that holds every frame makes the pool grow to six surfaces.
  auto viewer = startViewer("Test Out", /*hold=*/true);
  std::set<std::string> burst = sendIntact(*viewer, 6);
  ASSERT_EQ(burst.size(), 6u);
  viewer->send("release");
  ASSERT_TRUE(viewer->waitForLine("released"));
  ASSERT_TRUE(outstandingInExtensionIs(0));

  // Idle for over a second, the pool gives back all but the one it hands out.
  std::this_thread::sleep_for(1200ms);
  sendIntact(*viewer, 1);
  viewer->send("release");
  ASSERT_TRUE(viewer->waitForLine("released"));
  EXPECT_TRUE(eventually([&] { return surfacesOfExtension() == "surfaces sent 1 received 0"; }));
  EXPECT_TRUE(eventually([&] { return surfacesOfViewer(*viewer) == 1; }))
      << "the viewer still maps surfaces their sender destroyed";
}

TEST_F(SurfaceIdsTest, ANewLinkStartsWithEmptyTables) {
  openSink();
  extension_->send("forward on");
  ASSERT_TRUE(extension_->waitForLine("ok"));
  CMSampleBufferRef sample = enqueueFrame(7);
  extension_->send("consume");
  auto first = extension_->waitForLine("consumed");
  ASSERT_TRUE(first);
  // One from this process on the sink's link.
  auto descriptorsReceived = [&] { return status().totals.linkDescriptorsReceived; };
  EXPECT_TRUE(eventually([&] { return descriptorsReceived() == 1; }));
  ASSERT_TRUE(eventually([&] { return CFGetRetainCount(sample) == 1; }));

  // The same surface on a new link goes with its descriptor again; naming
  // the old id would get the link closed. The old link ends with the
  // connection's session, and its table with it.
  platform_testing::disconnectFromCamerad();
  EXPECT_TRUE(eventually([] { return platform_testing::sentSurfaceCount() == 0; }));
  ASSERT_EQ(CMIODeviceStartStream(device_, sink_), 0);
  ASSERT_TRUE(extension_->waitForLine("start sink"));
  CFRetain(sample);  // the queue's reference
  ASSERT_EQ(CMSimpleQueueEnqueue(sinkQueue_, sample), 0);
  extension_->send("consume");
  auto second = extension_->waitForLine("consumed");
  ASSERT_TRUE(second);
  EXPECT_EQ(words(*second).at(2), words(*first).at(2));
  EXPECT_EQ(words(*second).at(3), words(*first).at(3));
  // The extension maps it anew on the new link.
  EXPECT_TRUE(eventually([&] { return descriptorsReceived() == 2; }));
  EXPECT_EQ(status().totals.connectionsClosedMalformed, 0u);
}

}  // namespace
}  // namespace camerad_testing
