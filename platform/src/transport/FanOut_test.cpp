// The fan-out of a source stream's frames to its viewers, each viewer on a
// recording stand-in channel, so that what each link carried can be read
// back in order and each viewer's returns given by hand.
#include "transport/FanOut.h"

#include <IOSurface/IOSurface.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MediaTestSupport.h"
#include "RecordingChannel.h"

namespace {

using media_testing::Owned;
using namespace platform::transport;
namespace protocol = platform::protocol;
using transport_testing::kSurfaceShape;
using transport_testing::Lines;
using transport_testing::makeSurface;
using transport_testing::RecordingChannel;

protocol::FrameInfo frameAt(uint64_t hostTime) {
  protocol::FrameInfo info;
  info.surface = kSurfaceShape;
  info.hostTimeNanoseconds = hostTime;
  return info;
}

class FanOutTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(surface_, nullptr); }

  size_t send(uint32_t streamId, IOSurfaceRef surface = nullptr) {
    return fanOut_.send(streamId, surface != nullptr ? surface : surface_.get(), frameAt(++clock_));
  }
  bool inUse() { return IOSurfaceIsInUse(surface_.get()); }

  Owned<IOSurfaceRef> surface_ = makeSurface();
  uint64_t clock_ = 0;
  // Declared before the fan-out: each viewer's channel outlives its table.
  RecordingChannel first_, second_, third_;
  FanOut fanOut_;
};

TEST_F(FanOutTest, EveryViewerGetsEveryFrameWithTheSurfacesDescriptorOncePerLink) {
  auto first = fanOut_.addViewer(1, first_);
  auto second = fanOut_.addViewer(1, second_);
  auto elsewhere = fanOut_.addViewer(2, third_);
  auto other = makeSurface();

  EXPECT_EQ(send(1), 2u);
  EXPECT_EQ(send(1, other.get()), 2u);
  EXPECT_EQ(send(1), 2u);

  const Lines expected{"frame 1 +fd", "frame 2 +fd", "frame 1"};
  EXPECT_EQ(first_.lines(), expected);
  EXPECT_EQ(second_.lines(), expected);
  EXPECT_TRUE(third_.lines().empty());

  // Each delivery has an id of its own, and carries the stream and the frame.
  std::vector<uint64_t> ids;
  for (RecordingChannel* channel : {&first_, &second_}) {
    auto frames = channel->frames();
    ASSERT_EQ(frames.size(), 3u);
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].streamId, 1u);
      EXPECT_EQ(frames[i].frame.hostTimeNanoseconds, i + 1);
      EXPECT_EQ(frames[i].frame.surface.width, 16u);
      ids.push_back(frames[i].id);
    }
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), 0u), ids.end());

  // A frame counts once against the process's bound however many took it.
  EXPECT_EQ(fanOut_.framesHeld(), 3u);
  FanOut::StreamCounts counts = fanOut_.streamCounts(1);
  EXPECT_EQ(counts.framesSent, 3u);
  EXPECT_EQ(counts.framesDelivered, 6u);
  EXPECT_EQ(counts.framesDropped, 0u);
  EXPECT_EQ(fanOut_.viewerCounts(*first).framesHeld, 3u);
  EXPECT_EQ(fanOut_.streamCounts(2).framesSent, 0u);
}

TEST_F(FanOutTest, AViewerHoldingEightIsSkippedWhileTheOthersGoOn) {
  auto slow = fanOut_.addViewer(1, first_);
  auto quick = fanOut_.addViewer(1, second_);
  auto returnQuick = [&] {
    for (uint64_t id : second_.takeFrameIds()) fanOut_.deliveryReturned(*quick, id);
  };
  for (size_t i = 0; i < kMaxFramesHeldPerViewer; ++i) {
    ASSERT_EQ(send(1), 2u);
    returnQuick();
  }
  EXPECT_EQ(send(1), 1u);
  EXPECT_EQ(send(1), 1u);
  returnQuick();
  EXPECT_EQ(first_.frames().size(), kMaxFramesHeldPerViewer);
  EXPECT_EQ(second_.frames().size(), kMaxFramesHeldPerViewer + 2);
  EXPECT_EQ(fanOut_.viewerCounts(*slow).framesHeld, kMaxFramesHeldPerViewer);
  EXPECT_EQ(fanOut_.viewerCounts(*slow).framesDropped, 2u);
  EXPECT_EQ(fanOut_.viewerCounts(*quick).framesDropped, 0u);
  FanOut::StreamCounts counts = fanOut_.streamCounts(1);
  EXPECT_EQ(counts.framesSent, kMaxFramesHeldPerViewer + 2);
  EXPECT_EQ(counts.framesDelivered, 2 * kMaxFramesHeldPerViewer + 2);
  EXPECT_EQ(counts.framesDropped, 2u);

  // One back, and the slow viewer takes the next frame again.
  fanOut_.deliveryReturned(*slow, first_.frames().front().id);
  EXPECT_EQ(send(1), 2u);
  EXPECT_EQ(first_.frames().size(), kMaxFramesHeldPerViewer + 1);
  EXPECT_EQ(fanOut_.viewerCounts(*slow).framesHeld, kMaxFramesHeldPerViewer);
}

TEST_F(FanOutTest, TheSurfaceIsHeldUntilItsLastHolderIsDone) {
  enum class LastHolder { Returns, LinkEnds, RemovedThenLinkEnds };
  struct Case {
    const char* name;
    LastHolder last;
  };
  const Case cases[] = {
      {"the last delivery comes back", LastHolder::Returns},
      {"the last holder's link ends", LastHolder::LinkEnds},
      {"the last holder is removed, then its link ends", LastHolder::RemovedThenLinkEnds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingChannel early, late;
    FanOut fanOut;
    auto returnsEarly = fanOut.addViewer(1, early);
    auto holdsOn = fanOut.addViewer(1, late);
    auto surface = makeSurface();
    IOSurfaceRef raw = surface.get();
    ASSERT_EQ(fanOut.send(1, raw, frameAt(1)), 2u);
    EXPECT_TRUE(IOSurfaceIsInUse(raw));
    // The frame keeps its own reference: the caller may let go of its one.
    surface.reset();
    fanOut.deliveryReturned(*returnsEarly, early.lastFrameId());
    EXPECT_TRUE(IOSurfaceIsInUse(raw));
    EXPECT_EQ(fanOut.framesHeld(), 1u);
    EXPECT_EQ(early.lines(), (Lines{"frame 1 +fd"}));  // not destroyed, so not forgotten

    switch (c.last) {
      case LastHolder::Returns:
        fanOut.deliveryReturned(*holdsOn, late.lastFrameId());
        break;
      case LastHolder::LinkEnds:
        fanOut.viewerLinkEnded(*holdsOn);
        break;
      case LastHolder::RemovedThenLinkEnds:
        fanOut.removeViewer(*holdsOn);
        EXPECT_EQ(fanOut.framesHeld(), 1u);
        fanOut.viewerLinkEnded(*holdsOn);
        break;
    }
    // Given back and, with no reference left, destroyed: forgotten where the
    // viewer's table still stands.
    EXPECT_EQ(fanOut.framesHeld(), 0u);
    EXPECT_EQ(early.lines(), (Lines{"frame 1 +fd", "forget 1"}));
    const Lines lateLines =
        c.last == LastHolder::Returns ? Lines{"frame 1 +fd", "forget 1"} : Lines{"frame 1 +fd"};
    EXPECT_EQ(late.lines(), lateLines);
  }
}

TEST_F(FanOutTest, AWrongOrRepeatedReturnChangesNothing) {
  auto first = fanOut_.addViewer(1, first_);
  auto second = fanOut_.addViewer(1, second_);
  ASSERT_EQ(send(1), 2u);
  const uint64_t firstId = first_.lastFrameId();
  const uint64_t secondId = second_.lastFrameId();

  RecordingChannel strangerChannel;
  FanOut otherFanOut;
  auto stranger = otherFanOut.addViewer(1, strangerChannel);

  fanOut_.deliveryReturned(*first, secondId + 1000);  // never given
  fanOut_.deliveryReturned(*first, secondId);         // another viewer's
  fanOut_.deliveryReturned(*stranger, firstId);       // a viewer of another fan-out
  EXPECT_EQ(fanOut_.viewerCounts(*first).framesHeld, 1u);
  EXPECT_EQ(fanOut_.viewerCounts(*second).framesHeld, 1u);

  fanOut_.deliveryReturned(*first, firstId);
  fanOut_.deliveryReturned(*first, firstId);  // returned already
  EXPECT_EQ(fanOut_.viewerCounts(*first).framesHeld, 0u);
  EXPECT_EQ(fanOut_.viewerCounts(*second).framesHeld, 1u);
  EXPECT_TRUE(inUse());

  fanOut_.deliveryReturned(*second, secondId);
  EXPECT_FALSE(inUse());
  EXPECT_EQ(fanOut_.framesHeld(), 0u);
}

TEST_F(FanOutTest, ARemovedViewerGetsNoMoreFramesButWhatItHoldsStaysHeld) {
  auto removed = fanOut_.addViewer(1, first_);
  auto staying = fanOut_.addViewer(1, second_);
  ASSERT_EQ(send(1), 2u);
  fanOut_.removeViewer(*removed);
  EXPECT_EQ(send(1), 1u);
  EXPECT_EQ(first_.frames().size(), 1u);
  EXPECT_EQ(second_.frames().size(), 2u);
  // Not a viewer any more, so nothing is dropped for it.
  EXPECT_EQ(fanOut_.streamCounts(1).framesDropped, 0u);

  for (uint64_t id : second_.takeFrameIds()) fanOut_.deliveryReturned(*staying, id);
  EXPECT_TRUE(inUse());
  EXPECT_EQ(fanOut_.viewerCounts(*removed).framesHeld, 1u);
  fanOut_.deliveryReturned(*removed, first_.lastFrameId());
  EXPECT_FALSE(inUse());

  // Its link ends: it is forgotten, and its handle changes nothing more.
  fanOut_.viewerLinkEnded(*removed);
  fanOut_.removeViewer(*removed);
  fanOut_.forgetAsked(*removed, 1);
  EXPECT_EQ(fanOut_.viewerCounts(*removed).framesDropped, 0u);
  EXPECT_EQ(first_.lines(), (Lines{"frame 1 +fd"}));
}

TEST_F(FanOutTest, AViewerWhoseLinkEndedNoLongerUsesItsChannel) {
  auto ended = fanOut_.addViewer(1, first_);
  auto other = makeSurface();
  ASSERT_EQ(send(1, other.get()), 1u);
  fanOut_.viewerLinkEnded(*ended);
  EXPECT_EQ(fanOut_.framesHeld(), 0u);
  EXPECT_EQ(send(1), 0u);
  // Its table is gone: a destroyed surface is not forgotten on the link,
  // whose channel the caller may have let go already.
  other.reset();
  fanOut_.forgetAsked(*ended, 1);
  fanOut_.deliveryReturned(*ended, first_.lastFrameId());
  EXPECT_EQ(first_.lines(), (Lines{"frame 1 +fd"}));
}

TEST_F(FanOutTest, AViewerThatEndsWhileAFrameIsOnItsWayDoesNotTakeIt) {
  enum class End { Removed, LinkEnded };
  const std::pair<const char*, End> cases[] = {
      {"removed", End::Removed},
      {"its link ended", End::LinkEnded},
  };
  for (const auto& [name, end] : cases) {
    SCOPED_TRACE(name);
    RecordingChannel sendingChannel, endingChannel;
    FanOut fanOut;
    auto sending = fanOut.addViewer(1, sendingChannel);
    auto ending = fanOut.addViewer(1, endingChannel);
    // The frame is on the books of both before it goes to the first.
    sendingChannel.duringNextSend([&, end = end] {
      if (end == End::Removed) {
        fanOut.removeViewer(*ending);
      } else {
        fanOut.viewerLinkEnded(*ending);
      }
    });
    EXPECT_EQ(fanOut.send(1, surface_.get(), frameAt(1)), 1u);
    EXPECT_TRUE(endingChannel.lines().empty());
    EXPECT_EQ(fanOut.viewerCounts(*ending).framesHeld, 0u);
    EXPECT_EQ(fanOut.streamCounts(1).framesDropped, 1u);
    // Its share of the frame was settled once: the other viewer still holds it.
    EXPECT_TRUE(inUse());
    fanOut.deliveryReturned(*sending, sendingChannel.lastFrameId());
    EXPECT_FALSE(inUse());
    EXPECT_EQ(fanOut.framesHeld(), 0u);
  }
}

TEST_F(FanOutTest, NoMoreThanTheBoundOfFramesIsHeldAtOnce) {
  // Viewers of streams of their own, so that no two share a frame: three
  // hold all they may, then each further one takes one, from the reserve.
  std::vector<std::unique_ptr<RecordingChannel>> channels;
  std::vector<std::shared_ptr<FanOut::Viewer>> viewers;
  auto addViewer = [&](uint32_t streamId) {
    channels.push_back(std::make_unique<RecordingChannel>());
    viewers.push_back(fanOut_.addViewer(streamId, *channels.back()));
  };
  uint32_t stream = 0;
  for (; fanOut_.framesHeld() < kMaxFramesHeld - kReservedFrameSlots; ++stream) {
    addViewer(stream);
    while (send(stream) == 1) {
    }
  }
  ASSERT_EQ(stream, 3u);
  for (; fanOut_.framesHeld() < kMaxFramesHeld; ++stream) {
    addViewer(stream);
    ASSERT_EQ(send(stream), 1u);
    ASSERT_EQ(send(stream), 0u);
  }
  EXPECT_EQ(fanOut_.framesHeld(), kMaxFramesHeld);

  RecordingChannel freshChannel;
  auto fresh = fanOut_.addViewer(100, freshChannel);
  auto refused = makeSurface();
  EXPECT_EQ(send(100, refused.get()), 0u);
  EXPECT_FALSE(IOSurfaceIsInUse(refused.get()));
  EXPECT_TRUE(freshChannel.lines().empty());
  EXPECT_EQ(fanOut_.viewerCounts(*fresh).framesDropped, 1u);
  EXPECT_EQ(fanOut_.streamCounts(100).framesSent, 1u);
  EXPECT_EQ(fanOut_.streamCounts(100).framesDropped, 1u);

  // A frame comes free only when every delivery of it is back.
  fanOut_.deliveryReturned(*viewers.back(), channels.back()->frames().front().id);
  EXPECT_EQ(fanOut_.framesHeld(), kMaxFramesHeld - 1);
  EXPECT_EQ(send(100, refused.get()), 1u);
  EXPECT_TRUE(IOSurfaceIsInUse(refused.get()));
  EXPECT_EQ(fanOut_.framesHeld(), kMaxFramesHeld);
}

TEST_F(FanOutTest, ViewersHoldingWhatTheyMayLeaveFramesForOneThatKeepsUp) {
  // Viewers join one after another and keep every frame (so each holds
  // frames of its own), while one viewer gives back each frame at once.
  struct Case {
    const char* name;
    size_t hoarders;
  };
  const Case cases[] = {{"two", 2}, {"three", 3}, {"ten", 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingChannel keepingUpChannel;
    std::vector<std::unique_ptr<RecordingChannel>> channels;
    FanOut fanOut;
    std::vector<std::shared_ptr<FanOut::Viewer>> hoarders;
    auto keepingUp = fanOut.addViewer(1, keepingUpChannel);
    size_t missed = 0;
    size_t sent = 0;
    for (size_t h = 0; h < c.hoarders; ++h) {
      channels.push_back(std::make_unique<RecordingChannel>());
      hoarders.push_back(fanOut.addViewer(1, *channels.back()));
      for (size_t i = 0; i < kMaxFramesHeldPerViewer + 2; ++i, ++sent) {
        fanOut.send(1, surface_.get(), frameAt(++clock_));
        std::vector<uint64_t> ids = keepingUpChannel.takeFrameIds();
        if (ids.empty()) ++missed;
        for (uint64_t id : ids) fanOut.deliveryReturned(*keepingUp, id);
      }
    }
    EXPECT_EQ(missed, 0u) << "of " << sent << " frames";
    EXPECT_EQ(fanOut.viewerCounts(*keepingUp).framesDropped, 0u);
    EXPECT_LT(fanOut.framesHeld(), kMaxFramesHeld);
  }
}

TEST_F(FanOutTest, AFailedSendIsDroppedForThatViewerAndHoldsNothingForIt) {
  auto failing = fanOut_.addViewer(1, first_);
  auto working = fanOut_.addViewer(1, second_);
  first_.setEnded(true);
  EXPECT_EQ(send(1), 1u);
  EXPECT_EQ(fanOut_.viewerCounts(*failing).framesHeld, 0u);
  EXPECT_EQ(fanOut_.viewerCounts(*failing).framesDropped, 1u);
  EXPECT_EQ(fanOut_.viewerCounts(*working).framesHeld, 1u);
  FanOut::StreamCounts counts = fanOut_.streamCounts(1);
  EXPECT_EQ(counts.framesDelivered, 1u);
  EXPECT_EQ(counts.framesDropped, 1u);
  fanOut_.deliveryReturned(*working, second_.lastFrameId());
  EXPECT_FALSE(inUse());

  // A frame every send of which failed holds nothing at all.
  second_.setEnded(true);
  EXPECT_EQ(send(1), 0u);
  EXPECT_FALSE(inUse());
  EXPECT_EQ(fanOut_.framesHeld(), 0u);

  // A surface whose first frame did not go brings its descriptor when one does.
  first_.setEnded(false);
  EXPECT_EQ(send(1), 1u);
  ASSERT_EQ(first_.lines().size(), 1u);
  EXPECT_TRUE(first_.lines()[0].ends_with(" +fd"));
}

TEST_F(FanOutTest, AViewersForgetsGoOnItsOwnLink) {
  auto asking = fanOut_.addViewer(1, first_);
  auto other = fanOut_.addViewer(1, second_);
  ASSERT_EQ(send(1), 2u);
  fanOut_.forgetAsked(*asking, 1);
  ASSERT_EQ(send(1), 2u);
  EXPECT_EQ(first_.lines(), (Lines{"frame 1 +fd", "forget 1", "frame 2 +fd"}));
  EXPECT_EQ(second_.lines(), (Lines{"frame 1 +fd", "frame 1"}));
}

TEST_F(FanOutTest, ForgetsThatFoundTheLinkFullGoWithTheViewersNextReturn) {
  auto viewer = fanOut_.addViewer(1, first_);
  auto destroyed = makeSurface();
  ASSERT_EQ(send(1, destroyed.get()), 1u);
  fanOut_.deliveryReturned(*viewer, first_.lastFrameId());
  first_.setFull(true);
  destroyed.reset();
  EXPECT_EQ(first_.lines(), (Lines{"frame 1 +fd"}));
  first_.setFull(false);
  // Any return, even one that changes nothing else, tells the viewer reads again.
  fanOut_.deliveryReturned(*viewer, 0);
  EXPECT_EQ(first_.lines(), (Lines{"frame 1 +fd", "forget 1"}));
}

// Frames from one thread, returns from each viewer's own reader, as the
// extension's queues and the links' readers will run them.
TEST_F(FanOutTest, FramesAndReturnsFromManyThreadsSettleEveryHold) {
  constexpr size_t kFrames = 400;
  auto first = fanOut_.addViewer(1, first_);
  auto second = fanOut_.addViewer(1, second_);
  auto leaving = fanOut_.addViewer(1, third_);
  std::atomic<bool> done{false};
  auto reader = [&](RecordingChannel& channel, FanOut::Viewer& viewer) {
    return std::thread([this, &done, channel = &channel, viewer = &viewer] {
      while (!done.load()) {
        for (uint64_t id : channel->takeFrameIds()) fanOut_.deliveryReturned(*viewer, id);
        std::this_thread::yield();
      }
    });
  };
  std::vector<Owned<IOSurfaceRef>> surfaces;
  for (int i = 0; i < 3; ++i) surfaces.push_back(makeSurface());
  std::thread firstReader = reader(first_, *first);
  std::thread secondReader = reader(second_, *second);
  std::thread ender([&] {
    fanOut_.removeViewer(*leaving);
    fanOut_.viewerLinkEnded(*leaving);
  });
  for (size_t i = 0; i < kFrames; ++i) send(1, surfaces[i % surfaces.size()].get());
  done = true;
  firstReader.join();
  secondReader.join();
  ender.join();
  fanOut_.viewerLinkEnded(*first);
  fanOut_.viewerLinkEnded(*second);

  EXPECT_EQ(fanOut_.framesHeld(), 0u);
  for (const auto& surface : surfaces) EXPECT_FALSE(IOSurfaceIsInUse(surface.get()));
  FanOut::StreamCounts counts = fanOut_.streamCounts(1);
  EXPECT_EQ(counts.framesSent, kFrames);
  EXPECT_EQ(first_.frames().size() + second_.frames().size() + third_.frames().size(),
            counts.framesDelivered);
  EXPECT_GE(counts.framesDelivered + counts.framesDropped, 2 * kFrames);
}

}  // namespace
