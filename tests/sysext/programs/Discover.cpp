// Lists the cameras a discovery session finds, one "name<TAB>uid" line each,
// as the host application's status query looks for its camera.
#include <AVFoundation/AVFoundation.h>

#include <cstdio>

int main() {
  try {
    const auto session = AVCaptureDeviceDiscoverySession::discoverySessionWithDeviceTypes(
        {AVCaptureDeviceTypeExternalUnknown}, AVMediaTypeVideo, AVCaptureDevicePositionUnspecified);
    for (const auto& device : session->devices()) {
      std::printf("%s\t%s\n", device->localizedName()->UTF8String(),
                  device->uniqueID()->UTF8String());
    }
  } catch (const NSException& exception) {
    std::printf("exception %s: %s\n", exception.name().c_str(),
                exception.reason().value_or("").c_str());
    return 1;
  }
  return 0;
}
