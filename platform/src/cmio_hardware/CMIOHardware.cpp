// The CoreMediaIO device calls. Every answer comes from camerad at the time
// of the call (a device that vanished is gone at once); with camerad
// unreachable the system object lists no devices and every other object is
// unknown.
//
// Property values: lists of object ids or Float64 rates (written as whole
// entries, as many as the buffer holds), strings, format descriptions and
// arrays of them (a new CF object the caller releases, needing room for one
// reference), UInt32 numbers and Float64 rates. A buffer too small for a
// single value fails with kCMIOHardwareBadPropertySizeError.
#include <CoreMediaIO/CMIOHardware.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cmio_hardware/PropertyListeners.h"
#include "cmio_hardware/StreamQueues.h"
#include "core/Faults.h"
#include "transport/CameraClient.h"

namespace {

using platform::protocol::ObjectDescription;
using platform::protocol::ObjectType;

using platform::protocol::PublishedFormat;

// One property's answer in plain C++ values, filled by lookUp() and written out by
// CMIOObjectGetPropertyData(). `kind` tells which field counts. Rate and Format use the first
// entry of their list, so code that sets these kinds must supply at least one. No CF object is
// made at this stage, so a call that asks only for the size or for existence has nothing to
// release.
struct PropertyValue {
  enum class Kind { IdList, String, Number, Rate, RateList, Format, FormatList };
  Kind kind = Kind::Number;
  std::vector<UInt32> ids;
  std::string text;
  UInt32 number = 0;
  std::vector<Float64> rates;
  std::vector<PublishedFormat> formats;

  // Bytes needed for the whole value. Lists grow with their entries: 3 ids give 12 bytes, 2 rates
  // give 16, an empty list gives 0. Strings and format values take one CF reference whatever their
  // length, so an array of formats needs no more room than a single one.
  UInt32 size() const {
    switch (kind) {
      case Kind::IdList:
        return static_cast<UInt32>(ids.size() * sizeof(UInt32));
      case Kind::String:
      case Kind::Format:
      case Kind::FormatList:
        return sizeof(CFTypeRef);
      case Kind::Number:
        return sizeof(UInt32);
      case Kind::Rate:
        return sizeof(Float64);
      case Kind::RateList:
        return static_cast<UInt32>(rates.size() * sizeof(Float64));
    }
    return 0;
  }
};

PropertyValue rateList(std::vector<Float64> rates) {
  PropertyValue value;
  value.kind = PropertyValue::Kind::RateList;
  value.rates = std::move(rates);
  return value;
}

PropertyValue formatValue(PropertyValue::Kind kind, std::vector<PublishedFormat> formats) {
  PropertyValue value;
  value.kind = kind;
  value.formats = std::move(formats);
  return value;
}

// Frames per second are timescale over value: a frame duration of 1001/30000 gives about 29.97. An
// invalid duration, or one whose value is zero or negative, gives 0, which ratesOf() leaves out.
Float64 rateOf(CMTime frameDuration) {
  if (CMTIME_IS_INVALID(frameDuration) || frameDuration.value <= 0) return 0;
  return static_cast<Float64>(frameDuration.timescale) / static_cast<Float64>(frameDuration.value);
}

// The rates a format supports, fastest first: its shortest and its longest
// frame duration.
std::vector<Float64> ratesOf(const PublishedFormat& format) {
  std::vector<Float64> rates;
  for (CMTime duration : {format.minFrameDuration, format.maxFrameDuration}) {
    Float64 rate = rateOf(duration);
    // A fixed-rate format has equal shortest and longest durations and gets one entry instead of
    // two. The comparison is on the computed rates, so 1/30 and 2/60 both become 30 and count as
    // the same.
    if (rate > 0 && std::find(rates.begin(), rates.end(), rate) == rates.end())
      rates.push_back(rate);
  }
  std::sort(rates.begin(), rates.end(), std::greater<>());
  return rates;
}

// A new description of one published format, or null.
CMFormatDescriptionRef createDescription(const PublishedFormat& format) {
  CMVideoFormatDescriptionRef description = nullptr;
  if (CMVideoFormatDescriptionCreate(
          kCFAllocatorDefault, format.pixelFormat, static_cast<int32_t>(format.width),
          static_cast<int32_t>(format.height), nullptr, &description) != noErr) {
    return nullptr;
  }
  return description;
}

// A new array of the formats' descriptions, or null.
CFArrayRef createDescriptionArray(const std::vector<PublishedFormat>& formats) {
  std::vector<const void*> descriptions;
  for (const auto& format : formats) {
    CMFormatDescriptionRef description = createDescription(format);
    // Stopping early leaves fewer descriptions than formats, so the size check below yields null
    // instead of an array that silently lacks a format. With no formats at all the sizes match at
    // 0 and an empty array is made.
    if (description == nullptr) break;
    descriptions.push_back(description);
  }
  CFArrayRef array = nullptr;
  if (descriptions.size() == formats.size()) {
    array = CFArrayCreate(kCFAllocatorDefault, descriptions.data(),
                          static_cast<CFIndex>(descriptions.size()), &kCFTypeArrayCallBacks);
  }
  // The array retains its entries through kCFTypeArrayCallBacks, so the references from
  // createDescription() are given up here. The loop also runs when no array was made, which frees
  // the descriptions created before a failure.
  for (const void* description : descriptions) CFRelease(description);
  return array;
}

PropertyValue idList(std::vector<UInt32> ids) {
  PropertyValue value;
  value.kind = PropertyValue::Kind::IdList;
  value.ids = std::move(ids);
  return value;
}

PropertyValue text(std::string string) {
  PropertyValue value;
  value.kind = PropertyValue::Kind::String;
  value.text = std::move(string);
  return value;
}

// Sets no kind because PropertyValue starts out as Number.
PropertyValue number(UInt32 n) {
  PropertyValue value;
  value.number = n;
  return value;
}

bool listedIn(const std::vector<UInt32>& scopes, CMIOObjectPropertyScope scope) {
  return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

// Answers one device selector from a description already fetched. Only the stream list looks at
// address.mScope; the other selectors give the same answer in every scope, and address.mElement is
// not consulted.
OSStatus deviceProperty(const ObjectDescription& device, const CMIOObjectPropertyAddress& address,
                        PropertyValue* value) {
  switch (address.mSelector) {
    case kCMIODevicePropertyDeviceUID:
      *value = text(device.uid);
      return kCMIOHardwareNoError;
    case kCMIOObjectPropertyName:
      *value = text(device.name);
      return kCMIOHardwareNoError;
    case kCMIOObjectPropertyManufacturer:
      *value = text(device.manufacturer);
      return kCMIOHardwareNoError;
    case kCMIODevicePropertyModelUID:
      *value = text(device.model);
      return kCMIOHardwareNoError;
    case kCMIODevicePropertyTransportType:
      *value = number(device.transportType);
      return kCMIOHardwareNoError;
    case kCMIODevicePropertyDeviceIsRunningSomewhere:
      *value = number(device.runningSomewhere ? 1 : 0);
      return kCMIOHardwareNoError;
    case kCMIODevicePropertyDeviceIsAlive:
      // A device that went away is no longer found at all.
      *value = number(1);
      return kCMIOHardwareNoError;
    case kCMIODevicePropertyStreams: {
      // The global scope lists every stream; a direction scope those listed in it.
      std::vector<UInt32> ids;
      for (const auto& stream : device.streams) {
        // A stream listed in two scopes shows up under each of them, and one with an empty scope
        // list shows up only under the global scope. A scope that no stream is listed in gives an
        // empty list and success, not an error.
        if (address.mScope == kCMIOObjectPropertyScopeGlobal ||
            listedIn(stream.scopes, address.mScope)) {
          ids.push_back(stream.id);
        }
      }
      *value = idList(std::move(ids));
      return kCMIOHardwareNoError;
    }
    default:
      return kCMIOHardwareUnknownPropertyError;
  }
}

OSStatus streamProperty(const ObjectDescription& stream, const CMIOObjectPropertyAddress& address,
                        PropertyValue* value) {
  switch (address.mSelector) {
    case kCMIOObjectPropertyName:
      *value = text(stream.name);
      return kCMIOHardwareNoError;
    case kCMIOStreamPropertyDirection:
      // Seen from a client: the camera's picture comes in, a sink goes out.
      *value = number(stream.direction == platform::protocol::StreamDirection::Source ? 1 : 0);
      return kCMIOHardwareNoError;
    case kCMIOStreamPropertyFormatDescription:
      if (stream.formats.empty()) return kCMIOHardwareUnknownPropertyError;
      *value = formatValue(PropertyValue::Kind::Format, {stream.formats.front()});
      return kCMIOHardwareNoError;
    case kCMIOStreamPropertyFormatDescriptions:
      *value = formatValue(PropertyValue::Kind::FormatList, stream.formats);
      return kCMIOHardwareNoError;
    case kCMIOStreamPropertyFrameRate: {
      if (stream.formats.empty()) return kCMIOHardwareUnknownPropertyError;
      auto rates = ratesOf(stream.formats.front());
      if (rates.empty()) return kCMIOHardwareUnknownPropertyError;
      value->kind = PropertyValue::Kind::Rate;
      value->rates = {rates.front()};
      return kCMIOHardwareNoError;
    }
    case kCMIOStreamPropertyFrameRates:
      *value = rateList(stream.formats.empty() ? std::vector<Float64>{}
                                               : ratesOf(stream.formats.front()));
      return kCMIOHardwareNoError;
    default:
      return kCMIOHardwareUnknownPropertyError;
  }
}

// The device side's handlers must be in place before camerad can send
// anything for this process (credits may follow a start at once).
void prepareDeviceSide() {
  (void)platform::cmio_hardware::StreamQueues::shared();
  platform::cmio_hardware::PropertyListeners::shared().resumeWatching();
}

// The common path of the property calls: prepares the device side, checks the address, then
// fetches the object's description and lets its type choose between deviceProperty() and
// streamProperty(). Callers use *value only when the result is kCMIOHardwareNoError.
OSStatus lookUp(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                PropertyValue* value) {
  prepareDeviceSide();
  if (address == nullptr) return kCMIOHardwareIllegalOperationError;
  if (objectID == kCMIOObjectSystemObject) {
    // The system object is answered without describeObject() and knows this one selector; even its
    // name is an unknown property.
    if (address->mSelector != kCMIOHardwarePropertyDevices)
      return kCMIOHardwareUnknownPropertyError;
    // With camerad unreachable the machine simply has no devices.
    *value = idList(platform::transport::listDeviceIds().value_or(std::vector<UInt32>{}));
    return kCMIOHardwareNoError;
  }
  OSStatus status = kCMIOHardwareNoError;
  auto description = platform::transport::describeObject(objectID, &status);
  if (!description) return status;
  switch (description->type) {
    case ObjectType::Device:
      return deviceProperty(*description, *address, value);
    case ObjectType::Stream:
      return streamProperty(*description, *address, value);
    // The system object was handled above by its id, so a description of this type under another
    // id ends as a bad object.
    case ObjectType::System:
      break;
  }
  return kCMIOHardwareBadObjectError;
}

}  // namespace

// Does the full lookup and drops the value, so the answer follows the object's present state: a
// stream without formats does not have kCMIOStreamPropertyFormatDescription. A null address or an
// object that cannot be described gives false.
Boolean CMIOObjectHasProperty(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address) {
  PropertyValue value;
  return lookUp(objectID, address, &value) == kCMIOHardwareNoError;
}

OSStatus CMIOObjectGetPropertyDataSize(CMIOObjectID objectID,
                                       const CMIOObjectPropertyAddress* address, UInt32,
                                       const void*, UInt32* dataSize) {
  if (auto status = platform::takeFaultStatus("CMIOObjectGetPropertyDataSize")) {
    if (*status == kCMIOHardwareNoError && dataSize != nullptr) *dataSize = 0;
    return *status;
  }
  if (dataSize == nullptr) return kCMIOHardwareIllegalOperationError;
  PropertyValue value;
  if (OSStatus status = lookUp(objectID, address, &value); status != kCMIOHardwareNoError) {
    return status;
  }
  *dataSize = value.size();
  return kCMIOHardwareNoError;
}

OSStatus CMIOObjectGetPropertyData(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                   UInt32, const void*, UInt32 dataSize, UInt32* dataUsed,
                                   void* data) {
  // A fault may also name one selector ("CMIOObjectGetPropertyData:stm#"),
  // to fail one read of a longer walk. A no-object fault answers success,
  // writes nothing and reports its status as the bytes written, so a read
  // can look empty (0), ragged or overlong.
  std::optional<platform::Fault> fault = platform::takeFault("CMIOObjectGetPropertyData");
  if (!fault && address != nullptr) {
    const UInt32 selector = address->mSelector;
    const char code[] = {static_cast<char>(selector >> 24), static_cast<char>(selector >> 16),
                         static_cast<char>(selector >> 8), static_cast<char>(selector)};
    fault = platform::takeFault("CMIOObjectGetPropertyData:" + std::string(code, sizeof(code)));
  }
  if (fault) {
    if (fault->kind == platform_testing::FaultKind::Status) return fault->status;
    if (dataUsed != nullptr) *dataUsed = static_cast<UInt32>(fault->status);
    return kCMIOHardwareNoError;
  }
  if (dataUsed == nullptr || (data == nullptr && dataSize > 0)) {
    return kCMIOHardwareIllegalOperationError;
  }
  *dataUsed = 0;
  PropertyValue value;
  if (OSStatus status = lookUp(objectID, address, &value); status != kCMIOHardwareNoError) {
    return status;
  }
  switch (value.kind) {
    case PropertyValue::Kind::IdList: {
      size_t fits = std::min<size_t>(value.ids.size(), dataSize / sizeof(UInt32));
      if (fits > 0) std::memcpy(data, value.ids.data(), fits * sizeof(UInt32));
      *dataUsed = static_cast<UInt32>(fits * sizeof(UInt32));
      return kCMIOHardwareNoError;
    }
    case PropertyValue::Kind::String: {
      if (dataSize < sizeof(CFStringRef)) return kCMIOHardwareBadPropertySizeError;
      CFStringRef string =
          CFStringCreateWithCString(kCFAllocatorDefault, value.text.c_str(), kCFStringEncodingUTF8);
      if (string == nullptr) return kCMIOHardwareUnspecifiedError;
      std::memcpy(data, &string, sizeof(string));
      *dataUsed = sizeof(CFStringRef);
      return kCMIOHardwareNoError;
    }
    case PropertyValue::Kind::Number:
      if (dataSize < sizeof(UInt32)) return kCMIOHardwareBadPropertySizeError;
      std::memcpy(data, &value.number, sizeof(UInt32));
      *dataUsed = sizeof(UInt32);
      return kCMIOHardwareNoError;
    case PropertyValue::Kind::Rate:
      if (dataSize < sizeof(Float64)) return kCMIOHardwareBadPropertySizeError;
      std::memcpy(data, value.rates.data(), sizeof(Float64));
      *dataUsed = sizeof(Float64);
      return kCMIOHardwareNoError;
    case PropertyValue::Kind::RateList: {
      size_t fits = std::min<size_t>(value.rates.size(), dataSize / sizeof(Float64));
      if (fits > 0) std::memcpy(data, value.rates.data(), fits * sizeof(Float64));
      *dataUsed = static_cast<UInt32>(fits * sizeof(Float64));
      return kCMIOHardwareNoError;
    }
    case PropertyValue::Kind::Format:
    case PropertyValue::Kind::FormatList: {
      if (dataSize < sizeof(CFTypeRef)) return kCMIOHardwareBadPropertySizeError;
      CFTypeRef object = value.kind == PropertyValue::Kind::Format
                             ? static_cast<CFTypeRef>(createDescription(value.formats.front()))
                             : static_cast<CFTypeRef>(createDescriptionArray(value.formats));
      if (object == nullptr) return kCMIOHardwareUnspecifiedError;
      std::memcpy(data, &object, sizeof(object));
      *dataUsed = sizeof(CFTypeRef);
      return kCMIOHardwareNoError;
    }
  }
  return kCMIOHardwareUnspecifiedError;
}

OSStatus CMIOStreamCopyBufferQueue(CMIOStreamID streamID,
                                   CMIODeviceStreamQueueAlteredProc queueAlteredProc,
                                   void* queueAlteredRefCon, CMSimpleQueueRef* queue) {
  if (auto status = platform::takeFaultStatus("CMIOStreamCopyBufferQueue")) {
    if (*status == kCMIOHardwareNoError && queue != nullptr) *queue = nullptr;
    return *status;
  }
  if (queue == nullptr) return kCMIOHardwareIllegalOperationError;
  *queue = nullptr;
  auto& queues = platform::cmio_hardware::StreamQueues::shared();
  if (queueAlteredProc == nullptr) {
    // Ending a registration works even when the stream has vanished meanwhile.
    if (CMSimpleQueueRef ended = queues.end(streamID)) {
      *queue = ended;
      return kCMIOHardwareNoError;
    }
  }
  OSStatus status = kCMIOHardwareNoError;
  auto description = platform::transport::describeObject(streamID, &status);
  if (!description) return status;
  if (description->type != ObjectType::Stream) return kCMIOHardwareBadStreamError;
  if (queueAlteredProc == nullptr) {
    // Nothing was registered: the caller still gets a queue of its own.
    return CMSimpleQueueCreate(kCFAllocatorDefault,
                               platform::cmio_hardware::StreamQueues::kQueueCapacity, queue);
  }
  return queues.registerCallback(streamID, description->direction, queueAlteredProc,
                                 queueAlteredRefCon, queue);
}

OSStatus CMIODeviceStartStream(CMIODeviceID deviceID, CMIOStreamID streamID) {
  if (auto status = platform::takeFaultStatus("CMIODeviceStartStream")) return *status;
  prepareDeviceSide();
  return platform::transport::startStream(deviceID, streamID);
}

OSStatus CMIODeviceStopStream(CMIODeviceID deviceID, CMIOStreamID streamID) {
  if (auto status = platform::takeFaultStatus("CMIODeviceStopStream")) return *status;
  OSStatus status = platform::transport::stopStream(deviceID, streamID);
  platform::cmio_hardware::StreamQueues::shared().streamStopped(streamID);
  return status;
}

OSStatus CMIOObjectAddPropertyListener(CMIOObjectID objectID,
                                       const CMIOObjectPropertyAddress* address,
                                       CMIOObjectPropertyListenerProc listener, void* clientData) {
  if (auto status = platform::takeFaultStatus("CMIOObjectAddPropertyListener")) return *status;
  prepareDeviceSide();
  return platform::cmio_hardware::PropertyListeners::shared().addProc(objectID, address, listener,
                                                                      clientData);
}

// Removal has neither a fault check nor the device-side setup of the add call; the result is
// whatever removeProc() reports.
OSStatus CMIOObjectRemovePropertyListener(CMIOObjectID objectID,
                                          const CMIOObjectPropertyAddress* address,
                                          CMIOObjectPropertyListenerProc listener,
                                          void* clientData) {
  return platform::cmio_hardware::PropertyListeners::shared().removeProc(objectID, address,
                                                                         listener, clientData);
}

OSStatus CMIOObjectAddPropertyListenerBlock(CMIOObjectID objectID,
                                            const CMIOObjectPropertyAddress* address,
                                            const dispatch_queue_t& dispatchQueue,
                                            const CMIOObjectPropertyListenerBlock& listener) {
  if (auto status = platform::takeFaultStatus("CMIOObjectAddPropertyListenerBlock")) return *status;
  prepareDeviceSide();
  return platform::cmio_hardware::PropertyListeners::shared().addBlock(objectID, address,
                                                                       dispatchQueue, listener);
}

// Passes the queue and the block on together, as the add call does, and like the function form
// checks for no injected fault.
OSStatus CMIOObjectRemovePropertyListenerBlock(CMIOObjectID objectID,
                                               const CMIOObjectPropertyAddress* address,
                                               const dispatch_queue_t& dispatchQueue,
                                               const CMIOObjectPropertyListenerBlock& listener) {
  return platform::cmio_hardware::PropertyListeners::shared().removeBlock(objectID, address,
                                                                          dispatchQueue, listener);
}
