// The seam between the extension framework and the operating system that
// serves it, for tests that play that operating system in-process
// (platform/testing's ExtensionTestHost, the framework's own tests).
// Deliverables never include this header.
//
// Promises: the framework objects call the process's host; the host calls
// the sources (property queries and sets, client connects, authorise/start/
// stop) on threads of its own choosing. Without an installed host, the
// framework publishes through camerad and serves clients on the links
// camerad opens.
//
// Thread-safety: setExtensionHost may be called from any thread; a host's
// members are called from any thread.
#pragma once

#include <CoreMediaIO/CMIOExtension.h>
#include <PlatformExport.h>

#include <memory>

namespace platform_testing {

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

// Installs a host for this process; null goes back to camerad.
PLATFORM_EXPORT void setExtensionHost(std::shared_ptr<ExtensionHost> host);

}  // namespace platform_testing
