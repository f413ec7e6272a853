/*
 * Publishes a virtual camera whose viewers see the host application's frames, or black ones when
 * those stop arriving. Start-up is a chain of `create` calls, from provider to device to the two
 * stream sources, and a failure along it ends the process. In service, the sink source pulls
 * samples in a loop and passes them to `forward`, while a timer in the output source builds black
 * frames for `sendBlackFrame`. Both run on the routing state's output queue, which settles there
 * which picture viewers get. A sink client must be authorised before it starts, because the start
 * call does not say who is starting.
 */
#include "TovelinCameraProvider.h"

#include <TovelinIdentity.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace tovelin::extension {
namespace {

// A failure while the camera is built: the extension must not go on
// without its formats, its pool or its published streams.
[[noreturn]] void fatalError(const std::string& message) {
  std::fprintf(stderr, "TovelinCameraExtension/TovelinCameraProvider: Fatal error: %s\n",
               message.c_str());
  // abort need not flush stdio streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

// Turns an identifier's text into a UUID, or ends the process: going on with a null one would
// publish a device or stream without its identity.
std::shared_ptr<NSUUID> parseIdentity(std::string_view text) {
  auto uuid = makeUUID(text);
  if (!uuid) fatalError("Invalid camera identifier " + std::string(text));
  return uuid;
}

// 00 00 00 FF four times: opaque black in BGRA memory order.
constexpr uint8_t kBlackPattern[16] = {0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF};

// The format-index rule both streams share: no index changes nothing, 0 is
// stored, anything else is refused and changes nothing.
bool applyActiveFormatIndex(const CMIOExtensionStreamProperties& request,
                            std::atomic<int64_t>& activeFormatIndex, NSErrorPtr* error) {
  auto index = requestedActiveFormatIndex(request);
  if (!index) return true;
  if (*index == 0) {
    // Relaxed order is enough: the index stands alone, and no other data is published through it.
    activeFormatIndex.store(0, std::memory_order_relaxed);
    return true;
  }
  if (error != nullptr) *error = unsupportedFormatError();
  return false;
}

bool contains(const CMIOExtensionPropertySet& set, const CMIOExtensionProperty& key) {
  return set.count(key) != 0;
}

// Matches clients by identity, so two objects that carry equal client IDs count as one client. Two
// null pointers match; a null and a real client do not, nor do distinct objects when either lacks
// an ID.
bool sameClient(const std::shared_ptr<CMIOExtensionClient>& a,
                const std::shared_ptr<CMIOExtensionClient>& b) {
  if (a == b) return true;
  return a && b && a->clientID() && b->clientID() && a->clientID()->isEqual(*b->clientID());
}

}  // namespace

// ---- Identity and format ----

const std::shared_ptr<NSUUID>& deviceID() {
  // The language initialises a function-local static once even under concurrent first calls, so
  // callers on different threads get the same object, and the returned reference does not dangle
  // when the call ends.
  static const std::shared_ptr<NSUUID> id = parseIdentity(identity::kDeviceUID);
  return id;
}

const std::shared_ptr<NSUUID>& sourceStreamID() {
  static const std::shared_ptr<NSUUID> id = parseIdentity(identity::kSourceStreamUID);
  return id;
}

const std::shared_ptr<NSUUID>& sinkStreamID() {
  static const std::shared_ptr<NSUUID> id = parseIdentity(identity::kSinkStreamUID);
  return id;
}

const std::string& deviceModel() {
  static const std::string model = std::string(kManufacturer) + " Virtual Camera";
  return model;
}

const CMTime& frameDuration() {
  // The fraction 1/30 is exact, whereas the timer's 33,333,333 ns interval is rounded down.
  static const CMTime duration = makeTime(1, static_cast<int32_t>(identity::kFrameRate));
  return duration;
}

std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> makeStreamFormats() {
  CFRef<CMVideoFormatDescriptionRef> description;
  OSStatus status = createVideoFormatDescription(kFrameWidth, kFrameHeight, &description);
  if (status != noErr || !description) {
    fatalError("Unable to create the " + std::string(kCameraName) + " format description (status " +
               std::to_string(status) + ")");
  }
  // The format keeps its own reference; ours ends with this scope.
  return {makeStreamFormat(description.get(), frameDuration())};
}

NSErrorPtr unsupportedFormatError() {
  return makeError(identity::kErrorDomain, kUnsupportedFormatErrorCode,
                   "Unsupported camera format index.");
}

// The alignment constant doubles as the shortest row accepted: 1280 pixels of 4 bytes make 5,120.
// Longer, padded rows pass, so 5,184 is accepted and 5,056 is not. A sample without pixels has an
// all-zero shape and fails on its width.
bool hasCameraShape(const ImageShape& shape) {
  return shape.width == static_cast<size_t>(kFrameWidth) &&
         shape.height == static_cast<size_t>(kFrameHeight) &&
         shape.pixelFormat == kCVPixelFormatType_32BGRA &&
         shape.bytesPerRow >= static_cast<size_t>(kBytesPerRowAlignment);
}

// A stamp of 0 means no sink frame has arrived yet. The `<= now` test must come before the
// subtraction, which is unsigned and would wrap to a huge age for a later stamp. With a stamp of
// 1,000,000,000, a `now` of 3,000,000,000 is still fresh, and one nanosecond more is stale.
bool sinkFramesAreFresh(bool sinkRunning, uint64_t lastSinkFrameNanoseconds, uint64_t now) {
  return sinkRunning && lastSinkFrameNanoseconds != 0 && lastSinkFrameNanoseconds <= now &&
         now - lastSinkFrameNanoseconds <= kSinkFreshnessNanoseconds;
}

// ---- Routing state ----

TovelinRoutingState::TovelinRoutingState()
    : outputQueue(makeUserInteractiveSerialQueue(identity::kOutputQueueLabel)) {}

// The synchronous hop lets the block use the caller's buffer without a reference of its own, as
// the caller waits until the send is over. It also means this must not be called from the output
// queue, where waiting on itself would deadlock.
void TovelinRoutingState::forward(CMSampleBufferRef sampleBuffer) {
  runSync(outputQueue, [this, sampleBuffer] {
    const uint64_t now = hostTimeNowNanoseconds();
    std::shared_ptr<CMIOExtensionStream> stream;
    {
      LockGuard guard(lock);
      // Stamped before the viewer check, so frames that nobody watches still count as fresh and a
      // viewer who joins mid-stream is not shown black in between.
      lastSinkFrameNanoseconds = now;
      if (sourceClientCount <= 0) return;
      // The strong reference taken here keeps the stream alive through the send, which happens
      // after the lock is released. If the stream is already gone, nothing is sent.
      stream = sourceStream.lock();
    }
    if (stream) sendSampleBuffer(*stream, sampleBuffer, now);
  });
}

// Repeats the freshness check that `sendFrame` made earlier, because a sink frame may have been
// forwarded while the black one was being built. Both kinds of send share this serial queue, so
// such a frame has already left its stamp and the black one is dropped.
void TovelinRoutingState::sendBlackFrame(CMSampleBufferRef sampleBuffer) {
  runSync(outputQueue, [this, sampleBuffer] {
    const uint64_t now = hostTimeNowNanoseconds();
    std::shared_ptr<CMIOExtensionStream> stream;
    {
      LockGuard guard(lock);
      if (sinkFramesAreFresh(sinkRunning, lastSinkFrameNanoseconds, now)) return;
      if (sourceClientCount <= 0) return;
      stream = sourceStream.lock();
    }
    if (stream) sendSampleBuffer(*stream, sampleBuffer, now);
  });
}

// ---- Output stream ----

std::shared_ptr<TovelinSourceStreamSource> TovelinSourceStreamSource::create(
    std::shared_ptr<TovelinRoutingState> routingState) {
  // The private Token keeps the constructor public for make_shared yet callable only from inside
  // the class. `finishInit` has to wait until the shared pointer exists, because the stream is
  // given a weak reference to this object.
  auto source = std::make_shared<TovelinSourceStreamSource>(Token{}, std::move(routingState));
  source->finishInit();
  return source;
}

TovelinSourceStreamSource::TovelinSourceStreamSource(
    Token, std::shared_ptr<TovelinRoutingState> routingState)
    : formats_(makeStreamFormats()),
      routingState_(std::move(routingState)),
      queue_(makeUserInteractiveSerialQueue(identity::kSourceQueueLabel)) {}

void TovelinSourceStreamSource::finishInit() {
  CVReturn status =
      createIOSurfacePixelBufferPool(kFrameWidth, kFrameHeight, kCVPixelFormatType_32BGRA,
                                     kBytesPerRowAlignment, &pixelBufferPool_);
  if (status != kCVReturnSuccess || !pixelBufferPool_) {
    fatalError("Unable to create the " + std::string(kCameraName) + " pixel buffer pool (status " +
               std::to_string(status) + ")");
  }
  // Built once and kept, as `sendFrame` passes it with every buffer request.
  poolAllocationThreshold_ = makeAllocationThreshold(kMaxPoolBuffers);
  if (!poolAllocationThreshold_) {
    fatalError("Unable to cap the " + std::string(kCameraName) + " pixel buffer pool");
  }
  // The stream is created before the lock is taken, so the lock covers just the assignment and no
  // framework call. The routing state stores it weakly, which leaves this object's `stream_` as
  // the owner.
  const auto& outputStream = stream();
  LockGuard guard(routingState_->lock);
  routingState_->sourceStream = outputStream;
}

// A timer left running would tick on, to no effect, for the life of the
// process; cancelling it is part of letting it go.
TovelinSourceStreamSource::~TovelinSourceStreamSource() {
  // Touches the timer directly instead of hopping to `queue_`. A tick's handler can hold the last
  // reference, so this may already be running on that queue, where a synchronous hop would
  // deadlock.
  if (timer_) {
    setTimerHandler(timer_, [] {});
    cancelTimer(timer_);
  }
}

const std::shared_ptr<CMIOExtensionStream>& TovelinSourceStreamSource::stream() {
  // The lazy creation is not guarded, so the first call must come before other threads can reach
  // the object; `finishInit` makes it during `create`.
  if (!stream_) {
    stream_ = makeStream(kCameraName, sourceStreamID(), CMIOExtensionStreamDirectionSource,
                         weakSelf(this));
  }
  return stream_;
}

std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> TovelinSourceStreamSource::formats() {
  return formats_;
}

CMIOExtensionPropertySet TovelinSourceStreamSource::availableProperties() {
  return {CMIOExtensionPropertyStreamActiveFormatIndex, CMIOExtensionPropertyStreamFrameDuration};
}

std::shared_ptr<CMIOExtensionStreamProperties>
TovelinSourceStreamSource::streamPropertiesForProperties(const CMIOExtensionPropertySet& properties,
                                                         NSErrorPtr*) {
  // The answer holds just the requested properties that this stream knows; other keys are left
  // unset and raise no error.
  auto answer = makeStreamProperties();
  if (contains(properties, CMIOExtensionPropertyStreamActiveFormatIndex)) {
    setStreamActiveFormatIndex(*answer, activeFormatIndex_.load(std::memory_order_relaxed));
  }
  if (contains(properties, CMIOExtensionPropertyStreamFrameDuration)) {
    setStreamFrameDuration(*answer, frameDuration());
  }
  return answer;
}

bool TovelinSourceStreamSource::setStreamProperties(
    const std::shared_ptr<CMIOExtensionStreamProperties>& streamProperties, NSErrorPtr* error) {
  if (!streamProperties) return true;
  // Only the format index is looked at. A frame duration in the request is accepted and has no
  // effect, since the camera has a single rate.
  return applyActiveFormatIndex(*streamProperties, activeFormatIndex_, error);
}

bool TovelinSourceStreamSource::authorizedToStartStreamForClient(
    const std::shared_ptr<CMIOExtensionClient>&) {
  // Any client may watch; the restriction on who may take part sits on the sink stream.
  return true;
}

bool TovelinSourceStreamSource::startStreamAndReturnError(NSErrorPtr*) {
  runSync(queue_, [this] {
    // Starts are counted twice: this count belongs to `queue_` and decides when the timer lives,
    // while the routing state's count, under its lock, tells the output queue whether anyone
    // watches.
    streamingClientCount_ += 1;
    {
      LockGuard guard(routingState_->lock);
      routingState_->sourceClientCount += 1;
    }
    // The first start creates the timer; a second takes the count to 2 and shares the one already
    // running.
    if (streamingClientCount_ != 1) return;
    dispatch_source_t timer =
        makeRepeatingTimer(queue_, kFrameIntervalNanoseconds, kTimerLeewayNanoseconds);
    if (!timer) return;
    // The source owns the timer and the timer owns its handler, so a strong capture here would
    // form a cycle and the source would never be destroyed.
    std::weak_ptr<TovelinSourceStreamSource> weakSource = weakSelf(this);
    setTimerHandler(timer, [weakSource] {
      if (auto source = weakSource.lock()) source->sendFrame();
    });
    // Ticks run on `queue_`, which this block occupies, so the first one, due at once, waits until
    // the start is complete.
    timer_ = std::move(timer);
    resumeTimer(timer_);
  });
  return true;
}

bool TovelinSourceStreamSource::stopStreamAndReturnError(NSErrorPtr*) {
  runSync(queue_, [this] {
    // A stop without a matching start is ignored, so the count cannot go below zero and make a
    // later first start miss the value 1.
    if (streamingClientCount_ <= 0) return;
    streamingClientCount_ -= 1;
    {
      LockGuard guard(routingState_->lock);
      if (routingState_->sourceClientCount >= 1) routingState_->sourceClientCount -= 1;
    }
    if (streamingClientCount_ > 0) return;
    if (timer_) {
      // Ticks share this serial queue, so none is in progress while the timer is taken down.
      setTimerHandler(timer_, [] {});
      cancelTimer(timer_);
    }
    // A cancelled dispatch source cannot be started again, so the next first start must build a
    // new one.
    timer_.reset();
  });
  return true;
}

// Builds one black frame and offers it to the routing state. The freshness check at the top merely
// saves work; the binding one is made in `sendBlackFrame`.
void TovelinSourceStreamSource::sendFrame() {
  bool sinkRunning;
  uint64_t lastSinkFrameNanoseconds;
  {
    // Both values are copied under one lock so they describe the same moment: a stop that clears
    // them cannot fall between the two reads.
    LockGuard guard(routingState_->lock);
    sinkRunning = routingState_->sinkRunning;
    lastSinkFrameNanoseconds = routingState_->lastSinkFrameNanoseconds;
  }
  // Fresh sink frames: the routing state would hold a black frame back, so
  // none is built and the pool is not touched.
  if (sinkFramesAreFresh(sinkRunning, lastSinkFrameNanoseconds, hostTimeNowNanoseconds())) return;

  CFRef<CVPixelBufferRef> pixelBuffer;
  // Every buffer still out (with clients, or with a camera service that does
  // not read): this tick's frame is dropped rather than the pool grown.
  if (createPixelBufferFromPool(pixelBufferPool_.get(), poolAllocationThreshold_.get(),
                                &pixelBuffer) != kCVReturnSuccess ||
      !pixelBuffer) {
    return;
  }
  // Unlocking a buffer whose lock failed would unbalance its lock count.
  if (lockBaseAddress(pixelBuffer.get()) == kCVReturnSuccess) {
    if (void* base = baseAddress(pixelBuffer.get())) {
      // Uses the buffer's real row length, so any padding is filled as well. With rows of 5,120
      // bytes this is 5,120 * 720 = 3,686,400 bytes, a whole number of 16-byte patterns.
      const size_t length = bytesPerRow(pixelBuffer.get()) * static_cast<size_t>(kFrameHeight);
      if (length > 0) fillPattern16(base, kBlackPattern, length);
    }
    unlockBaseAddress(pixelBuffer.get());
  }

  // The fields are duration, presentation time and decode time. The last is marked invalid because
  // the frames are uncompressed and are not decoded in a separate order.
  const CMSampleTimingInfo timing{frameDuration(), hostClockNow(), kCMTimeInvalid};
  CFRef<CMSampleBufferRef> sampleBuffer;
  if (createReadySampleBuffer(pixelBuffer.get(), formatDescriptionOf(*formats_[0]), timing,
                              &sampleBuffer) != noErr ||
      !sampleBuffer) {
    return;
  }
  // Returns after the send is finished or skipped, so the local references can be released when
  // this function ends.
  routingState_->sendBlackFrame(sampleBuffer.get());
}

// ---- Sink stream ----

std::shared_ptr<TovelinSinkStreamSource> TovelinSinkStreamSource::create(
    std::shared_ptr<TovelinRoutingState> routingState) {
  // Needs no second step: the stream is first asked for in the device's `addStreams`, when this
  // object already has its shared owner.
  return std::make_shared<TovelinSinkStreamSource>(Token{}, std::move(routingState));
}

TovelinSinkStreamSource::TovelinSinkStreamSource(Token,
                                                 std::shared_ptr<TovelinRoutingState> routingState)
    : formats_(makeStreamFormats()),
      routingState_(std::move(routingState)),
      queue_(makeUserInteractiveSerialQueue(identity::kSinkQueueLabel)) {}

const std::shared_ptr<CMIOExtensionStream>& TovelinSinkStreamSource::stream() {
  if (!stream_) {
    stream_ = makeStream(kSinkStreamName, sinkStreamID(), CMIOExtensionStreamDirectionSink,
                         weakSelf(this));
  }
  return stream_;
}

std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> TovelinSinkStreamSource::formats() {
  return formats_;
}

CMIOExtensionPropertySet TovelinSinkStreamSource::availableProperties() {
  return {CMIOExtensionPropertyStreamActiveFormatIndex, CMIOExtensionPropertyStreamFrameDuration,
          CMIOExtensionPropertyStreamSinkBufferQueueSize,
          CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup};
}

std::shared_ptr<CMIOExtensionStreamProperties>
TovelinSinkStreamSource::streamPropertiesForProperties(const CMIOExtensionPropertySet& properties,
                                                       NSErrorPtr*) {
  auto answer = makeStreamProperties();
  if (contains(properties, CMIOExtensionPropertyStreamActiveFormatIndex)) {
    setStreamActiveFormatIndex(*answer, activeFormatIndex_.load(std::memory_order_relaxed));
  }
  if (contains(properties, CMIOExtensionPropertyStreamFrameDuration)) {
    setStreamFrameDuration(*answer, frameDuration());
  }
  if (contains(properties, CMIOExtensionPropertyStreamSinkBufferQueueSize)) {
    // A queue of one buffer, with one enough to start, suits the consume loop, which asks for its
    // next sample after it has handled the previous one.
    setStreamSinkBufferQueueSize(*answer, 1);
  }
  if (contains(properties, CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup)) {
    setStreamSinkBuffersRequiredForStartup(*answer, 1);
  }
  return answer;
}

bool TovelinSinkStreamSource::setStreamProperties(
    const std::shared_ptr<CMIOExtensionStreamProperties>& streamProperties, NSErrorPtr* error) {
  if (!streamProperties) return true;
  return applyActiveFormatIndex(*streamProperties, activeFormatIndex_, error);
}

bool TovelinSinkStreamSource::authorizedToStartStreamForClient(
    const std::shared_ptr<CMIOExtensionClient>& client) {
  // Only the host application feeds the camera: any other process that could
  // start the sink would put its picture in front of every viewer. A refused
  // client leaves the authorised one, and any loop, as they were.
  if (!client || client->signingID() != identity::kHostApplicationIdentifier) return false;
  // Remembered because `startStreamAndReturnError` is not told which client starts. Capturing by
  // reference is sound here, as the call waits for the block to finish.
  runSync(queue_, [this, &client] { authorizedClient_ = client; });
  return true;
}

bool TovelinSinkStreamSource::startStreamAndReturnError(NSErrorPtr*) {
  runSync(queue_, [this] {
    streamingClientCount_ += 1;
    const bool firstStart = streamingClientCount_ == 1;
    // The start still counts, so that its stop balances, but without an authorised client there is
    // nobody to consume from.
    if (!authorizedClient_) return;
    // Removing the client before appending it keeps the list free of duplicates and moves a
    // repeated start to the newest place: after first, second, first again, the order is second,
    // first.
    std::erase_if(startedClients_,
                  [this](const auto& started) { return sameClient(started, authorizedClient_); });
    startedClients_.push_back(authorizedClient_);
    // The loop already takes from this client. A new session would make its outstanding request
    // stale and lose the frame that request brings.
    if (!firstStart && consumingClient_ && sameClient(consumingClient_, authorizedClient_)) return;
    if (firstStart || !consumingClient_) {
      LockGuard guard(routingState_->lock);
      routingState_->sinkRunning = true;
      // Cleared on the first start alone. When a further client takes over, the previous stamp
      // stays, so the change does not let black frames in while it is still fresh.
      if (firstStart) routingState_->lastSinkFrameNanoseconds = 0;
    }
    beginLoop(authorizedClient_);
  });
  return true;
}

bool TovelinSinkStreamSource::stopStreamAndReturnError(NSErrorPtr*) {
  runSync(queue_, [this] {
    if (streamingClientCount_ <= 0) return;
    streamingClientCount_ -= 1;
    // Which client stopped is not told; if it was the loop's, its request
    // ends with an error and handOverFrom picks the next.
    if (streamingClientCount_ > 0) return;
    // Makes the request still outstanding stale, so its completion can neither forward a frame nor
    // arm another request, even if the sink has been started again by then.
    sessionID_ += 1;
    authorizedClient_.reset();
    startedClients_.clear();
    consumingClient_.reset();
    LockGuard guard(routingState_->lock);
    // With the flag down, the next timer tick sends black at once instead of waiting for the last
    // sink frame to age past 2 s.
    routingState_->sinkRunning = false;
    routingState_->lastSinkFrameNanoseconds = 0;
  });
  return true;
}

void TovelinSinkStreamSource::beginLoop(const std::shared_ptr<CMIOExtensionClient>& client) {
  // Must change before the new request is armed. If session 4 is running, this makes 5: a late
  // completion from 4 no longer matches and ends there, while the new request carries 5 and goes
  // on.
  sessionID_ += 1;
  consumingClient_ = client;
  consumeNextSample(client, sessionID_);
}

// `client` must not refer to `consumingClient_` or to an element of `startedClients_`, as both are
// changed while it is in use. If nobody is left, no loop runs, black frames return once the last
// stamp is over 2 s old, and the next authorised start begins a loop again.
void TovelinSinkStreamSource::handOverFrom(const std::shared_ptr<CMIOExtensionClient>& client) {
  std::erase_if(startedClients_, [&](const auto& started) { return sameClient(started, client); });
  consumingClient_.reset();
  // A client that stopped meanwhile fails its request at once, so this walks
  // down the list at most once.
  if (!startedClients_.empty()) beginLoop(startedClients_.back());
}

void TovelinSinkStreamSource::consumeNextSample(std::shared_ptr<CMIOExtensionClient> client,
                                                uint64_t sessionID) {
  // Weak, so that a request which is still waiting does not keep the sink source alive.
  std::weak_ptr<TovelinSinkStreamSource> weakSource = weakSelf(this);
  // Runs on a framework thread: it touches only what it captured and hands
  // the rest to the sink queue.
  auto completion = [weakSource, sessionID, client](
                        CMSampleBufferRef sampleBuffer, uint64_t sequenceNumber,
                        CMIOExtensionStreamDiscontinuityFlags, bool, NSErrorPtr error) {
    auto source = weakSource.lock();
    if (!source) return;
    // The framework lends the buffer for the call only; the work item keeps its own reference.
    runAsync(source->queue_,
             [source, sessionID, buffer = CFRef<CMSampleBufferRef>::retain(sampleBuffer),
              sequenceNumber, error = std::move(error), client] {
               // The buffer is null when the request brought no sample. The work item's strong
               // `source` keeps the object alive until this call returns.
               source->handleConsumedSample(sessionID, buffer.get(), sequenceNumber, error, client);
             });
  };
  consumeSampleBuffer(*stream(), client, std::move(completion));
}

void TovelinSinkStreamSource::handleConsumedSample(
    uint64_t sessionID, CMSampleBufferRef sampleBuffer, uint64_t sequenceNumber,
    const NSErrorPtr& error, const std::shared_ptr<CMIOExtensionClient>& client) {
  // Compared on the sink queue, where sessions also change, so the result holds for the whole of
  // this call.
  const bool currentSession = sessionID == sessionID_;
  const bool hasBuffer = sampleBuffer != nullptr;
  const bool streaming = streamingClientCount_ > 0;

  // A buffer of another shape would reach every viewer as a broken frame.
  if (currentSession && hasBuffer && streaming && hasCameraShape(imageShapeOf(sampleBuffer))) {
    routingState_->forward(sampleBuffer);
  }
  // Reported for every buffer received, including stale or misshapen ones that were not forwarded,
  // and after the forward so that the time follows the send.
  if (hasBuffer) notifyScheduledOutput(*stream(), sequenceNumber, hostTimeNowNanoseconds());
  // A stale completion must not arm a request: the newer session has its own, and two loops would
  // then run side by side.
  if (!currentSession || !streaming) return;
  if (!error) {
    // Keeps the same session number, so the loop continues until a stop or a newer start changes
    // it. A completion with neither buffer nor error also comes here and simply asks again.
    consumeNextSample(client, sessionID);
  } else {
    // An error ends this client's turn, though a buffer that came with it has already been
    // forwarded.
    handOverFrom(client);
  }
}

// ---- Device ----

std::shared_ptr<TovelinDeviceSource> TovelinDeviceSource::create() {
  // The one routing state; the device source hands it to both stream sources
  // and drops its own reference when this returns.
  auto routingState = std::make_shared<TovelinRoutingState>();
  auto deviceSource = std::make_shared<TovelinDeviceSource>(Token{}, routingState);
  // Runs after construction because the framework device takes a weak reference to this object,
  // which needs its shared owner to exist.
  deviceSource->addStreams();
  return deviceSource;
}

TovelinDeviceSource::TovelinDeviceSource(Token,
                                         const std::shared_ptr<TovelinRoutingState>& routingState)
    : sourceStreamSource_(TovelinSourceStreamSource::create(routingState)),
      sinkStreamSource_(TovelinSinkStreamSource::create(routingState)) {}

void TovelinDeviceSource::addStreams() {
  auto& cameraDevice = device();
  NSErrorPtr error;
  // If the output stream is refused, the sink stream is not tried, so `error` describes the first
  // failure.
  if (!addStream(*cameraDevice, sourceStreamSource_->stream(), &error) ||
      !addStream(*cameraDevice, sinkStreamSource_->stream(), &error)) {
    fatalError("Unable to publish " + std::string(kCameraName) +
               " streams: " + errorDescription(error));
  }
}

const std::shared_ptr<CMIOExtensionDevice>& TovelinDeviceSource::device() {
  // Created without a guard, like the streams; `addStreams` makes the first call while the device
  // source is being built.
  if (!device_) device_ = makeDevice(kCameraName, deviceID(), weakSelf(this));
  return device_;
}

CMIOExtensionPropertySet TovelinDeviceSource::availableProperties() {
  return {CMIOExtensionPropertyDeviceTransportType, CMIOExtensionPropertyDeviceModel,
          CMIOExtensionPropertyDeviceIsSuspended};
}

std::shared_ptr<CMIOExtensionDeviceProperties> TovelinDeviceSource::devicePropertiesForProperties(
    const CMIOExtensionPropertySet& properties, NSErrorPtr*) {
  auto answer = makeDeviceProperties();
  if (contains(properties, CMIOExtensionPropertyDeviceTransportType)) {
    setDeviceTransportType(*answer, kTransportTypeVirtual);
  }
  if (contains(properties, CMIOExtensionPropertyDeviceModel))
    setDeviceModel(*answer, deviceModel());
  if (contains(properties, CMIOExtensionPropertyDeviceIsSuspended)) {
    setDeviceSuspended(*answer, kSuspended);
  }
  return answer;
}

bool TovelinDeviceSource::setDeviceProperties(const std::shared_ptr<CMIOExtensionDeviceProperties>&,
                                              NSErrorPtr*) {
  // Reports success without reading the request, as the device's properties are constants.
  return true;
}

// ---- Provider ----

std::shared_ptr<TovelinProviderSource> TovelinProviderSource::create() {
  auto providerSource = std::make_shared<TovelinProviderSource>(Token{});
  providerSource->addDevice();
  return providerSource;
}

// Building the device source here means both streams are already on the device before the provider
// is created and given it.
TovelinProviderSource::TovelinProviderSource(Token)
    : deviceSource_(TovelinDeviceSource::create()) {}

void TovelinProviderSource::addDevice() {
  NSErrorPtr error;
  // The qualified name is required: inside this class, plain `addDevice` finds the member
  // function, which hides the platform function of the same name.
  if (!tovelin::extension::addDevice(*provider(), deviceSource_->device(), &error)) {
    fatalError("Unable to publish " + std::string(kCameraName) + ": " +
               errorLocalizedDescription(error));
  }
}

const std::shared_ptr<CMIOExtensionProvider>& TovelinProviderSource::provider() {
  if (!provider_) provider_ = makeProvider(weakSelf(this));
  return provider_;
}

bool TovelinProviderSource::connectClient(const std::shared_ptr<CMIOExtensionClient>&,
                                          NSErrorPtr*) {
  // Connecting grants viewing and nothing more; feeding the camera is decided later by the sink
  // stream's authorisation.
  return true;
}

// The provider keeps no record of its clients, so there is nothing to undo.
void TovelinProviderSource::disconnectClient(const std::shared_ptr<CMIOExtensionClient>&) {}

CMIOExtensionPropertySet TovelinProviderSource::availableProperties() {
  return {CMIOExtensionPropertyProviderName, CMIOExtensionPropertyProviderManufacturer};
}

std::shared_ptr<CMIOExtensionProviderProperties>
TovelinProviderSource::providerPropertiesForProperties(const CMIOExtensionPropertySet& properties,
                                                       NSErrorPtr*) {
  auto answer = makeProviderProperties();
  if (contains(properties, CMIOExtensionPropertyProviderName))
    setProviderName(*answer, kCameraName);
  if (contains(properties, CMIOExtensionPropertyProviderManufacturer)) {
    setProviderManufacturer(*answer, kManufacturer);
  }
  return answer;
}

bool TovelinProviderSource::setProviderProperties(
    const std::shared_ptr<CMIOExtensionProviderProperties>&, NSErrorPtr*) {
  // Name and manufacturer are constants, so a request to change them is accepted and has no
  // effect.
  return true;
}

}  // namespace tovelin::extension
