// The surface tables and the table of sends, each kept per channel: a
// channel here is a recording stand-in, so that what each table sends, and
// when it gives up on its peer, can be read back in order.
#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <IOSurface/IOSurface.h>
#include <PlatformTesting/CameradTesting.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "MediaTestSupport.h"
#include "RecordingChannel.h"
#include "transport/OutstandingSends.h"
#include "transport/ReceivedSurfaces.h"
#include "transport/SentSurfaces.h"

namespace {

using media_testing::own;
using media_testing::Owned;
using platform::UniqueFd;
using namespace platform::transport;
namespace protocol = platform::protocol;

using transport_testing::Lines;
using transport_testing::makeSurface;
using transport_testing::RecordingChannel;
constexpr protocol::SurfaceShape kShape = transport_testing::kSurfaceShape;

// Sends one frame through the table. The table picks the surface id and decides whether
// descriptors go along, and the callback only packs both into a message. False means that the
// frame did not go.
bool sendFrame(SentSurfaces& table, IOSurfaceRef surface) {
  return table.send(surface, [](uint64_t surfaceId, std::vector<UniqueFd> descriptors) {
    return protocol::encodeMessage(protocol::MessageKind::FrameDelivered, 0,
                                   protocol::FrameMessage{1, 1, surfaceId, {}},
                                   std::move(descriptors));
  });
}

// In the recorded lines, "frame 1 +fd" is a frame naming surface id 1 with a descriptor attached,
// and "frame 1" names the same id without one. The sends alternate between the channels, so a
// record shared by both tables would show up as a missing "+fd" on the second channel.
TEST(SentSurfacesTest, ADescriptorCrossesEachChannelOnce) {
  RecordingChannel first, second;
  SentSurfaces firstTable(first), secondTable(second);
  auto surface = makeSurface();
  ASSERT_NE(surface, nullptr);

  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(sendFrame(firstTable, surface.get()));
    ASSERT_TRUE(sendFrame(secondTable, surface.get()));
  }
  // Each channel numbers its surfaces itself.
  EXPECT_EQ(first.lines(), (Lines{"frame 1 +fd", "frame 1"}));
  EXPECT_EQ(second.lines(), (Lines{"frame 1 +fd", "frame 1"}));
}

// Dropping the last reference is enough to send the forget: no call on the table comes between the
// reset and the check.
TEST(SentSurfacesTest, ADestroyedSurfaceIsForgottenOnEveryChannelThatHadIt) {
  RecordingChannel sentOn, notSentOn;
  SentSurfaces sentTable(sentOn), otherTable(notSentOn);
  auto surface = makeSurface();
  ASSERT_TRUE(sendFrame(sentTable, surface.get()));
  surface.reset();
  EXPECT_EQ(sentOn.lines(), (Lines{"frame 1 +fd", "forget 1"}));
  EXPECT_TRUE(notSentOn.lines().empty());
  EXPECT_EQ(sentTable.size(), 0u);
}

// The forget for id 1 cannot go while the channel is full, so the table has to keep it. Once there
// is room, the next send puts it out ahead of its own frame. That frame gets id 2, as the number
// of a forgotten surface is not used again.
TEST(SentSurfacesTest, AForgetThatFindsTheSocketFullGoesBeforeTheNextFrame) {
  RecordingChannel channel;
  SentSurfaces table(channel);
  auto kept = makeSurface();
  auto destroyed = makeSurface();
  ASSERT_TRUE(sendFrame(table, destroyed.get()));
  channel.setFull(true);
  destroyed.reset();
  EXPECT_EQ(channel.lines(), (Lines{"frame 1 +fd"}));
  channel.setFull(false);
  ASSERT_TRUE(sendFrame(table, kept.get()));
  EXPECT_EQ(channel.lines(), (Lines{"frame 1 +fd", "forget 1", "frame 2 +fd"}));
}

TEST(SentSurfacesTest, AFullTableForgetsItsLeastRecentlySentSurfaceFirst) {
  RecordingChannel channel;
  SentSurfaces table(channel);
  std::vector<Owned<IOSurfaceRef>> surfaces;
  // One surface more than the table can hold, so that the last one forces another out.
  for (size_t i = 0; i <= protocol::kMaxSurfacesPerLink; ++i) surfaces.push_back(makeSurface());
  for (size_t i = 0; i < protocol::kMaxSurfacesPerLink; ++i) {
    ASSERT_TRUE(sendFrame(table, surfaces[i].get()));
  }
  ASSERT_TRUE(sendFrame(table, surfaces[0].get()));  // surface 2 is now the oldest
  channel.clearLines();
  ASSERT_TRUE(sendFrame(table, surfaces.back().get()));
  // The bound is 32 here: the first loop gives ids 1 to 32, and the newcomer gets 33. Sending
  // surfaces[0] again renewed id 1, which leaves id 2 as the one to go. Its forget comes before
  // the new frame, so the peer is never asked to hold 33 surfaces at once.
  EXPECT_EQ(channel.lines(), (Lines{"forget 2", "frame 33 +fd"}));
  EXPECT_EQ(table.size(), protocol::kMaxSurfacesPerLink);
}

// The failed send leaves no entry behind but does use up id 1, so the first frame that goes
// carries id 2. It also carries the descriptor, since the peer never received one.
TEST(SentSurfacesTest, AnIdIsGivenOnlyByAFrameThatWent) {
  RecordingChannel channel;
  SentSurfaces table(channel);
  auto surface = makeSurface();
  channel.setEnded(true);
  EXPECT_FALSE(sendFrame(table, surface.get()));
  EXPECT_EQ(table.size(), 0u);
  channel.setEnded(false);
  ASSERT_TRUE(sendFrame(table, surface.get()));
  EXPECT_EQ(channel.lines(), (Lines{"frame 2 +fd"}));
}

// Only the first of the three asks finds an entry, so a single "forget 1" is recorded and the
// other two are ignored. The surface itself is still alive; its next frame is treated like that of
// a new surface, with id 2 and a fresh descriptor.
TEST(SentSurfacesTest, AnIdThePeerAsksToForgetIsForgottenAndItsDescriptorSentAgain) {
  RecordingChannel channel;
  SentSurfaces table(channel);
  auto surface = makeSurface();
  ASSERT_TRUE(sendFrame(table, surface.get()));
  table.forgetAsked(1);
  table.forgetAsked(1);  // answered already
  table.forgetAsked(7);  // never given
  ASSERT_TRUE(sendFrame(table, surface.get()));
  EXPECT_EQ(channel.lines(), (Lines{"frame 1 +fd", "forget 1", "frame 2 +fd"}));
}

// The peer's side: one table of received surfaces per channel.
class ReceivedSurfacesTest : public ::testing::Test {
 protected:
  // Looks up an id as if a frame naming it had just arrived, with or without a new descriptor for
  // sender_. After Found, the caller owns a reference in *received and must release it.
  SurfaceLookup receive(uint64_t surfaceId, bool withDescriptor, IOSurfaceRef* received) {
    std::vector<UniqueFd> descriptors;
    if (withDescriptor) descriptors.emplace_back(IOSurfaceCreateFileDescriptor(sender_.get()));
    return table_.lookUp(surfaceId, descriptors, kShape, received);
  }

  // channel_ is declared before table_ because the table is built on it and has to be destroyed
  // first.
  RecordingChannel channel_;
  ReceivedSurfaces table_{channel_};
  Owned<IOSurfaceRef> sender_ = makeSurface();
};

TEST_F(ReceivedSurfacesTest, AGivenIdIsNamedByLaterFramesUntilItIsForgotten) {
  IOSurfaceRef first = nullptr, later = nullptr;
  ASSERT_EQ(receive(5, true, &first), SurfaceLookup::Found);
  ASSERT_EQ(receive(5, false, &later), SurfaceLookup::Found);
  // Both lookups give the same surface object, each with a reference of its own, hence the two
  // releases. The table still counts one entry, as entries are counted by id and not by lookup.
  EXPECT_EQ(first, later);
  CFRelease(first);
  CFRelease(later);
  EXPECT_EQ(table_.size(), 1u);
  table_.forgotten(protocol::encodeMessage(protocol::MessageKind::SurfaceForgotten, 0,
                                           protocol::SurfaceTicket{5}));
  EXPECT_EQ(table_.size(), 0u);
  EXPECT_TRUE(channel_.misbehaviours().empty());
}

TEST_F(ReceivedSurfacesTest, APeerBreakingTheRulesHasItsChannelClosed) {
  struct Case {
    const char* name;
    uint64_t surfaceId;
    bool withDescriptor;
  };
  // Id 5 is given before each case.
  const Case cases[] = {
      {"names an id never given", 6, false},
      {"gives an id twice", 5, true},
      {"gives id 0", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own channel and table, so that the count of one misbehaviour below
    // belongs to that case alone.
    RecordingChannel channel;
    ReceivedSurfaces table(channel);
    std::vector<UniqueFd> given;
    given.emplace_back(IOSurfaceCreateFileDescriptor(sender_.get()));
    IOSurfaceRef surface = nullptr;
    ASSERT_EQ(table.lookUp(5, given, kShape, &surface), SurfaceLookup::Found);
    CFRelease(surface);
    std::vector<UniqueFd> descriptors;
    if (c.withDescriptor) descriptors.emplace_back(IOSurfaceCreateFileDescriptor(sender_.get()));
    EXPECT_EQ(table.lookUp(c.surfaceId, descriptors, kShape, &surface), SurfaceLookup::Misbehaved);
    // The variable still held the pointer from the lookup of id 5, so null here shows that a
    // refused lookup clears the result.
    EXPECT_EQ(surface, nullptr);
    EXPECT_EQ(channel.misbehaviours().size(), 1u);
  }
}

// Ids 1 up to the bound are accepted without complaint, although they all stand for the same
// sender surface: the bound is on ids given. The next id is the first misbehaviour, and forgetting
// id 999, which was never given, is the second. Both are recorded on the same channel, hence the
// final count of 2.
TEST_F(ReceivedSurfacesTest, GivingMoreSurfacesThanTheBoundOrForgettingAStrangerIsMisbehaving) {
  IOSurfaceRef surface = nullptr;
  for (uint64_t id = 1; id <= protocol::kMaxSurfacesPerLink; ++id) {
    ASSERT_NE(receive(id, true, &surface), SurfaceLookup::Misbehaved);
    if (surface != nullptr) CFRelease(surface);
  }
  EXPECT_TRUE(channel_.misbehaviours().empty());
  EXPECT_EQ(receive(protocol::kMaxSurfacesPerLink + 1, true, &surface), SurfaceLookup::Misbehaved);
  table_.forgotten(protocol::encodeMessage(protocol::MessageKind::SurfaceForgotten, 0,
                                           protocol::SurfaceTicket{999}));
  EXPECT_EQ(channel_.misbehaviours().size(), 2u);
}

// The frame names a known id but announces twice the width of the surface behind it. That costs
// the peer this one frame and not its channel, and the result is cleared as for a refused lookup.
TEST_F(ReceivedSurfacesTest, AFrameOfAnotherShapeIsUnusableWithoutClosingTheChannel) {
  IOSurfaceRef surface = nullptr;
  ASSERT_EQ(receive(5, true, &surface), SurfaceLookup::Found);
  CFRelease(surface);
  std::vector<UniqueFd> none;
  protocol::SurfaceShape wider = kShape;
  wider.width *= 2;
  EXPECT_EQ(table_.lookUp(5, none, wider, &surface), SurfaceLookup::Unusable);
  EXPECT_EQ(surface, nullptr);
  EXPECT_TRUE(channel_.misbehaviours().empty());
}

TEST_F(ReceivedSurfacesTest, AskingToForgetAllNamesEveryIdHeld) {
  IOSurfaceRef surface = nullptr;
  for (uint64_t id : {3, 4}) {
    ASSERT_EQ(receive(id, true, &surface), SurfaceLookup::Found);
    CFRelease(surface);
  }
  // The return value is the number of ids asked for, with one message sent for each.
  EXPECT_EQ(table_.askToForgetAll(), 2u);
  EXPECT_EQ(channel_.lines(), (Lines{"ask 3", "ask 4"}));
}

// The table of sends is one for the process, with each send tied to the
// channel it went out on.
class OutstandingSendsTest : public ::testing::Test {
 protected:
  bool sendOn(RecordingChannel& channel, SentSurfaces& surfaces) {
    return sendSinkBuffer(1, sampleBuffer_.get(), 0, channel, surfaces);
  }
  // Wraps surface_ in a pixel buffer and that in a sample buffer, which all sends of a test share.
  // The timing is left invalid, as these tests look only at what is held and released.
  void SetUp() override {
    ASSERT_NE(surface_, nullptr);
    CVPixelBufferRef pixelBuffer = nullptr;
    ASSERT_EQ(CVPixelBufferCreateWithIOSurface(nullptr, surface_.get(), nullptr, &pixelBuffer),
              kCVReturnSuccess);
    auto image = own(pixelBuffer);
    CMVideoFormatDescriptionRef format = nullptr;
    ASSERT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(nullptr, image.get(), &format), noErr);
    auto description = own(format);
    CMSampleTimingInfo timing{kCMTimeInvalid, kCMTimeInvalid, kCMTimeInvalid};
    CMSampleBufferRef sample = nullptr;
    ASSERT_EQ(CMSampleBufferCreateReadyWithImageBuffer(nullptr, image.get(), description.get(),
                                                       &timing, &sample),
              noErr);
    sampleBuffer_ = own(sample);
    // The count covers the whole process, so sends left over from elsewhere are subtracted.
    baseline_ = platform_testing::outstandingSendCount();
  }
  size_t outstanding() { return platform_testing::outstandingSendCount() - baseline_; }

  Owned<IOSurfaceRef> surface_ = makeSurface();
  Owned<CMSampleBufferRef> sampleBuffer_;
  size_t baseline_ = 0;
  RecordingChannel first_, second_;
  // The tables refer to the channels and so must be declared after them.
  SentSurfaces firstTable_{first_}, secondTable_{second_};
};

// Both sends carry the same surface, so it stays in use until the second one is released. The
// count goes 2, then still 2 after the release under the wrong channel, 1 after the right one,
// still 1 after the repeat, and 0 at the end.
TEST_F(OutstandingSendsTest, AReleaseCountsOnlyOnTheChannelTheSendWentOutOn) {
  ASSERT_TRUE(sendOn(first_, firstTable_));
  ASSERT_TRUE(sendOn(second_, secondTable_));
  EXPECT_EQ(outstanding(), 2u);
  EXPECT_TRUE(IOSurfaceIsInUse(surface_.get()));

  ASSERT_EQ(first_.frames().size(), 1u);
  uint64_t firstSend = first_.frames()[0].id;
  releaseSend(second_.channelId(), firstSend);  // a peer naming another channel's send
  EXPECT_EQ(outstanding(), 2u);
  releaseSend(first_.channelId(), firstSend);
  releaseSend(first_.channelId(), firstSend);  // released already
  EXPECT_EQ(outstanding(), 1u);
  EXPECT_TRUE(IOSurfaceIsInUse(surface_.get()));
  releaseSend(second_.channelId(), second_.frames().at(0).id);
  EXPECT_EQ(outstanding(), 0u);
  EXPECT_FALSE(IOSurfaceIsInUse(surface_.get()));
}

// Three sends are out, two on the first channel and one on the second. Ending the first leaves 1,
// and that one send alone keeps the surface in use until its own channel ends.
TEST_F(OutstandingSendsTest, TheEndOfAChannelReleasesItsSendsOnly) {
  ASSERT_TRUE(sendOn(first_, firstTable_));
  ASSERT_TRUE(sendOn(first_, firstTable_));
  ASSERT_TRUE(sendOn(second_, secondTable_));
  releaseChannelSends(first_.channelId());
  EXPECT_EQ(outstanding(), 1u);
  EXPECT_TRUE(IOSurfaceIsInUse(surface_.get()));
  releaseChannelSends(second_.channelId());
  EXPECT_EQ(outstanding(), 0u);
  EXPECT_FALSE(IOSurfaceIsInUse(surface_.get()));
}

// A failed send must leave neither an entry nor a use count, since no peer would ever release it.
TEST_F(OutstandingSendsTest, ASendThatCouldNotGoHoldsNothing) {
  first_.setEnded(true);
  EXPECT_FALSE(sendOn(first_, firstTable_));
  EXPECT_EQ(outstanding(), 0u);
  EXPECT_FALSE(IOSurfaceIsInUse(surface_.get()));
}

}  // namespace
