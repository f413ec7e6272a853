// The requests this process has submitted to the system-extension manager
// and not yet seen finish. The table holds each request (and so its queue)
// until camerad ends it; the delegate stays weakly held, as the request
// holds it. Every delegate call is made on the request's queue, in the order
// camerad's messages arrived.
//
// Thread-safety: every method may be called from any thread; events come from
// the connection's receiving thread.
#pragma once

#include "TovelinThreadSafety.h"
#include "protocol/WireFormat.h"

#include <SystemExtensions/SystemExtensions.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace platform::sysext {

// The way to camerad: the process's connection, or a test's fake.
class ManagerChannel {
 public:
  virtual ~ManagerChannel() = default;
  // The live connection's generation, connecting first if needed; 0 when
  // camerad cannot be reached, with `problem` saying why.
  virtual uint64_t connect(std::string* problem) = 0;
  // Sends on the connection of `generation` only; false when it is gone.
  virtual bool send(uint64_t generation, const protocol::Message& message) = 0;
};

// The process's own way to camerad (ManagerConnection.cpp).
std::shared_ptr<ManagerChannel> defaultManagerChannel();

class ClientRequests {
 public:
  static ClientRequests& shared();

  explicit ClientRequests(std::shared_ptr<ManagerChannel> channel);

  void submit(const std::shared_ptr<OSSystemExtensionRequest>& request);
  // A message from camerad of one of the system-extension kinds; false when
  // it is malformed. Tokens that name no request in flight are ignored.
  bool handle(const protocol::Message& message);
  // The connection of `generation` ended: every request made on it fails.
  void connectionLost(uint64_t generation);

  size_t inFlight() const;

 private:
  struct InFlight {
    std::shared_ptr<OSSystemExtensionRequest> request;
    uint64_t generation;
  };

  std::optional<InFlight> find(uint64_t token) const;
  std::optional<InFlight> take(uint64_t token);
  void fail(const std::shared_ptr<OSSystemExtensionRequest>& request, NSInteger code,
            std::string description);

  mutable tovelin::Mutex mutex_;
  std::shared_ptr<ManagerChannel> channel_ TOVELIN_GUARDED_BY(mutex_);
  std::map<uint64_t, InFlight> inFlight_ TOVELIN_GUARDED_BY(mutex_);
  uint64_t lastToken_ TOVELIN_GUARDED_BY(mutex_) = 0;
};

// The NSError every failure of a request is reported with.
std::shared_ptr<NSError> systemExtensionError(NSInteger code, const std::string& description);

}  // namespace platform::sysext
