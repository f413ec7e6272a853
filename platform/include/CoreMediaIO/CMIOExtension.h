// CoreMediaIO extension framework stand-in: what a Camera Extension program
// builds its camera from.
//
// Promises: a provider publishes its devices, and each device its streams in
// the order they were added, once CMIOExtensionProvider::startServiceWithProvider
// is called; from then on the operating system (camerad, or an in-process
// test host) calls the sources on threads of its own choosing: property
// queries and sets, client connects, and for each client start of a stream
// authorizedToStartStream, then startStream; for each stop, stopStream.
// sendSampleBuffer hands a frame to every client that has the output stream
// started, without copying its pixels; consumeSampleBufferFromClient runs its
// completion exactly once, on a framework thread, with the next buffer that
// client enqueued (and that buffer's sequence number), with no buffer, or
// with an error; notifyScheduledOutputChanged is recorded where tests and
// cameractl can see it. Sources are held weakly by their framework objects,
// as the platform does. A failing call returns false and sets *error.
#pragma once

#include <PlatformExport.h>

#include <CoreMedia/CoreMedia.h>
#include <Foundation/Foundation.h>
#include <dispatch/dispatch.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class CMIOExtensionProvider;
class CMIOExtensionDevice;
class CMIOExtensionStream;

using NSErrorPtr = std::shared_ptr<NSError>;

// The framework's own errors: every refused tree change and every stream
// operation that cannot be carried out.
PLATFORM_EXPORT extern const std::string CMIOExtensionErrorDomain;
enum CMIOExtensionErrorCode : NSInteger {
  CMIOExtensionErrorInvalidArgument = 1,  // a null object where one is required
  CMIOExtensionErrorDuplicate = 2,        // the object (or its identifier) is already there
  CMIOExtensionErrorAlreadyAttached = 3,  // the object already belongs to another parent
  CMIOExtensionErrorServiceStarted = 4,   // the provider's service has started
  CMIOExtensionErrorWrongDirection = 5,   // a sink operation on a source stream
  CMIOExtensionErrorNoHost = 6,           // no operating system serves this process
  CMIOExtensionErrorHostGone = 7,         // the host went away before completing
};

// Property names.
using CMIOExtensionProperty = std::string;
PLATFORM_EXPORT extern const CMIOExtensionProperty CMIOExtensionPropertyProviderName;
PLATFORM_EXPORT extern const CMIOExtensionProperty CMIOExtensionPropertyProviderManufacturer;
PLATFORM_EXPORT extern const CMIOExtensionProperty CMIOExtensionPropertyDeviceModel;
PLATFORM_EXPORT extern const CMIOExtensionProperty CMIOExtensionPropertyDeviceIsSuspended;
PLATFORM_EXPORT extern const CMIOExtensionProperty CMIOExtensionPropertyDeviceTransportType;
PLATFORM_EXPORT extern const CMIOExtensionProperty
    CMIOExtensionPropertyDeviceLinkedCoreAudioDeviceUID;
PLATFORM_EXPORT extern const CMIOExtensionProperty CMIOExtensionPropertyStreamActiveFormatIndex;
PLATFORM_EXPORT extern const CMIOExtensionProperty CMIOExtensionPropertyStreamFrameDuration;
PLATFORM_EXPORT extern const CMIOExtensionProperty CMIOExtensionPropertyStreamMaxFrameDuration;
PLATFORM_EXPORT extern const CMIOExtensionProperty CMIOExtensionPropertyStreamSinkBufferQueueSize;
PLATFORM_EXPORT extern const CMIOExtensionProperty
    CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup;
PLATFORM_EXPORT extern const CMIOExtensionProperty
    CMIOExtensionPropertyStreamSinkBufferUnderrunCount;
PLATFORM_EXPORT extern const CMIOExtensionProperty CMIOExtensionPropertyStreamSinkEndOfData;
using CMIOExtensionPropertySet = std::set<CMIOExtensionProperty>;

// The value of one property and whether a client may change it.
class PLATFORM_EXPORT CMIOExtensionPropertyState : public NSObject {
 public:
  explicit CMIOExtensionPropertyState(std::string value) : value_(std::move(value)) {}
  const std::string& value() const { return value_; }

 private:
  std::string value_;
};
using CMIOExtensionPropertyStateMap =
    std::map<CMIOExtensionProperty, std::shared_ptr<CMIOExtensionPropertyState>>;

class PLATFORM_EXPORT CMIOExtensionProviderProperties : public NSObject {
 public:
  static std::shared_ptr<CMIOExtensionProviderProperties> providerPropertiesWithDictionary(
      const CMIOExtensionPropertyStateMap& propertiesDictionary);
  const std::optional<std::string>& name() const { return name_; }
  void setName(std::optional<std::string> name) { name_ = std::move(name); }
  const std::optional<std::string>& manufacturer() const { return manufacturer_; }
  void setManufacturer(std::optional<std::string> m) { manufacturer_ = std::move(m); }
  // The keys that carry a value.
  CMIOExtensionPropertySet presentProperties() const;

 private:
  std::optional<std::string> name_;
  std::optional<std::string> manufacturer_;
};

class PLATFORM_EXPORT CMIOExtensionDeviceProperties : public NSObject {
 public:
  static std::shared_ptr<CMIOExtensionDeviceProperties> devicePropertiesWithDictionary(
      const CMIOExtensionPropertyStateMap& propertiesDictionary);
  const std::optional<std::string>& model() const { return model_; }
  void setModel(std::optional<std::string> model) { model_ = std::move(model); }
  const std::optional<bool>& suspended() const { return suspended_; }
  void setSuspended(std::optional<bool> suspended) { suspended_ = suspended; }
  const std::optional<int32_t>& transportType() const { return transportType_; }
  void setTransportType(std::optional<int32_t> type) { transportType_ = type; }
  CMIOExtensionPropertySet presentProperties() const;

 private:
  std::optional<std::string> model_;
  std::optional<bool> suspended_;
  std::optional<int32_t> transportType_;
};

class PLATFORM_EXPORT CMIOExtensionStreamProperties : public NSObject {
 public:
  static std::shared_ptr<CMIOExtensionStreamProperties> streamPropertiesWithDictionary(
      const CMIOExtensionPropertyStateMap& propertiesDictionary);
  const std::optional<NSInteger>& activeFormatIndex() const { return activeFormatIndex_; }
  void setActiveFormatIndex(std::optional<NSInteger> index) { activeFormatIndex_ = index; }
  // kCMTimeInvalid when unset.
  CMTime frameDuration() const { return frameDuration_; }
  void setFrameDuration(CMTime duration) { frameDuration_ = duration; }
  CMTime maxFrameDuration() const { return maxFrameDuration_; }
  void setMaxFrameDuration(CMTime duration) { maxFrameDuration_ = duration; }
  const std::optional<uint32_t>& sinkBufferQueueSize() const { return sinkBufferQueueSize_; }
  void setSinkBufferQueueSize(std::optional<uint32_t> size) { sinkBufferQueueSize_ = size; }
  const std::optional<uint32_t>& sinkBuffersRequiredForStartup() const {
    return sinkBuffersRequiredForStartup_;
  }
  void setSinkBuffersRequiredForStartup(std::optional<uint32_t> count) {
    sinkBuffersRequiredForStartup_ = count;
  }
  CMIOExtensionPropertySet presentProperties() const;

 private:
  std::optional<NSInteger> activeFormatIndex_;
  CMTime frameDuration_ = kCMTimeInvalid;
  CMTime maxFrameDuration_ = kCMTimeInvalid;
  std::optional<uint32_t> sinkBufferQueueSize_;
  std::optional<uint32_t> sinkBuffersRequiredForStartup_;
};

// One client application that connected to the provider.
class PLATFORM_EXPORT CMIOExtensionClient : public NSObject {
 public:
  CMIOExtensionClient(std::shared_ptr<NSUUID> clientID, std::string signingID, int pid)
      : clientID_(std::move(clientID)), signingID_(std::move(signingID)), pid_(pid) {}
  const std::shared_ptr<NSUUID>& clientID() const { return clientID_; }
  const std::string& signingID() const { return signingID_; }
  int pid() const { return pid_; }

 private:
  std::shared_ptr<NSUUID> clientID_;
  std::string signingID_;
  int pid_;
};

class PLATFORM_EXPORT CMIOExtensionStreamFormat : public NSObject {
 public:
  // Retains the description.
  static std::shared_ptr<CMIOExtensionStreamFormat> streamFormatWithFormatDescription(
      CMFormatDescriptionRef formatDescription, CMTime maxFrameDuration, CMTime minFrameDuration,
      std::vector<CMTime> validFrameDurations);
  ~CMIOExtensionStreamFormat() override;
  // Borrowed; lives as long as the format.
  CMFormatDescriptionRef formatDescription() const { return formatDescription_; }
  CMTime maxFrameDuration() const { return maxFrameDuration_; }
  CMTime minFrameDuration() const { return minFrameDuration_; }
  const std::vector<CMTime>& validFrameDurations() const { return validFrameDurations_; }

  CMIOExtensionStreamFormat(CMFormatDescriptionRef formatDescription, CMTime maxFrameDuration,
                            CMTime minFrameDuration, std::vector<CMTime> validFrameDurations);

 private:
  CMFormatDescriptionRef formatDescription_;
  CMTime maxFrameDuration_;
  CMTime minFrameDuration_;
  std::vector<CMTime> validFrameDurations_;
};

class PLATFORM_EXPORT CMIOExtensionScheduledOutput : public NSObject {
 public:
  CMIOExtensionScheduledOutput(uint64_t sequenceNumber, uint64_t hostTimeInNanoseconds)
      : sequenceNumber_(sequenceNumber), hostTimeInNanoseconds_(hostTimeInNanoseconds) {}
  uint64_t sequenceNumber() const { return sequenceNumber_; }
  uint64_t hostTimeInNanoseconds() const { return hostTimeInNanoseconds_; }

 private:
  uint64_t sequenceNumber_;
  uint64_t hostTimeInNanoseconds_;
};

// Source protocols.
class PLATFORM_EXPORT CMIOExtensionProviderSource {
 public:
  virtual ~CMIOExtensionProviderSource() = default;
  virtual bool connectClient(const std::shared_ptr<CMIOExtensionClient>& client,
                             NSErrorPtr* error) = 0;
  virtual void disconnectClient(const std::shared_ptr<CMIOExtensionClient>& client) = 0;
  virtual CMIOExtensionPropertySet availableProperties() = 0;
  virtual std::shared_ptr<CMIOExtensionProviderProperties> providerPropertiesForProperties(
      const CMIOExtensionPropertySet& properties, NSErrorPtr* error) = 0;
  virtual bool setProviderProperties(
      const std::shared_ptr<CMIOExtensionProviderProperties>& providerProperties,
      NSErrorPtr* error) = 0;
};

class PLATFORM_EXPORT CMIOExtensionDeviceSource {
 public:
  virtual ~CMIOExtensionDeviceSource() = default;
  virtual CMIOExtensionPropertySet availableProperties() = 0;
  virtual std::shared_ptr<CMIOExtensionDeviceProperties> devicePropertiesForProperties(
      const CMIOExtensionPropertySet& properties, NSErrorPtr* error) = 0;
  virtual bool setDeviceProperties(
      const std::shared_ptr<CMIOExtensionDeviceProperties>& deviceProperties,
      NSErrorPtr* error) = 0;
};

class PLATFORM_EXPORT CMIOExtensionStreamSource {
 public:
  virtual ~CMIOExtensionStreamSource() = default;
  virtual std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> formats() = 0;
  virtual CMIOExtensionPropertySet availableProperties() = 0;
  virtual std::shared_ptr<CMIOExtensionStreamProperties> streamPropertiesForProperties(
      const CMIOExtensionPropertySet& properties, NSErrorPtr* error) = 0;
  virtual bool setStreamProperties(
      const std::shared_ptr<CMIOExtensionStreamProperties>& streamProperties,
      NSErrorPtr* error) = 0;
  virtual bool authorizedToStartStreamForClient(
      const std::shared_ptr<CMIOExtensionClient>& client) = 0;
  virtual bool startStreamAndReturnError(NSErrorPtr* error) = 0;
  virtual bool stopStreamAndReturnError(NSErrorPtr* error) = 0;
};

enum class CMIOExtensionStreamDirection : NSInteger { Source = 0, Sink = 1 };
inline constexpr CMIOExtensionStreamDirection CMIOExtensionStreamDirectionSource =
    CMIOExtensionStreamDirection::Source;
inline constexpr CMIOExtensionStreamDirection CMIOExtensionStreamDirectionSink =
    CMIOExtensionStreamDirection::Sink;

enum class CMIOExtensionStreamClockType : NSInteger {
  HostTime = 0,
  LinkedCoreAudioDeviceUID = 1,
  Custom = 2
};
inline constexpr CMIOExtensionStreamClockType CMIOExtensionStreamClockTypeHostTime =
    CMIOExtensionStreamClockType::HostTime;

using CMIOExtensionStreamDiscontinuityFlags = uint32_t;
inline constexpr CMIOExtensionStreamDiscontinuityFlags CMIOExtensionStreamDiscontinuityFlagNone = 0;

// Runs once: the buffer (borrowed for the call; retain it to keep it), its
// sequence number, discontinuity flags, whether more buffers wait, an error.
using CMIOExtensionConsumeCompletion =
    std::function<void(CMSampleBufferRef sampleBuffer, uint64_t sequenceNumber,
                       CMIOExtensionStreamDiscontinuityFlags discontinuity,
                       bool hasMoreSampleBuffers, NSErrorPtr error)>;

class PLATFORM_EXPORT CMIOExtensionStream : public NSObject {
 public:
  // initWithLocalizedName:streamID:direction:clockType:source:
  static std::shared_ptr<CMIOExtensionStream> streamWithLocalizedName(
      std::string localizedName, std::shared_ptr<NSUUID> streamID,
      CMIOExtensionStreamDirection direction, CMIOExtensionStreamClockType clockType,
      std::weak_ptr<CMIOExtensionStreamSource> source);

  const std::string& localizedName() const { return localizedName_; }
  const std::shared_ptr<NSUUID>& streamID() const { return streamID_; }
  CMIOExtensionStreamDirection direction() const { return direction_; }
  CMIOExtensionStreamClockType clockType() const { return clockType_; }
  std::shared_ptr<CMIOExtensionStreamSource> source() const { return source_.lock(); }
  // The device this stream was added to, if any.
  std::shared_ptr<CMIOExtensionDevice> device() const;

  // Source streams only: on a sink stream the buffer is ignored (a programming
  // error), and with no host serving the process it is dropped.
  void sendSampleBuffer(CMSampleBufferRef sampleBuffer,
                        CMIOExtensionStreamDiscontinuityFlags discontinuity,
                        uint64_t hostTimeInNanoseconds);
  // Sink streams only: on a source stream (CMIOExtensionErrorWrongDirection),
  // for a null client (CMIOExtensionErrorInvalidArgument) or with no host
  // (CMIOExtensionErrorNoHost) the completion runs at once, on the calling
  // thread, with no buffer and that error.
  void consumeSampleBufferFromClient(const std::shared_ptr<CMIOExtensionClient>& client,
                                     CMIOExtensionConsumeCompletion completionHandler);
  // Dropped with no host.
  void notifyScheduledOutputChanged(const std::shared_ptr<CMIOExtensionScheduledOutput>& output);

  CMIOExtensionStream(std::string localizedName, std::shared_ptr<NSUUID> streamID,
                      CMIOExtensionStreamDirection direction,
                      CMIOExtensionStreamClockType clockType,
                      std::weak_ptr<CMIOExtensionStreamSource> source);

 private:
  friend class CMIOExtensionDevice;
  std::string localizedName_;
  std::shared_ptr<NSUUID> streamID_;
  CMIOExtensionStreamDirection direction_;
  CMIOExtensionStreamClockType clockType_;
  std::weak_ptr<CMIOExtensionStreamSource> source_;
  std::weak_ptr<CMIOExtensionDevice> device_;
};

class PLATFORM_EXPORT CMIOExtensionDevice : public NSObject {
 public:
  // initWithLocalizedName:deviceID:legacyDeviceID:source:
  static std::shared_ptr<CMIOExtensionDevice> deviceWithLocalizedName(
      std::string localizedName, std::shared_ptr<NSUUID> deviceID,
      std::optional<std::string> legacyDeviceID, std::weak_ptr<CMIOExtensionDeviceSource> source);

  const std::string& localizedName() const { return localizedName_; }
  const std::shared_ptr<NSUUID>& deviceID() const { return deviceID_; }
  const std::optional<std::string>& legacyDeviceID() const { return legacyDeviceID_; }
  std::shared_ptr<CMIOExtensionDeviceSource> source() const { return source_.lock(); }
  // Fails when the stream (or one with its identifier) is already on this
  // device, is on another device, or the provider's service has started.
  bool addStream(const std::shared_ptr<CMIOExtensionStream>& stream, NSErrorPtr* error);
  std::vector<std::shared_ptr<CMIOExtensionStream>> streams() const;
  // The provider this device was added to, if any.
  std::shared_ptr<CMIOExtensionProvider> provider() const;

  CMIOExtensionDevice(std::string localizedName, std::shared_ptr<NSUUID> deviceID,
                      std::optional<std::string> legacyDeviceID,
                      std::weak_ptr<CMIOExtensionDeviceSource> source);

 private:
  std::string localizedName_;
  std::shared_ptr<NSUUID> deviceID_;
  std::optional<std::string> legacyDeviceID_;
  std::weak_ptr<CMIOExtensionDeviceSource> source_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<CMIOExtensionStream>> streams_;
  friend class CMIOExtensionProvider;
  std::weak_ptr<CMIOExtensionProvider> provider_;
};

class PLATFORM_EXPORT CMIOExtensionProvider : public NSObject {
 public:
  // initWithSource:clientQueue: (a null queue: the framework picks its threads).
  static std::shared_ptr<CMIOExtensionProvider> providerWithSource(
      std::weak_ptr<CMIOExtensionProviderSource> source, dispatch_queue_t clientQueue);

  std::shared_ptr<CMIOExtensionProviderSource> source() const { return source_.lock(); }
  const dispatch_queue_t& clientQueue() const { return clientQueue_; }
  // Fails when a device with the same identifier was already added, the
  // device belongs to another provider, or the service has started.
  bool addDevice(const std::shared_ptr<CMIOExtensionDevice>& device, NSErrorPtr* error);
  std::vector<std::shared_ptr<CMIOExtensionDevice>> devices() const;

  // Publishes the provider and its whole tree to the operating system. Once.
  static void startServiceWithProvider(const std::shared_ptr<CMIOExtensionProvider>& provider);
  static void stopServiceWithProvider(const std::shared_ptr<CMIOExtensionProvider>& provider);
  // True between startServiceWithProvider and stopServiceWithProvider.
  bool serviceStarted() const;

  CMIOExtensionProvider(std::weak_ptr<CMIOExtensionProviderSource> source,
                        dispatch_queue_t clientQueue);

 private:
  std::weak_ptr<CMIOExtensionProviderSource> source_;
  dispatch_queue_t clientQueue_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<CMIOExtensionDevice>> devices_;
  friend class CMIOExtensionDevice;
  bool serviceStarted_ = false;
};
