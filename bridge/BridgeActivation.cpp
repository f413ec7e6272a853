#include "BridgeActivation.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "BridgeIdentity.h"
#include "BridgeMessages.h"
#include "BridgeValues.h"

namespace bridge {

namespace bp = bridge_platform;

namespace {

// Any thread: stores the pair under the process-information lock.
void SetActivationState(std::shared_ptr<NSString> status, std::shared_ptr<NSString> message) {
  // Declared before the lock, so the replaced strings go after it is left.
  std::shared_ptr<NSString> previousStatus;
  std::shared_ptr<NSString> previousMessage;
  std::lock_guard<std::recursive_mutex> lock(bp::ProcessInfoLock());
  previousStatus = std::exchange(*gCameraStatus, std::move(status));
  previousMessage = std::exchange(*gLastError, std::move(message));
}

}  // namespace

namespace {

// The delegate of the request in flight, if any; main dispatch queue only.
constinit Lasting<std::shared_ptr<TovelinSystemExtensionDelegate>> gRequestInFlight;

}  // namespace

// Serves one activation or deactivation request; its callbacks arrive on the
// main dispatch queue. Its own monitor is its object lock, taken before the
// process-information lock.
class TovelinSystemExtensionDelegate final : public NSObject,
                                             public OSSystemExtensionRequestDelegate {
 public:
  // Ends the request once; later calls change nothing.
  void finishWithError(const std::shared_ptr<NSString>& message,
                       const std::shared_ptr<NSString>& status) {
    {
      std::lock_guard<std::recursive_mutex> lock(monitor());
      if (completed_) return;
      completed_ = true;
      gActivationRequestPending = false;
      SetActivationState(status, message ? message : bp::NewString(""));
    }
    auto self = strongSelf(this);
    if (*gRequestInFlight == self) gRequestInFlight->reset();
    if (*gActivationDelegates) (*gActivationDelegates)->removeObject(self);
  }

  // A newer request of the other kind took this one's place: none of its
  // later callbacks changes anything, the approval notice included.
  void supersede() {
    std::lock_guard<std::recursive_mutex> lock(monitor());
    completed_ = true;
    superseded_ = true;
  }

  void requestDidFinishWithResult(const std::shared_ptr<OSSystemExtensionRequest>& /*request*/,
                                  OSSystemExtensionRequestResult result) override {
    if (result == OSSystemExtensionRequestWillCompleteAfterReboot) {
      const char* format = deactivating_ ? "Restart your Mac to finish disabling %@."
                                         : "Restart your Mac to finish enabling %@.";
      finishWithError(bp::FormatString(format, *DesktopCameraName()),
                      bp::NewString("restart-required"));
      return;
    }
    finishWithError(
        nullptr, bp::NewString(deactivating_ ? "deactivation-completed" : "activation-completed"));
  }

  void requestDidFailWithError(const std::shared_ptr<OSSystemExtensionRequest>& /*request*/,
                               const std::shared_ptr<NSError>& error) override {
    finishWithError(error ? error->localizedDescription() : nullptr, bp::NewString("error"));
  }

  // The request stays in flight; no completion test, only the superseded one.
  void requestNeedsUserApproval(
      const std::shared_ptr<OSSystemExtensionRequest>& /*request*/) override {
    std::lock_guard<std::recursive_mutex> lock(monitor());
    if (superseded_) return;
    SetActivationState(bp::NewString(deactivating_ ? "deactivation-awaiting-user-approval"
                                                   : "awaiting-user-approval"),
                       bp::NewString(""));
  }

  // Replaces only an installed copy whose bundle version is lower.
  OSSystemExtensionReplacementAction requestActionForReplacingExtension(
      const std::shared_ptr<OSSystemExtensionRequest>& /*request*/,
      const std::shared_ptr<OSSystemExtensionProperties>& existing,
      const std::shared_ptr<OSSystemExtensionProperties>& replacement) override {
    if (!existing || !replacement) return OSSystemExtensionReplacementActionCancel;
    const auto installed = existing->bundleVersion();
    const auto offered = replacement->bundleVersion();
    return installed->compare(*offered, NSNumericSearch) == NSOrderedAscending
               ? OSSystemExtensionReplacementActionReplace
               : OSSystemExtensionReplacementActionCancel;
  }

  bool completed() const { return completed_; }
  void setCompleted(bool completed) { completed_ = completed; }
  bool deactivating() const { return deactivating_; }
  void setDeactivating(bool deactivating) { deactivating_ = deactivating; }

 private:
  bool completed_ = false;
  bool deactivating_ = false;
  bool superseded_ = false;
};

namespace {

// Main dispatch queue: submits one request unless the same kind is already
// in flight. A request of the other kind is the user's newer wish: it takes
// the place of the one in flight instead of being dropped without a word.
void RunActivationStep(bool deactivating) {
  if (gActivationRequestPending) {
    auto& inFlight = *gRequestInFlight;
    if (!inFlight || inFlight->deactivating() == deactivating) return;
    inFlight->supersede();
    if (*gActivationDelegates) (*gActivationDelegates)->removeObject(inFlight);
    inFlight.reset();
    gActivationRequestPending = false;
  }
  gActivationRequestPending = true;
  if (!*gActivationDelegates)
    *gActivationDelegates = NSMutableSet<TovelinSystemExtensionDelegate>::set();
  auto delegate = std::make_shared<TovelinSystemExtensionDelegate>();
  delegate->setDeactivating(deactivating);
  (*gActivationDelegates)->addObject(delegate);
  *gRequestInFlight = delegate;
  auto request = bp::CreateExtensionRequest(deactivating, kExtensionIdentifier, delegate);
  SetActivationState(
      bp::NewString(deactivating ? "deactivation-requested" : "activation-requested"),
      bp::NewString(""));
  bp::SubmitExtensionRequest(request);
}

bool RunsFromApplications() {
  const auto path = bp::MainBundlePath();
  return path && path->str().rfind("/Applications/", 0) == 0;
}

// The { ok, error } result of a refused request, recorded as the state "error".
napi_value RefuseRequest(napi_env env, napi_value result, const char* format) {
  auto message = bp::FormatString(format, *DesktopProductName(), *DesktopCameraName());
  SetActivationState(bp::NewString("error"), message);
  Set(env, result, "ok", Bool(env, false));
  Set(env, result, "error", String(env, message->UTF8String()));
  return result;
}

}  // namespace

napi_value Install(napi_env env, napi_callback_info /*info*/) {
  napi_value result = nullptr;
  napi_create_object(env, &result);
  if (!RunsFromApplications()) {
    return RefuseRequest(env, result,
                         "%@ must be installed in /Applications before activating %@.");
  }
  bp::RunOnMainQueue([] { RunActivationStep(false); });
  Set(env, result, "ok", Bool(env, true));
  return result;
}

napi_value Uninstall(napi_env env, napi_callback_info /*info*/) TOVELIN_EXCLUDES(gWriterMutex) {
  napi_value result = nullptr;
  napi_create_object(env, &result);
  if (!RunsFromApplications()) {
    return RefuseRequest(env, result, "%@ must be installed in /Applications before disabling %@.");
  }
  {
    tovelin::MutexLock lock(gWriterMutex);
    CloseSinkLocked();
  }
  bp::RunOnMainQueue([] { RunActivationStep(true); });
  Set(env, result, "ok", Bool(env, true));
  return result;
}

}  // namespace bridge
