// The camera the extension publishes: the provider and its one device, the
// output stream that client applications read, the sink stream the host
// application writes into, and the routing state the two streams share.
//
// Queues and locks: three serial user-interactive queues, the output
// stream's (start, stop, timer ticks), the sink stream's (authorisation,
// start, stop, consume completions) and the routing state's output queue
// (every send on the output stream); one lock, the routing state's `lock`.
// Order: a stream's queue, then the output queue (entered synchronously),
// then `lock`; never the other way. Start-up runs on the main thread before
// the service starts; afterwards the framework calls the sources on threads
// of its own choosing.
//
// Bounds: the black frames come from a pool of at most kMaxPoolBuffers
// buffers. While clients or a stalled camera service hold them all, a
// timer tick sends nothing: its black frame is dropped, never queued, and
// the next tick tries again with a new one. Sink buffers are forwarded as
// they arrive and never kept.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <TovelinIdentity.h>

#include "ExtensionPlatform.h"

namespace tovelin::extension {

// Test-only access to private state; defined by the test suites alone.
struct TovelinCameraTestAccess;

// ---- Identity ----

// Each built once, on first use, from its canonical text (identity::k*UID).
const std::shared_ptr<NSUUID>& deviceID();
const std::shared_ptr<NSUUID>& sourceStreamID();
const std::shared_ptr<NSUUID>& sinkStreamID();

inline constexpr const char* kCameraName = identity::kCameraName;
inline constexpr const char* kManufacturer = identity::kProductName;
inline constexpr const char* kSinkStreamName = identity::kSinkStreamName;
// 'virt': a virtual device's transport type.
inline constexpr int32_t kTransportTypeVirtual = 1986622068;
inline constexpr bool kSuspended = false;
// The manufacturer followed by " Virtual Camera".
const std::string& deviceModel();

// ---- The one format ----

inline constexpr int32_t kFrameWidth = identity::kFrameWidth;
inline constexpr int32_t kFrameHeight = identity::kFrameHeight;
inline constexpr int32_t kBytesPerRowAlignment = identity::kFrameRowBytes;
// Enough that viewers holding all the frames the system lets them hold
// still leave black frames for the others (it holds at most 32 for viewers).
inline constexpr int32_t kMaxPoolBuffers = 40;
inline constexpr uint64_t kFrameIntervalNanoseconds = 33'333'333;
static_assert(kFrameIntervalNanoseconds == 1'000'000'000 / identity::kFrameRate);
inline constexpr uint64_t kTimerLeewayNanoseconds = 2'000'000;
// A sink frame at most this old holds black frames back (inclusive).
inline constexpr uint64_t kSinkFreshnessNanoseconds = 2'000'000'000;
inline constexpr NSInteger kUnsupportedFormatErrorCode = 1;

// 1/30 s, built once.
const CMTime& frameDuration();
// The single 1280x720 32BGRA format at 1/30 s; ends the process if the
// format description cannot be made.
std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> makeStreamFormats();
NSErrorPtr unsupportedFormatError();
// Returns true iff the pixels are the camera's one format: 1280x720 BGRA
// with rows of at least 5,120 bytes.
bool hasCameraShape(const ImageShape& shape);
// Returns true iff the sink runs and its last frame, stamped at
// `lastSinkFrameNanoseconds`, passed at most 2 s before `now`.
bool sinkFramesAreFresh(bool sinkRunning, uint64_t lastSinkFrameNanoseconds, uint64_t now);

// ---- Routing state ----

// Shared by the two streams; the only place anything is sent on the output
// stream. `forward` and `sendBlackFrame` run their bodies on `outputQueue`
// (entered synchronously from a stream's queue); `lock` guards the four
// fields below and is never held across a send or a queue.
class TovelinRoutingState {
 public:
  TovelinRoutingState();
  TovelinRoutingState(const TovelinRoutingState&) = delete;
  TovelinRoutingState& operator=(const TovelinRoutingState&) = delete;

  // A sink frame: stamps its time and sends the very buffer to the output
  // stream's clients, if there are any.
  void forward(CMSampleBufferRef sampleBuffer);
  // A black frame: sent unless sink frames are fresh or nobody watches.
  void sendBlackFrame(CMSampleBufferRef sampleBuffer);

  Lock lock;
  const dispatch_queue_t outputQueue;
  std::weak_ptr<CMIOExtensionStream> sourceStream TOVELIN_GUARDED_BY(lock);
  int64_t sourceClientCount TOVELIN_GUARDED_BY(lock) = 0;
  bool sinkRunning TOVELIN_GUARDED_BY(lock) = false;
  uint64_t lastSinkFrameNanoseconds TOVELIN_GUARDED_BY(lock) = 0;
};

// ---- Output stream ----

// The stream clients read. Start, stop and the 30 fps timer's ticks run on
// `queue`; formats and properties are answered on the caller's thread.
class TovelinSourceStreamSource final : public NSObject, public CMIOExtensionStreamSource {
  struct Token {
    explicit Token() = default;
  };

 public:
  // Builds the source, its pool and its stream, and registers the stream
  // with the routing state.
  static std::shared_ptr<TovelinSourceStreamSource> create(
      std::shared_ptr<TovelinRoutingState> routingState);
  TovelinSourceStreamSource(Token, std::shared_ptr<TovelinRoutingState> routingState);
  ~TovelinSourceStreamSource() override;

  // The framework stream, created on the first read.
  const std::shared_ptr<CMIOExtensionStream>& stream();

  std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> formats() override;
  CMIOExtensionPropertySet availableProperties() override;
  std::shared_ptr<CMIOExtensionStreamProperties> streamPropertiesForProperties(
      const CMIOExtensionPropertySet& properties, NSErrorPtr* error) override;
  bool setStreamProperties(const std::shared_ptr<CMIOExtensionStreamProperties>& streamProperties,
                           NSErrorPtr* error) override;
  bool authorizedToStartStreamForClient(
      const std::shared_ptr<CMIOExtensionClient>& client) override;
  bool startStreamAndReturnError(NSErrorPtr* error) override;
  bool stopStreamAndReturnError(NSErrorPtr* error) override;

 private:
  friend struct TovelinCameraTestAccess;
  // The steps that need the object owned: the pool, then the stream.
  void finishInit();
  // One timer tick, on `queue_`.
  void sendFrame();

  std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> formats_;
  std::shared_ptr<CMIOExtensionStream> stream_;
  std::shared_ptr<TovelinRoutingState> routingState_;
  const dispatch_queue_t queue_;
  dispatch_source_t timer_;           // on queue_
  int64_t streamingClientCount_ = 0;  // on queue_
  CFRef<CVPixelBufferPoolRef> pixelBufferPool_;
  // Asks the pool for a buffer without letting it grow past kMaxPoolBuffers.
  CFRef<CFDictionaryRef> poolAllocationThreshold_;
  // Read and written on callers' threads; only ever 0.
  std::atomic<int64_t> activeFormatIndex_{0};
};

// ---- Sink stream ----

// The stream the host application writes into. Only a client whose signing
// identifier is the host application's bundle identifier is authorised.
// Authorisation, start, stop and every consume completion's work run on
// `queue`; formats and properties are answered on the caller's thread.
class TovelinSinkStreamSource final : public NSObject, public CMIOExtensionStreamSource {
  struct Token {
    explicit Token() = default;
  };

 public:
  static std::shared_ptr<TovelinSinkStreamSource> create(
      std::shared_ptr<TovelinRoutingState> routingState);
  TovelinSinkStreamSource(Token, std::shared_ptr<TovelinRoutingState> routingState);

  // The framework stream, created on the first read.
  const std::shared_ptr<CMIOExtensionStream>& stream();

  std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> formats() override;
  CMIOExtensionPropertySet availableProperties() override;
  std::shared_ptr<CMIOExtensionStreamProperties> streamPropertiesForProperties(
      const CMIOExtensionPropertySet& properties, NSErrorPtr* error) override;
  bool setStreamProperties(const std::shared_ptr<CMIOExtensionStreamProperties>& streamProperties,
                           NSErrorPtr* error) override;
  bool authorizedToStartStreamForClient(
      const std::shared_ptr<CMIOExtensionClient>& client) override;
  bool startStreamAndReturnError(NSErrorPtr* error) override;
  bool stopStreamAndReturnError(NSErrorPtr* error) override;

 private:
  friend struct TovelinCameraTestAccess;
  // Arms one consume request for `client` in session `sessionID`; on `queue_`.
  void consumeNextSample(std::shared_ptr<CMIOExtensionClient> client, uint64_t sessionID);
  // Ends any loop and starts a new session consuming from `client`; on `queue_`.
  void beginLoop(const std::shared_ptr<CMIOExtensionClient>& client);
  // The client whose loop just ended with an error is done; the most recent
  // other started client, if any, takes over. On `queue_`.
  void handOverFrom(const std::shared_ptr<CMIOExtensionClient>& client);
  // The work item of one completed request; on `queue_`.
  void handleConsumedSample(uint64_t sessionID, CMSampleBufferRef sampleBuffer,
                            uint64_t sequenceNumber, const NSErrorPtr& error,
                            const std::shared_ptr<CMIOExtensionClient>& client);

  std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> formats_;
  std::shared_ptr<CMIOExtensionStream> stream_;
  std::shared_ptr<TovelinRoutingState> routingState_;
  const dispatch_queue_t queue_;
  std::shared_ptr<CMIOExtensionClient> authorizedClient_;  // on queue_
  // Clients that started the sink, oldest first, and the one the current
  // loop takes from (null when no loop runs); on queue_. The newest start
  // wins the sink: a host that starts while another process holds it is
  // not starved, and when the loop's client ends, the one before takes over.
  std::vector<std::shared_ptr<CMIOExtensionClient>> startedClients_;
  std::shared_ptr<CMIOExtensionClient> consumingClient_;
  int64_t streamingClientCount_ = 0;  // on queue_
  uint64_t sessionID_ = 0;            // on queue_; wraps
  // Read and written on callers' threads; only ever 0.
  std::atomic<int64_t> activeFormatIndex_{0};
};

// ---- Device and provider ----

// The one camera device; owns both stream sources. Answers property queries
// with constants on any thread.
class TovelinDeviceSource final : public NSObject, public CMIOExtensionDeviceSource {
  struct Token {
    explicit Token() = default;
  };

 public:
  // Builds the routing state and both streams and adds them to the device,
  // output stream first; ends the process if a stream cannot be added.
  static std::shared_ptr<TovelinDeviceSource> create();
  TovelinDeviceSource(Token, const std::shared_ptr<TovelinRoutingState>& routingState);

  // The framework device, created on the first read.
  const std::shared_ptr<CMIOExtensionDevice>& device();
  const std::shared_ptr<TovelinSourceStreamSource>& sourceStreamSource() const {
    return sourceStreamSource_;
  }
  const std::shared_ptr<TovelinSinkStreamSource>& sinkStreamSource() const {
    return sinkStreamSource_;
  }

  CMIOExtensionPropertySet availableProperties() override;
  std::shared_ptr<CMIOExtensionDeviceProperties> devicePropertiesForProperties(
      const CMIOExtensionPropertySet& properties, NSErrorPtr* error) override;
  bool setDeviceProperties(const std::shared_ptr<CMIOExtensionDeviceProperties>& deviceProperties,
                           NSErrorPtr* error) override;

 private:
  // Creates the device and adds the output stream, then the sink stream.
  void addStreams();

  std::shared_ptr<TovelinSourceStreamSource> sourceStreamSource_;
  std::shared_ptr<TovelinSinkStreamSource> sinkStreamSource_;
  std::shared_ptr<CMIOExtensionDevice> device_;
};

// Publishes the camera. Answers property queries with constants and accepts
// every client, on any thread.
class TovelinProviderSource final : public NSObject, public CMIOExtensionProviderSource {
  struct Token {
    explicit Token() = default;
  };

 public:
  // Builds the device source, creates the provider and adds the device;
  // ends the process if the device cannot be added.
  static std::shared_ptr<TovelinProviderSource> create();
  explicit TovelinProviderSource(Token);

  // The framework provider, created on the first read.
  const std::shared_ptr<CMIOExtensionProvider>& provider();
  const std::shared_ptr<TovelinDeviceSource>& deviceSource() const { return deviceSource_; }

  bool connectClient(const std::shared_ptr<CMIOExtensionClient>& client,
                     NSErrorPtr* error) override;
  void disconnectClient(const std::shared_ptr<CMIOExtensionClient>& client) override;
  CMIOExtensionPropertySet availableProperties() override;
  std::shared_ptr<CMIOExtensionProviderProperties> providerPropertiesForProperties(
      const CMIOExtensionPropertySet& properties, NSErrorPtr* error) override;
  bool setProviderProperties(
      const std::shared_ptr<CMIOExtensionProviderProperties>& providerProperties,
      NSErrorPtr* error) override;

 private:
  // Creates the provider and adds the device.
  void addDevice();

  std::shared_ptr<TovelinDeviceSource> deviceSource_;
  std::shared_ptr<CMIOExtensionProvider> provider_;
};

}  // namespace tovelin::extension
