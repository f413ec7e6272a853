// SystemExtensions framework stand-in: activating and deactivating the
// system extensions that ship inside an application's bundle.
//
// Promises: a submitted request goes to camerad, the system-extension
// manager of the simulated machine, which finds the extension inside the
// calling process's main bundle at
// Contents/Library/SystemExtensions/<identifier>.systemextension, refuses an
// application that is not inside /Applications or an extension whose signing
// is not in order, asks the user's approval by its policy, asks the delegate
// before replacing an installed copy, then installs and launches it (or, for
// a deactivation, stops and removes it). Every callback of a request reaches
// its delegate on the request's queue: requestNeedsUserApproval possibly more
// than once, then exactly one of didFinishWithResult or didFailWithError.
// The request holds its delegate weakly, as the platform does: the caller
// keeps the delegate alive. Failures carry a localized description that
// says what went wrong.
#pragma once

#include <PlatformExport.h>

#include <Foundation/Foundation.h>
#include <dispatch/dispatch.h>

#include <memory>

class OSSystemExtensionRequest;

enum OSSystemExtensionRequestResult : NSInteger {
  OSSystemExtensionRequestCompleted = 0,
  OSSystemExtensionRequestWillCompleteAfterReboot = 1,
};

enum OSSystemExtensionReplacementAction : NSInteger {
  OSSystemExtensionReplacementActionCancel = 0,
  OSSystemExtensionReplacementActionReplace = 1,
};

PLATFORM_EXPORT extern const char* const OSSystemExtensionErrorDomain;
enum OSSystemExtensionErrorCode : NSInteger {
  OSSystemExtensionErrorUnknown = 1,
  OSSystemExtensionErrorMissingEntitlement = 2,
  OSSystemExtensionErrorUnsupportedParentBundleLocation = 3,
  OSSystemExtensionErrorExtensionNotFound = 4,
  OSSystemExtensionErrorExtensionMissingIdentifier = 5,
  OSSystemExtensionErrorDuplicateExtensionIdentifer = 6,
  OSSystemExtensionErrorUnknownExtensionCategory = 7,
  OSSystemExtensionErrorCodeSignatureInvalid = 8,
  OSSystemExtensionErrorValidationFailed = 9,
  OSSystemExtensionErrorForbiddenBySystemPolicy = 10,
  OSSystemExtensionErrorRequestCanceled = 11,
  OSSystemExtensionErrorRequestSuperseded = 12,
  OSSystemExtensionErrorAuthorizationRequired = 13,
};

// What the manager knows of one copy of an extension.
class PLATFORM_EXPORT OSSystemExtensionProperties : public NSObject {
 public:
  OSSystemExtensionProperties(std::string bundleIdentifier, std::string bundleVersion,
                              std::string bundleShortVersion, std::string url)
      : bundleIdentifier_(std::move(bundleIdentifier)),
        bundleVersion_(std::move(bundleVersion)),
        bundleShortVersion_(std::move(bundleShortVersion)),
        url_(std::move(url)) {}
  std::shared_ptr<NSString> bundleIdentifier() const {
    return NSString::stringWithString(bundleIdentifier_);
  }
  // CFBundleVersion.
  std::shared_ptr<NSString> bundleVersion() const {
    return NSString::stringWithString(bundleVersion_);
  }
  // CFBundleShortVersionString.
  std::shared_ptr<NSString> bundleShortVersion() const {
    return NSString::stringWithString(bundleShortVersion_);
  }
  std::shared_ptr<NSURL> URL() const { return NSURL::fileURLWithPath(url_); }

 private:
  std::string bundleIdentifier_;
  std::string bundleVersion_;
  std::string bundleShortVersion_;
  std::string url_;
};

class PLATFORM_EXPORT OSSystemExtensionRequestDelegate {
 public:
  virtual ~OSSystemExtensionRequestDelegate() = default;
  virtual OSSystemExtensionReplacementAction requestActionForReplacingExtension(
      const std::shared_ptr<OSSystemExtensionRequest>& request,
      const std::shared_ptr<OSSystemExtensionProperties>& existing,
      const std::shared_ptr<OSSystemExtensionProperties>& replacement) = 0;
  virtual void requestNeedsUserApproval(
      const std::shared_ptr<OSSystemExtensionRequest>& request) = 0;
  virtual void requestDidFinishWithResult(const std::shared_ptr<OSSystemExtensionRequest>& request,
                                          OSSystemExtensionRequestResult result) = 0;
  virtual void requestDidFailWithError(const std::shared_ptr<OSSystemExtensionRequest>& request,
                                       const std::shared_ptr<NSError>& error) = 0;
};

class PLATFORM_EXPORT OSSystemExtensionRequest : public NSObject {
 public:
  enum class Kind { Activation, Deactivation };
  static std::shared_ptr<OSSystemExtensionRequest> activationRequestForExtension(
      std::string identifier, dispatch_queue_t queue);
  static std::shared_ptr<OSSystemExtensionRequest> deactivationRequestForExtension(
      std::string identifier, dispatch_queue_t queue);

  const std::string& identifier() const { return identifier_; }
  Kind kind() const { return kind_; }
  const dispatch_queue_t& queue() const { return queue_; }
  std::shared_ptr<OSSystemExtensionRequestDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<OSSystemExtensionRequestDelegate> delegate) {
    delegate_ = std::move(delegate);
  }

  OSSystemExtensionRequest(Kind kind, std::string identifier, dispatch_queue_t queue)
      : kind_(kind), identifier_(std::move(identifier)), queue_(std::move(queue)) {}

 private:
  Kind kind_;
  std::string identifier_;
  dispatch_queue_t queue_;
  std::weak_ptr<OSSystemExtensionRequestDelegate> delegate_;
};

class PLATFORM_EXPORT OSSystemExtensionManager : public NSObject {
 public:
  static std::shared_ptr<OSSystemExtensionManager> sharedManager();
  // Returns at once; the outcome reaches the request's delegate on its queue.
  void submitRequest(const std::shared_ptr<OSSystemExtensionRequest>& request);
};
