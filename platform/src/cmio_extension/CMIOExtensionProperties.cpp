// Property names and the three properties objects.
//
// A properties object built from a dictionary takes the values of the keys
// it knows, written as text (numbers in decimal, Booleans as "true"/"false"
// or "1"/"0", times as "value/timescale"); values that do not parse and keys
// it does not know are left out. Not thread-safe: each object belongs to the
// call that built it.
#include <CoreMediaIO/CMIOExtension.h>

#include <charconv>
#include <string_view>

// A const at namespace scope is visible to other files only if an earlier declaration makes it
// extern, so these definitions depend on the header included above. Each value repeats its own
// identifier, and dictionaries are looked up by it.
const CMIOExtensionProperty CMIOExtensionPropertyProviderName = "CMIOExtensionPropertyProviderName";
const CMIOExtensionProperty CMIOExtensionPropertyProviderManufacturer =
    "CMIOExtensionPropertyProviderManufacturer";
const CMIOExtensionProperty CMIOExtensionPropertyDeviceModel = "CMIOExtensionPropertyDeviceModel";
const CMIOExtensionProperty CMIOExtensionPropertyDeviceIsSuspended =
    "CMIOExtensionPropertyDeviceIsSuspended";
const CMIOExtensionProperty CMIOExtensionPropertyDeviceTransportType =
    "CMIOExtensionPropertyDeviceTransportType";
const CMIOExtensionProperty CMIOExtensionPropertyDeviceLinkedCoreAudioDeviceUID =
    "CMIOExtensionPropertyDeviceLinkedCoreAudioDeviceUID";
const CMIOExtensionProperty CMIOExtensionPropertyStreamActiveFormatIndex =
    "CMIOExtensionPropertyStreamActiveFormatIndex";
const CMIOExtensionProperty CMIOExtensionPropertyStreamFrameDuration =
    "CMIOExtensionPropertyStreamFrameDuration";
const CMIOExtensionProperty CMIOExtensionPropertyStreamMaxFrameDuration =
    "CMIOExtensionPropertyStreamMaxFrameDuration";
const CMIOExtensionProperty CMIOExtensionPropertyStreamSinkBufferQueueSize =
    "CMIOExtensionPropertyStreamSinkBufferQueueSize";
const CMIOExtensionProperty CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup =
    "CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup";
const CMIOExtensionProperty CMIOExtensionPropertyStreamSinkBufferUnderrunCount =
    "CMIOExtensionPropertyStreamSinkBufferUnderrunCount";
const CMIOExtensionProperty CMIOExtensionPropertyStreamSinkEndOfData =
    "CMIOExtensionPropertyStreamSinkEndOfData";

namespace {

// The text of `key`, if the dictionary holds a state for it.
std::optional<std::string_view> textOf(const CMIOExtensionPropertyStateMap& dictionary,
                                       const CMIOExtensionProperty& key) {
  // A missing key and a null state count alike as no text, while an empty text is still a text:
  // stringOf passes it on and the number parsers refuse it.
  auto found = dictionary.find(key);
  if (found == dictionary.end() || !found->second) return std::nullopt;
  // The view does not own the characters, so callers parse or copy them before they return.
  return std::string_view(found->second->value());
}

// The whole text as one integer of type T, or nothing.
template <class T>
std::optional<T> parseInteger(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars skips no blanks and takes no plus sign. "1x" stops at the x and is refused, as is a
  // number outside T, such as "4294967296" for uint32_t; so is "-1" there, because a minus counts
  // only for signed types.
  if (error != std::errc() || stop != end || text.empty()) return std::nullopt;
  return value;
}

// T cannot be deduced from the arguments, so each caller names it and thereby sets the accepted
// range.
template <class T>
std::optional<T> integerOf(const CMIOExtensionPropertyStateMap& dictionary,
                           const CMIOExtensionProperty& key) {
  auto text = textOf(dictionary, key);
  return text ? parseInteger<T>(*text) : std::nullopt;
}

// The comparison is exact, so "True" or "yes" yields no value rather than false, and the property
// then counts as absent.
std::optional<bool> booleanOf(const CMIOExtensionPropertyStateMap& dictionary,
                              const CMIOExtensionProperty& key) {
  auto text = textOf(dictionary, key);
  if (!text) return std::nullopt;
  if (*text == "true" || *text == "1") return true;
  if (*text == "false" || *text == "0") return false;
  return std::nullopt;
}

// "value/timescale" with a positive timescale; kCMTimeInvalid otherwise.
CMTime timeOf(const CMIOExtensionPropertyStateMap& dictionary, const CMIOExtensionProperty& key) {
  auto text = textOf(dictionary, key);
  if (!text) return kCMTimeInvalid;
  // Splits at the first slash: "1/30" gives 1 and 30, while "1/2/3" leaves "2/3" as the timescale,
  // which does not parse.
  auto slash = text->find('/');
  if (slash == std::string_view::npos) return kCMTimeInvalid;
  auto value = parseInteger<int64_t>(text->substr(0, slash));
  auto timescale = parseInteger<int32_t>(text->substr(slash + 1));
  // Zero and negative timescales are refused, so "1/0" is invalid; the value itself may be zero or
  // negative.
  if (!value || !timescale || *timescale <= 0) return kCMTimeInvalid;
  return CMTimeMake(*value, *timescale);
}

std::optional<std::string> stringOf(const CMIOExtensionPropertyStateMap& dictionary,
                                    const CMIOExtensionProperty& key) {
  auto text = textOf(dictionary, key);
  return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

}  // namespace

// Each setter gets the text found or an empty optional, so a missing key leaves its property unset
// instead of failing the call.
std::shared_ptr<CMIOExtensionProviderProperties>
CMIOExtensionProviderProperties::providerPropertiesWithDictionary(
    const CMIOExtensionPropertyStateMap& propertiesDictionary) {
  auto properties = std::make_shared<CMIOExtensionProviderProperties>();
  properties->setName(stringOf(propertiesDictionary, CMIOExtensionPropertyProviderName));
  properties->setManufacturer(
      stringOf(propertiesDictionary, CMIOExtensionPropertyProviderManufacturer));
  return properties;
}

// Built anew from the fields on each call, so values set after construction count too. An empty
// name is present; only an unset one is not.
CMIOExtensionPropertySet CMIOExtensionProviderProperties::presentProperties() const {
  CMIOExtensionPropertySet present;
  if (name_) present.insert(CMIOExtensionPropertyProviderName);
  if (manufacturer_) present.insert(CMIOExtensionPropertyProviderManufacturer);
  return present;
}

std::shared_ptr<CMIOExtensionDeviceProperties>
CMIOExtensionDeviceProperties::devicePropertiesWithDictionary(
    const CMIOExtensionPropertyStateMap& propertiesDictionary) {
  auto properties = std::make_shared<CMIOExtensionDeviceProperties>();
  properties->setModel(stringOf(propertiesDictionary, CMIOExtensionPropertyDeviceModel));
  properties->setSuspended(booleanOf(propertiesDictionary, CMIOExtensionPropertyDeviceIsSuspended));
  // Read as int32_t, so a decimal above 2147483647 is left out.
  properties->setTransportType(
      integerOf<int32_t>(propertiesDictionary, CMIOExtensionPropertyDeviceTransportType));
  return properties;
}

CMIOExtensionPropertySet CMIOExtensionDeviceProperties::presentProperties() const {
  CMIOExtensionPropertySet present;
  if (model_) present.insert(CMIOExtensionPropertyDeviceModel);
  // Tests whether a value is set, not what it is: a device with suspended set to false still
  // reports the property.
  if (suspended_) present.insert(CMIOExtensionPropertyDeviceIsSuspended);
  if (transportType_) present.insert(CMIOExtensionPropertyDeviceTransportType);
  return present;
}

std::shared_ptr<CMIOExtensionStreamProperties>
CMIOExtensionStreamProperties::streamPropertiesWithDictionary(
    const CMIOExtensionPropertyStateMap& propertiesDictionary) {
  auto properties = std::make_shared<CMIOExtensionStreamProperties>();
  // Signed, so "-1" is accepted here; nothing in this function compares the index with a list of
  // formats.
  properties->setActiveFormatIndex(
      integerOf<NSInteger>(propertiesDictionary, CMIOExtensionPropertyStreamActiveFormatIndex));
  // Times have no optional wrapper; kCMTimeInvalid stands for a missing or unreadable one, and
  // presentProperties tests validity instead.
  properties->setFrameDuration(
      timeOf(propertiesDictionary, CMIOExtensionPropertyStreamFrameDuration));
  properties->setMaxFrameDuration(
      timeOf(propertiesDictionary, CMIOExtensionPropertyStreamMaxFrameDuration));
  // Unsigned 32-bit: "0" is taken and "-1" is dropped.
  properties->setSinkBufferQueueSize(
      integerOf<uint32_t>(propertiesDictionary, CMIOExtensionPropertyStreamSinkBufferQueueSize));
  properties->setSinkBuffersRequiredForStartup(integerOf<uint32_t>(
      propertiesDictionary, CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup));
  return properties;
}

CMIOExtensionPropertySet CMIOExtensionStreamProperties::presentProperties() const {
  CMIOExtensionPropertySet present;
  if (activeFormatIndex_) present.insert(CMIOExtensionPropertyStreamActiveFormatIndex);
  if (CMTIME_IS_VALID(frameDuration_)) present.insert(CMIOExtensionPropertyStreamFrameDuration);
  if (CMTIME_IS_VALID(maxFrameDuration_)) {
    present.insert(CMIOExtensionPropertyStreamMaxFrameDuration);
  }
  if (sinkBufferQueueSize_) present.insert(CMIOExtensionPropertyStreamSinkBufferQueueSize);
  if (sinkBuffersRequiredForStartup_) {
    present.insert(CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup);
  }
  return present;
}
