// What every client tool needs of the CoreMediaIO device interface: reading
// object lists and string properties, and finding a device and its streams.
//
// Thread-safety: the functions keep no state; call them from any thread.
#pragma once

#include <CoreMediaIO/CMIOHardware.h>

#include <optional>
#include <string>
#include <vector>

namespace tools {

// The ids of an object-list property (devices, streams). An empty list when
// the property is empty or cannot be read.
std::vector<CMIOObjectID> copyObjectList(CMIOObjectID object, CMIOObjectPropertySelector selector,
                                         CMIOObjectPropertyScope scope);

// A string property as UTF-8; nothing when it cannot be read.
std::optional<std::string> copyStringProperty(CMIOObjectID object,
                                              CMIOObjectPropertySelector selector);

std::vector<CMIODeviceID> deviceList();

// The first device whose name ('lnam') equals `name` exactly.
std::optional<CMIODeviceID> findDeviceNamed(const std::string& name);
// The first device whose unique identifier equals `uid`, ignoring case.
std::optional<CMIODeviceID> findDeviceWithUID(const std::string& uid);

// The device's streams in one scope: sinks are listed in the output scope,
// sources in the input scope.
std::vector<CMIOStreamID> streamsInScope(CMIODeviceID device, CMIOObjectPropertyScope scope);
// The first stream, output scope first, whose name equals `name` exactly.
std::optional<CMIOStreamID> findStreamNamed(CMIODeviceID device, const std::string& name);

// Copies the stream's buffer queue into *queue, registering `altered` with
// `refCon`, then starts the stream. Empty on success, else what failed; the
// queue may be set even when the start failed.
std::string startStreamWithQueue(CMIODeviceID device, CMIOStreamID stream,
                                 CMIODeviceStreamQueueAlteredProc altered, void* refCon,
                                 CMSimpleQueueRef* queue);

// Ends the stream's queue-altered registration (a copy with no callback).
void endQueueRegistration(CMIOStreamID stream);

// "OSStatus -12773" or "OSStatus 'who?'" when the status is a readable code.
std::string describeStatus(OSStatus status);

}  // namespace tools
