// The registry behind extensionHost(): an installed host wins over the
// default one, which a factory creates on first use. Private to the
// platform; one instance serves the process, others exist only in tests.
//
// Thread-safety: every member may be called from any thread. The factory
// runs under a mutex of its own, never under the registry's, so a factory
// may look at the registry without deadlocking.
#pragma once

#include <functional>
#include <memory>

#include "TovelinThreadSafety.h"
#include "cmio_extension/ExtensionHost.h"

namespace platform::cmio {

class HostRegistry {
 public:
  using Factory = std::function<std::shared_ptr<ExtensionHost>()>;

  // The installed host, else the default one (created on first use), else null.
  std::shared_ptr<ExtensionHost> current();
  // Null goes back to the default host.
  void install(std::shared_ptr<ExtensionHost> host);
  // Forgets any default host made by an earlier factory.
  void setFactory(Factory factory);

 private:
  std::shared_ptr<ExtensionHost> resolveDefault() TOVELIN_EXCLUDES(creationMutex_, mutex_);

  tovelin::Mutex creationMutex_ TOVELIN_ACQUIRED_BEFORE(mutex_);
  tovelin::Mutex mutex_;
  std::shared_ptr<ExtensionHost> installed_ TOVELIN_GUARDED_BY(mutex_);
  Factory factory_ TOVELIN_GUARDED_BY(mutex_);
  std::shared_ptr<ExtensionHost> default_ TOVELIN_GUARDED_BY(mutex_);
  bool defaultResolved_ TOVELIN_GUARDED_BY(mutex_) = false;
};

}  // namespace platform::cmio
