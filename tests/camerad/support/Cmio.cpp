/*
 * Makes the CoreMediaIO property calls a client would make and builds lookups on them. readIds
 * asks for the size and then the data, readString and readNumber fetch one value at global scope,
 * and findDevice and findStream walk id lists comparing string properties. No state is kept, so a
 * lookup asks the system afresh. A property that cannot be read becomes an empty list or nullopt,
 * and a lookup that matches nothing becomes 0.
 */
#include "Cmio.h"

#include <strings.h>

namespace camerad_testing {

std::vector<CMIOObjectID> readIds(CMIOObjectID object, CMIOObjectPropertySelector selector,
                                  CMIOObjectPropertyScope scope, OSStatus* status) {
  CMIOObjectPropertyAddress address{selector, scope, kCMIOObjectPropertyElementMain};
  UInt32 size = 0;
  OSStatus result = CMIOObjectGetPropertyDataSize(object, &address, 0, nullptr, &size);
  std::vector<CMIOObjectID> ids(size / sizeof(CMIOObjectID));
  UInt32 used = 0;
  if (result == 0) {
    result = CMIOObjectGetPropertyData(object, &address, 0, nullptr, size, &used, ids.data());
  }
  if (status != nullptr) *status = result;
  if (result != 0) return {};
  // The list may shrink between the two calls, so its length comes from the bytes really written:
  // 12 bytes used with 4-byte ids leaves 3 ids.
  ids.resize(used / sizeof(CMIOObjectID));
  return ids;
}

std::optional<std::string> readString(CMIOObjectID object, CMIOObjectPropertySelector selector,
                                      OSStatus* status) {
  CMIOObjectPropertyAddress address{selector, kCMIOObjectPropertyScopeGlobal,
                                    kCMIOObjectPropertyElementMain};
  CFStringRef string = nullptr;
  UInt32 used = 0;
  OSStatus result =
      CMIOObjectGetPropertyData(object, &address, 0, nullptr, sizeof(string), &used, &string);
  if (status != nullptr) *status = result;
  if (result != 0 || string == nullptr) return std::nullopt;
  std::string text = CFStringGetCStringPtr(string, kCFStringEncodingUTF8);
  // The property read hands over a reference that the caller owns, released only once the text has
  // been copied out.
  CFRelease(string);
  return text;
}

std::optional<UInt32> readNumber(CMIOObjectID object, CMIOObjectPropertySelector selector,
                                 OSStatus* status) {
  CMIOObjectPropertyAddress address{selector, kCMIOObjectPropertyScopeGlobal,
                                    kCMIOObjectPropertyElementMain};
  UInt32 value = 0;
  UInt32 used = 0;
  OSStatus result =
      CMIOObjectGetPropertyData(object, &address, 0, nullptr, sizeof(value), &used, &value);
  if (status != nullptr) *status = result;
  if (result != 0) return std::nullopt;
  return value;
}

CMIODeviceID findDevice(const std::string& uid) {
  for (CMIOObjectID device : readIds(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices)) {
    auto text = readString(device, kCMIODevicePropertyDeviceUID);
    if (text && ::strcasecmp(text->c_str(), uid.c_str()) == 0) return device;
  }
  return 0;
}

CMIOStreamID findStream(CMIODeviceID device, const std::string& name) {
  // Output streams are searched first, so a name present in both scopes gives the output stream.
  for (CMIOObjectPropertyScope scope :
       {kCMIODevicePropertyScopeOutput, kCMIODevicePropertyScopeInput}) {
    for (CMIOObjectID stream : readIds(device, kCMIODevicePropertyStreams, scope)) {
      if (readString(stream, kCMIOObjectPropertyName) == name) return stream;
    }
  }
  return 0;
}

}  // namespace camerad_testing
