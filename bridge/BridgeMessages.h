// The product's names and the two builders of every user-facing text the
// bridge raises. Pure: they touch no shared state and are called from the
// JavaScript thread, the status worker and the main dispatch queue alike.
#pragma once

#include <memory>
#include <string>

#include "BridgePlatform.h"

namespace bridge {

std::shared_ptr<NSString> DesktopProductName();
std::shared_ptr<NSString> DesktopCameraName();

// The camera name immediately followed by `suffix`, which brings its own blank.
std::string CameraMessage(const char* suffix);

// "<operation> failed (OSStatus <decimal>)." with ", '<four characters>'"
// before the closing ")." when every byte of the status is printable.
std::string OSStatusError(const char* operation, OSStatus status);

}  // namespace bridge
