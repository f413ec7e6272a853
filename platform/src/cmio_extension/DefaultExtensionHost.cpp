/*
 * Registers one process-wide host as the default and routes framework calls to the parts that do
 * the work. Publishing and scheduled output go straight to the conversation. Frames and consume
 * requests first ask the conversation which id and generation the stream is published under, then
 * go to the viewer or sink sessions with them. A stream without a published id therefore reaches
 * neither kind of session.
 */
#include "cmio_extension/DefaultExtensionHost.h"

#include <PlatformTesting/CameradTesting.h>

#include <atomic>

#include "core/Immortal.h"

namespace platform::cmio {

namespace {

// The process's host once made, for the counts tests ask for.
constinit std::atomic<DefaultExtensionHost*> madeHost{nullptr};

const bool kRegisteredAsDefault = [] {
  cmio::setDefaultExtensionHostFactory([]() -> std::shared_ptr<cmio::ExtensionHost> {
    // One host per process, never destroyed: the connection's handlers point at it.
    static Immortal<DefaultExtensionHost> host;
    // Set only when the factory runs, which is at the first use without an installed host; until
    // then the count at the end reads 0.
    madeHost = &*host;
    // The empty deleter lets callers share a host that no reference count may destroy.
    return std::shared_ptr<cmio::ExtensionHost>(&*host, [](cmio::ExtensionHost*) {});
  });
  return true;
}();

}  // namespace

DefaultExtensionHost::DefaultExtensionHost() : conversation_(sinks_, viewers_) {
  (void)kRegisteredAsDefault;
}

DefaultExtensionHost::~DefaultExtensionHost() = default;

void DefaultExtensionHost::publish(const std::shared_ptr<CMIOExtensionProvider>& provider) {
  conversation_.publish(provider);
}

void DefaultExtensionHost::unpublish(const std::shared_ptr<CMIOExtensionProvider>& provider) {
  conversation_.unpublish(provider);
}

void DefaultExtensionHost::sendSampleBuffer(CMIOExtensionStream& stream,
                                            CMSampleBufferRef sampleBuffer,
                                            CMIOExtensionStreamDiscontinuityFlags discontinuity,
                                            uint64_t hostTimeInNanoseconds) {
  uint32_t id = 0;
  uint64_t generation = 0;  // a stream's id names one generation's stream
  // A frame of an unpublished stream is dropped silently, as there is no completion to tell.
  if (!conversation_.publishedId(stream, &id, &generation)) return;
  viewers_.send(id, sampleBuffer, discontinuity, hostTimeInNanoseconds);
}

void DefaultExtensionHost::consumeSampleBuffer(CMIOExtensionStream& stream,
                                               const std::shared_ptr<CMIOExtensionClient>& client,
                                               CMIOExtensionConsumeCompletion completion) {
  uint32_t id = 0;
  uint64_t generation = 0;
  // Unlike a frame, a request carries a completion, so each early exit here hands it to fail().
  if (!conversation_.publishedId(stream, &id, &generation)) {
    return sinks_.fail(std::move(completion), "The stream is not published.");
  }
  if (!client) {
    return sinks_.fail(std::move(completion), "The client does not stream to this stream.");
  }
  // The key's order is generation, stream, client. A client without a session under it is failed
  // by the sink sessions.
  sinks_.consume({generation, id, client->clientID()->bytes()}, std::move(completion));
}

void DefaultExtensionHost::scheduledOutputChanged(
    CMIOExtensionStream& stream, const std::shared_ptr<CMIOExtensionScheduledOutput>& output) {
  conversation_.scheduledOutputChanged(stream, output);
}

}  // namespace platform::cmio

size_t platform_testing::framesHeldByViewers() {
  auto* host = platform::cmio::madeHost.load();
  return host != nullptr ? host->framesHeldByViewers() : 0;
}
