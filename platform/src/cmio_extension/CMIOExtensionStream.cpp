// A stream's frame operations go to whichever host serves the process; the
// stream itself keeps no frame state. Callable from any thread: the stream's
// fields are fixed at creation, except its device, which is set once while
// the tree is built.
#include <CoreMediaIO/CMIOExtension.h>

#include <utility>

#include "cmio_extension/ExtensionHost.h"
#include "cmio_extension/FrameworkErrors.h"

std::shared_ptr<CMIOExtensionStream> CMIOExtensionStream::streamWithLocalizedName(
    std::string localizedName, std::shared_ptr<NSUUID> streamID,
    CMIOExtensionStreamDirection direction, CMIOExtensionStreamClockType clockType,
    std::weak_ptr<CMIOExtensionStreamSource> source) {
  return std::make_shared<CMIOExtensionStream>(std::move(localizedName), std::move(streamID),
                                               direction, clockType, std::move(source));
}

CMIOExtensionStream::CMIOExtensionStream(std::string localizedName,
                                         std::shared_ptr<NSUUID> streamID,
                                         CMIOExtensionStreamDirection direction,
                                         CMIOExtensionStreamClockType clockType,
                                         std::weak_ptr<CMIOExtensionStreamSource> source)
    : localizedName_(std::move(localizedName)),
      streamID_(std::move(streamID)),
      direction_(direction),
      clockType_(clockType),
      source_(std::move(source)) {}

void CMIOExtensionStream::sendSampleBuffer(CMSampleBufferRef sampleBuffer,
                                           CMIOExtensionStreamDiscontinuityFlags discontinuity,
                                           uint64_t hostTimeInNanoseconds) {
  // Sending on a sink stream is a programming error; like a send nobody
  // receives, it is ignored rather than reported.
  if (sampleBuffer == nullptr || direction_ != CMIOExtensionStreamDirectionSource) return;
  if (auto host = platform::cmio::extensionHost()) {
    host->sendSampleBuffer(*this, sampleBuffer, discontinuity, hostTimeInNanoseconds);
  }
}

void CMIOExtensionStream::consumeSampleBufferFromClient(
    const std::shared_ptr<CMIOExtensionClient>& client,
    CMIOExtensionConsumeCompletion completionHandler) {
  if (!completionHandler) return;
  auto refuse = [&](CMIOExtensionErrorCode code, const char* description) {
    completionHandler(nullptr, 0, CMIOExtensionStreamDiscontinuityFlagNone, false,
                      platform::cmio::frameworkError(code, description));
  };
  if (direction_ != CMIOExtensionStreamDirectionSink) {
    return refuse(CMIOExtensionErrorWrongDirection,
                  "Only a sink stream can consume sample buffers from a client.");
  }
  if (!client) {
    return refuse(CMIOExtensionErrorInvalidArgument, "No client to consume sample buffers from.");
  }
  auto host = platform::cmio::extensionHost();
  if (!host) {
    return refuse(CMIOExtensionErrorNoHost,
                  "No camera service is available to deliver sample buffers.");
  }
  host->consumeSampleBuffer(*this, client, std::move(completionHandler));
}

void CMIOExtensionStream::notifyScheduledOutputChanged(
    const std::shared_ptr<CMIOExtensionScheduledOutput>& output) {
  if (!output) return;
  if (auto host = platform::cmio::extensionHost()) host->scheduledOutputChanged(*this, output);
}
