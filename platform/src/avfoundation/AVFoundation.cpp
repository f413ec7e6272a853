// Camera discovery on top of the device-side calls: the system object's
// device list, then each device's name, unique identifier and model.
#include <AVFoundation/AVFoundation.h>
#include <CoreMediaIO/CMIOHardware.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/Faults.h"

const AVCaptureDeviceType AVCaptureDeviceTypeExternalUnknown = "AVCaptureDeviceTypeExternalUnknown";
const AVCaptureDeviceType AVCaptureDeviceTypeBuiltInWideAngleCamera =
    "AVCaptureDeviceTypeBuiltInWideAngleCamera";
const AVMediaType AVMediaTypeVideo = "vide";
const AVMediaType AVMediaTypeAudio = "soun";

namespace {

// Turns a failed status into an exception whose text holds it in signed decimal, so -50 reads
// "(status -50)". Being noreturn, it lets callers go on without a return after the check.
[[noreturn]] void discoveryFailed(OSStatus status) {
  throw NSException("NSInternalInconsistencyException",
                    "Camera discovery failed (status " + std::to_string(status) + ").");
}

// Asks for the size first and then for the data. Errors throw, so an empty result means that the
// machine reported no devices.
std::vector<CMIOObjectID> deviceIDs() {
  const CMIOObjectPropertyAddress address{
      kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};
  UInt32 size = 0;
  OSStatus status =
      CMIOObjectGetPropertyDataSize(kCMIOObjectSystemObject, &address, 0, nullptr, &size);
  if (status != kCMIOHardwareNoError) discoveryFailed(status);
  std::vector<CMIOObjectID> ids(size / sizeof(CMIOObjectID));
  if (ids.empty()) return ids;
  // Receives the number of bytes really filled in. With room for 3 ids and 8 bytes used, the
  // resize below keeps 2, which drops the zero entry that was never written.
  UInt32 used = 0;
  status = CMIOObjectGetPropertyData(kCMIOObjectSystemObject, &address, 0, nullptr,
                                     static_cast<UInt32>(ids.size() * sizeof(CMIOObjectID)), &used,
                                     ids.data());
  if (status != kCMIOHardwareNoError) discoveryFailed(status);
  // The list may have shrunk between the two calls.
  ids.resize(std::min<size_t>(ids.size(), used / sizeof(CMIOObjectID)));
  return ids;
}

// A string property, or nothing when the device is gone or lacks it.
std::optional<std::string> stringProperty(CMIOObjectID device,
                                          CMIOObjectPropertySelector selector) {
  const CMIOObjectPropertyAddress address{selector, kCMIOObjectPropertyScopeGlobal,
                                          kCMIOObjectPropertyElementMain};
  CFStringRef value = nullptr;
  UInt32 used = 0;
  const OSStatus status =
      CMIOObjectGetPropertyData(device, &address, 0, nullptr, sizeof(value), &used, &value);
  if (status != kCMIOHardwareNoError || value == nullptr) return std::nullopt;
  const char* text = CFStringGetCStringPtr(value, kCFStringEncodingUTF8);
  // Copied before CFRelease, because text may point into the storage of value.
  std::string result = text != nullptr ? text : "";
  CFRelease(value);
  return result;
}

}  // namespace

// Checks for an injected fault, then the request, then the machine. A request may name several
// device types as long as AVCaptureDeviceTypeExternalUnknown is one of them. A failed device list
// throws, whereas a single device whose name or UID cannot be read is only left out.
std::shared_ptr<AVCaptureDeviceDiscoverySession>
AVCaptureDeviceDiscoverySession::discoverySessionWithDeviceTypes(
    const std::vector<AVCaptureDeviceType>& deviceTypes, const AVMediaType& mediaType,
    AVCaptureDevicePosition position) {
  if (auto fault = platform::takeFault("AVCaptureDeviceDiscoverySession")) {
    discoveryFailed(fault->status);
  }
  std::vector<std::shared_ptr<AVCaptureDevice>> devices;
  // Every camera of this machine is an external video device with no position.
  const bool wanted = mediaType == AVMediaTypeVideo &&
                      std::find(deviceTypes.begin(), deviceTypes.end(),
                                AVCaptureDeviceTypeExternalUnknown) != deviceTypes.end() &&
                      position == AVCaptureDevicePositionUnspecified;
  // Returns before the device list is read, so an unsuitable request cannot fail because of it.
  if (!wanted) return std::make_shared<AVCaptureDeviceDiscoverySession>(std::move(devices));
  for (const CMIOObjectID device : deviceIDs()) {
    auto name = stringProperty(device, kCMIOObjectPropertyName);
    auto uid = stringProperty(device, kCMIODevicePropertyDeviceUID);
    // A device that vanished between the list and its properties is not listed.
    if (!name || !uid) continue;
    // The model is optional: without it the device is still listed, with an empty model.
    auto model = stringProperty(device, kCMIODevicePropertyModelUID);
    devices.push_back(
        std::make_shared<AVCaptureDevice>(std::move(*name), std::move(*uid), model.value_or("")));
  }
  return std::make_shared<AVCaptureDeviceDiscoverySession>(std::move(devices));
}
