// The sources behind fake-camera's provider, device and streams. They
// accept every client and, unless told to refuse them, every start; a
// started sink stream takes each buffer its client enqueues, reports its
// sequence number as scheduled output and lets the buffer go at once, so a
// producer can run against it.
// Source streams send nothing.
//
// Threads: the framework calls the sources on threads of its choosing; each
// stream's start, stop and consume completions run on that stream's own
// serial queue.
#pragma once

#include <CoreMediaIO/CMIOExtension.h>

#include <memory>
#include <vector>

#include "FakeCameraOptions.h"

namespace tools {

class FakeStreamSource : public NSObject, public CMIOExtensionStreamSource {
 public:
  static std::shared_ptr<FakeStreamSource> create(const FakeStreamSpec& spec);

  const std::shared_ptr<CMIOExtensionStream>& stream() const { return stream_; }
  const FakeStreamSpec& spec() const { return spec_; }

  std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> formats() override;
  CMIOExtensionPropertySet availableProperties() override;
  std::shared_ptr<CMIOExtensionStreamProperties> streamPropertiesForProperties(
      const CMIOExtensionPropertySet& properties, NSErrorPtr* error) override;
  bool setStreamProperties(const std::shared_ptr<CMIOExtensionStreamProperties>& properties,
                           NSErrorPtr* error) override;
  bool authorizedToStartStreamForClient(
      const std::shared_ptr<CMIOExtensionClient>& client) override;
  bool startStreamAndReturnError(NSErrorPtr* error) override;
  bool stopStreamAndReturnError(NSErrorPtr* error) override;

  explicit FakeStreamSource(const FakeStreamSpec& spec);

 private:
  // REQUIRES: running on queue_.
  void consumeNext(const std::shared_ptr<CMIOExtensionClient>& client, uint64_t session);

  FakeStreamSpec spec_;
  std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> formats_;
  std::shared_ptr<CMIOExtensionStream> stream_;
  dispatch_queue_t queue_;
  // On queue_.
  std::shared_ptr<CMIOExtensionClient> authorizedClient_;
  int64_t startCount_ = 0;
  uint64_t session_ = 0;
};

class FakeDeviceSource : public NSObject, public CMIOExtensionDeviceSource {
 public:
  // Null with `error` set when the identifier or a stream is refused.
  static std::shared_ptr<FakeDeviceSource> create(const FakeCameraOptions& options,
                                                  std::string* error);

  const std::shared_ptr<CMIOExtensionDevice>& device() const { return device_; }
  const std::vector<std::shared_ptr<FakeStreamSource>>& streamSources() const {
    return streamSources_;
  }

  CMIOExtensionPropertySet availableProperties() override;
  std::shared_ptr<CMIOExtensionDeviceProperties> devicePropertiesForProperties(
      const CMIOExtensionPropertySet& properties, NSErrorPtr* error) override;
  bool setDeviceProperties(const std::shared_ptr<CMIOExtensionDeviceProperties>& properties,
                           NSErrorPtr* error) override;

  FakeDeviceSource() = default;

 private:
  std::vector<std::shared_ptr<FakeStreamSource>> streamSources_;
  std::shared_ptr<CMIOExtensionDevice> device_;
};

class FakeProviderSource : public NSObject, public CMIOExtensionProviderSource {
 public:
  static std::shared_ptr<FakeProviderSource> create(const FakeCameraOptions& options,
                                                    std::string* error);

  const std::shared_ptr<CMIOExtensionProvider>& provider() const { return provider_; }
  const std::shared_ptr<FakeDeviceSource>& deviceSource() const { return deviceSource_; }

  bool connectClient(const std::shared_ptr<CMIOExtensionClient>& client,
                     NSErrorPtr* error) override;
  void disconnectClient(const std::shared_ptr<CMIOExtensionClient>& client) override;
  CMIOExtensionPropertySet availableProperties() override;
  std::shared_ptr<CMIOExtensionProviderProperties> providerPropertiesForProperties(
      const CMIOExtensionPropertySet& properties, NSErrorPtr* error) override;
  bool setProviderProperties(const std::shared_ptr<CMIOExtensionProviderProperties>& properties,
                             NSErrorPtr* error) override;

  explicit FakeProviderSource(std::string name) : name_(std::move(name)) {}

 private:
  std::string name_;
  std::shared_ptr<FakeDeviceSource> deviceSource_;
  std::shared_ptr<CMIOExtensionProvider> provider_;
};

}  // namespace tools
