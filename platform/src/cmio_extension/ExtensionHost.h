// The seam between the extension framework and the operating system that
// serves it. Private to the platform.
//
// The framework objects call the host; the host calls the sources (property
// queries and sets, client connects, authorise/start/stop) on threads of its
// own choosing. Two hosts exist: the camerad connection (the default, set up
// by the transport) and the in-process test host of platform/testing.
#pragma once

#include <CoreMediaIO/CMIOExtension.h>

#include <functional>
#include <memory>

namespace platform::cmio {

class ExtensionHost {
 public:
  virtual ~ExtensionHost() = default;
  // startServiceWithProvider: the provider's tree is complete.
  virtual void publish(const std::shared_ptr<CMIOExtensionProvider>& provider) = 0;
  virtual void unpublish(const std::shared_ptr<CMIOExtensionProvider>& provider) = 0;
  // Called by the stream's own operations on the caller's thread; none of them blocks
  // on a client.
  virtual void sendSampleBuffer(CMIOExtensionStream& stream, CMSampleBufferRef sampleBuffer,
                                CMIOExtensionStreamDiscontinuityFlags discontinuity,
                                uint64_t hostTimeInNanoseconds) = 0;
  virtual void consumeSampleBuffer(CMIOExtensionStream& stream,
                                   const std::shared_ptr<CMIOExtensionClient>& client,
                                   CMIOExtensionConsumeCompletion completion) = 0;
  virtual void scheduledOutputChanged(
      CMIOExtensionStream& stream, const std::shared_ptr<CMIOExtensionScheduledOutput>& output) = 0;
};

// The host that framework calls go to: the installed one, else the default
// factory's (created on first use), else none (calls are dropped).
std::shared_ptr<ExtensionHost> extensionHost();
// Installs a host for this process (tests); null goes back to the default.
void setExtensionHost(std::shared_ptr<ExtensionHost> host);
// Registered once by the transport at library load.
void setDefaultExtensionHostFactory(std::function<std::shared_ptr<ExtensionHost>()> factory);

}  // namespace platform::cmio
