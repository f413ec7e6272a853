// This process's one connection to camerad.
//
// Made lazily by the first call that needs camerad, and made again by a
// later call after camerad went away; while camerad cannot be reached every
// request simply fails (the process sees no devices). The socket is, in
// order: the inherited CAMERAD_CONNECTION_FD (an extension camerad launched;
// when camerad closes it, the process ends, as the system ends an extension
// whose service is gone), else CAMERAD_SOCKET, else the default path (see
// SocketPath.h). Each connection has a generation number (its channel id,
// see ChannelIds.h), so that state tied to one connection (the client id,
// published ids, the links opened through it) is never used on the next.
//
// Thread-safety: every member may be called from any thread. One reader
// thread receives everything on a connection: replies wake their requester,
// and other messages go to the handler registered for their kind, called on
// the reader thread. Handlers must not block and must not make requests
// (a request from the reader thread fails at once). No frame ever comes on
// the connection: frames travel on links of their own (see DirectLink.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "TovelinThreadSafety.h"
#include "protocol/CameraMessages.h"
#include "protocol/WireFormat.h"

namespace platform::transport {

class Connection {
 public:
  using EventHandler = std::function<void(protocol::Message&& message, uint64_t generation)>;
  static constexpr std::chrono::milliseconds kRequestTimeout{10000};

  static Connection& shared();

  // Handlers for messages camerad sends on its own (events and camerad's requests).
  void setEventHandler(protocol::MessageKind kind, EventHandler handler);
  // Runs on the reader thread once a connection has ended.
  void addDisconnectObserver(std::function<void(uint64_t generation)> observer);

  // The live connection's generation, connecting first if needed; 0 when
  // camerad cannot be reached.
  uint64_t ensureConnected();
  // The live connection's generation without connecting; 0 when none.
  uint64_t currentGeneration();
  // This process's client identifier as camerad named it, for a generation.
  std::optional<protocol::Uuid> clientId(uint64_t generation);

  // Sends a request (its requestId is assigned here) and waits for the
  // reply; nothing when camerad is unreachable, went away or did not answer,
  // and at once when called on a reader thread (it would wait for itself).
  std::optional<protocol::Message> request(protocol::Message message,
                                           std::chrono::milliseconds timeout = kRequestTimeout);
  // Sends on the connection of `generation` only; false when that
  // connection is gone (ids it handed out mean nothing on another one).
  bool send(uint64_t generation, const protocol::Message& message);

  // Ends the live connection; the next call connects again (tests use this
  // to move a process to a different camerad).
  void disconnect();

  Connection();

 private:
  struct Link;
  struct Pending;

  std::shared_ptr<Link> liveLink(bool connect);
  std::shared_ptr<Link> openLink() TOVELIN_REQUIRES(connectMutex_);
  // *sent (when given) tells whether the request left this process.
  std::optional<protocol::Message> requestOn(const std::shared_ptr<Link>& link,
                                             protocol::Message& message,
                                             std::chrono::milliseconds timeout,
                                             bool* sent = nullptr);
  void readLoop(std::shared_ptr<Link> link);
  void linkEnded(const std::shared_ptr<Link>& link);
  // Called with all three locks held across fork(); lets go of them.
  void afterForkInChild() TOVELIN_RELEASE(connectMutex_, mutex_, handlersMutex_);

  // Order: connectMutex_, then mutex_, then handlersMutex_.
  tovelin::Mutex connectMutex_ TOVELIN_ACQUIRED_BEFORE(mutex_);  // serialises connection attempts
  tovelin::Mutex mutex_ TOVELIN_ACQUIRED_BEFORE(handlersMutex_);
  std::shared_ptr<Link> link_ TOVELIN_GUARDED_BY(mutex_);
  // A Pending's `done` and `reply` are guarded by mutex_ too.
  std::map<uint64_t, std::shared_ptr<Pending>> pending_ TOVELIN_GUARDED_BY(mutex_);
  uint64_t lastRequestId_ TOVELIN_GUARDED_BY(mutex_) = 0;
  bool inheritedTaken_ TOVELIN_GUARDED_BY(mutex_) = false;

  // Whether the calling thread is a connection's reader.
  static thread_local bool tReading_;

  tovelin::Mutex handlersMutex_;
  std::map<protocol::MessageKind, std::shared_ptr<EventHandler>> handlers_
      TOVELIN_GUARDED_BY(handlersMutex_);
  std::vector<std::shared_ptr<std::function<void(uint64_t)>>> disconnectObservers_
      TOVELIN_GUARDED_BY(handlersMutex_);
};

}  // namespace platform::transport
