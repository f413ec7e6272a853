// Small CoreMediaIO helpers for the tests and their peers: property reads
// with the exact calls a client makes.
//
// Thread-safety: any thread.
#pragma once

#include <CoreMediaIO/CMIOHardware.h>

#include <optional>
#include <string>
#include <vector>

namespace camerad_testing {

// The object list of a property; status through *status when given.
std::vector<CMIOObjectID> readIds(CMIOObjectID object, CMIOObjectPropertySelector selector,
                                  CMIOObjectPropertyScope scope = kCMIOObjectPropertyScopeGlobal,
                                  OSStatus* status = nullptr);
// A string property, or nothing when it cannot be read.
std::optional<std::string> readString(CMIOObjectID object, CMIOObjectPropertySelector selector,
                                      OSStatus* status = nullptr);
std::optional<UInt32> readNumber(CMIOObjectID object, CMIOObjectPropertySelector selector,
                                 OSStatus* status = nullptr);

// The device whose unique identifier is `uid` (any letter case), or 0.
CMIODeviceID findDevice(const std::string& uid);
// The stream of `device` named exactly `name` (both scopes), or 0.
CMIOStreamID findStream(CMIODeviceID device, const std::string& name);

}  // namespace camerad_testing
