/*
 * Builds the extension framework's errors; fail() makes one through frameworkError() only when the
 * caller passed somewhere to store it, so a null error pointer costs no NSError and the result is
 * still false.
 */
#include "cmio_extension/FrameworkErrors.h"

#include <utility>

const std::string CMIOExtensionErrorDomain = "CMIOExtensionErrorDomain";

namespace platform::cmio {

NSErrorPtr frameworkError(CMIOExtensionErrorCode code, std::string description) {
  return NSError::errorWithDomain(CMIOExtensionErrorDomain, code,
                                  {{NSLocalizedDescriptionKey, std::move(description)}});
}

bool fail(NSErrorPtr* error, CMIOExtensionErrorCode code, std::string description) {
  if (error != nullptr) *error = frameworkError(code, std::move(description));
  return false;
}

}  // namespace platform::cmio
