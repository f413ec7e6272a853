/*
 * Plays a script of steps against the real fan-out, surface tables and sink sends, and aborts as
 * soon as one of their rules is broken. run decodes each step, step acts as the extension, a
 * viewer or the host, and then settleViewers and check run before the next one. Messages wait in
 * the MemoryLink inboxes until a step reads them, so the script decides how the peers interleave.
 * The destructor drains what is left, hangs up the links and looks for leaks. The count of sink
 * sends and the table totals span the process, so a run has to start and end with none out.
 */
#include "LinkWorld.h"

#include <CoreMedia/CoreMedia.h>
#include <PlatformTesting/CameradTesting.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "RecordingChannel.h"
#include "transport/ReceivedFrames.h"

namespace platform::fuzzing::link {
namespace {

// The descriptor that the directory iterator itself opens is counted too. It is there in the count
// before the run and in the one after, so it cancels out when they are compared.
size_t openDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

using protocol::Message;
using protocol::MessageKind;
using End = MemoryLink::End;

constexpr uint32_t kStream = 7;
// Raising the transport's table bound past kOwnSurfaces stops the build here, rather than leaving
// eviction quietly unexercised.
static_assert(kOwnSurfaces > kSurfacesPerLink);
// Messages an inbox holds: small, so that a peer that does not read fills
// its link within a few dozen steps.
constexpr size_t kLinkCapacity = 24;
// Consume requests the extension has waiting at once.
constexpr size_t kMostCredits = 4;
// Rounds of the final drain; each round moves everything one hop.
constexpr int kDrainRounds = 64;

// Aborting is what makes libFuzzer report the input as a crash and save it; the text on stderr
// says which rule broke.
[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "link fuzzer: %s\n", what);
  std::abort();
}

void expect(bool holds, const char* what) {
  if (!holds) fault(what);
}

// Every surface made in a run carries a tag of its own in its first bytes,
// and each frame says in its host time which tag it means, so a receiver
// sees whether an id named the surface the sender meant.
uint64_t tagOf(IOSurfaceRef surface) {
  uint64_t tag = 0;
  std::memcpy(&tag, IOSurfaceGetBaseAddress(surface), sizeof(tag));
  return tag;
}

void writeTag(IOSurfaceRef surface, uint64_t tag) {
  if (IOSurfaceLock(surface, 0, nullptr) != KERN_SUCCESS) fault("a new surface cannot be written");
  std::memcpy(IOSurfaceGetBaseAddress(surface), &tag, sizeof(tag));
  IOSurfaceUnlock(surface, 0, nullptr);
}

// Only the host time differs between frames, and it carries the surface's tag. The shape reaches
// the receiver's lookUp along with the surface id.
protocol::FrameInfo frameInfo(IOSurfaceRef surface) {
  protocol::FrameInfo info;
  info.surface = transport_testing::kSurfaceShape;
  info.duration = CMTimeMake(1, 30);
  info.presentationTime = CMTimeMake(1, 30);
  info.hostTimeNanoseconds = tagOf(surface);
  return info;
}

// The caller owns the sample and must release it. The format description can go as soon as the
// sample exists, since the sample keeps its own reference.
CMSampleBufferRef sampleOf(CVPixelBufferRef pixelBuffer) {
  CMVideoFormatDescriptionRef format = nullptr;
  if (CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, pixelBuffer, &format) !=
      noErr)
    fault("no format description for the host's buffer");
  CMSampleTimingInfo timing{CMTimeMake(1, 30), CMTimeMake(1, 30), kCMTimeInvalid};
  CMSampleBufferRef sample = nullptr;
  OSStatus status = CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, pixelBuffer,
                                                             format, &timing, &sample);
  CFRelease(format);
  if (status != noErr) fault("no sample buffer for the host's buffer");
  return sample;
}

// The surface is borrowed from the sample, so it must not be released and is good only while the
// sample lives. Null when the sample has no image buffer.
IOSurfaceRef surfaceOf(CMSampleBufferRef sample) {
  CVImageBufferRef image = CMSampleBufferGetImageBuffer(sample);
  return image != nullptr ? CVPixelBufferGetIOSurface(image) : nullptr;
}

// For messages written by the program's own encoder on the other end. One that does not decode is
// therefore a fault here, not bad input to be skipped.
template <class Body>
Body decodeOrFault(const Message& message, const char* what) {
  Body body;
  if (!protocol::decodePayload(message, body)) fault(what);
  return body;
}

}  // namespace

// Sends left over from an earlier run in the same process would skew the counts that check and
// hostSends rely on.
LinkWorld::LinkWorld() : descriptorsBefore_(openDescriptors()) {
  expect(platform_testing::outstandingSendCount() == 0, "a run began with sink sends out");
}

// The order matters. Draining comes first, with open links still up, so that use counts must reach
// zero by buffers being given back and not by a link's end. Reference counts are checked only
// after hangUpAll, because the tables may still refer to surfaces until then.
LinkWorld::~LinkWorld() {
  drain();
  expect(fanOut_.framesHeld() == 0, "the fan-out still holds frames once every viewer gave back");
  expect(platform_testing::outstandingSendCount() == 0,
         "sink sends are still out once the extension gave every buffer back");
  for (IOSurfaceRef surface : own_) {
    if (surface != nullptr)
      expect(IOSurfaceGetUseCount(surface) == 0, "an extension's surface is still in use");
  }
  for (CVPixelBufferRef buffer : hostBuffers_) {
    if (buffer != nullptr)
      expect(IOSurfaceGetUseCount(CVPixelBufferGetIOSurface(buffer)) == 0,
             "a host's surface is still in use");
  }

  hangUpAll();
  expect(transport::SentSurfaces::countEverywhere() == 0, "a sender's table outlived its link");
  expect(transport::ReceivedSurfaces::countEverywhere() == 0,
         "a receiver's table outlived its link");
  for (IOSurfaceRef& surface : own_) {
    if (surface == nullptr) continue;
    // The one reference left should be the slot's own, from makeSurface; a higher count means that
    // a table, frame or sample kept one.
    expect(CFGetRetainCount(surface) == 1, "an extension's surface is referenced past its links");
    CFRelease(surface);
  }
  for (CVPixelBufferRef& buffer : hostBuffers_) {
    if (buffer == nullptr) continue;
    expect(CFGetRetainCount(CVPixelBufferGetIOSurface(buffer)) == 1,
           "a host's surface is referenced past its links");
    CVPixelBufferRelease(buffer);
  }
  if (extensionFormat_ != nullptr) CFRelease(extensionFormat_);
  expect(openDescriptors() == descriptorsBefore_, "a descriptor outlived the run");
}

// Two bytes make a step, so five bytes give two steps and the last byte is unused. With 20 ops,
// the bytes {22, 14} give op 2, ReadViewer, with argument 14. Settling before checking means the
// checks do not see viewers whose slot is ready for reuse.
void LinkWorld::run(const uint8_t* data, size_t size) {
  size_t steps = std::min(size / 2, kMostSteps);
  for (size_t i = 0; i < steps; ++i) {
    Step next{static_cast<Op>(data[2 * i] % kOpCount), data[2 * i + 1]};
    step(next);
    settleViewers();
    check();
  }
}

void LinkWorld::step(const Step& step) {
  const uint8_t arg = step.arg;
  // The low two bits name a viewer, so v is a valid index into the four slots. Argument 14 is
  // viewer 2 with number 3, which for ReadViewer means reading up to four messages.
  const size_t v = arg & 3;
  const size_t number = arg >> 2;
  switch (step.op) {
    case Op::SendFrame:
      return sendToViewers(ownSurface(arg % kOwnSurfaces));
    case Op::DropSurface:
      // Gives up only the slot's reference; a frame still out may keep the surface alive. The next
      // use of the slot makes a new surface with a new tag, so a stale id that still led to the
      // old one would show.
      if (IOSurfaceRef& surface = own_[arg % kOwnSurfaces]) {
        CFRelease(surface);
        surface = nullptr;
      }
      return;
    case Op::ReadViewer:
      return extensionReadsViewer(v, number + 1);
    case Op::GiveCredit:
      return giveCredit();
    case Op::ReadSink:
      return extensionReadsSink(arg + 1u);
    case Op::ReleaseSink:
      if (!extensionHeld_.empty()) {
        auto which = extensionHeld_.begin() + arg % extensionHeld_.size();
        CMSampleBufferRef sample = *which;
        // Taken out of the list first, so the list never holds a released sample. The release can
        // run the callback that sends SendReleased to the host.
        extensionHeld_.erase(which);
        CFRelease(sample);
      }
      return;
    case Op::ForwardSink:
      // The sample stays in extensionHeld_. The host's surface, with the host's tag, can then be
      // out to viewers and held by the extension at once.
      if (!extensionHeld_.empty())
        sendToViewers(surfaceOf(extensionHeld_[arg % extensionHeld_.size()]));
      return;
    case Op::EndViewer:
      return endViewerSession(v);
    case Op::StartViewer:
      return startViewer(v);
    case Op::ViewerRead:
      return viewerReads(v, number + 1);
    case Op::ViewerReturn:
      return viewerReturns(v, number);
    case Op::ViewerGuess:
      return viewerGuesses(v, number);
    case Op::ViewerAskForget:
      if (liveViewer(v)) viewers_[v].table->askToForgetAll();
      return;
    case Op::ViewerHangUp:
      if (liveViewer(v)) {
        // The link closes before the viewer lets go of its frames, so their returns fail, as they
        // would from a process that has died.
        viewers_[v].link->close(MemoryLink::kPeer);
        viewerLeaves(v);
      }
      return;
    case Op::StartSink:
      return startSink();
    case Op::HostRead:
      return hostReads(arg + 1u);
    case Op::HostSend:
      if (sink_ && !sink_->hostCredits.empty()) {
        uint64_t credit = sink_->hostCredits.front();
        sink_->hostCredits.pop_front();
        hostSends(arg % kOwnSurfaces, credit);
      }
      return;
    case Op::HostGuess:
      // The comparison keeps the guessed id at 1 or more: with a newest id of 5, number 2 guesses
      // 3 and number 5 does nothing. The guess may use up a credit still queued in hostCredits,
      // and a later HostSend with that credit then looks uncredited. That is why hostGuessed stays
      // set for the rest of the session.
      if (sink_ && lastConsumeId_ > number) {
        sink_->hostGuessed = true;
        hostSends(v, lastConsumeId_ - number);
      }
      return;
    case Op::HostDropSurface:
      if (CVPixelBufferRef& buffer = hostBuffers_[arg % kOwnSurfaces]) {
        CVPixelBufferRelease(buffer);
        buffer = nullptr;
      }
      return;
    case Op::HostHangUp:
      if (sink_ && !sink_->hostGone) {
        sink_->link->close(MemoryLink::kPeer);
        hostLeaves();
      }
      return;
    // Not reached from run, which takes the op modulo kOpCount.
    case Op::Count:
      return;
  }
}

// Whether the viewer's process still has its end of the link.
bool LinkWorld::liveViewer(size_t v) const {
  const ViewerPeer& viewer = viewers_[v];
  return viewer.handle && !viewer.gone;
}

// Makes the surface on first use, and again after a DropSurface. The slot takes over makeSurface's
// reference, and callers keep the index below kOwnSurfaces.
IOSurfaceRef LinkWorld::ownSurface(size_t which) {
  if (own_[which] == nullptr) {
    own_[which] = transport_testing::makeSurface().release();
    if (own_[which] == nullptr) fault("no surface could be made");
    writeTag(own_[which], ++lastTag_);
  }
  return own_[which];
}

CVPixelBufferRef LinkWorld::hostBuffer(size_t which) {
  if (hostBuffers_[which] == nullptr) {
    auto surface = transport_testing::makeSurface();
    if (surface) writeTag(surface.get(), ++lastTag_);
    // The pixel buffer takes its own reference to the surface and the local one goes at the end of
    // this block, which leaves the single reference the destructor expects.
    if (!surface || CVPixelBufferCreateWithIOSurface(kCFAllocatorDefault, surface.get(), nullptr,
                                                     &hostBuffers_[which]) != kCVReturnSuccess)
      fault("no host buffer could be made");
  }
  return hostBuffers_[which];
}

// The extension.

void LinkWorld::sendToViewers(IOSurfaceRef surface) {
  struct Before {
    size_t held = 0;
    bool healthy = false;
  };
  std::array<Before, kViewerSlots> before{};
  // Notes, before the send, which viewers are owed this frame. A viewer whose session or link has
  // ended is left unhealthy, so missing the frame is no fault for it.
  for (size_t v = 0; v < kViewerSlots; ++v) {
    const ViewerPeer& viewer = viewers_[v];
    if (!viewer.handle || viewer.removed || viewer.linkEnded || viewer.link->closed()) continue;
    before[v].held = framesHeldBy(fanOut_, *viewer.handle);
    // Room for the frame and a forget that may go ahead of it; once the
    // fan-out is down to its reserve, only a viewer that holds nothing is
    // owed the frame.
    const bool fromReserve = kFanOutFrames - fanOut_.framesHeld() <= kReservedFanOutFrames;
    before[v].healthy = before[v].held < (fromReserve ? 1 : kFramesHeldPerViewer) &&
                        viewer.link->end(MemoryLink::kExtension).peerHasRoom(2);
  }
  sendFrame(fanOut_, kStream, surface, frameInfo(surface));
  for (size_t v = 0; v < kViewerSlots; ++v) {
    const ViewerPeer& viewer = viewers_[v];
    // A link that closed during the send excuses the viewer. Otherwise its count must have risen
    // by exactly one; if not, the miss is counted, and it stops the run only when liveness is
    // checked.
    if (!before[v].healthy || viewer.link->closed()) continue;
    if (framesHeldBy(fanOut_, *viewer.handle) == before[v].held + 1) continue;
    ++counts_.starvedViewers;
    if (livenessIsChecked())
      fault("a viewer within its bound, with room on its link, missed a frame");
  }
}

// Handles up to the given number of waiting messages. An empty inbox on an open link just ends the
// read; on a closed one it is how the extension learns of the end, so messages sent before the
// hang-up are handled first.
void LinkWorld::extensionReadsViewer(size_t v, size_t messages) {
  ViewerPeer& viewer = viewers_[v];
  if (!viewer.handle || viewer.linkEnded) return;
  End& end = viewer.link->end(MemoryLink::kExtension);
  for (size_t i = 0; i < messages && !viewer.linkEnded; ++i) {
    std::optional<Message> message = end.receive();
    if (!message) {
      if (viewer.link->closed()) extensionHearsViewerEnd(v);
      return;
    }
    switch (message->kind) {
      case MessageKind::DeliveryReturned: {
        auto ticket =
            decodeOrFault<protocol::FrameTicket>(*message, "a return that cannot be read");
        fanOut_.deliveryReturned(*viewer.handle, ticket.id);
        // This return may have been the last one that an ended session was waiting for.
        closeViewerIfDone(v);
        break;
      }
      case MessageKind::SurfaceForgetAsked: {
        auto ticket = decodeOrFault<protocol::SurfaceTicket>(
            *message, "a forget request that cannot be read");
        fanOut_.forgetAsked(*viewer.handle, ticket.surfaceId);
        break;
      }
      default:
        fault("a viewer's table sent a message of an unexpected kind");
    }
  }
}

// An ended session keeps its link until the viewer's last frame is back, since closing sooner
// would drop the returns waiting in the extension's inbox. The viewer can still read what it was
// sent, and then finds the link closed.
void LinkWorld::closeViewerIfDone(size_t v) {
  ViewerPeer& viewer = viewers_[v];
  if (viewer.removed && !viewer.linkEnded && framesHeldBy(fanOut_, *viewer.handle) == 0)
    viewer.link->close(MemoryLink::kExtension);
}

// The extension's handler of a viewer's link's end.
void LinkWorld::extensionHearsViewerEnd(size_t v) {
  ViewerPeer& viewer = viewers_[v];
  // A dead viewer sends no more returns, so the fan-out has to be told here to stop waiting for
  // them.
  fanOut_.viewerLinkEnded(*viewer.handle);
  viewer.linkEnded = true;
}

void LinkWorld::endViewerSession(size_t v) {
  ViewerPeer& viewer = viewers_[v];
  if (!viewer.handle || viewer.removed) return;
  fanOut_.removeViewer(*viewer.handle);
  viewer.removed = true;
  closeViewerIfDone(v);
}

// The id is recorded before the send and taken back if the send fails, so credits lists just those
// put on the link. Ids keep rising across sink sessions, so a credit from an old session cannot
// match one in a new session. At four waiting credits the step does nothing.
void LinkWorld::giveCredit() {
  if (!sink_ || sink_->extensionEnded || sink_->credits.size() >= kMostCredits) return;
  uint64_t consumeId = ++lastConsumeId_;
  sink_->credits.insert(consumeId);
  End& end = sink_->link->end(MemoryLink::kExtension);
  if (!extensionHostSend(end, protocol::encodeMessage(MessageKind::SinkCredit, 0,
                                                      protocol::SinkCreditMessage{consumeId})))
    sink_->credits.erase(consumeId);
}

void LinkWorld::extensionReadsSink(size_t messages) {
  if (!sink_ || sink_->extensionEnded) return;
  SinkSession& sink = *sink_;
  End& end = sink.link->end(MemoryLink::kExtension);
  for (size_t i = 0; i < messages && !sink.extensionEnded; ++i) {
    std::optional<Message> message = end.receive();
    if (!message) {
      if (sink.link->closed()) extensionHearsSinkEnd();
      return;
    }
    if (message->kind == MessageKind::SurfaceForgotten) {
      sink.extensionTable->forgotten(*message);
      expect(end.misbehaviour.empty(), "the host's table forgot a surface it never gave");
      continue;
    }
    expect(message->kind == MessageKind::SinkBufferSent,
           "the host's sends put a message of an unexpected kind on the sink link");
    auto buffer =
        decodeOrFault<protocol::SinkBufferMessage>(*message, "a sink buffer that cannot be read");
    IOSurfaceRef surface = nullptr;
    // The lookup comes before the credit check, so the table takes in a surface that arrives with
    // an uncredited buffer too.
    transport::SurfaceLookup found = sink.extensionTable->lookUp(
        buffer.surfaceId, message->descriptors, buffer.frame.surface, &surface);
    expect(found != transport::SurfaceLookup::Misbehaved,
           "the extension's table refused a sink buffer: an id it does not hold, given twice, or "
           "past its bound");
    expect(found == transport::SurfaceLookup::Found, "a host's surface could not be mapped");
    expect(tagOf(surface) == buffer.frame.hostTimeNanoseconds,
           "a sink buffer's surface id named another surface");
    // Erasing both checks and spends the credit, so a second buffer with the same id is refused.
    // Nothing will wrap the surface on this path, so its reference is dropped here. misbehaved
    // then closes the link and clears this inbox, and the next pass of the loop, or the next read,
    // hears the end.
    if (sink.credits.erase(buffer.consumeId) == 0) {
      CFRelease(surface);
      expect(sink.hostGuessed, "an honest host sent a buffer without a credit");
      end.misbehaved("sent a sink buffer without a credit");
      continue;
    }
    // Held weakly, because the extension may keep the sample after its session is replaced. Once
    // the link is gone there is nobody to tell, and hostLeaves has already released that channel's
    // sends.
    std::weak_ptr<MemoryLink> link = sink.link;
    auto returned = [link, sendId = buffer.sendId] {
      if (auto alive = link.lock()) {
        extensionHostSend(
            alive->end(MemoryLink::kExtension),
            protocol::encodeMessage(MessageKind::SendReleased, 0, protocol::FrameTicket{sendId}));
      }
    };
    CMSampleBufferRef sample =
        transport::wrapReceivedFrame(surface, buffer.frame, &extensionFormat_, returned);
    expect(sample != nullptr, "a received sink buffer could not be wrapped");
    extensionHeld_.push_back(sample);
  }
}

// A viewer.

void LinkWorld::startViewer(size_t v) {
  ViewerPeer& viewer = viewers_[v];
  // A slot is taken until settleViewers resets it, so starting a viewer in a busy slot does
  // nothing.
  if (viewer.handle) return;
  viewer.link = std::make_shared<MemoryLink>(kLinkCapacity, &counts_.fullLinksEnded);
  viewer.handle = addViewer(fanOut_, kStream, viewer.link->end(MemoryLink::kExtension));
  viewer.table = std::make_unique<transport::ReceivedSurfaces>(viewer.link->end(MemoryLink::kPeer));
}

void LinkWorld::viewerReads(size_t v, size_t messages) {
  ViewerPeer& viewer = viewers_[v];
  if (!liveViewer(v)) return;
  End& end = viewer.link->end(MemoryLink::kPeer);
  for (size_t i = 0; i < messages && !viewer.gone; ++i) {
    std::optional<Message> message = end.receive();
    if (!message) {
      if (viewer.link->closed()) viewerLeaves(v);
      return;
    }
    if (message->kind == MessageKind::SurfaceForgotten) {
      viewer.table->forgotten(*message);
      expect(end.misbehaviour.empty(), "the extension forgot a surface it never gave the viewer");
      continue;
    }
    expect(message->kind == MessageKind::FrameDelivered,
           "the fan-out put a message of an unexpected kind on a viewer's link");
    auto frame = decodeOrFault<protocol::FrameMessage>(*message, "a frame that cannot be read");
    expect(frame.streamId == kStream, "a frame of another stream");
    IOSurfaceRef surface = nullptr;
    transport::SurfaceLookup found =
        viewer.table->lookUp(frame.surfaceId, message->descriptors, frame.frame.surface, &surface);
    expect(found != transport::SurfaceLookup::Misbehaved,
           "the viewer's table refused a frame: an id it does not hold, given twice, or past its "
           "bound");
    expect(found == transport::SurfaceLookup::Found, "an extension's surface could not be mapped");
    // An id reused or evicted at the wrong moment would still find some surface; only the tag
    // shows that it is the wrong one.
    expect(tagOf(surface) == frame.frame.hostTimeNanoseconds,
           "a frame's surface id named another surface");
    std::weak_ptr<MemoryLink> link = viewer.link;
    auto returned = [link, deliveryId = frame.id] {
      if (auto alive = link.lock()) {
        alive->end(MemoryLink::kPeer)
            .send(protocol::encodeMessage(MessageKind::DeliveryReturned, 0,
                                          protocol::FrameTicket{deliveryId}));
      }
    };
    CMSampleBufferRef sample =
        transport::wrapReceivedFrame(surface, frame.frame, &viewer.format, returned);
    expect(sample != nullptr, "a received frame could not be wrapped");
    viewer.held.push_back(sample);
  }
}

// With three frames held, a which of 7 picks index 1. Releasing the sample is what sends
// DeliveryReturned, through the callback set in viewerReads. A viewer that has gone holds nothing
// and returns at once.
void LinkWorld::viewerReturns(size_t v, size_t which) {
  ViewerPeer& viewer = viewers_[v];
  if (viewer.held.empty()) return;
  auto found = viewer.held.begin() + which % viewer.held.size();
  CMSampleBufferRef sample = *found;
  viewer.held.erase(found);
  CFRelease(sample);
}

// The viewer's process lets go of the link and of every frame it held.
void LinkWorld::viewerLeaves(size_t v) {
  ViewerPeer& viewer = viewers_[v];
  // Callers close the link first, so the callbacks run by these releases find a closed link and
  // put nothing on it.
  viewer.gone = true;
  for (CMSampleBufferRef sample : viewer.held) CFRelease(sample);
  viewer.held.clear();
  viewer.table.reset();
}

// Sends a return the viewer may have no right to. The newest id is taken over every viewer, so
// with 9 newest a back of 2 names delivery 7, which may be another viewer's or already returned.
// If it is one this viewer still holds, the fan-out counts fewer frames than the viewer has, which
// is why guessed relaxes a bound in check.
void LinkWorld::viewerGuesses(size_t v, size_t back) {
  ViewerPeer& viewer = viewers_[v];
  if (!liveViewer(v) || newestDeliveryId_ <= back) return;
  viewer.guessed = true;
  viewer.link->end(MemoryLink::kPeer)
      .send(protocol::encodeMessage(MessageKind::DeliveryReturned, 0,
                                    protocol::FrameTicket{newestDeliveryId_ - back}));
}

// The host.

void LinkWorld::startSink() {
  // Both sides are made to let go before the session is replaced. Buffers the extension already
  // holds stay in extensionHeld_ and outlive it.
  if (sink_) {
    // The host starts again: camerad ends the old session at both sides.
    sink_->link->closeBoth();
    if (!sink_->extensionEnded) extensionHearsSinkEnd();
    if (!sink_->hostGone) hostLeaves();
  }
  sink_ = std::make_unique<SinkSession>();
  sink_->link = std::make_shared<MemoryLink>(kLinkCapacity, &counts_.fullLinksEnded);
  sink_->hostTable = std::make_unique<transport::SentSurfaces>(sink_->link->end(MemoryLink::kPeer));
  sink_->extensionTable =
      std::make_unique<transport::ReceivedSurfaces>(sink_->link->end(MemoryLink::kExtension));
}

void LinkWorld::hostReads(size_t messages) {
  if (!sink_ || sink_->hostGone) return;
  End& end = sink_->link->end(MemoryLink::kPeer);
  for (size_t i = 0; i < messages && !sink_->hostGone; ++i) {
    std::optional<Message> message = end.receive();
    if (!message) {
      if (sink_->link->closed()) hostLeaves();
      return;
    }
    if (message->kind == MessageKind::SinkCredit) {
      sink_->hostCredits.push_back(
          decodeOrFault<protocol::SinkCreditMessage>(*message, "a credit that cannot be read")
              .consumeId);
    } else if (message->kind == MessageKind::SendReleased) {
      auto ticket = decodeOrFault<protocol::FrameTicket>(*message, "a release that cannot be read");
      // Send ids are looked up together with the channel they went out on, so this passes the
      // host's end, the one sendHostBuffer sent from.
      sinkSendReleased(end.channelId(), ticket.id);
    } else {
      fault("a message of an unexpected kind on the host's link");
    }
  }
}

// Sends whatever consume id it is given, earned or guessed. The host time passed along is the
// surface's tag, which extensionReadsSink compares with what the id led to.
void LinkWorld::hostSends(size_t surface, uint64_t consumeId) {
  SinkSession& sink = *sink_;
  if (sink.hostGone) return;
  CVPixelBufferRef buffer = hostBuffer(surface);
  CMSampleBufferRef sample = sampleOf(buffer);
  bool sent = sendHostBuffer(consumeId, sample, tagOf(CVPixelBufferGetIOSurface(buffer)),
                             sink.link->end(MemoryLink::kPeer), *sink.hostTable);
  CFRelease(sample);
  // A refusal on a closed link is expected, since the host may not have read the link's end yet.
  if (sent || sink.link->closed()) return;
  // On an open link, a refusal needs a reason: the process-wide send bound is reached, or the link
  // lacks room for two messages.
  expect(platform_testing::outstandingSendCount() >= kSinkSends ||
             !sink.link->end(MemoryLink::kPeer).peerHasRoom(2),
         "a sink send was refused with room for it, on a link with room");
  ++counts_.refusedSinkSends;
  // Refused with no buffer on its way or held by the extension itself: the
  // host's sends are all held by frames the viewers keep.
  bool heldByViewers =
      extensionHeld_.empty() &&
      sink.link->end(MemoryLink::kExtension).unread(MessageKind::SinkBufferSent) == 0 &&
      sink.link->end(MemoryLink::kPeer).unread(MessageKind::SendReleased) == 0;
  if (heldByViewers && livenessIsChecked())
    fault("the frames viewers hold within their bounds used up the host's sends");
}

// Every step.

void LinkWorld::settleViewers() {
  for (size_t v = 0; v < kViewerSlots; ++v) {
    ViewerPeer& viewer = viewers_[v];
    if (!viewer.handle) continue;
    // Read from the extension's end, which notes the id of each frame as it sends it, and done
    // before the slot can be reset and the id lost.
    newestDeliveryId_ =
        std::max(newestDeliveryId_, viewer.link->end(MemoryLink::kExtension).newestFrameId);
    // A viewer that hung up: camerad tells the extension its session is over.
    if (viewer.gone && !viewer.removed) endViewerSession(v);
    // Three things must have happened before a slot is reused: the session was removed, the
    // extension heard the link's end, and the viewer let go. Resetting sooner would lose a handle
    // that the fan-out still has to be told about.
    if (viewer.removed && viewer.linkEnded && viewer.gone) {
      if (viewer.format != nullptr) CFRelease(viewer.format);
      viewer = ViewerPeer{};
    }
  }
}

// The extension's handler of the sink link's end: the session is over.
void LinkWorld::extensionHearsSinkEnd() {
  // The credits go with the session. Samples in extensionHeld_ are left alone, as the extension
  // may go on using buffers it already took.
  sink_->extensionEnded = true;
  sink_->credits.clear();
  sink_->extensionTable.reset();
}

// The host lets go of its end: its sends on the link count as released.
void LinkWorld::hostLeaves() {
  sink_->hostGone = true;
  sink_->hostCredits.clear();
  // With the host gone, no SendReleased will be read for this channel, so its sends are released
  // together. Without this they would count against kSinkSends in later sessions.
  sinkLinkEnded(sink_->link->end(MemoryLink::kPeer).channelId());
  sink_->hostTable.reset();
}

void LinkWorld::check() {
  expect(fanOut_.framesHeld() <= kFanOutFrames, "the fan-out holds more frames than its bound");
  expect(platform_testing::outstandingSendCount() <= kSinkSends,
         "more sink sends are out than the bound");
  // Each surface once: the extension may hold several buffers of one mapping.
  std::set<IOSurfaceRef> extensionSurfaces(own_.begin(), own_.end());
  for (CMSampleBufferRef sample : extensionHeld_) extensionSurfaces.insert(surfaceOf(sample));
  // Empty slots in own_ put a null in the set.
  extensionSurfaces.erase(nullptr);
  size_t extensionUses = 0;
  for (IOSurfaceRef surface : extensionSurfaces)
    extensionUses += static_cast<size_t>(IOSurfaceGetUseCount(surface));
  // This is a bound and not an equality, because a surface dropped from own_ can still be out with
  // a viewer: the fan-out counts its frame while the sum here no longer includes it.
  expect(extensionUses <= fanOut_.framesHeld(),
         "the extension's surfaces are in use more than the fan-out holds frames");
  size_t hostUses = 0;
  for (CVPixelBufferRef buffer : hostBuffers_) {
    if (buffer != nullptr)
      hostUses += static_cast<size_t>(IOSurfaceGetUseCount(CVPixelBufferGetIOSurface(buffer)));
  }
  // Not an equality for the same reason: a buffer dropped by HostDropSurface may still be held by
  // a send.
  expect(hostUses <= platform_testing::outstandingSendCount(),
         "the host's surfaces are in use more than its sends hold them");

  for (const ViewerPeer& viewer : viewers_) {
    if (!viewer.handle) continue;
    expect(framesHeldBy(fanOut_, *viewer.handle) <= kFramesHeldPerViewer,
           "a viewer holds more deliveries than its bound");
    // A viewer that guessed may have freed its place in the fan-out while keeping the sample, and
    // so can rightly be sent more. The fan-out's own count, checked above, must hold even then.
    if (!viewer.guessed)
      expect(viewer.held.size() <= kFramesHeldPerViewer, "a viewer got more frames than its bound");
    if (viewer.table)
      expect(viewer.table->size() <= kSurfacesPerLink, "a viewer's table passed its bound");
  }
  if (sink_) {
    if (sink_->hostTable)
      expect(sink_->hostTable->size() <= kSurfacesPerLink, "the host's table passed its bound");
    if (sink_->extensionTable)
      expect(sink_->extensionTable->size() <= kSurfacesPerLink,
             "the extension's sink table passed its bound");
  }
}

// The end.

void LinkWorld::drain() {
  // 96 messages, four times what an inbox can hold, so one read empties it.
  constexpr size_t kEverything = kLinkCapacity * 4;
  // Viewers go first because a forwarded sink buffer can be in use by both a viewer and the
  // extension. Their returns are read in the same round, then the extension releases its buffers,
  // and then the host reads the releases. If the rounds run out before things are quiet, the
  // destructor's checks judge what is left.
  for (int round = 0; round < kDrainRounds; ++round) {
    for (size_t v = 0; v < kViewerSlots; ++v) {
      viewerReads(v, kEverything);
      while (!viewers_[v].held.empty()) viewerReturns(v, 0);
      extensionReadsViewer(v, kEverything);
    }
    extensionReadsSink(kEverything);
    while (!extensionHeld_.empty()) {
      CMSampleBufferRef sample = extensionHeld_.back();
      extensionHeld_.pop_back();
      CFRelease(sample);
    }
    hostReads(kEverything);
    settleViewers();
    if (quiet()) return;
  }
}

// Quiet means that another round would change nothing: no unread messages, no held samples, and no
// closed link whose end one side has yet to notice. Open links with idle peers count as quiet.
bool LinkWorld::quiet() const {
  auto unread = [](const std::shared_ptr<MemoryLink>& link) {
    return link->end(MemoryLink::kExtension).unread() + link->end(MemoryLink::kPeer).unread();
  };
  // A closed link is quiet once both sides have read its end.
  for (const ViewerPeer& viewer : viewers_) {
    if (!viewer.handle) continue;
    if (unread(viewer.link) > 0 || !viewer.held.empty()) return false;
    if (viewer.link->closed() && (!viewer.linkEnded || !viewer.gone)) return false;
  }
  if (sink_) {
    if (unread(sink_->link) > 0) return false;
    if (sink_->link->closed() && (!sink_->extensionEnded || !sink_->hostGone)) return false;
  }
  return extensionHeld_.empty();
}

void LinkWorld::hangUpAll() {
  for (size_t v = 0; v < kViewerSlots; ++v) {
    ViewerPeer& viewer = viewers_[v];
    if (!viewer.handle) continue;
    // Closing both ends first empties the inboxes, so nothing released below can put a message on
    // the link.
    viewer.link->closeBoth();
    if (!viewer.gone) viewerLeaves(v);
    if (!viewer.linkEnded) extensionHearsViewerEnd(v);
  }
  // One pass is enough: each remaining viewer is now gone with its link ended, so settleViewers
  // ends its session and resets the slot at once. This drops the handles and format descriptions
  // before the destructor counts references.
  settleViewers();
  if (sink_) {
    sink_->link->closeBoth();
    if (!sink_->extensionEnded) extensionHearsSinkEnd();
    if (!sink_->hostGone) hostLeaves();
    sink_.reset();
  }
}

}  // namespace platform::fuzzing::link
