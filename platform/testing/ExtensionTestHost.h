// An in-process operating system for one Camera Extension provider, for tests.
//
// While an ExtensionTestHost lives it is the extension host of the process:
// startServiceWithProvider publishes to it, and every send, consume request
// and scheduled-output report of every stream comes to it. The test then
// plays the system's part: it reads the published tree, asks property
// queries and sets, makes and connects clients and starts and stops streams
// for them in the system's order (authorise, then start; stop), and decides
// when and how each consume request completes.
//
// Threads: the test calls the sources on its own thread, as the system would
// on one of its threads. Sends and consume requests arrive on the
// extension's queues and are recorded under the host's lock; consume
// completions run on the host's own thread, one at a time. Every member is
// safe to call from any thread. Waits give up after a generous timeout and
// report false, so a broken extension fails a test instead of hanging it.
#pragma once

#include <CoreMediaIO/CMIOExtension.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform_testing {

inline constexpr std::chrono::milliseconds kGenerousTimeout{10'000};

// One counted reference to a sample buffer. Copies retain, destruction releases.
class RetainedSampleBuffer {
 public:
  RetainedSampleBuffer() = default;
  // Takes over a reference the caller owns (the result of a Create call).
  static RetainedSampleBuffer adopt(CMSampleBufferRef buffer);
  // Adds a reference of its own.
  static RetainedSampleBuffer retain(CMSampleBufferRef buffer);
  RetainedSampleBuffer(const RetainedSampleBuffer& other);
  RetainedSampleBuffer& operator=(const RetainedSampleBuffer& other);
  RetainedSampleBuffer(RetainedSampleBuffer&& other) noexcept;
  RetainedSampleBuffer& operator=(RetainedSampleBuffer&& other) noexcept;
  ~RetainedSampleBuffer();

  CMSampleBufferRef get() const { return buffer_; }
  explicit operator bool() const { return buffer_ != nullptr; }
  void reset();

 private:
  explicit RetainedSampleBuffer(CMSampleBufferRef buffer) : buffer_(buffer) {}
  CMSampleBufferRef buffer_ = nullptr;
};

// A ready 32BGRA sample buffer whose every byte is `fill`, timed at the host
// clock's now with a duration of 1/30 s: what a host application would
// enqueue into a sink stream. Null when the platform refuses any step.
RetainedSampleBuffer makeSampleBuffer(size_t width = 1280, size_t height = 720,
                                      uint8_t fill = 0x80);

struct PublishedStream {
  std::shared_ptr<CMIOExtensionStream> stream;
  std::string name;
  std::string streamID;  // upper-case canonical text
  CMIOExtensionStreamDirection direction;
  CMIOExtensionStreamClockType clockType;
};

struct PublishedDevice {
  std::shared_ptr<CMIOExtensionDevice> device;
  std::string name;
  std::string deviceID;  // upper-case canonical text
  std::optional<std::string> legacyDeviceID;
  std::vector<PublishedStream> streams;  // in the order they were added
};

// One sendSampleBuffer call, as the host saw it.
struct SentSample {
  const CMIOExtensionStream* stream;  // identity only; the stream may be gone
  std::string streamName;
  // The very object that was sent, retained for as long as the record is kept.
  RetainedSampleBuffer buffer;
  const void* bufferIdentity;  // the sent pointer, for identity checks
  CMIOExtensionStreamDiscontinuityFlags discontinuity;
  uint64_t hostTimeInNanoseconds;
  CMTime presentationTime;
  CMTime duration;
};

struct ScheduledOutputReport {
  const CMIOExtensionStream* stream;
  uint64_t sequenceNumber;
  uint64_t hostTimeInNanoseconds;
};

// One consume request that the host holds until the test completes it.
class ConsumeRequest {
 public:
  ConsumeRequest(ConsumeRequest&&) noexcept;
  ConsumeRequest& operator=(ConsumeRequest&&) noexcept;
  // A request dropped without an answer completes with an error, because a
  // completion runs exactly once.
  ~ConsumeRequest();

  const CMIOExtensionStream* stream() const;
  const std::shared_ptr<CMIOExtensionClient>& client() const;
  bool completed() const;

  // Each runs the completion on the host's thread and returns once it has
  // returned. The buffer is lent for the call, as the system lends it.
  void completeWithBuffer(CMSampleBufferRef buffer, uint64_t sequenceNumber);
  void completeWithoutBuffer();
  void completeWithError(NSErrorPtr error, CMSampleBufferRef buffer = nullptr,
                         uint64_t sequenceNumber = 0);

 private:
  friend class ExtensionTestHost;
  struct State;
  explicit ConsumeRequest(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class ExtensionTestHost {
 public:
  // Installs itself as the process's extension host.
  ExtensionTestHost();
  // Goes back to the default host; requests still held complete with an error.
  ~ExtensionTestHost();
  ExtensionTestHost(const ExtensionTestHost&) = delete;
  ExtensionTestHost& operator=(const ExtensionTestHost&) = delete;

  // The published tree.
  std::shared_ptr<CMIOExtensionProvider> provider() const;
  int publishCount() const;
  std::vector<PublishedDevice> publishedDevices() const;

  // Property queries and sets, as a client's requests reach the sources.
  CMIOExtensionPropertySet providerAvailableProperties() const;
  std::shared_ptr<CMIOExtensionProviderProperties> providerProperties(
      const CMIOExtensionPropertySet& keys, NSErrorPtr* error = nullptr) const;
  bool setProviderProperties(const std::shared_ptr<CMIOExtensionProviderProperties>& properties,
                             NSErrorPtr* error = nullptr) const;
  CMIOExtensionPropertySet deviceAvailableProperties(const CMIOExtensionDevice& device) const;
  std::shared_ptr<CMIOExtensionDeviceProperties> deviceProperties(
      const CMIOExtensionDevice& device, const CMIOExtensionPropertySet& keys,
      NSErrorPtr* error = nullptr) const;
  bool setDeviceProperties(const CMIOExtensionDevice& device,
                           const std::shared_ptr<CMIOExtensionDeviceProperties>& properties,
                           NSErrorPtr* error = nullptr) const;
  std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> streamFormats(
      const CMIOExtensionStream& stream) const;
  CMIOExtensionPropertySet streamAvailableProperties(const CMIOExtensionStream& stream) const;
  std::shared_ptr<CMIOExtensionStreamProperties> streamProperties(
      const CMIOExtensionStream& stream, const CMIOExtensionPropertySet& keys,
      NSErrorPtr* error = nullptr) const;
  bool setStreamProperties(const CMIOExtensionStream& stream,
                           const std::shared_ptr<CMIOExtensionStreamProperties>& properties,
                           NSErrorPtr* error = nullptr) const;

  // Clients. Each new client has a fresh identifier.
  std::shared_ptr<CMIOExtensionClient> makeClient(std::string signingID = "test.client");
  // Asks the provider source to accept the client.
  bool connectClient(const std::shared_ptr<CMIOExtensionClient>& client,
                     NSErrorPtr* error = nullptr) const;
  void disconnectClient(const std::shared_ptr<CMIOExtensionClient>& client) const;

  // A client's start: authorizedToStartStreamForClient, then, if authorised,
  // startStreamAndReturnError. False when refused or failed.
  bool startStream(const CMIOExtensionStream& stream,
                   const std::shared_ptr<CMIOExtensionClient>& client,
                   NSErrorPtr* error = nullptr) const;
  // A client's stop: stopStreamAndReturnError.
  bool stopStream(const CMIOExtensionStream& stream, NSErrorPtr* error = nullptr) const;

  // Sends: the kept records, oldest first, and the count of every send so far.
  std::vector<SentSample> sends() const;
  size_t sendCount() const;
  // True once at least `count` sends arrived in all (ones no longer kept included).
  bool waitForSends(size_t count, std::chrono::milliseconds timeout = kGenerousTimeout) const;
  // Keeps only the newest `limit` records, each with its buffer retained
  // (default: every one). With 0 a send is only counted and its buffer is
  // not touched: nothing is allocated or retained per frame.
  void setSendHistoryLimit(size_t limit);

  // Consume requests, oldest first.
  size_t pendingConsumeCount() const;
  bool waitForConsumeRequests(size_t count,
                              std::chrono::milliseconds timeout = kGenerousTimeout) const;
  // Hands the oldest held request to the test, or nothing when none is held.
  std::optional<ConsumeRequest> takeConsumeRequest();
  // Waits for a request, then takes it.
  std::optional<ConsumeRequest> awaitConsumeRequest(
      std::chrono::milliseconds timeout = kGenerousTimeout);

  // Scheduled-output reports, in arrival order.
  std::vector<ScheduledOutputReport> scheduledOutputs() const;
  bool waitForScheduledOutputs(size_t count,
                               std::chrono::milliseconds timeout = kGenerousTimeout) const;

 private:
  class Host;
  std::shared_ptr<Host> host_;
};

}  // namespace platform_testing
