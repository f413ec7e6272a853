// Errors the extension framework reports, all in CMIOExtensionErrorDomain.
// Private to the platform.
#pragma once

#include <CoreMediaIO/CMIOExtension.h>

#include <string>

namespace platform::cmio {

// A new error with `description` as its localized description.
NSErrorPtr frameworkError(CMIOExtensionErrorCode code, std::string description);

// Stores a new error in *error when the caller asked for one; returns false,
// so that a failing call can end with `return fail(error, ...)`.
bool fail(NSErrorPtr* error, CMIOExtensionErrorCode code, std::string description);

}  // namespace platform::cmio
