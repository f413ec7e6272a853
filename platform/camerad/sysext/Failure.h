// What the system-extension manager reports when it refuses or abandons a
// request: an OSSystemExtensionErrorDomain code and the sentence the
// requesting application shows its user.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace camerad::sysext {

// The codes of OSSystemExtensionErrorDomain that the manager reports. They
// travel to the client as integers; the values are the framework's.
enum class ErrorCode : long {
  Unknown = 1,
  MissingEntitlement = 2,
  UnsupportedParentBundleLocation = 3,
  ExtensionNotFound = 4,
  ExtensionMissingIdentifier = 5,
  UnknownExtensionCategory = 7,
  CodeSignatureInvalid = 8,
  ValidationFailed = 9,
  ForbiddenBySystemPolicy = 10,
  RequestCanceled = 11,
  RequestSuperseded = 12,
  AuthorizationRequired = 13,
};

struct Failure {
  ErrorCode code;
  std::string description;
};

// A value or the failure that prevented it.
template <class T>
class Expected {
 public:
  Expected(T value) : state_(std::move(value)) {}            // NOLINT: implicit by design
  Expected(Failure failure) : state_(std::move(failure)) {}  // NOLINT

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }
  // REQUIRES: ok().
  const T& value() const& {
    assert(ok());
    return std::get<T>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<T>(std::move(state_));
  }
  const T& operator*() const& { return value(); }
  const T* operator->() const { return &value(); }
  // REQUIRES: !ok().
  const Failure& failure() const {
    assert(!ok());
    return std::get<Failure>(state_);
  }

 private:
  std::variant<T, Failure> state_;
};

}  // namespace camerad::sysext
