// The camera as other applications see it: the published tree, the
// provider's and the device's property answers, and client connections.
#include <TovelinIdentity.h>

#include "CameraTestSupport.h"

namespace tovelin::extension {
namespace {

// Checks the camera through the host's view of it, without the manual clock, since no test here
// steps time.
class PublishedCameraTest : public CameraTest {
 protected:
  PublishedCameraTest() : CameraTest(/*manualClock=*/false) {}
  const CMIOExtensionDevice& device() { return *camera_->deviceSource()->device(); }
};

TEST_F(PublishedCameraTest, PublishesOneDeviceWithTheOutputStreamFirstThenTheSink) {
  EXPECT_EQ(host_.publishCount(), 1);
  EXPECT_EQ(host_.provider(), camera_->provider());
  auto devices = host_.publishedDevices();
  // The list is indexed next, so a wrong size has to end the test here; EXPECT would carry on and
  // could read past the end.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, identity::kCameraName);
  EXPECT_EQ(devices[0].deviceID, identity::kDeviceUID);
  EXPECT_EQ(devices[0].legacyDeviceID, std::nullopt);

  struct Expected {
    const char* name;
    const char* id;
    CMIOExtensionStreamDirection direction;
  };
  // Order is part of the check: entry i is compared with published stream i, so swapping the two
  // streams fails even though both are present. The output stream carries the camera's own name,
  // the sink a separate one.
  const Expected expected[] = {
      {identity::kCameraName, identity::kSourceStreamUID, CMIOExtensionStreamDirectionSource},
      {identity::kSinkStreamName, identity::kSinkStreamUID, CMIOExtensionStreamDirectionSink},
  };
  ASSERT_EQ(devices[0].streams.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].name);
    const auto& stream = devices[0].streams[i];
    EXPECT_EQ(stream.name, expected[i].name);
    EXPECT_EQ(stream.streamID, expected[i].id);
    EXPECT_EQ(stream.direction, expected[i].direction);
    EXPECT_EQ(stream.clockType, CMIOExtensionStreamClockTypeHostTime);
  }
  // Each framework object answers through the source that built it.
  EXPECT_EQ(devices[0].device->source().get(), camera_->deviceSource().get());
  // Compares addresses, so an equal but separately built source would not pass.
  EXPECT_EQ(devices[0].streams[0].stream->source().get(), &outputSource());
  EXPECT_EQ(devices[0].streams[1].stream->source().get(), &sinkSource());
}

TEST_F(PublishedCameraTest, IdentityConstantsAreBuiltOnceWithTheirOwnValues) {
  // Pairs each accessor function with its expected text, so one loop covers the three identifiers
  // and a mix-up between two of them shows as a wrong string.
  const std::pair<const std::shared_ptr<NSUUID>& (*)(), const char*> constants[] = {
      {&sinkStreamID, identity::kSinkStreamUID},
      {&deviceID, identity::kDeviceUID},
      {&sourceStreamID, identity::kSourceStreamUID},
  };
  for (const auto& [constant, text] : constants) {
    SCOPED_TRACE(text);
    ASSERT_NE(constant(), nullptr);
    EXPECT_EQ(constant()->UUIDString()->str(), text);
    // The accessor is called twice and the pointers compared: a UUID built anew on each call would
    // have equal text but another address.
    EXPECT_EQ(constant().get(), constant().get());
  }
}

TEST_F(PublishedCameraTest, EachQueueIsUserInteractiveAndLabelledFromTheIdentifierPrefix) {
  const std::pair<const dispatch_queue_t*, std::string> queues[] = {
      {&routing().outputQueue, std::string(identity::kIdentifierPrefix) + ".camera.output"},
      {&TovelinCameraTestAccess::queue(outputSource()),
       std::string(identity::kIdentifierPrefix) + ".camera.source"},
      {&TovelinCameraTestAccess::queue(sinkSource()),
       std::string(identity::kIdentifierPrefix) + ".camera.sink"},
  };
  for (const auto& [queue, label] : queues) {
    EXPECT_EQ(dispatch_queue_get_label(*queue), label);
    // Starts at -1 so that the check for 0 below proves the call wrote a value.
    int relativePriority = -1;
    EXPECT_EQ(dispatch_queue_get_qos_class(*queue, &relativePriority), QOS_CLASS_USER_INTERACTIVE);
    EXPECT_EQ(relativePriority, 0);
  }
}

// An empty optional means the property must be absent from the answer, not present with an empty
// string.
struct ProviderQuery {
  const char* name;
  CMIOExtensionPropertySet requested;
  std::optional<std::string> expectedName;
  std::optional<std::string> expectedManufacturer;
};

class ProviderQueryTest : public PublishedCameraTest,
                          public ::testing::WithParamInterface<ProviderQuery> {};

// One request set goes in, and both properties are checked whether requested or not, so an extra
// value fails just as a missing one does.
TEST_P(ProviderQueryTest, CarriesOnlyTheRequestedKeys) {
  NSErrorPtr error;
  auto answer = host_.providerProperties(GetParam().requested, &error);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(answer->name(), GetParam().expectedName);
  EXPECT_EQ(answer->manufacturer(), GetParam().expectedManufacturer);
}

// The last case mixes in a device key and a stream key: the provider must ignore them without an
// error and still return its own two values.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProviderQueryTest,
    ::testing::Values(
        ProviderQuery{"Nothing", {}, std::nullopt, std::nullopt},
        ProviderQuery{"ManufacturerAlone",
                      {CMIOExtensionPropertyProviderManufacturer},
                      std::nullopt,
                      identity::kProductName},
        ProviderQuery{
            "NameAlone", {CMIOExtensionPropertyProviderName}, identity::kCameraName, std::nullopt},
        ProviderQuery{"BothAndForeignKeys",
                      {CMIOExtensionPropertyProviderName, CMIOExtensionPropertyProviderManufacturer,
                       CMIOExtensionPropertyDeviceModel, CMIOExtensionPropertyStreamFrameDuration},
                      identity::kCameraName,
                      identity::kProductName}),
    [](const auto& info) { return info.param.name; });

// expectedSuspended is an optional bool so that false, asked for and not suspended, stays distinct
// from empty, not asked for.
struct DeviceQuery {
  const char* name;
  CMIOExtensionPropertySet requested;
  std::optional<int32_t> expectedTransportType;
  std::optional<std::string> expectedModel;
  std::optional<bool> expectedSuspended;
};

class DeviceQueryTest : public PublishedCameraTest,
                        public ::testing::WithParamInterface<DeviceQuery> {};

// Same pattern as for the provider: absent properties compare as std::nullopt, and foreign keys
// must not produce an error.
TEST_P(DeviceQueryTest, CarriesOnlyTheRequestedKeys) {
  NSErrorPtr error;
  auto answer = host_.deviceProperties(device(), GetParam().requested, &error);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(answer->transportType(), GetParam().expectedTransportType);
  EXPECT_EQ(answer->model(), GetParam().expectedModel);
  EXPECT_EQ(answer->suspended(), GetParam().expectedSuspended);
}

// The model is the product name followed by a fixed suffix. ModelAlone and ModelAndForeignKeys
// expect the same answer, which shows that the provider and stream keys add nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceQueryTest,
    ::testing::Values(
        DeviceQuery{"Nothing", {}, std::nullopt, std::nullopt, std::nullopt},
        DeviceQuery{"ModelAlone",
                    {CMIOExtensionPropertyDeviceModel},
                    std::nullopt,
                    std::string(identity::kProductName) + " Virtual Camera",
                    std::nullopt},
        DeviceQuery{"ModelAndForeignKeys",
                    {CMIOExtensionPropertyDeviceModel, CMIOExtensionPropertyProviderName,
                     CMIOExtensionPropertyStreamActiveFormatIndex},
                    std::nullopt,
                    std::string(identity::kProductName) + " Virtual Camera",
                    std::nullopt},
        DeviceQuery{"All",
                    {CMIOExtensionPropertyDeviceTransportType, CMIOExtensionPropertyDeviceModel,
                     CMIOExtensionPropertyDeviceIsSuspended},
                    1986622068,
                    std::string(identity::kProductName) + " Virtual Camera",
                    false}),
    [](const auto& info) { return info.param.name; });

// Compares whole sets, so an additional property fails as surely as a missing one.
TEST_F(PublishedCameraTest, AvailablePropertiesAreExactlyThePublishedOnes) {
  EXPECT_EQ(host_.providerAvailableProperties(),
            (CMIOExtensionPropertySet{CMIOExtensionPropertyProviderName,
                                      CMIOExtensionPropertyProviderManufacturer}));
  EXPECT_EQ(host_.deviceAvailableProperties(device()),
            (CMIOExtensionPropertySet{CMIOExtensionPropertyDeviceTransportType,
                                      CMIOExtensionPropertyDeviceModel,
                                      CMIOExtensionPropertyDeviceIsSuspended}));
}

TEST_F(PublishedCameraTest, SettingPropertiesSucceedsAndChangesNothing) {
  // The change carries values that differ from the published ones, true against false and another
  // model, so the read-back would expose one that took hold.
  auto deviceChange = CMIOExtensionDeviceProperties::devicePropertiesWithDictionary({});
  deviceChange->setSuspended(true);
  deviceChange->setModel("Another Model");
  NSErrorPtr error;
  // Success with no effect is the contract: the caller gets no error, and the device goes on
  // reporting its fixed values.
  EXPECT_TRUE(host_.setDeviceProperties(device(), deviceChange, &error));
  EXPECT_EQ(error, nullptr);
  auto deviceAnswer = host_.deviceProperties(
      device(), {CMIOExtensionPropertyDeviceIsSuspended, CMIOExtensionPropertyDeviceModel});
  // An empty optional does not equal false, so this also proves the property was returned.
  EXPECT_EQ(deviceAnswer->suspended(), false);
  EXPECT_EQ(deviceAnswer->model(), std::string(identity::kProductName) + " Virtual Camera");

  auto providerChange = CMIOExtensionProviderProperties::providerPropertiesWithDictionary({});
  providerChange->setName("Another Camera");
  providerChange->setManufacturer("Someone");
  EXPECT_TRUE(host_.setProviderProperties(providerChange, &error));
  // error is shared by both calls and not reset between them; it is still null here only if
  // neither call set it.
  EXPECT_EQ(error, nullptr);
  auto providerAnswer = host_.providerProperties(
      {CMIOExtensionPropertyProviderName, CMIOExtensionPropertyProviderManufacturer});
  EXPECT_EQ(providerAnswer->name(), identity::kCameraName);
  EXPECT_EQ(providerAnswer->manufacturer(), identity::kProductName);
}

TEST_F(PublishedCameraTest, EveryClientConnectsAndStrayDisconnectsHaveNoEffect) {
  auto stranger = host_.makeClient();
  host_.disconnectClient(stranger);  // never connected
  // Disconnecting a client that never connected must do no harm, so the five connections that
  // follow still have to succeed.
  std::vector<std::shared_ptr<CMIOExtensionClient>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(host_.makeClient("client." + std::to_string(i)));
    NSErrorPtr error;
    EXPECT_TRUE(host_.connectClient(clients.back(), &error));
    EXPECT_EQ(error, nullptr);
  }
  for (const auto& client : clients) host_.disconnectClient(client);
  for (const auto& client : clients) host_.disconnectClient(client);  // twice
  // Connecting again after two disconnects shows that the surplus one left nothing behind that
  // blocks the client.
  EXPECT_TRUE(host_.connectClient(clients.front()));
  // Clients are told apart by their identifiers.
  EXPECT_FALSE(clients[0]->clientID()->isEqual(*clients[1]->clientID()));
}

}  // namespace
}  // namespace tovelin::extension
