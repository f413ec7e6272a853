/*
 * Connects the public SystemExtensions calls to the process's table of requests. The two factory
 * calls only build a request of their kind; nothing goes to camerad until submitRequest() passes
 * it to ClientRequests::shared().
 */
#include <SystemExtensions/SystemExtensions.h>

#include "core/Immortal.h"
#include "sysext/ClientRequests.h"

const char* const OSSystemExtensionErrorDomain = "OSSystemExtensionErrorDomain";

namespace platform::sysext {

// The first call also runs defaultManagerChannel(), once, so the event handlers and the disconnect
// observer are registered before any request is submitted through this table.
ClientRequests& ClientRequests::shared() {
  // Requests may still finish on other threads while the process exits.
  static Immortal<ClientRequests> requests(defaultManagerChannel());
  return *requests;
}

}  // namespace platform::sysext

std::shared_ptr<OSSystemExtensionRequest> OSSystemExtensionRequest::activationRequestForExtension(
    std::string identifier, dispatch_queue_t queue) {
  return std::make_shared<OSSystemExtensionRequest>(Kind::Activation, std::move(identifier),
                                                    std::move(queue));
}

std::shared_ptr<OSSystemExtensionRequest> OSSystemExtensionRequest::deactivationRequestForExtension(
    std::string identifier, dispatch_queue_t queue) {
  return std::make_shared<OSSystemExtensionRequest>(Kind::Deactivation, std::move(identifier),
                                                    std::move(queue));
}

std::shared_ptr<OSSystemExtensionManager> OSSystemExtensionManager::sharedManager() {
  // Initialised once even if several threads arrive together; callers get copies of the same
  // pointer.
  static platform::Immortal<std::shared_ptr<OSSystemExtensionManager>> manager(
      std::make_shared<OSSystemExtensionManager>());
  return *manager;
}

void OSSystemExtensionManager::submitRequest(
    const std::shared_ptr<OSSystemExtensionRequest>& request) {
  platform::sysext::ClientRequests::shared().submit(request);
}
