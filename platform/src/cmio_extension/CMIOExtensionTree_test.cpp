/*
 * Checks the rules for building a tree of provider, devices and streams, and when the service
 * tells the host about it. Two table-driven suites cover the refusals: each row's arrange function
 * brings a fresh device or provider into the state that must refuse, and the shared test body then
 * makes the failing call and compares the error and the list. The remaining tests cover the
 * accepted paths: order, back links, and starting and stopping the service.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "FrameworkTestSupport.h"

namespace platform::cmio::testing {
namespace {

using ::testing::_;

// Two different identifiers are enough: reusing one makes a clash, and using the other rules a
// clash out.
constexpr char kFirstID[] = "11111111-2222-3333-4444-555555555555";
constexpr char kSecondID[] = "66666666-7777-8888-9999-AAAAAAAAAAAA";

std::shared_ptr<CMIOExtensionStream> makeStream(
    const char* name, const char* id,
    CMIOExtensionStreamDirection direction = CMIOExtensionStreamDirectionSource) {
  return CMIOExtensionStream::streamWithLocalizedName(name, uuid(id), direction,
                                                      CMIOExtensionStreamClockTypeHostTime, {});
}

std::shared_ptr<CMIOExtensionDevice> makeDevice(const char* name, const char* id) {
  return CMIOExtensionDevice::deviceWithLocalizedName(name, uuid(id), std::nullopt, {});
}

// Created without a source and with a null client queue; neither is touched by adding devices or
// by starting and stopping.
std::shared_ptr<CMIOExtensionProvider> makeProvider() {
  return CMIOExtensionProvider::providerWithSource({}, nullptr);
}

class TreeTest : public MockHostTest {};

TEST_F(TreeTest, DeviceKeepsStreamsInTheOrderAdded) {
  auto device = makeDevice("Camera", kFirstID);
  // Has the same identifier as the device, which is no clash: addStream compares a stream only
  // with the other streams on the device.
  auto output = makeStream("Output", kFirstID);
  auto sink = makeStream("Sink", kSecondID, CMIOExtensionStreamDirectionSink);
  NSErrorPtr error;
  ASSERT_TRUE(device->addStream(output, &error));
  ASSERT_TRUE(device->addStream(sink, &error));
  EXPECT_EQ(error, nullptr);
  ASSERT_EQ(device->streams().size(), 2u);
  EXPECT_EQ(device->streams()[0], output);
  EXPECT_EQ(device->streams()[1], sink);
  EXPECT_EQ(output->device(), device);
  EXPECT_EQ(sink->device(), device);
}

using Keep = std::vector<std::shared_ptr<NSObject>>;

struct AddStreamRefusal {
  const char* name;
  CMIOExtensionErrorCode code;
  // Prepares the device and returns the stream whose adding must fail;
  // objects that must outlive the call go into `keep`.
  std::function<std::shared_ptr<CMIOExtensionStream>(const std::shared_ptr<CMIOExtensionDevice>&,
                                                     MockHost&, Keep&)>
      arrange;
};

class AddStreamRefusalTest : public TreeTest,
                             public ::testing::WithParamInterface<AddStreamRefusal> {};

TEST_P(AddStreamRefusalTest, FailsWithAClearErrorAndChangesNothing) {
  auto device = makeDevice("Camera", kFirstID);
  // Links from stream to device and from device to provider are weak, so an object that only
  // arrange knows would be destroyed on its return, and the refusal it should cause would vanish
  // with it.
  Keep keep;
  auto stream = GetParam().arrange(device, *host_, keep);
  // Taken after arrange, since some rows put a stream on the device first; the list must be the
  // same after the refused call.
  auto before = device->streams();

  NSErrorPtr error;
  EXPECT_FALSE(device->addStream(stream, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), "CMIOExtensionErrorDomain");
  EXPECT_EQ(error->code(), GetParam().code);
  EXPECT_FALSE(error->localizedDescription()->str().empty());
  EXPECT_EQ(device->streams(), before);
  // A caller that does not want the error still gets the refusal.
  EXPECT_FALSE(device->addStream(stream, nullptr));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddStreamRefusalTest,
    ::testing::Values(AddStreamRefusal{"NullStream", CMIOExtensionErrorInvalidArgument,
                                       [](const auto&, MockHost&, Keep&) { return nullptr; }},
                      AddStreamRefusal{"SameStreamTwice", CMIOExtensionErrorDuplicate,
                                       [](const auto& device, MockHost&, Keep&) {
                                         // On the second add the stream's back link already points
                                         // to this very device, so the error is Duplicate before
                                         // the identifier search is reached.
                                         auto stream = makeStream("Output", kFirstID);
                                         device->addStream(stream, nullptr);
                                         return stream;
                                       }},
                      AddStreamRefusal{"SameIdentifier", CMIOExtensionErrorDuplicate,
                                       [](const auto& device, MockHost&, Keep&) {
                                         // The first stream survives because the device's list
                                         // owns it. The second is a different object that shares
                                         // only the identifier, so it passes the ownership check
                                         // and fails in the identifier search.
                                         device->addStream(makeStream("Output", kFirstID), nullptr);
                                         return makeStream("Other", kFirstID);
                                       }},
                      AddStreamRefusal{"OnAnotherDevice", CMIOExtensionErrorAlreadyAttached,
                                       [](const auto&, MockHost&, Keep& keep) {
                                         auto other = makeDevice("Other", kSecondID);
                                         // Without this the other device would be gone by the time
                                         // of the call, its weak link would lock to null and the
                                         // stream would be accepted.
                                         keep.push_back(other);
                                         auto stream = makeStream("Output", kFirstID);
                                         other->addStream(stream, nullptr);
                                         return stream;
                                       }},
                      AddStreamRefusal{"ServiceStarted", CMIOExtensionErrorServiceStarted,
                                       [](const auto& device, MockHost& host, Keep& keep) {
                                         auto provider = makeProvider();
                                         // The device reaches its provider through a weak link; if
                                         // the provider died here, addStream would see no started
                                         // service and succeed.
                                         keep.push_back(provider);
                                         provider->addDevice(device, nullptr);
                                         EXPECT_CALL(host, publish(_));
                                         CMIOExtensionProvider::startServiceWithProvider(provider);
                                         // Its identifier is not on the device, so the started
                                         // service is the one reason left to refuse it.
                                         return makeStream("Late", kSecondID);
                                       }}),
    [](const auto& info) { return info.param.name; });

// Same scheme as for streams, with a provider in place of the device.
struct AddDeviceRefusal {
  const char* name;
  CMIOExtensionErrorCode code;
  std::function<std::shared_ptr<CMIOExtensionDevice>(const std::shared_ptr<CMIOExtensionProvider>&,
                                                     MockHost&, Keep&)>
      arrange;
};

class AddDeviceRefusalTest : public TreeTest,
                             public ::testing::WithParamInterface<AddDeviceRefusal> {};

TEST_P(AddDeviceRefusalTest, FailsWithAClearErrorAndChangesNothing) {
  auto provider = makeProvider();
  Keep keep;
  auto device = GetParam().arrange(provider, *host_, keep);
  auto before = provider->devices();

  NSErrorPtr error;
  EXPECT_FALSE(provider->addDevice(device, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), "CMIOExtensionErrorDomain");
  EXPECT_EQ(error->code(), GetParam().code);
  EXPECT_FALSE(error->localizedDescription()->str().empty());
  EXPECT_EQ(provider->devices(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddDeviceRefusalTest,
    ::testing::Values(AddDeviceRefusal{"NullDevice", CMIOExtensionErrorInvalidArgument,
                                       [](const auto&, MockHost&, Keep&) { return nullptr; }},
                      AddDeviceRefusal{"SameDeviceTwice", CMIOExtensionErrorDuplicate,
                                       [](const auto& provider, MockHost&, Keep&) {
                                         auto device = makeDevice("Camera", kFirstID);
                                         // Sets the device's link to this provider, so the second
                                         // add is caught by that link before identifiers are
                                         // compared.
                                         provider->addDevice(device, nullptr);
                                         return device;
                                       }},
                      AddDeviceRefusal{"SameIdentifier", CMIOExtensionErrorDuplicate,
                                       [](const auto& provider, MockHost&, Keep&) {
                                         provider->addDevice(makeDevice("Camera", kFirstID),
                                                             nullptr);
                                         return makeDevice("Other", kFirstID);
                                       }},
                      AddDeviceRefusal{"OnAnotherProvider", CMIOExtensionErrorAlreadyAttached,
                                       [](const auto&, MockHost&, Keep& keep) {
                                         auto other = makeProvider();
                                         // Keeps the other provider alive, so the device still has
                                         // an owner when the second add is tried.
                                         keep.push_back(other);
                                         auto device = makeDevice("Camera", kFirstID);
                                         other->addDevice(device, nullptr);
                                         return device;
                                       }},
                      AddDeviceRefusal{"ServiceStarted", CMIOExtensionErrorServiceStarted,
                                       [](const auto& provider, MockHost& host, Keep&) {
                                         EXPECT_CALL(host, publish(_));
                                         // The provider is held by the test body, so unlike the
                                         // matching stream row nothing needs to be kept here. It
                                         // has no devices yet, and an empty provider is published
                                         // all the same.
                                         CMIOExtensionProvider::startServiceWithProvider(provider);
                                         return makeDevice("Late", kFirstID);
                                       }}),
    [](const auto& info) { return info.param.name; });

TEST_F(TreeTest, ServicePublishesTheProviderOnceAndStopUnpublishesIt) {
  auto provider = makeProvider();
  ASSERT_TRUE(provider->addDevice(makeDevice("Camera", kFirstID), nullptr));
  // Two starts follow and one publish may come of them: the second finds serviceStarted_ already
  // set. The same holds for the two stops below.
  EXPECT_CALL(*host_, publish(provider)).Times(1);
  CMIOExtensionProvider::startServiceWithProvider(provider);
  CMIOExtensionProvider::startServiceWithProvider(provider);
  EXPECT_TRUE(provider->serviceStarted());

  EXPECT_CALL(*host_, unpublish(provider)).Times(1);
  CMIOExtensionProvider::stopServiceWithProvider(provider);
  CMIOExtensionProvider::stopServiceWithProvider(provider);
  EXPECT_FALSE(provider->serviceStarted());
  // Once stopped, the tree may change again.
  EXPECT_TRUE(provider->addDevice(makeDevice("Second", kSecondID), nullptr));
}

TEST_F(TreeTest, DeviceKnowsItsProvider) {
  auto provider = makeProvider();
  auto device = makeDevice("Camera", kFirstID);
  // Null before the device is added, as the link starts out empty.
  EXPECT_EQ(device->provider(), nullptr);
  ASSERT_TRUE(provider->addDevice(device, nullptr));
  EXPECT_EQ(device->provider(), provider);
}

}  // namespace
}  // namespace platform::cmio::testing
