// The extension host that serves a Camera Extension process through camerad
// (the default host; registered at library load).
//
// publish() sends the provider's tree to camerad and learns the object ids
// camerad gave its streams. camerad's client starts and stops call the
// stream source (authorise, then start; or stop) on the host's control
// queue, a serial dispatch queue, never on the connection's reader thread;
// a client seen for the first time is connected to the provider source
// first, and disconnected when camerad says it is gone. Frames go out as
// surface descriptors (see OutstandingSends.h); a consume request is
// registered with camerad and completes on the host's completion queue with
// the client's buffer, wrapped around the received read-only surface, and
// its sequence number.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <dispatch/dispatch.h>

#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "TovelinThreadSafety.h"
#include "cmio_extension/ExtensionHost.h"
#include "protocol/CameraMessages.h"

namespace platform::cmio {

class CameradExtensionHost final : public ExtensionHost {
 public:
  CameradExtensionHost();
  ~CameradExtensionHost() override;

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

 private:
  struct StreamEntry {
    std::weak_ptr<CMIOExtensionStream> stream;
    uint64_t providerToken = 0;
    uint64_t generation = 0;
  };
  struct ProviderEntry {
    std::weak_ptr<CMIOExtensionProvider> provider;
    uint64_t generation = 0;
    std::vector<uint32_t> streamIds;
  };
  struct ClientEntry {
    std::shared_ptr<CMIOExtensionClient> client;
    uint64_t generation = 0;
    std::set<uint64_t> providers;  // provider tokens it was connected to
  };
  struct ConsumeEntry {
    CMIOExtensionConsumeCompletion completion;
    uint32_t streamId = 0;
    uint64_t generation = 0;
  };

  // The stream's camerad id and connection generation, or false when not published.
  bool publishedId(const CMIOExtensionStream& stream, uint32_t* id, uint64_t* generation);
  std::shared_ptr<CMIOExtensionStream> streamWithId(uint32_t id, uint64_t generation,
                                                    uint64_t* providerToken);
  std::shared_ptr<CMIOExtensionClient> clientFor(const transport::ClientIdentity& identity,
                                                 uint64_t generation, uint64_t providerToken,
                                                 bool* refused);

  // On the reader thread.
  void onClientStart(transport::Message&& message, uint64_t generation);
  void onClientStop(transport::Message&& message, uint64_t generation);
  void onClientGone(transport::Message&& message, uint64_t generation);
  void onConsumeCompleted(transport::Message&& message, uint64_t generation);
  void onDisconnect(uint64_t generation);

  // On the control queue.
  int32_t startForClient(const transport::ClientStartRequest& request, uint64_t generation);
  int32_t stopForClient(const transport::ClientStopRequest& request, uint64_t generation);

  void disconnectEverywhere(const ClientEntry& entry);
  void failConsume(CMIOExtensionConsumeCompletion completion, const char* why);

  dispatch_queue_t controlQueue_;
  dispatch_queue_t completionQueue_;

  tovelin::Mutex mutex_;
  uint64_t lastProviderToken_ TOVELIN_GUARDED_BY(mutex_) = 0;
  uint64_t lastConsumeId_ TOVELIN_GUARDED_BY(mutex_) = 0;
  std::map<uint32_t, StreamEntry> streams_ TOVELIN_GUARDED_BY(mutex_);
  std::map<const CMIOExtensionStream*, uint32_t> streamIds_ TOVELIN_GUARDED_BY(mutex_);
  std::map<uint64_t, ProviderEntry> providers_ TOVELIN_GUARDED_BY(mutex_);
  std::map<const CMIOExtensionProvider*, uint64_t> providerTokens_ TOVELIN_GUARDED_BY(mutex_);
  std::map<transport::Uuid, ClientEntry> clients_ TOVELIN_GUARDED_BY(mutex_);
  std::map<uint64_t, ConsumeEntry> consumes_ TOVELIN_GUARDED_BY(mutex_);
  // Client starts not yet stopped: generation, stream, client.
  std::multiset<std::tuple<uint64_t, uint32_t, transport::Uuid>> started_ TOVELIN_GUARDED_BY(mutex_);
  // Format descriptions of received sink buffers, per stream; reader thread only.
  std::map<uint32_t, CMFormatDescriptionRef> formats_;
};

}  // namespace platform::cmio
