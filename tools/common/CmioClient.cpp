/*
 * Wraps the CoreMediaIO C calls so that callers get vectors, optionals and error texts instead of
 * byte counts and status codes. Lookups build on one another: copyObjectList reads device and
 * stream ids, and the find functions walk those lists in order and return the first match. A
 * failed read turns into an empty list or a candidate that does not match, so a lookup does not
 * tell failure from absence. Starting a stream does report failure, as a text naming the call that
 * failed.
 */
#include "CmioClient.h"

#include <algorithm>
#include <cctype>

namespace tools {
namespace {

CMIOObjectPropertyAddress addressOf(CMIOObjectPropertySelector selector,
                                    CMIOObjectPropertyScope scope) {
  return CMIOObjectPropertyAddress{selector, scope, kCMIOObjectPropertyElementMain};
}

// Owns one CF reference for the scope.
struct CFReleaser {
  // A copy of this struct would release the same reference a second time, so keep each one a local
  // beside the value it owns.
  CFTypeRef object;
  ~CFReleaser() {
    if (object != nullptr) CFRelease(object);
  }
};

}  // namespace

std::vector<CMIOObjectID> copyObjectList(CMIOObjectID object, CMIOObjectPropertySelector selector,
                                         CMIOObjectPropertyScope scope) {
  const CMIOObjectPropertyAddress address = addressOf(selector, scope);
  UInt32 size = 0;
  // The size is asked first to know how much to allocate. Ids have a fixed size, so a byte count
  // that is not a whole number of them is treated as a failed read.
  if (CMIOObjectGetPropertyDataSize(object, &address, 0, nullptr, &size) != kCMIOHardwareNoError ||
      size == 0 || size % sizeof(CMIOObjectID) != 0) {
    return {};
  }
  std::vector<CMIOObjectID> ids(size / sizeof(CMIOObjectID));
  UInt32 used = 0;
  if (CMIOObjectGetPropertyData(object, &address, 0, nullptr, size, &used, ids.data()) !=
          kCMIOHardwareNoError ||
      used > size || used % sizeof(CMIOObjectID) != 0) {
    return {};
  }
  // The list can shrink between the two calls: with room for three ids (12 bytes) and 8 bytes
  // used, two remain, and no zero ids are left at the end.
  ids.resize(used / sizeof(CMIOObjectID));
  return ids;
}

std::optional<std::string> copyStringProperty(CMIOObjectID object,
                                              CMIOObjectPropertySelector selector) {
  const CMIOObjectPropertyAddress address = addressOf(selector, kCMIOObjectPropertyScopeGlobal);
  CFStringRef value = nullptr;
  UInt32 used = 0;
  if (CMIOObjectGetPropertyData(object, &address, 0, nullptr, sizeof(value), &used, &value) !=
          kCMIOHardwareNoError ||
      used != sizeof(value) || value == nullptr) {
    return std::nullopt;
  }
  // The string returned by the property read belongs to the caller, so it has to be released on
  // both returns below.
  CFReleaser owner{value};
  const CFIndex length = CFStringGetLength(value);
  std::string text(static_cast<size_t>(length) + 1, '\0');
  if (!CFStringGetCString(value, text.data(), static_cast<CFIndex>(text.size()),
                          kCFStringEncodingUTF8)) {
    return std::nullopt;
  }
  text.resize(static_cast<size_t>(length));
  return text;
}

std::vector<CMIODeviceID> deviceList() {
  return copyObjectList(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices,
                        kCMIOObjectPropertyScopeGlobal);
}

std::optional<CMIODeviceID> findDeviceNamed(const std::string& name) {
  for (CMIODeviceID device : deviceList()) {
    // An unreadable name is an empty optional, which equals no string, not even an empty one.
    if (copyStringProperty(device, kCMIOObjectPropertyName) == name) return device;
  }
  return std::nullopt;
}

std::optional<CMIODeviceID> findDeviceWithUID(const std::string& uid) {
  CFStringRef wanted =
      CFStringCreateWithCString(kCFAllocatorDefault, uid.c_str(), kCFStringEncodingUTF8);
  // Creation fails when uid is not valid UTF-8; the search then ends without asking a device.
  if (wanted == nullptr) return std::nullopt;
  CFReleaser wantedOwner{wanted};
  const CMIOObjectPropertyAddress address =
      addressOf(kCMIODevicePropertyDeviceUID, kCMIOObjectPropertyScopeGlobal);
  for (CMIODeviceID device : deviceList()) {
    CFStringRef value = nullptr;
    UInt32 used = 0;
    if (CMIOObjectGetPropertyData(device, &address, 0, nullptr, sizeof(value), &used, &value) !=
            kCMIOHardwareNoError ||
        used != sizeof(value) || value == nullptr) {
      // One device that cannot be read is passed over, so it does not hide a match later in the
      // list.
      continue;
    }
    // Scoped to the loop body, so each device's string is released before the next is read, and on
    // the early return too.
    CFReleaser owner{value};
    if (CFStringCompare(value, wanted, kCFCompareCaseInsensitive) == kCFCompareEqualTo) {
      return device;
    }
  }
  return std::nullopt;
}

std::vector<CMIOStreamID> streamsInScope(CMIODeviceID device, CMIOObjectPropertyScope scope) {
  return copyObjectList(device, kCMIODevicePropertyStreams, scope);
}

std::optional<CMIOStreamID> findStreamNamed(CMIODeviceID device, const std::string& name) {
  std::vector<CMIOStreamID> candidates;
  for (CMIOObjectPropertyScope scope :
       {kCMIODevicePropertyScopeOutput, kCMIODevicePropertyScopeInput}) {
    for (CMIOStreamID stream : streamsInScope(device, scope)) {
      // A stream can be listed in both scopes. Keeping only its first place preserves the
      // output-first order: output {35} and input {36, 35} give 35, 36.
      if (std::find(candidates.begin(), candidates.end(), stream) == candidates.end()) {
        candidates.push_back(stream);
      }
    }
  }
  for (CMIOStreamID stream : candidates) {
    if (copyStringProperty(stream, kCMIOObjectPropertyName) == name) return stream;
  }
  return std::nullopt;
}

std::string startStreamWithQueue(CMIODeviceID device, CMIOStreamID stream,
                                 CMIODeviceStreamQueueAlteredProc altered, void* refCon,
                                 CMSimpleQueueRef* queue) {
  // The callback is registered before the stream starts, so queue changes are reported from the
  // first buffer on.
  OSStatus status = CMIOStreamCopyBufferQueue(stream, altered, refCon, queue);
  if (status != kCMIOHardwareNoError || *queue == nullptr) {
    return "CMIOStreamCopyBufferQueue failed (" + describeStatus(status) + ")";
  }
  status = CMIODeviceStartStream(device, stream);
  if (status != kCMIOHardwareNoError) {
    // Nothing is undone here: the registration and the reference in *queue remain, for the caller
    // to end with endQueueRegistration and to release.
    return "CMIODeviceStartStream failed (" + describeStatus(status) + ")";
  }
  return {};
}

void endQueueRegistration(CMIOStreamID stream) {
  CMSimpleQueueRef again = nullptr;
  // This call hands out one more reference to the queue, which is released at once. The reference
  // obtained by startStreamWithQueue is untouched and still the caller's to release.
  if (CMIOStreamCopyBufferQueue(stream, nullptr, nullptr, &again) == kCMIOHardwareNoError &&
      again != nullptr) {
    CFRelease(again);
  }
}

std::string describeStatus(OSStatus status) {
  const auto code = static_cast<UInt32>(status);
  std::string fourCC;
  // Highest byte first, so 0x77686F3F reads 'who?'. For -12773, which is 0xFFFFCE1B, the top byte
  // 0xFF is not printable in the C locale, so the number is shown instead.
  for (int shift = 24; shift >= 0; shift -= 8) {
    fourCC.push_back(static_cast<char>((code >> shift) & 0xFF));
  }
  const bool printable = std::all_of(fourCC.begin(), fourCC.end(), [](char c) {
    // The cast matters: isprint is undefined for negative values other than EOF, and a plain char
    // above 0x7F may be negative.
    return std::isprint(static_cast<unsigned char>(c)) != 0;
  });
  std::string text = printable && (status > 0xFFFF || status < -0xFFFF)
                         ? "OSStatus '" + fourCC + "'"
                         : "OSStatus " + std::to_string(status);
  // The one refusal a user can act on: this process is not one the camera serves.
  if (status == kCMIODevicePermissionsError) text += ", not permitted for this process";
  return text;
}

}  // namespace tools
