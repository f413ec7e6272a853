// AVFoundation stand-in: camera discovery.
//
// Promises: a discovery session lists the cameras that the extensions running
// on the simulated machine publish (as camerad reports them when the session
// is made), each with its localized name and unique identifier; with no
// camerad reachable the list is empty. External cameras have the device type
// AVCaptureDeviceTypeExternalUnknown. A failure to talk to camerad raises an
// NSException with a reason.
#pragma once

#include <PlatformExport.h>

#include <Foundation/Foundation.h>

#include <memory>
#include <string>
#include <vector>

using AVCaptureDeviceType = std::string;
PLATFORM_EXPORT extern const AVCaptureDeviceType AVCaptureDeviceTypeExternalUnknown;
PLATFORM_EXPORT extern const AVCaptureDeviceType AVCaptureDeviceTypeBuiltInWideAngleCamera;

using AVMediaType = std::string;
PLATFORM_EXPORT extern const AVMediaType AVMediaTypeVideo;
PLATFORM_EXPORT extern const AVMediaType AVMediaTypeAudio;

enum AVCaptureDevicePosition : NSInteger {
  AVCaptureDevicePositionUnspecified = 0,
  AVCaptureDevicePositionBack = 1,
  AVCaptureDevicePositionFront = 2,
};

class PLATFORM_EXPORT AVCaptureDevice : public NSObject {
 public:
  AVCaptureDevice(std::string localizedName, std::string uniqueID, std::string modelID)
      : localizedName_(std::move(localizedName)),
        uniqueID_(std::move(uniqueID)),
        modelID_(std::move(modelID)) {}
  std::shared_ptr<NSString> localizedName() const {
    return NSString::stringWithString(localizedName_);
  }
  std::shared_ptr<NSString> uniqueID() const { return NSString::stringWithString(uniqueID_); }
  std::shared_ptr<NSString> modelID() const { return NSString::stringWithString(modelID_); }

 private:
  std::string localizedName_;
  std::string uniqueID_;
  std::string modelID_;
};

class PLATFORM_EXPORT AVCaptureDeviceDiscoverySession : public NSObject {
 public:
  static std::shared_ptr<AVCaptureDeviceDiscoverySession> discoverySessionWithDeviceTypes(
      const std::vector<AVCaptureDeviceType>& deviceTypes, const AVMediaType& mediaType,
      AVCaptureDevicePosition position);
  const std::vector<std::shared_ptr<AVCaptureDevice>>& devices() const { return devices_; }

  explicit AVCaptureDeviceDiscoverySession(std::vector<std::shared_ptr<AVCaptureDevice>> devices)
      : devices_(std::move(devices)) {}

 private:
  std::vector<std::shared_ptr<AVCaptureDevice>> devices_;
};
