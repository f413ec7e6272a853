// Property listeners against a live camerad: cameras appearing and going
// while a client listens, the queues listeners run on, and removal racing
// with a call in progress.
#include <CoreMediaIO/CMIOHardware.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "CameradFixture.h"
#include "Cmio.h"

namespace camerad_testing {
namespace {

// Registers property listeners against a live camerad and checks which changes reach them, on
// which queue, and what holds once they are removed. A listener gets a raw pointer to a recorder
// on the test's stack, so it has to be removed before that recorder goes out of scope. Calls
// arrive while the test thread runs on, so the recorders use a mutex or atomics and the tests wait
// through eventually. A listener is identified by object, address, function and client data
// together, and removal must repeat what was given when adding.
constexpr CMIOObjectPropertyAddress kDevicesAddress{
    kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};
// Matches a change of any selector, scope and element on the object it is registered for.
constexpr CMIOObjectPropertyAddress kAnyDeviceProperty{kCMIOObjectPropertySelectorWildcard,
                                                       kCMIOObjectPropertyScopeWildcard,
                                                       kCMIOObjectPropertyElementWildcard};

// What a listener heard: the selectors of each call, in order.
class Heard {
 public:
  // One call may carry several addresses, and each is recorded, so count() tells changes and not
  // calls.
  void add(UInt32 count, const CMIOObjectPropertyAddress* addresses) {
    std::lock_guard guard(mutex_);
    for (UInt32 i = 0; i < count; ++i) selectors_.push_back(addresses[i].mSelector);
  }
  size_t count(CMIOObjectPropertySelector selector) {
    std::lock_guard guard(mutex_);
    return static_cast<size_t>(std::count(selectors_.begin(), selectors_.end(), selector));
  }
  // Waits for at least this many, counted since the recorder was made. The lock is taken anew for
  // each try, so add() can get in between.
  bool eventuallyHeard(CMIOObjectPropertySelector selector, size_t times = 1) {
    return eventually([&] { return count(selector) >= times; });
  }

  // Has the plain function signature the API takes; the Heard to fill travels in clientData.
  static OSStatus proc(CMIOObjectID, UInt32 count, const CMIOObjectPropertyAddress addresses[],
                       void* clientData) {
    static_cast<Heard*>(clientData)->add(count, addresses);
    return noErr;
  }

 private:
  std::mutex mutex_;
  std::vector<CMIOObjectPropertySelector> selectors_;
};

class ListenersTest : public CameradTest {
 protected:
  // Lets go of the extension before the base class tears down its own part.
  void TearDown() override {
    extension_.reset();
    CameradTest::TearDown();
  }

  // Called from the tests and not from a SetUp, because some of them must be listening before the
  // camera exists.
  void publishCamera() {
    extension_ = startExtension();
    device_ = findDevice(kTestDeviceUid);
    ASSERT_NE(device_, 0u);
  }

  std::unique_ptr<ChildProcess> extension_;
  CMIODeviceID device_ = 0;
};

TEST_F(ListenersTest, HearsACameraAppearAndGoWithoutAsking) {
  Heard devices;
  ASSERT_EQ(CMIOObjectAddPropertyListener(kCMIOObjectSystemObject, &kDevicesAddress, Heard::proc,
                                          &devices),
            kCMIOHardwareNoError);
  publishCamera();
  ASSERT_TRUE(devices.eventuallyHeard(kCMIOHardwarePropertyDevices));

  // A block on a queue of the test's own, with wildcards for everything.
  dispatch_queue_t queue = dispatch_queue_create("test.listener", DISPATCH_QUEUE_SERIAL);
  Heard device;
  // Set from the listener's queue and read by the test thread, hence atomic.
  std::atomic<bool> offQueue{false};
  CMIOObjectPropertyListenerBlock block = [&](UInt32 count,
                                              const CMIOObjectPropertyAddress* addresses) {
    if (!dispatch_queue_is_current(queue)) offQueue = true;
    device.add(count, addresses);
  };
  ASSERT_EQ(CMIOObjectAddPropertyListenerBlock(device_, &kAnyDeviceProperty, queue, block),
            kCMIOHardwareNoError);

  extension_->signal(SIGKILL);
  EXPECT_TRUE(device.eventuallyHeard(kCMIODevicePropertyDeviceIsAlive));
  // The recorder still holds the change from the camera's arrival, so its going is the second one.
  EXPECT_TRUE(devices.eventuallyHeard(kCMIOHardwarePropertyDevices, 2));
  EXPECT_TRUE(readIds(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices).empty());
  EXPECT_FALSE(offQueue);

  // Removal works once the device is gone; a second removal finds nothing.
  EXPECT_EQ(CMIOObjectRemovePropertyListenerBlock(device_, &kAnyDeviceProperty, queue, block),
            kCMIOHardwareNoError);
  EXPECT_EQ(CMIOObjectRemovePropertyListenerBlock(device_, &kAnyDeviceProperty, queue, block),
            kCMIOHardwareIllegalOperationError);
  EXPECT_EQ(CMIOObjectRemovePropertyListener(kCMIOObjectSystemObject, &kDevicesAddress, Heard::proc,
                                             &devices),
            kCMIOHardwareNoError);
}

TEST_F(ListenersTest, HearsTheDeviceRunSomewhereAndStop) {
  publishCamera();
  Heard heard;
  CMIOObjectPropertyAddress running{kCMIODevicePropertyDeviceIsRunningSomewhere,
                                    kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};
  // Names one exact selector, unlike the wildcard listeners, so other changes of the device must
  // not arrive here.
  ASSERT_EQ(CMIOObjectAddPropertyListener(device_, &running, Heard::proc, &heard), 0);
  auto viewer = startViewer("Test Out");
  ASSERT_TRUE(heard.eventuallyHeard(kCMIODevicePropertyDeviceIsRunningSomewhere));
  EXPECT_EQ(readNumber(device_, kCMIODevicePropertyDeviceIsRunningSomewhere), 1u);
  viewer.reset();
  // Counts both changes: one for the viewer's start and one for its end.
  ASSERT_TRUE(heard.eventuallyHeard(kCMIODevicePropertyDeviceIsRunningSomewhere, 2));
  EXPECT_EQ(readNumber(device_, kCMIODevicePropertyDeviceIsRunningSomewhere), 0u);
  // Other properties of the device were not reported to this listener.
  EXPECT_EQ(heard.count(kCMIODevicePropertyDeviceIsAlive), 0u);
  CMIOObjectRemovePropertyListener(device_, &running, Heard::proc, &heard);
}

TEST_F(ListenersTest, CameradGoingAwayReportsEveryDeviceGone) {
  publishCamera();
  Heard devices;
  Heard device;
  ASSERT_EQ(CMIOObjectAddPropertyListener(kCMIOObjectSystemObject, &kDevicesAddress, Heard::proc,
                                          &devices),
            0);
  ASSERT_EQ(CMIOObjectAddPropertyListener(device_, &kAnyDeviceProperty, Heard::proc, &device), 0);
  // Nothing is done to the extension here; camerad's end alone must take the device away for this
  // client.
  camerad_->stop();
  EXPECT_TRUE(device.eventuallyHeard(kCMIODevicePropertyDeviceIsAlive));
  EXPECT_TRUE(devices.eventuallyHeard(kCMIOHardwarePropertyDevices));
  CMIOObjectRemovePropertyListener(device_, &kAnyDeviceProperty, Heard::proc, &device);
  CMIOObjectRemovePropertyListener(kCMIOObjectSystemObject, &kDevicesAddress, Heard::proc,
                                   &devices);
}

// One failing registration. A false flag passes null in place of the address or of the function.
struct AddError {
  const char* what;
  CMIOObjectID object;
  bool withAddress;
  bool withProc;
  OSStatus expected;
};

TEST_F(ListenersTest, AddingAndRemovingFailWithTheDocumentedStatus) {
  Heard heard;
  const AddError cases[] = {
      {"unknown object", 9999, true, true, kCMIOHardwareBadObjectError},
      {"no address", kCMIOObjectSystemObject, false, true, kCMIOHardwareIllegalOperationError},
      {"no listener", kCMIOObjectSystemObject, true, false, kCMIOHardwareIllegalOperationError},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CMIOObjectAddPropertyListener(c.object, c.withAddress ? &kDevicesAddress : nullptr,
                                            c.withProc ? Heard::proc : nullptr, &heard),
              c.expected)
        << c.what;
  }
  // Each attempt above failed, so this listener was never registered and there is nothing to
  // remove.
  EXPECT_EQ(CMIOObjectRemovePropertyListener(kCMIOObjectSystemObject, &kDevicesAddress, Heard::proc,
                                             &heard),
            kCMIOHardwareIllegalOperationError);
}

// A listener that takes its time, so that a removal finds it running.
struct SlowListener {
  // True while a call is running. The call is counted before this is cleared, so once it reads
  // false the finished call is already in the count.
  std::atomic<bool> inside{false};
  std::atomic<int> calls{0};

  static OSStatus proc(CMIOObjectID, UInt32, const CMIOObjectPropertyAddress[], void* data) {
    auto* self = static_cast<SlowListener*>(data);
    self->inside = true;
    std::this_thread::sleep_for(20ms);
    ++self->calls;
    self->inside = false;
    return noErr;
  }
};

// Removes a listener while one of its calls sleeps and others wait. Removal must wait for the
// running call to finish and drop the waiting ones.
TEST_F(ListenersTest, NoCallRunsOrStartsOnceRemovalReturns) {
  publishCamera();
  CMIOStreamID output = findStream(device_, "Test Out");
  ASSERT_NE(output, 0u);
  CMIOObjectPropertyAddress running{kCMIODevicePropertyDeviceIsRunningSomewhere,
                                    kCMIOObjectPropertyScopeWildcard,
                                    kCMIOObjectPropertyElementWildcard};
  // Repeated because the moment at which the removal meets the running call varies; each round has
  // a new listener and a count from 0.
  for (int round = 0; round < 3; ++round) {
    SlowListener listener;
    ASSERT_EQ(CMIOObjectAddPropertyListener(device_, &running, SlowListener::proc, &listener), 0);
    // Each start and stop is one change; several queue up behind the slow call.
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(CMIODeviceStartStream(device_, output), 0);
      ASSERT_EQ(CMIODeviceStopStream(device_, output), 0);
    }
    // Makes sure a call has begun, otherwise the removal would have nothing to wait for.
    ASSERT_TRUE(eventually([&] { return listener.inside.load(); }));
    ASSERT_EQ(CMIOObjectRemovePropertyListener(device_, &running, SlowListener::proc, &listener),
              0);
    EXPECT_FALSE(listener.inside) << "round " << round;
    const int callsAtRemoval = listener.calls;
    // Six changes at 20 ms a call take 120 ms, so calls left in the queue would show up within
    // this time.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(listener.calls, callsAtRemoval) << "round " << round;
    // Three starts and three stops make 6 changes; reaching 6 would mean that the whole queue had
    // run.
    EXPECT_LT(callsAtRemoval, 6) << "the removal should have cut the queued calls short";
  }
}

// A listener of the device list that, on its first call, adds a listener to
// the new device and removes itself.
struct ChainingListener {
  // Not atomic, but written before removedItself is set, and the test reads it only after seeing
  // that flag.
  CMIODeviceID device = 0;
  std::atomic<bool> removedItself{false};
  Heard deviceHeard;

  static OSStatus proc(CMIOObjectID, UInt32, const CMIOObjectPropertyAddress[], void* data) {
    auto* self = static_cast<ChainingListener*>(data);
    self->device = findDevice(kTestDeviceUid);
    // Stays registered when the camera cannot be found yet, so a later change tries again.
    if (self->device == 0) return noErr;
    CMIOObjectAddPropertyListener(self->device, &kAnyDeviceProperty, Heard::proc,
                                  &self->deviceHeard);
    // Removal from within the listener's own call cannot wait for that call to finish, as it does
    // from another thread, or it would wait for itself.
    self->removedItself =
        CMIOObjectRemovePropertyListener(kCMIOObjectSystemObject, &kDevicesAddress,
                                         ChainingListener::proc, data) == kCMIOHardwareNoError;
    return noErr;
  }
};

TEST_F(ListenersTest, AListenerMayAddAnotherAndRemoveItselfFromItsCall) {
  ChainingListener chaining;
  ASSERT_EQ(CMIOObjectAddPropertyListener(kCMIOObjectSystemObject, &kDevicesAddress,
                                          ChainingListener::proc, &chaining),
            0);
  publishCamera();
  // Once this is set, the device's listener has been added too, so killing the extension cannot
  // come too early for it.
  ASSERT_TRUE(eventually([&] { return chaining.removedItself.load(); }));
  EXPECT_EQ(chaining.device, device_);
  extension_->signal(SIGKILL);
  EXPECT_TRUE(chaining.deviceHeard.eventuallyHeard(kCMIODevicePropertyDeviceIsAlive));
  CMIOObjectRemovePropertyListener(device_, &kAnyDeviceProperty, Heard::proc,
                                   &chaining.deviceHeard);
}

}  // namespace
}  // namespace camerad_testing
