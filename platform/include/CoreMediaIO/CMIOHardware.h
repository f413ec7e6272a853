// CoreMediaIO device interface stand-in: what a client application (a video
// call, a recorder, the host bridge) uses to find cameras and stream.
//
// Promises: the system object (kCMIOObjectSystemObject) lists the devices that
// running extensions publish, as camerad reports them; with no camerad
// reachable the machine has no devices (the device list reads as empty).
// Strings are returned as new CFStrings the caller releases. A device lists
// its sink streams in the output scope and its source streams in the input
// scope. CMIOStreamCopyBufferQueue returns a queue the caller owns one
// reference to and registers the queue-altered callback:
// - for a sink stream, the device takes one buffer from the queue whenever the
//   extension has a consume request outstanding for this client, delivers it
//   without copying its pixels, then calls the callback on a framework thread
//   with that buffer as token, and only then drops the reference that
//   travelled with the buffer (so a token never names a recycled address);
// - for a source stream, each frame the extension sends lands in the queue as
//   a retained sample buffer (the dequeuer releases it; a frame that finds the
//   queue full is dropped) and the callback fires with it as token.
// A null callback ends the registration: once that call returns, no callback
// of it is running or will run. Starting a stream asks the extension
// (authorise, start); stopping it, or this process ending, stops it.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <CoreMedia/CoreMedia.h>
#include <PlatformExport.h>

using CMIOObjectID = UInt32;
using CMIODeviceID = CMIOObjectID;
using CMIOStreamID = CMIOObjectID;
using CMIOObjectPropertySelector = UInt32;
using CMIOObjectPropertyScope = UInt32;
using CMIOObjectPropertyElement = UInt32;

struct CMIOObjectPropertyAddress {
  CMIOObjectPropertySelector mSelector;
  CMIOObjectPropertyScope mScope;
  CMIOObjectPropertyElement mElement;
};

inline constexpr CMIOObjectID kCMIOObjectUnknown = 0;
inline constexpr CMIOObjectID kCMIOObjectSystemObject = 1;

inline constexpr CMIOObjectPropertyScope kCMIOObjectPropertyScopeGlobal = FourCC("glob");
inline constexpr CMIOObjectPropertyScope kCMIODevicePropertyScopeInput = FourCC("inpt");
inline constexpr CMIOObjectPropertyScope kCMIODevicePropertyScopeOutput = FourCC("outp");
inline constexpr CMIOObjectPropertyElement kCMIOObjectPropertyElementMain = 0;

// System object.
inline constexpr CMIOObjectPropertySelector kCMIOHardwarePropertyDevices = FourCC("dev#");
// Any object.
inline constexpr CMIOObjectPropertySelector kCMIOObjectPropertyName = FourCC("lnam");
inline constexpr CMIOObjectPropertySelector kCMIOObjectPropertyManufacturer = FourCC("lmak");
// Devices.
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyDeviceUID = FourCC("uid ");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyModelUID = FourCC("muid");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyTransportType = FourCC("tran");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyStreams = FourCC("stm#");
inline constexpr CMIOObjectPropertySelector kCMIODevicePropertyDeviceIsRunningSomewhere =
    FourCC("gone");
// Streams: UInt32, 0 for a source (output of the camera), 1 for a sink.
inline constexpr CMIOObjectPropertySelector kCMIOStreamPropertyDirection = FourCC("sdir");

inline constexpr OSStatus kCMIOHardwareNoError = 0;
inline constexpr OSStatus kCMIOHardwareNotRunningError = FourCC("stop");
inline constexpr OSStatus kCMIOHardwareUnspecifiedError = FourCC("what");
inline constexpr OSStatus kCMIOHardwareUnknownPropertyError = FourCC("who?");
inline constexpr OSStatus kCMIOHardwareBadPropertySizeError = FourCC("!siz");
inline constexpr OSStatus kCMIOHardwareIllegalOperationError = FourCC("nope");
inline constexpr OSStatus kCMIOHardwareBadObjectError = FourCC("!obj");
inline constexpr OSStatus kCMIOHardwareBadDeviceError = FourCC("!dev");
inline constexpr OSStatus kCMIOHardwareBadStreamError = FourCC("!str");
inline constexpr OSStatus kCMIOHardwareUnsupportedOperationError = FourCC("unop");
inline constexpr OSStatus kCMIODevicePermissionsError = FourCC("!hog");

PLATFORM_EXPORT Boolean CMIOObjectHasProperty(CMIOObjectID objectID,
                                              const CMIOObjectPropertyAddress* address);
PLATFORM_EXPORT OSStatus CMIOObjectGetPropertyDataSize(CMIOObjectID objectID,
                                                       const CMIOObjectPropertyAddress* address,
                                                       UInt32 qualifierDataSize,
                                                       const void* qualifierData, UInt32* dataSize);
PLATFORM_EXPORT OSStatus CMIOObjectGetPropertyData(CMIOObjectID objectID,
                                                   const CMIOObjectPropertyAddress* address,
                                                   UInt32 qualifierDataSize,
                                                   const void* qualifierData, UInt32 dataSize,
                                                   UInt32* dataUsed, void* data);

using CMIODeviceStreamQueueAlteredProc = void (*)(CMIOStreamID streamID, void* token, void* refCon);
PLATFORM_EXPORT OSStatus
CMIOStreamCopyBufferQueue(CMIOStreamID streamID, CMIODeviceStreamQueueAlteredProc queueAlteredProc,
                          void* queueAlteredRefCon, CMSimpleQueueRef* queue);
PLATFORM_EXPORT OSStatus CMIODeviceStartStream(CMIODeviceID deviceID, CMIOStreamID streamID);
PLATFORM_EXPORT OSStatus CMIODeviceStopStream(CMIODeviceID deviceID, CMIOStreamID streamID);
