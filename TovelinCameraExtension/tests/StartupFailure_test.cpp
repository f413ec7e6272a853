// A camera that cannot be built must not be published: the process ends
// with a message naming the source unit.
#include "CameraTestSupport.h"

namespace tovelin::extension {
namespace {

// One row of the table: the platform call to break, how it breaks, and the fatal message that must
// follow.
struct StartupFault {
  // Becomes the test name's suffix, so it must be unique among the rows and hold only characters
  // GoogleTest accepts in a name.
  const char* name;
  const char* call;
  platform_testing::FaultKind kind;
  // Appended to the fixed prefix and matched as a regular expression, not literal text: ".*" in
  // the stream row skips over the error domain's name.
  const char* message;
};

class StartupFailureTest : public ::testing::TestWithParam<StartupFault> {
 protected:
  // The threadsafe style runs the binary afresh for the child instead of only forking, so threads
  // already running cannot leave locks held in it. It must be set before EXPECT_DEATH executes.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  platform_testing::ExtensionTestHost host_;
};

TEST_P(StartupFailureTest, EndsTheProcessBeforeAnythingIsPublished) {
  const auto& param = GetParam();
  // The block runs in a child process, so the injected fault never reaches this process or later
  // rows. It passes only if the child dies with a failure status and its stderr matches.
  EXPECT_DEATH(
      {
        platform_testing::injectFault(param.call, -1, -1, param.kind);
        auto camera = TovelinProviderSource::create();
        startService(camera->provider());
      },
      std::string("TovelinCameraExtension/TovelinCameraProvider: Fatal error: ") + param.message);
  EXPECT_EQ(host_.publishCount(), 0);
}

using platform_testing::FaultKind;
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFailureTest,
    ::testing::Values(StartupFault{"NoFormatDescription", "CMVideoFormatDescriptionCreate",
                                   FaultKind::Status,
                                   "Unable to create the Tovelin Camera format description"},
                      StartupFault{"FormatDescriptionMissing", "CMVideoFormatDescriptionCreate",
                                   FaultKind::NoObject,
                                   "Unable to create the Tovelin Camera format description"},
                      StartupFault{"NoPool", "CVPixelBufferPoolCreate", FaultKind::Status,
                                   "Unable to create the Tovelin Camera pixel buffer pool"},
                      // The streams' message carries the error's whole description.
                      StartupFault{"StreamNotAdded", "CMIOExtensionDeviceAddStream",
                                   FaultKind::Status,
                                   "Unable to publish Tovelin Camera streams: Error Domain=.* "
                                   "Code=1 \"The stream \"Tovelin Camera\" could not be added.\""},
                      // The device's message carries only its localized description.
                      StartupFault{"DeviceNotAdded", "CMIOExtensionProviderAddDevice",
                                   FaultKind::Status,
                                   "Unable to publish Tovelin Camera: The device \"Tovelin "
                                   "Camera\" could not be added."}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tovelin::extension
