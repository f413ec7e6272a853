/*
 * Drives camera discovery through the public session call and checks how it fails and when it
 * stays away from the device list. The fixture clears injected faults after each test, because
 * they are kept outside the test object and could otherwise hit the next one. Results are judged
 * by the exception's text or by a count of device-list size calls.
 */
#include <AVFoundation/AVFoundation.h>
#include <CoreMediaIO/CMIOHardware.h>
#include <PlatformTesting/PlatformTesting.h>
#include <gtest/gtest.h>

#include <string>

namespace {

class DiscoverySession : public ::testing::Test {
 protected:
  void TearDown() override { platform_testing::clearFaults(); }

  static std::shared_ptr<AVCaptureDeviceDiscoverySession> discoverCameras() {
    return AVCaptureDeviceDiscoverySession::discoverySessionWithDeviceTypes(
        {AVCaptureDeviceTypeExternalUnknown}, AVMediaTypeVideo, AVCaptureDevicePositionUnspecified);
  }
};

// The status query reports the reason of a failed discovery; a failure of the
// session itself or of the device list below it both raise with the status.
TEST_F(DiscoverySession, AFailureRaisesWithItsStatus) {
  struct Case {
    const char* call;
    OSStatus status;
    const char* reason;
  };
  for (const Case& c :
       {Case{"AVCaptureDeviceDiscoverySession", -50, "Camera discovery failed (status -50)."},
        Case{"CMIOObjectGetPropertyDataSize", kCMIOHardwareUnspecifiedError,
             "Camera discovery failed (status 2003329396)."}}) {
    // The name has to match the one the called code looks up. The first case fails at the start of
    // discovery, the second in the size call for the device list, and both must end in the same
    // kind of exception.
    platform_testing::injectFault(c.call, c.status);
    try {
      discoverCameras();
      // Non-fatal, so the fault is still cleared and the remaining case still runs.
      ADD_FAILURE() << c.call << ": no exception";
    } catch (const NSException& exception) {
      EXPECT_EQ(exception.name(), "NSInternalInconsistencyException");
      EXPECT_EQ(exception.reason(), c.reason);
    }
    platform_testing::clearFaults();
    // The fault was for one call only.
    EXPECT_NO_THROW(discoverCameras()) << c.call;
  }
}

TEST_F(DiscoverySession, OtherKindsOfDeviceAreNotCameras) {
  struct Case {
    std::vector<AVCaptureDeviceType> types;
    AVMediaType media;
    AVCaptureDevicePosition position;
  };
  for (const Case& c :
       {Case{{AVCaptureDeviceTypeBuiltInWideAngleCamera},
             AVMediaTypeVideo,
             AVCaptureDevicePositionUnspecified},
        Case{{AVCaptureDeviceTypeExternalUnknown},
             AVMediaTypeAudio,
             AVCaptureDevicePositionUnspecified},
        Case{{AVCaptureDeviceTypeExternalUnknown}, AVMediaTypeVideo, AVCaptureDevicePositionFront},
        Case{{}, AVMediaTypeVideo, AVCaptureDevicePositionUnspecified}}) {
    // The counter keeps running across calls, so the test compares with its earlier value. Reading
    // the device list starts with this size call, so an unchanged count means the list was not
    // read.
    const uint64_t before = platform_testing::callCount("CMIOObjectGetPropertyDataSize");
    const auto session = AVCaptureDeviceDiscoverySession::discoverySessionWithDeviceTypes(
        c.types, c.media, c.position);
    EXPECT_TRUE(session->devices().empty());
    EXPECT_EQ(platform_testing::callCount("CMIOObjectGetPropertyDataSize"), before)
        << "nothing to ask the machine";
  }
}

}  // namespace
