// The device side against a live camerad: what a client sees of a published
// camera, and how its starts and stops reach the extension.
#include <CoreMediaIO/CMIOHardware.h>
#include <PlatformTesting/PlatformTesting.h>
#include <unistd.h>

#include "CameradFixture.h"
#include "Cmio.h"

namespace camerad_testing {
namespace {

// Shared set-up for the tests that need one published camera. Ids are looked up by uid and name
// for each test, so no test relies on a particular number.
class DeviceSideTest : public CameradTest {
 protected:
  void SetUp() override {
    CameradTest::SetUp();
    // The extension has to be running before the lookup: without one, camerad's device list is
    // empty and there is no id to find.
    extension_ = startExtension();
    device_ = findDevice(kTestDeviceUid);
    // 0 is the unknown object id. A fatal failure in SetUp also keeps the test body from running,
    // so the tests can use all three ids unchecked.
    ASSERT_NE(device_, 0u);
    output_ = findStream(device_, "Test Out");
    sink_ = findStream(device_, "Test Sink");
    ASSERT_NE(output_, 0u);
    ASSERT_NE(sink_, 0u);
  }

  // Held for the whole test, because the tests wait for and count the lines this process prints.
  std::unique_ptr<ChildProcess> extension_;
  CMIODeviceID device_ = 0;
  CMIOStreamID output_ = 0;
  CMIOStreamID sink_ = 0;
};

TEST_F(DeviceSideTest, PublishedCameraShowsItsIdentityAndStreams) {
  // The whole list is compared, so a second or duplicate device fails here as well as a missing
  // one.
  EXPECT_EQ(readIds(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices),
            std::vector<CMIOObjectID>{device_});
  EXPECT_EQ(readString(device_, kCMIODevicePropertyDeviceUID), kTestDeviceUid);
  EXPECT_EQ(readString(device_, kCMIOObjectPropertyName), "Test Camera");
  EXPECT_EQ(readString(device_, kCMIOObjectPropertyManufacturer), "Test Maker");
  EXPECT_EQ(readString(device_, kCMIODevicePropertyModelUID), "Test Model");
  EXPECT_EQ(readNumber(device_, kCMIODevicePropertyTransportType), FourCC("virt"));

  // Sink streams in the output scope, source streams in the input scope,
  // every stream (in published order) in the global one.
  EXPECT_EQ(readIds(device_, kCMIODevicePropertyStreams, kCMIODevicePropertyScopeOutput),
            std::vector<CMIOObjectID>{sink_});
  EXPECT_EQ(readIds(device_, kCMIODevicePropertyStreams, kCMIODevicePropertyScopeInput),
            std::vector<CMIOObjectID>{output_});
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments;
  // the one-element lists above don't need them.
  EXPECT_EQ(readIds(device_, kCMIODevicePropertyStreams, kCMIOObjectPropertyScopeGlobal),
            (std::vector<CMIOObjectID>{output_, sink_}));
  // Direction and scope use opposite words: the source stream has direction 0 yet is listed in the
  // input scope, while the sink has direction 1 and is listed in the output scope.
  EXPECT_EQ(readNumber(output_, kCMIOStreamPropertyDirection), 0u);
  EXPECT_EQ(readNumber(sink_, kCMIOStreamPropertyDirection), 1u);
  EXPECT_EQ(readString(sink_, kCMIOObjectPropertyName), "Test Sink");
}

// A marker for table rows; the loop swaps it for device_ before any call, so this value never
// reaches the API.
constexpr CMIOObjectID kTheDevice = 0xFFFFFFFF;

struct PropertyError {
  const char* what;
  CMIOObjectID object;  // kTheDevice: the test device
  CMIOObjectPropertySelector selector;
  OSStatus expected;
};

TEST_F(DeviceSideTest, PropertyReadsFailWithTheRightStatus) {
  const PropertyError cases[] = {
      {"unknown object", 9999, kCMIOObjectPropertyName, kCMIOHardwareBadObjectError},
      {"unknown object id 0", kCMIOObjectUnknown, kCMIOObjectPropertyName,
       kCMIOHardwareBadObjectError},
      {"device selector on the system object", kCMIOObjectSystemObject,
       kCMIODevicePropertyDeviceUID, kCMIOHardwareUnknownPropertyError},
      {"unknown selector on a device", kTheDevice, FourCC("zzzz"),
       kCMIOHardwareUnknownPropertyError},
  };
  for (const auto& c : cases) {
    CMIOObjectID object = c.object == kTheDevice ? device_ : c.object;
    // Global scope and element 0 are used in every row, leaving the object or the selector as the
    // one thing that can be wrong.
    CMIOObjectPropertyAddress address{c.selector, kCMIOObjectPropertyScopeGlobal, 0};
    UInt32 size = 0;
    EXPECT_EQ(CMIOObjectGetPropertyDataSize(object, &address, 0, nullptr, &size), c.expected)
        << c.what;
    // This call has no status to return, so an unknown object and an unknown selector both come
    // out as plain false.
    EXPECT_FALSE(CMIOObjectHasProperty(object, &address)) << c.what;
  }
}

TEST_F(DeviceSideTest, StringAndNumberNeedRoomForTheirValue) {
  CMIOObjectPropertyAddress uid{kCMIODevicePropertyDeviceUID, kCMIOObjectPropertyScopeGlobal, 0};
  UInt32 size = 0;
  ASSERT_EQ(CMIOObjectGetPropertyDataSize(device_, &uid, 0, nullptr, &size), 0);
  // A string property is handed over as a reference, so its size is that of the pointer and
  // doesn't grow with the text.
  EXPECT_EQ(size, sizeof(CFStringRef));
  char small[4];
  // Starts at a value the call wouldn't produce, so the check for 0 below proves that a failing
  // read still writes the used size.
  UInt32 used = 99;
  EXPECT_EQ(CMIOObjectGetPropertyData(device_, &uid, 0, nullptr, sizeof(small), &used, small),
            kCMIOHardwareBadPropertySizeError);
  EXPECT_EQ(used, 0u);

  CMIOObjectPropertyAddress direction{kCMIOStreamPropertyDirection, kCMIOObjectPropertyScopeGlobal,
                                      0};
  // Two bytes can't hold the four-byte direction; the read must fail rather than return a
  // truncated number.
  uint16_t tiny = 0;
  EXPECT_EQ(CMIOObjectGetPropertyData(sink_, &direction, 0, nullptr, sizeof(tiny), &used, &tiny),
            kCMIOHardwareBadPropertySizeError);
}

TEST_F(DeviceSideTest, ObjectListWritesOnlyWholeEntriesThatFit) {
  CMIOObjectPropertyAddress streams{kCMIODevicePropertyStreams, kCMIOObjectPropertyScopeGlobal, 0};
  CMIOObjectID ids[2] = {0, 0};
  UInt32 used = 0;
  // Unlike a single value, a list may be cut short and still succeed. Seven bytes hold one
  // four-byte id, with three left over, so used is 4, ids[0] is the first published stream and
  // ids[1] keeps its initial 0.
  ASSERT_EQ(CMIOObjectGetPropertyData(device_, &streams, 0, nullptr, 7, &used, ids), 0);
  EXPECT_EQ(used, 4u);
  EXPECT_EQ(ids[0], output_);
  EXPECT_EQ(ids[1], 0u);
}

TEST_F(DeviceSideTest, EachStartIsOneAuthoriseAndStartAndEachStopOneStop) {
  ASSERT_EQ(CMIODeviceStartStream(device_, output_), 0);
  // The test process is itself the client, so its own pid is the one the extension must report.
  EXPECT_TRUE(extension_->waitForLine("connect " + std::to_string(::getpid())));
  EXPECT_TRUE(extension_->waitForLine("authorize out " + std::to_string(::getpid())));
  EXPECT_TRUE(extension_->waitForLine("start out"));

  // A second start by the same client is refused without reaching the extension.
  EXPECT_EQ(CMIODeviceStartStream(device_, output_), kCMIOHardwareIllegalOperationError);
  // The refused second start must leave the first one in force.
  EXPECT_EQ(readNumber(device_, kCMIODevicePropertyDeviceIsRunningSomewhere), 1u);

  ASSERT_EQ(CMIODeviceStopStream(device_, output_), 0);
  EXPECT_TRUE(extension_->waitForLine("stop out"));
  EXPECT_EQ(CMIODeviceStopStream(device_, output_), kCMIOHardwareNotRunningError);

  // Every event has arrived once the stop has been answered: count them all.
  EXPECT_EQ(extension_->countLines("authorize"), 1u);
  // Two starts and two stops were attempted. A count of 2 here would mean that a refused call had
  // got through to the extension.
  EXPECT_EQ(extension_->countLines("start"), 1u);
  EXPECT_EQ(extension_->countLines("stop"), 1u);
  EXPECT_EQ(extension_->countLines("connect"), 1u);
  EXPECT_EQ(readNumber(device_, kCMIODevicePropertyDeviceIsRunningSomewhere), 0u);
}

TEST_F(DeviceSideTest, StartAndStopCheckDeviceAndStream) {
  struct Case {
    const char* what;
    CMIODeviceID device;
    CMIOStreamID stream;
    OSStatus expected;
  };
  const Case cases[] = {
      {"unknown device", 9999, output_, kCMIOHardwareBadDeviceError},
      {"a stream id as the device", output_, output_, kCMIOHardwareBadDeviceError},
      {"unknown stream", device_, 9999, kCMIOHardwareBadStreamError},
      {"the device id as the stream", device_, device_, kCMIOHardwareBadStreamError},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CMIODeviceStartStream(c.device, c.stream), c.expected) << c.what;
    // Nothing was started, yet the expected error is the bad id and not
    // kCMIOHardwareNotRunningError: ids are checked before the running state.
    EXPECT_EQ(CMIODeviceStopStream(c.device, c.stream), c.expected) << c.what;
  }
  EXPECT_EQ(extension_->countLines("authorize"), 0u);
}

TEST_F(DeviceSideTest, TwoClientsStartTheSameStreamIndependently) {
  // The viewer is a separate process and so a second client, which is why the start below isn't
  // refused as a repeat.
  auto viewer = startViewer("Test Out");
  ASSERT_EQ(CMIODeviceStartStream(device_, output_), 0);
  // The two starts come from different processes and may arrive in either order, so the test polls
  // for the total.
  EXPECT_TRUE(eventually([&] { return extension_->countLines("start out") == 2; }));
  auto report = status();
  ASSERT_EQ(report.streams.size(), 2u);
  EXPECT_EQ(report.streams[0].startedBy, 2u);
  ASSERT_EQ(CMIODeviceStopStream(device_, output_), 0);
  // Status is fetched again because report is a snapshot from before the stop. The count goes from
  // 2 to 1, as the viewer's start is untouched.
  EXPECT_EQ(status().streams[0].startedBy, 1u);
}

TEST_F(DeviceSideTest, FaultInjectionAtTheDeviceCalls) {
  platform_testing::injectFault("CMIODeviceStartStream", kCMIOHardwareUnspecifiedError);
  EXPECT_EQ(CMIODeviceStartStream(device_, output_), kCMIOHardwareUnspecifiedError);
  platform_testing::injectFault("CMIOObjectGetPropertyDataSize", -50);
  UInt32 size = 0;
  CMIOObjectPropertyAddress devices{kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal,
                                    0};
  EXPECT_EQ(CMIOObjectGetPropertyDataSize(kCMIOObjectSystemObject, &devices, 0, nullptr, &size),
            -50);
  platform_testing::injectFault("CMIOStreamCopyBufferQueue", 0, 1,
                                platform_testing::FaultKind::NoObject);
  // A non-null start value shows that the call itself cleared the pointer. This fault reports
  // success without an object, so callers must check the queue as well as the status.
  CMSimpleQueueRef queue = reinterpret_cast<CMSimpleQueueRef>(1);
  // The callback has to be non-null, since passing null is how a registration is ended.
  EXPECT_EQ(CMIOStreamCopyBufferQueue(
                sink_, [](CMIOStreamID, void*, void*) {}, nullptr, &queue),
            0);
  EXPECT_EQ(queue, nullptr);
  // Clears the injected faults so that none can affect later calls in this process.
  platform_testing::clearFaults();
  EXPECT_EQ(extension_->countLines("authorize"), 0u);
}

// Kept apart from DeviceSideTest, whose SetUp would already have started an extension that doesn't
// refuse.
class RefusingExtensionTest : public CameradTest {};

TEST_F(RefusingExtensionTest, RefusedAuthorisationFailsTheStartAndCountsNothing) {
  auto extension = startExtension({"--refuse"});
  CMIODeviceID device = findDevice(kTestDeviceUid);
  CMIOStreamID output = findStream(device, "Test Out");
  EXPECT_EQ(CMIODeviceStartStream(device, output), kCMIODevicePermissionsError);
  EXPECT_EQ(extension->countLines("start"), 0u);
  // Authorisation comes before the start, so a refusal leaves no start line in the extension and
  // no client counted on the stream.
  EXPECT_EQ(status().streams.at(0).startedBy, 0u);
  // Not started, so nothing to stop.
  EXPECT_EQ(CMIODeviceStopStream(device, output), kCMIOHardwareNotRunningError);
}

TEST_F(CameradTest, ScopeOverrideListsTheSinkInBothScopes) {
  auto extension = startExtension({"--sink-both-scopes"});
  CMIODeviceID device = findDevice(kTestDeviceUid);
  CMIOStreamID sink = findStream(device, "Test Sink");
  CMIOStreamID output = findStream(device, "Test Out");
  EXPECT_EQ(readIds(device, kCMIODevicePropertyStreams, kCMIODevicePropertyScopeOutput),
            std::vector<CMIOObjectID>{sink});
  // The override adds the sink to the input scope without removing it from the output scope, and
  // published order is kept.
  EXPECT_EQ(readIds(device, kCMIODevicePropertyStreams, kCMIODevicePropertyScopeInput),
            (std::vector<CMIOObjectID>{output, sink}));
}

TEST_F(CameradTest, NoExtensionMeansAnEmptyDeviceList) {
  CMIOObjectPropertyAddress devices{kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal,
                                    0};
  // The initial 99 proves that 0 was written: an empty list is a successful read of zero bytes,
  // not an error.
  UInt32 size = 99;
  EXPECT_EQ(CMIOObjectGetPropertyDataSize(kCMIOObjectSystemObject, &devices, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 0u);
}

}  // namespace
}  // namespace camerad_testing
