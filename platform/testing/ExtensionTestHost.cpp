/*
 * Stands in for the system side of a camera extension, recording what the framework pushes out and
 * calling the sources the way a client would. The framework's calls land in Host, which stores
 * them under one mutex and signals one condition variable; the ExtensionTestHost methods read that
 * state, wait on it, or change it under the same lock. Property, client and start or stop calls go
 * straight to the source objects with the lock released. A consume request travels from Host's
 * queue into a ConsumeRequest, whose shared State makes sure its completion is answered once, even
 * when the request or the host is destroyed first.
 */
#include "ExtensionTestHost.h"

#include <CoreVideo/CoreVideo.h>
#include <PlatformTesting/ExtensionHost.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>

#include "HostThread.h"

namespace platform_testing {

// ---- RetainedSampleBuffer ----

RetainedSampleBuffer RetainedSampleBuffer::adopt(CMSampleBufferRef buffer) {
  // No CFRetain here: the caller's reference becomes this object's, so the caller must not release
  // it as well.
  return RetainedSampleBuffer(buffer);
}

RetainedSampleBuffer RetainedSampleBuffer::retain(CMSampleBufferRef buffer) {
  if (buffer != nullptr) CFRetain(buffer);
  return RetainedSampleBuffer(buffer);
}

// Each copy holds its own reference, so copies can be destroyed in any order.
RetainedSampleBuffer::RetainedSampleBuffer(const RetainedSampleBuffer& other)
    : buffer_(other.buffer_) {
  if (buffer_ != nullptr) CFRetain(buffer_);
}

RetainedSampleBuffer& RetainedSampleBuffer::operator=(const RetainedSampleBuffer& other) {
  // Builds a temporary that retains the new buffer, then move-assigns it. The new reference is
  // taken before the old one is released, so two handles on the same buffer never let its count
  // touch zero in between.
  if (this != &other) *this = retain(other.buffer_);
  return *this;
}

// The source is left null, so its destructor releases nothing and the reference count does not
// change.
RetainedSampleBuffer::RetainedSampleBuffer(RetainedSampleBuffer&& other) noexcept
    : buffer_(std::exchange(other.buffer_, nullptr)) {}

RetainedSampleBuffer& RetainedSampleBuffer::operator=(RetainedSampleBuffer&& other) noexcept {
  // Without this check a self-move would release the buffer in reset() and leave the handle empty.
  if (this != &other) {
    reset();
    buffer_ = std::exchange(other.buffer_, nullptr);
  }
  return *this;
}

RetainedSampleBuffer::~RetainedSampleBuffer() { reset(); }

void RetainedSampleBuffer::reset() {
  // The member is cleared before CFRelease runs, so a second reset(), or the destructor after one,
  // finds null and does nothing.
  if (buffer_ != nullptr) CFRelease(std::exchange(buffer_, nullptr));
}

// ---- makeSampleBuffer ----

namespace {

// Releases a CoreFoundation-style reference at the end of a scope.
template <class Ref>
class ScopedRef {
 public:
  ScopedRef() = default;
  ~ScopedRef() {
    if (ref_ != nullptr) CFRelease(ref_);
  }
  ScopedRef(const ScopedRef&) = delete;
  ScopedRef& operator=(const ScopedRef&) = delete;
  // For Create functions that return their result through a pointer. Call it only while the
  // reference is still null: writing through it does not release an earlier value.
  Ref* out() { return &ref_; }
  Ref get() const { return ref_; }

 private:
  Ref ref_ = nullptr;
};

}  // namespace

// Builds a pixel buffer, fills it, describes its format and wraps both with timing. The early
// returns need no cleanup because each intermediate reference sits in a ScopedRef that releases it
// on the way out.
RetainedSampleBuffer makeSampleBuffer(size_t width, size_t height, uint8_t fill) {
  ScopedRef<CFDictionaryRef> surfaceProperties;
  *surfaceProperties.out() =
      CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                         &kCFTypeDictionaryValueCallBacks);
  // An empty property dictionary under this key asks CoreVideo for IOSurface backing with default
  // settings; leaving the key out would not request an IOSurface at all.
  const void* keys[] = {kCVPixelBufferIOSurfacePropertiesKey};
  const void* values[] = {surfaceProperties.get()};
  ScopedRef<CFDictionaryRef> attributes;
  *attributes.out() =
      CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                         &kCFTypeDictionaryValueCallBacks);
  ScopedRef<CVPixelBufferRef> pixelBuffer;
  if (CVPixelBufferCreate(kCFAllocatorDefault, width, height, kCVPixelFormatType_32BGRA,
                          attributes.get(), pixelBuffer.out()) != kCVReturnSuccess ||
      pixelBuffer.get() == nullptr) {
    return {};
  }
  // The base address may only be used between lock and unlock, so the fill has to stay inside this
  // pair.
  if (CVPixelBufferLockBaseAddress(pixelBuffer.get(), 0) == kCVReturnSuccess) {
    if (void* base = CVPixelBufferGetBaseAddress(pixelBuffer.get())) {
      // Uses the real row stride, since CoreVideo may pad rows. At width 1280 a row holds 1280 * 4
      // = 5120 bytes of pixels, but the stride can be larger, and the padding is filled too.
      std::memset(base, fill, CVPixelBufferGetBytesPerRow(pixelBuffer.get()) * height);
    }
    CVPixelBufferUnlockBaseAddress(pixelBuffer.get(), 0);
  }
  ScopedRef<CMVideoFormatDescriptionRef> description;
  if (CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, pixelBuffer.get(),
                                                   description.out()) != noErr) {
    return {};
  }
  // The fields are duration, presentation time and decode time, in that order. An invalid decode
  // time means the frame is decoded in presentation order.
  CMSampleTimingInfo timing{CMTimeMake(1, 30), CMClockGetTime(CMClockGetHostTimeClock()),
                            kCMTimeInvalid};
  CMSampleBufferRef sampleBuffer = nullptr;
  if (CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, pixelBuffer.get(),
                                               description.get(), &timing,
                                               &sampleBuffer) != noErr) {
    return {};
  }
  // The Create call returned an owned reference, so it is adopted; retaining it here would leak
  // one. The sample buffer keeps its own references to the pixel buffer and description, which
  // lets the scoped ones go now.
  return RetainedSampleBuffer::adopt(sampleBuffer);
}

// ---- ConsumeRequest ----

struct ConsumeRequest::State {
  // Kept as a raw pointer, so holding a request does not keep the stream alive.
  const CMIOExtensionStream* stream;
  std::shared_ptr<CMIOExtensionClient> client;
  CMIOExtensionConsumeCompletion completion;
  // Shared with the Host, so a request the test has taken can still run its completion after the
  // ExtensionTestHost is destroyed.
  std::shared_ptr<HostThread> thread;
  bool completed = false;

  // The single path by which a held request is answered. The first call wins; later ones,
  // including the one from ConsumeRequest's destructor, return at the flag.
  void complete(CMSampleBufferRef buffer, uint64_t sequenceNumber, NSErrorPtr error) {
    if (completed) return;
    completed = true;
    // Moved into a local so that whatever the handler captured is freed when this call ends, not
    // when the State is.
    auto handler = std::move(completion);
    // The lambda captures locals and parameters by reference, which is valid only because
    // runAndWait blocks until it has finished.
    thread->runAndWait([&] {
      handler(buffer, sequenceNumber, CMIOExtensionStreamDiscontinuityFlagNone, false, error);
    });
  }
};

namespace {

NSErrorPtr hostGoneError() {
  return NSError::errorWithDomain(
      CMIOExtensionErrorDomain, CMIOExtensionErrorHostGone,
      {{NSLocalizedDescriptionKey, "The test host went away before the request completed."}});
}

}  // namespace

ConsumeRequest::ConsumeRequest(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Moving leaves the other request with a null state_, so its destructor answers nothing.
ConsumeRequest::ConsumeRequest(ConsumeRequest&&) noexcept = default;
ConsumeRequest& ConsumeRequest::operator=(ConsumeRequest&& other) noexcept {
  if (this != &other) {
    // The request being overwritten is answered first. A defaulted assignment would destroy its
    // State, which has no destructor of its own to run the completion, and the extension would
    // wait forever.
    if (state_) state_->complete(nullptr, 0, hostGoneError());
    state_ = std::move(other.state_);
  }
  return *this;
}

ConsumeRequest::~ConsumeRequest() {
  if (state_) state_->complete(nullptr, 0, hostGoneError());
}

// This and the accessors and complete calls below dereference state_, so they must not be used on
// a request that has been moved from.
const CMIOExtensionStream* ConsumeRequest::stream() const { return state_->stream; }
const std::shared_ptr<CMIOExtensionClient>& ConsumeRequest::client() const {
  return state_->client;
}
bool ConsumeRequest::completed() const { return state_->completed; }

void ConsumeRequest::completeWithBuffer(CMSampleBufferRef buffer, uint64_t sequenceNumber) {
  state_->complete(buffer, sequenceNumber, nullptr);
}

// Passes neither buffer nor error, which a handler can tell apart from the dropped-request case,
// where an error is set.
void ConsumeRequest::completeWithoutBuffer() { state_->complete(nullptr, 0, nullptr); }

void ConsumeRequest::completeWithError(NSErrorPtr error, CMSampleBufferRef buffer,
                                       uint64_t sequenceNumber) {
  state_->complete(buffer, sequenceNumber, std::move(error));
}

// ---- The host behind the seam ----

// Runs on whichever thread the framework calls it from; every field is
// guarded by mutex_, and no completion or source is called with it held.
class ExtensionTestHost::Host final : public platform_testing::ExtensionHost {
 public:
  void publish(const std::shared_ptr<CMIOExtensionProvider>& provider) override {
    std::lock_guard guard(mutex_);
    provider_ = provider;
    ++publishCount_;
    changed_.notify_all();
  }

  void unpublish(const std::shared_ptr<CMIOExtensionProvider>& provider) override {
    std::lock_guard guard(mutex_);
    // Only the current provider is cleared. If B was published after A, a late unpublish of A
    // leaves B in place.
    if (provider_ == provider) provider_.reset();
    changed_.notify_all();
  }

  void sendSampleBuffer(CMIOExtensionStream& stream, CMSampleBufferRef sampleBuffer,
                        CMIOExtensionStreamDiscontinuityFlags discontinuity,
                        uint64_t hostTimeInNanoseconds) override {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    // Counted before the history check, so the total keeps rising when records are trimmed or not
    // kept at all.
    ++sendCount_;
    // A limit of 0 must skip this block: the size would equal the limit and pop_front would run on
    // an empty deque.
    if (historyLimit_ > 0) {
      // Testing for equality is enough because setSendHistoryLimit trims the deque when the limit
      // drops. With limit 2 and sends at times 1, 2 and 3, the third send finds size 2, drops time
      // 1 and leaves 2 and 3.
      if (sends_.size() == historyLimit_) sends_.pop_front();
      sends_.push_back(SentSample{&stream, stream.localizedName(),
                                  RetainedSampleBuffer::retain(sampleBuffer), sampleBuffer,
                                  discontinuity, hostTimeInNanoseconds,
                                  CMSampleBufferGetPresentationTimeStamp(sampleBuffer),
                                  CMSampleBufferGetDuration(sampleBuffer)});
    }
    changed_.notify_all();
  }

  void consumeSampleBuffer(CMIOExtensionStream& stream,
                           const std::shared_ptr<CMIOExtensionClient>& client,
                           CMIOExtensionConsumeCompletion completion) override {
    std::unique_lock lock(mutex_);
    if (closed_) {
      // The completion may call straight back into the host, for instance to ask for the next
      // buffer, and would deadlock on this non-recursive mutex if it were still held.
      lock.unlock();
      completion(nullptr, 0, CMIOExtensionStreamDiscontinuityFlagNone, false, hostGoneError());
      return;
    }
    auto state = std::make_unique<ConsumeRequest::State>();
    state->stream = &stream;
    state->client = client;
    state->completion = std::move(completion);
    state->thread = thread_;
    // The request is only queued here; its completion runs later, when the test answers it or the
    // request is dropped or refused.
    pending_.push_back(std::move(state));
    changed_.notify_all();
  }

  void scheduledOutputChanged(
      CMIOExtensionStream& stream,
      const std::shared_ptr<CMIOExtensionScheduledOutput>& output) override {
    std::lock_guard guard(mutex_);
    // The values are copied out, so the report does not depend on the output object living on.
    outputs_.push_back({&stream, output->sequenceNumber(), output->hostTimeInNanoseconds()});
    changed_.notify_all();
  }

  // Refuses further requests and answers every held one with an error.
  void close() {
    std::deque<std::unique_ptr<ConsumeRequest::State>> held;
    {
      std::lock_guard guard(mutex_);
      closed_ = true;
      // Takes the queue out under the lock and answers it after release. A completion that asks
      // for another buffer then finds closed_ set and is refused at once, so nothing new joins the
      // queue and the loop ends.
      held.swap(pending_);
      sends_.clear();
    }
    for (auto& state : held) state->complete(nullptr, 0, hostGoneError());
  }

  template <class Predicate>
  bool waitUntil(std::chrono::milliseconds timeout, Predicate predicate) const {
    // The predicate runs with mutex_ held, so it reads Host's fields directly; calling a locking
    // accessor such as sendCount() from it would deadlock. A condition that is already true
    // returns without waiting.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return predicate(); });
  }

  // Mutable, like the condition variable, so that the const waitUntil can lock and wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::shared_ptr<CMIOExtensionProvider> provider_;
  int publishCount_ = 0;
  std::deque<SentSample> sends_;
  size_t sendCount_ = 0;
  size_t historyLimit_ = std::numeric_limits<size_t>::max();
  std::deque<std::unique_ptr<ConsumeRequest::State>> pending_;
  // Reports are only added, never trimmed, so they accumulate for the host's lifetime.
  std::vector<ScheduledOutputReport> outputs_;
  bool closed_ = false;
  std::shared_ptr<HostThread> thread_ = std::make_shared<HostThread>();
};

// ---- ExtensionTestHost ----

namespace {

// A missing identifier becomes an empty string.
std::string uuidText(const std::shared_ptr<NSUUID>& id) {
  return id ? id->UUIDString()->str() : std::string();
}

NSErrorPtr testHostError(const std::string& description) {
  return NSError::errorWithDomain(CMIOExtensionErrorDomain, CMIOExtensionErrorInvalidArgument,
                                  {{NSLocalizedDescriptionKey, description}});
}

// Fills in the error if the caller wants one and always returns false, so bool methods can return
// its result directly while pointer-returning ones call it and then return null.
bool refuse(NSErrorPtr* error, const std::string& description) {
  if (error != nullptr) *error = testHostError(description);
  return false;
}

}  // namespace

ExtensionTestHost::ExtensionTestHost() : host_(std::make_shared<Host>()) {
  platform_testing::setExtensionHost(host_);
}

ExtensionTestHost::~ExtensionTestHost() {
  // Uninstalled before closing, so new framework calls stop being directed here first. A send or
  // consume request that still reaches this Host finds closed_ set.
  platform_testing::setExtensionHost(nullptr);
  host_->close();
}

// Returns a shared copy and drops the lock on return. The methods below that go through it
// therefore call the provider and its source unlocked, and those are free to call back into the
// host.
std::shared_ptr<CMIOExtensionProvider> ExtensionTestHost::provider() const {
  std::lock_guard guard(host_->mutex_);
  return host_->provider_;
}

int ExtensionTestHost::publishCount() const {
  std::lock_guard guard(host_->mutex_);
  return host_->publishCount_;
}

// Takes a snapshot: devices or streams added afterwards do not appear in it, but its shared
// pointers keep the listed objects alive. The result is empty when nothing is published.
std::vector<PublishedDevice> ExtensionTestHost::publishedDevices() const {
  std::vector<PublishedDevice> tree;
  auto published = provider();
  if (!published) return tree;
  for (const auto& device : published->devices()) {
    PublishedDevice entry{device,
                          device->localizedName(),
                          uuidText(device->deviceID()),
                          device->legacyDeviceID(),
                          {}};
    for (const auto& stream : device->streams()) {
      entry.streams.push_back({stream, stream->localizedName(), uuidText(stream->streamID()),
                               stream->direction(), stream->clockType()});
    }
    tree.push_back(std::move(entry));
  }
  return tree;
}

CMIOExtensionPropertySet ExtensionTestHost::providerAvailableProperties() const {
  auto published = provider();
  auto source = published ? published->source() : nullptr;
  return source ? source->availableProperties() : CMIOExtensionPropertySet{};
}

std::shared_ptr<CMIOExtensionProviderProperties> ExtensionTestHost::providerProperties(
    const CMIOExtensionPropertySet& keys, NSErrorPtr* error) const {
  auto published = provider();
  // One check covers both a missing provider and a provider without a source; either way the
  // caller gets the same error.
  auto source = published ? published->source() : nullptr;
  if (!source) {
    refuse(error, "No provider is published.");
    return nullptr;
  }
  return source->providerPropertiesForProperties(keys, error);
}

bool ExtensionTestHost::setProviderProperties(
    const std::shared_ptr<CMIOExtensionProviderProperties>& properties, NSErrorPtr* error) const {
  auto published = provider();
  auto source = published ? published->source() : nullptr;
  if (!source) return refuse(error, "No provider is published.");
  return source->setProviderProperties(properties, error);
}

CMIOExtensionPropertySet ExtensionTestHost::deviceAvailableProperties(
    const CMIOExtensionDevice& device) const {
  auto source = device.source();
  return source ? source->availableProperties() : CMIOExtensionPropertySet{};
}

std::shared_ptr<CMIOExtensionDeviceProperties> ExtensionTestHost::deviceProperties(
    const CMIOExtensionDevice& device, const CMIOExtensionPropertySet& keys,
    NSErrorPtr* error) const {
  auto source = device.source();
  if (!source) {
    refuse(error, "The device has no source.");
    return nullptr;
  }
  return source->devicePropertiesForProperties(keys, error);
}

bool ExtensionTestHost::setDeviceProperties(
    const CMIOExtensionDevice& device,
    const std::shared_ptr<CMIOExtensionDeviceProperties>& properties, NSErrorPtr* error) const {
  auto source = device.source();
  if (!source) return refuse(error, "The device has no source.");
  return source->setDeviceProperties(properties, error);
}

std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> ExtensionTestHost::streamFormats(
    const CMIOExtensionStream& stream) const {
  auto source = stream.source();
  return source ? source->formats() : std::vector<std::shared_ptr<CMIOExtensionStreamFormat>>{};
}

CMIOExtensionPropertySet ExtensionTestHost::streamAvailableProperties(
    const CMIOExtensionStream& stream) const {
  auto source = stream.source();
  return source ? source->availableProperties() : CMIOExtensionPropertySet{};
}

std::shared_ptr<CMIOExtensionStreamProperties> ExtensionTestHost::streamProperties(
    const CMIOExtensionStream& stream, const CMIOExtensionPropertySet& keys,
    NSErrorPtr* error) const {
  auto source = stream.source();
  if (!source) {
    refuse(error, "The stream has no source.");
    return nullptr;
  }
  return source->streamPropertiesForProperties(keys, error);
}

bool ExtensionTestHost::setStreamProperties(
    const CMIOExtensionStream& stream,
    const std::shared_ptr<CMIOExtensionStreamProperties>& properties, NSErrorPtr* error) const {
  auto source = stream.source();
  if (!source) return refuse(error, "The stream has no source.");
  return source->setStreamProperties(properties, error);
}

std::shared_ptr<CMIOExtensionClient> ExtensionTestHost::makeClient(std::string signingID) {
  // The client carries this process's own id, since the test plays the client from inside the
  // extension's process.
  return std::make_shared<CMIOExtensionClient>(NSUUID::UUID(), std::move(signingID), getpid());
}

bool ExtensionTestHost::connectClient(const std::shared_ptr<CMIOExtensionClient>& client,
                                      NSErrorPtr* error) const {
  auto published = provider();
  auto source = published ? published->source() : nullptr;
  if (!source) return refuse(error, "No provider is published.");
  return source->connectClient(client, error);
}

void ExtensionTestHost::disconnectClient(const std::shared_ptr<CMIOExtensionClient>& client) const {
  auto published = provider();
  // With nobody to tell, the call does nothing and reports nothing.
  if (auto source = published ? published->source() : nullptr) source->disconnectClient(client);
}

bool ExtensionTestHost::startStream(const CMIOExtensionStream& stream,
                                    const std::shared_ptr<CMIOExtensionClient>& client,
                                    NSErrorPtr* error) const {
  auto source = stream.source();
  if (!source) return refuse(error, "The stream has no source.");
  // A refusal ends here, so the source never sees a start for a client it turned down. Once
  // authorised, the result and any error come from the source itself.
  if (!source->authorizedToStartStreamForClient(client)) {
    return refuse(error, "The client is not authorised to start the stream.");
  }
  return source->startStreamAndReturnError(error);
}

bool ExtensionTestHost::stopStream(const CMIOExtensionStream& stream, NSErrorPtr* error) const {
  auto source = stream.source();
  if (!source) return refuse(error, "The stream has no source.");
  return source->stopStreamAndReturnError(error);
}

std::vector<SentSample> ExtensionTestHost::sends() const {
  std::lock_guard guard(host_->mutex_);
  // Copying a record retains its buffer again. With two records of one frame kept, that frame has
  // two references from the host and two more until the returned vector is destroyed.
  return {host_->sends_.begin(), host_->sends_.end()};
}

size_t ExtensionTestHost::sendCount() const {
  std::lock_guard guard(host_->mutex_);
  return host_->sendCount_;
}

bool ExtensionTestHost::waitForSends(size_t count, std::chrono::milliseconds timeout) const {
  // Compares the running total rather than the size of the history, so the wait also works with a
  // history limit of 0.
  return host_->waitUntil(timeout, [&] { return host_->sendCount_ >= count; });
}

void ExtensionTestHost::setSendHistoryLimit(size_t limit) {
  // Declared before the guard and so destroyed after it: the buffers are released once the mutex
  // is free, and any cleanup that triggers does not run under the lock.
  std::deque<SentSample> dropped;
  std::lock_guard guard(host_->mutex_);
  host_->historyLimit_ = limit;
  // Removes from the front, oldest first. With 3 records and a limit of 2 one is dropped; raising
  // the limit later brings nothing back.
  while (host_->sends_.size() > limit) {
    dropped.push_back(std::move(host_->sends_.front()));
    host_->sends_.pop_front();
  }
}

size_t ExtensionTestHost::pendingConsumeCount() const {
  std::lock_guard guard(host_->mutex_);
  return host_->pending_.size();
}

bool ExtensionTestHost::waitForConsumeRequests(size_t count,
                                               std::chrono::milliseconds timeout) const {
  // Counts requests held now, not all that ever arrived: after one is taken, waiting for 1 needs
  // another to be queued.
  return host_->waitUntil(timeout, [&] { return host_->pending_.size() >= count; });
}

std::optional<ConsumeRequest> ExtensionTestHost::takeConsumeRequest() {
  std::lock_guard guard(host_->mutex_);
  if (host_->pending_.empty()) return std::nullopt;
  // Once out of the queue the request is beyond the reach of close(), and answering it becomes the
  // job of the returned ConsumeRequest.
  auto state = std::move(host_->pending_.front());
  host_->pending_.pop_front();
  return ConsumeRequest(std::move(state));
}

std::optional<ConsumeRequest> ExtensionTestHost::awaitConsumeRequest(
    std::chrono::milliseconds timeout) {
  if (!waitForConsumeRequests(1, timeout)) return std::nullopt;
  // The lock is released between the wait and the take, so if another thread takes the request
  // first this returns nothing, even though the wait succeeded.
  return takeConsumeRequest();
}

std::vector<ScheduledOutputReport> ExtensionTestHost::scheduledOutputs() const {
  std::lock_guard guard(host_->mutex_);
  return host_->outputs_;
}

bool ExtensionTestHost::waitForScheduledOutputs(size_t count,
                                                std::chrono::milliseconds timeout) const {
  // Reports are never removed, so the count covers everything since the host was created; to wait
  // for one more, ask for the current size plus one.
  return host_->waitUntil(timeout, [&] { return host_->outputs_.size() >= count; });
}

}  // namespace platform_testing
