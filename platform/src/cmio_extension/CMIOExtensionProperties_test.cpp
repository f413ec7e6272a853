/*
 * Checks how text from a dictionary becomes typed provider, device and stream properties, and how
 * presentProperties reports which of them are set. The helper wraps each string in a state object,
 * the factories parse it, and the tests read it back through getters or compare the whole set.
 * Some values come in through setters instead, which shows that presence follows the current
 * fields and not the dictionary the object was built from. A parameterised suite covers stream
 * texts that do and do not parse.
 */
#include <CoreMediaIO/CMIOExtension.h>
#include <gtest/gtest.h>

namespace {

// Wraps plain strings as the shared state objects that the factories expect. With a repeated key
// the later entry wins, because operator[] assigns over the first.
CMIOExtensionPropertyStateMap dictionary(
    std::initializer_list<std::pair<CMIOExtensionProperty, std::string>> entries) {
  CMIOExtensionPropertyStateMap map;
  for (const auto& [key, value] : entries) {
    map[key] = std::make_shared<CMIOExtensionPropertyState>(value);
  }
  return map;
}

TEST(PropertyNamesTest, EachValueIsItsOwnName) {
  // The pairs hold the constants' addresses, so each must have a definition to link against, and a
  // new constant needs its own row here to be covered.
  const std::pair<const CMIOExtensionProperty*, const char*> names[] = {
      {&CMIOExtensionPropertyProviderName, "CMIOExtensionPropertyProviderName"},
      {&CMIOExtensionPropertyProviderManufacturer, "CMIOExtensionPropertyProviderManufacturer"},
      {&CMIOExtensionPropertyDeviceModel, "CMIOExtensionPropertyDeviceModel"},
      {&CMIOExtensionPropertyDeviceIsSuspended, "CMIOExtensionPropertyDeviceIsSuspended"},
      {&CMIOExtensionPropertyDeviceTransportType, "CMIOExtensionPropertyDeviceTransportType"},
      {&CMIOExtensionPropertyDeviceLinkedCoreAudioDeviceUID,
       "CMIOExtensionPropertyDeviceLinkedCoreAudioDeviceUID"},
      {&CMIOExtensionPropertyStreamActiveFormatIndex,
       "CMIOExtensionPropertyStreamActiveFormatIndex"},
      {&CMIOExtensionPropertyStreamFrameDuration, "CMIOExtensionPropertyStreamFrameDuration"},
      {&CMIOExtensionPropertyStreamMaxFrameDuration, "CMIOExtensionPropertyStreamMaxFrameDuration"},
      {&CMIOExtensionPropertyStreamSinkBufferQueueSize,
       "CMIOExtensionPropertyStreamSinkBufferQueueSize"},
      {&CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup,
       "CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup"},
      {&CMIOExtensionPropertyStreamSinkBufferUnderrunCount,
       "CMIOExtensionPropertyStreamSinkBufferUnderrunCount"},
      {&CMIOExtensionPropertyStreamSinkEndOfData, "CMIOExtensionPropertyStreamSinkEndOfData"},
  };
  for (const auto& [key, text] : names) EXPECT_EQ(*key, text);
}

TEST(PropertiesTest, AnEmptyDictionaryGivesAnObjectWithNothingPresent) {
  EXPECT_TRUE(CMIOExtensionProviderProperties::providerPropertiesWithDictionary({})
                  ->presentProperties()
                  .empty());
  EXPECT_TRUE(CMIOExtensionDeviceProperties::devicePropertiesWithDictionary({})
                  ->presentProperties()
                  .empty());
  auto stream = CMIOExtensionStreamProperties::streamPropertiesWithDictionary({});
  EXPECT_TRUE(stream->presentProperties().empty());
  // A time has no empty optional, so absence is an invalid CMTime.
  EXPECT_TRUE(CMTIME_IS_INVALID(stream->frameDuration()));
}

TEST(PropertiesTest, PresentPropertiesNameExactlyTheSetValues) {
  auto provider = CMIOExtensionProviderProperties::providerPropertiesWithDictionary({});
  provider->setManufacturer("Maker");
  EXPECT_EQ(provider->presentProperties(),
            CMIOExtensionPropertySet{CMIOExtensionPropertyProviderManufacturer});

  auto device = CMIOExtensionDeviceProperties::devicePropertiesWithDictionary({});
  device->setSuspended(false);  // false is a value, not an absence
  device->setTransportType(1);
  EXPECT_EQ(device->presentProperties(),
            (CMIOExtensionPropertySet{CMIOExtensionPropertyDeviceIsSuspended,
                                      CMIOExtensionPropertyDeviceTransportType}));

  auto stream = CMIOExtensionStreamProperties::streamPropertiesWithDictionary({});
  // Zero is a set value, like false above. The maximum frame duration is not touched and so must
  // be missing from the expected set.
  stream->setActiveFormatIndex(0);
  stream->setFrameDuration(CMTimeMake(1, 30));
  stream->setSinkBuffersRequiredForStartup(1);
  EXPECT_EQ(stream->presentProperties(),
            (CMIOExtensionPropertySet{CMIOExtensionPropertyStreamActiveFormatIndex,
                                      CMIOExtensionPropertyStreamFrameDuration,
                                      CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup}));
  // An empty optional unsets the property again; the check looks at this one name and leaves the
  // other two aside.
  stream->setActiveFormatIndex(std::nullopt);
  EXPECT_EQ(stream->presentProperties().count(CMIOExtensionPropertyStreamActiveFormatIndex), 0u);
}

// One row feeds two separate keys: an index text with the value expected, where nullopt means left
// out, and a duration text with its expected validity.
struct StreamDictionaryCase {
  const char* name;
  std::string activeFormatIndex;
  std::optional<NSInteger> expectedIndex;
  std::string frameDuration;
  bool durationValid;
};

class StreamDictionaryTest : public ::testing::TestWithParam<StreamDictionaryCase> {};

TEST_P(StreamDictionaryTest, TakesWhatParsesAndLeavesOutTheRest) {
  const auto& param = GetParam();
  // The unknown key is added in each case to show that it neither fails the call nor disturbs the
  // others.
  auto properties = CMIOExtensionStreamProperties::streamPropertiesWithDictionary(
      dictionary({{CMIOExtensionPropertyStreamActiveFormatIndex, param.activeFormatIndex},
                  {CMIOExtensionPropertyStreamFrameDuration, param.frameDuration},
                  {"UnknownKey", "1"}}));
  EXPECT_EQ(properties->activeFormatIndex(), param.expectedIndex);
  EXPECT_EQ(CMTIME_IS_VALID(properties->frameDuration()), param.durationValid);
}

// The bad texts differ by reason: "1/0" has a zero timescale, "1" has no slash, "1x" has text
// after the number. The names become part of the test names, so they must be unique and free of
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamDictionaryTest,
    ::testing::Values(StreamDictionaryCase{"Zero", "0", 0, "1/30", true},
                      StreamDictionaryCase{"Negative", "-1", -1, "1/30", true},
                      StreamDictionaryCase{"NotANumber", "one", std::nullopt, "1/0", false},
                      StreamDictionaryCase{"TrailingText", "1x", std::nullopt, "1", false},
                      StreamDictionaryCase{"Empty", "", std::nullopt, "", false}),
    [](const auto& info) { return info.param.name; });

TEST(PropertiesTest, ProviderAndDeviceDictionariesCarryTheirValues) {
  auto provider = CMIOExtensionProviderProperties::providerPropertiesWithDictionary(
      dictionary({{CMIOExtensionPropertyProviderName, "Name"}}));
  EXPECT_EQ(provider->name(), "Name");
  // The dictionary held only a name, so the manufacturer stays unset rather than becoming an empty
  // string.
  EXPECT_EQ(provider->manufacturer(), std::nullopt);

  auto device = CMIOExtensionDeviceProperties::devicePropertiesWithDictionary(
      dictionary({{CMIOExtensionPropertyDeviceIsSuspended, "true"},
                  {CMIOExtensionPropertyDeviceTransportType, "1986622068"},
                  {CMIOExtensionPropertyDeviceModel, "Model"}}));
  EXPECT_EQ(device->suspended(), true);
  // 1986622068 fits in int32_t, whose largest value is 2147483647; the text is parsed as plain
  // decimal.
  EXPECT_EQ(device->transportType(), 1986622068);
  EXPECT_EQ(device->model(), "Model");
}

}  // namespace
