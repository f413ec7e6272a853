// The extension host that serves a Camera Extension process on this machine
// (the default host; registered at library load). Its work has three parts:
// the conversation with camerad that publishes the provider and answers
// camerad's client starts and stops (CameradConversation.h), and the
// sessions on the links those starts bring, which carry the frames past
// camerad: the clients' buffers to sink streams (SinkSessions.h) and the
// source streams' frames to their viewers (ViewerSessions.h).
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include "cmio_extension/CameradConversation.h"
#include "cmio_extension/ExtensionHost.h"
#include "cmio_extension/SinkSessions.h"
#include "cmio_extension/ViewerSessions.h"

namespace platform::cmio {

class DefaultExtensionHost final : public ExtensionHost {
 public:
  DefaultExtensionHost();
  ~DefaultExtensionHost() override;

  void publish(const std::shared_ptr<CMIOExtensionProvider>& provider) override;
  void unpublish(const std::shared_ptr<CMIOExtensionProvider>& provider) override;
  void sendSampleBuffer(CMIOExtensionStream& stream, CMSampleBufferRef sampleBuffer,
                        CMIOExtensionStreamDiscontinuityFlags discontinuity,
                        uint64_t hostTimeInNanoseconds) override;
  void consumeSampleBuffer(CMIOExtensionStream& stream,
                           const std::shared_ptr<CMIOExtensionClient>& client,
                           CMIOExtensionConsumeCompletion completion) override;
  void scheduledOutputChanged(CMIOExtensionStream& stream,
                              const std::shared_ptr<CMIOExtensionScheduledOutput>& output) override;

  size_t framesHeldByViewers() const { return viewers_.framesHeld(); }

 private:
  // The sessions first: camerad's handlers, registered by the conversation,
  // hand starts to them as soon as it exists.
  SinkSessions sinks_;
  ViewerSessions viewers_;
  CameradConversation conversation_;
};

}  // namespace platform::cmio
