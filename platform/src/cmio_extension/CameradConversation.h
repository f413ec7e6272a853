// The extension's conversation with camerad, on the process's connection
// (see Connection.h): it publishes the provider's tree and learns the object
// ids camerad gave its streams, answers camerad's client starts and stops
// and its queries of the links' counts, hears that a client is gone, and
// tells camerad of scheduled outputs. The frames themselves never come
// here: a start brings the extension's end of a link to the client, which
// the start hands to the sink or viewer sessions (SinkSessions.h,
// ViewerSessions.h).
//
// Client starts and stops call the stream source (authorise, then start; or
// stop) on the control queue, a serial dispatch queue, never on the
// connection's reader thread; a client seen for the first time is connected
// to the provider source first, and disconnected when camerad says it is
// gone. When the connection ends, the streams clients had started are
// stopped, the clients disconnected and the published streams forgotten.
//
// Thread-safety: every member may be called from any thread; camerad's
// messages are handled on the connection's reader thread.
#pragma once

#include <CoreMediaIO/CMIOExtension.h>
#include <dispatch/dispatch.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "TovelinThreadSafety.h"
#include "cmio_extension/LinkSessionKey.h"
#include "cmio_extension/SinkSessions.h"
#include "cmio_extension/ViewerSessions.h"
#include "protocol/CameraMessages.h"
#include "protocol/UniqueFd.h"

namespace platform::cmio {

class CameradConversation {
 public:
  // Registers camerad's handlers on the connection; the sessions outlive it.
  CameradConversation(SinkSessions& sinks, ViewerSessions& viewers);
  CameradConversation(const CameradConversation&) = delete;
  CameradConversation& operator=(const CameradConversation&) = delete;

  void publish(const std::shared_ptr<CMIOExtensionProvider>& provider);
  void unpublish(const std::shared_ptr<CMIOExtensionProvider>& provider);
  void scheduledOutputChanged(CMIOExtensionStream& stream,
                              const std::shared_ptr<CMIOExtensionScheduledOutput>& output);

  // The stream's camerad id and connection generation, or false when not published.
  bool publishedId(const CMIOExtensionStream& stream, uint32_t* id, uint64_t* generation);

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

  std::shared_ptr<CMIOExtensionStream> streamWithId(uint32_t id, uint64_t generation,
                                                    uint64_t* providerToken);
  std::shared_ptr<CMIOExtensionClient> clientFor(const protocol::ClientIdentity& identity,
                                                 uint64_t generation, uint64_t providerToken,
                                                 bool* refused);

  // On the reader thread.
  void onClientStart(protocol::Message&& message, uint64_t generation);
  void onClientStop(protocol::Message&& message, uint64_t generation);
  void onClientGone(protocol::Message&& message, uint64_t generation);
  void onLinkCountsQuery(protocol::Message&& message, uint64_t generation);
  void onDisconnect(uint64_t generation);

  // On the control queue. `linkEnd` is the start's descriptor, if any.
  int32_t startForClient(const protocol::ClientStartRequest& request, uint64_t generation,
                         UniqueFd linkEnd);
  int32_t stopForClient(const protocol::ClientStopRequest& request, uint64_t generation);
  void disconnectEverywhere(const ClientEntry& entry);

  // Ends the sessions, of either direction, the filter picks: a sink's
  // consume requests fail, a viewer takes no more frames.
  void endSessions(const LinkSessionFilter& ends);

  SinkSessions& sinks_;
  ViewerSessions& viewers_;
  dispatch_queue_t controlQueue_;

  tovelin::Mutex mutex_;
  uint64_t lastProviderToken_ TOVELIN_GUARDED_BY(mutex_) = 0;
  std::map<uint32_t, StreamEntry> streams_ TOVELIN_GUARDED_BY(mutex_);
  std::map<const CMIOExtensionStream*, uint32_t> streamIds_ TOVELIN_GUARDED_BY(mutex_);
  std::map<uint64_t, ProviderEntry> providers_ TOVELIN_GUARDED_BY(mutex_);
  std::map<const CMIOExtensionProvider*, uint64_t> providerTokens_ TOVELIN_GUARDED_BY(mutex_);
  std::map<protocol::Uuid, ClientEntry> clients_ TOVELIN_GUARDED_BY(mutex_);
  // Client starts not yet stopped.
  std::multiset<LinkSessionKey> started_ TOVELIN_GUARDED_BY(mutex_);
};

}  // namespace platform::cmio
