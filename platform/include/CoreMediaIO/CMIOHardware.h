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
//
// A stream's direction reads as the platform documents it: 1 for an input
// stream (the camera's picture, listed in the device's input scope), 0 for an
// output stream (the sink a host writes into). Its format description and
// frame rates are those the extension's stream source publishes: the
// active format (the first) as a new CMFormatDescriptionRef, every format as
// a new CFArrayRef of them, rates as Float64 frames a second.
//
// Property listeners: the system object's device list, a device's
// kCMIODevicePropertyDeviceIsAlive, ...DeviceIsRunningSomewhere and ...Streams,
// and a stream's format description can be listened to; scope, element and
// selector may be wildcards. camerad tells the process of every change (no
// polling). A proc listener is called on a framework thread, a block
// listener on its dispatch queue (a framework thread when none was given),
// each with the addresses that changed. Once a removal call returns, none of
// that listener's calls is running or will run; a listener may remove itself
// (or add another) from inside its own call. A device that goes away reports
// DeviceIsAlive to its listeners, then the device list changes; when camerad
// itself goes away, every device is reported gone. Should camerad come back,
// the next call that reaches it resumes the listening.
//
// Plain C (the block form of the listeners is C++ only here, as blocks need
// a compiler extension in C): usable from C and C++.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <CoreMedia/CoreMedia.h>
#include <PlatformExport.h>

PLATFORM_BEGIN_C_DECLS

typedef UInt32 CMIOObjectID;
typedef CMIOObjectID CMIODeviceID;
typedef CMIOObjectID CMIOStreamID;
typedef UInt32 CMIOObjectPropertySelector;
typedef UInt32 CMIOObjectPropertyScope;
typedef UInt32 CMIOObjectPropertyElement;

typedef struct CMIOObjectPropertyAddress {
  CMIOObjectPropertySelector mSelector;
  CMIOObjectPropertyScope mScope;
  CMIOObjectPropertyElement mElement;
} CMIOObjectPropertyAddress;

PLATFORM_CONSTANT(CMIOObjectID, kCMIOObjectUnknown, 0);
PLATFORM_CONSTANT(CMIOObjectID, kCMIOObjectSystemObject, 1);

PLATFORM_CONSTANT(CMIOObjectPropertyScope, kCMIOObjectPropertyScopeGlobal,
                  PLATFORM_FOURCC('g', 'l', 'o', 'b'));
PLATFORM_CONSTANT(CMIOObjectPropertyScope, kCMIODevicePropertyScopeInput,
                  PLATFORM_FOURCC('i', 'n', 'p', 't'));
PLATFORM_CONSTANT(CMIOObjectPropertyScope, kCMIODevicePropertyScopeOutput,
                  PLATFORM_FOURCC('o', 'u', 't', 'p'));
PLATFORM_CONSTANT(CMIOObjectPropertyElement, kCMIOObjectPropertyElementMain, 0);

// Wildcards: an address with them matches every selector, scope or element.
PLATFORM_CONSTANT(CMIOObjectPropertySelector, kCMIOObjectPropertySelectorWildcard,
                  PLATFORM_FOURCC('*', '*', '*', '*'));
PLATFORM_CONSTANT(CMIOObjectPropertyScope, kCMIOObjectPropertyScopeWildcard,
                  PLATFORM_FOURCC('*', '*', '*', '*'));
#ifdef __cplusplus
inline constexpr CMIOObjectPropertyElement kCMIOObjectPropertyElementWildcard = 0xFFFFFFFFu;
#else
#define kCMIOObjectPropertyElementWildcard ((CMIOObjectPropertyElement)0xFFFFFFFFu)
#endif

// System object.
PLATFORM_CONSTANT(CMIOObjectPropertySelector, kCMIOHardwarePropertyDevices,
                  PLATFORM_FOURCC('d', 'e', 'v', '#'));
// Any object.
PLATFORM_CONSTANT(CMIOObjectPropertySelector, kCMIOObjectPropertyName,
                  PLATFORM_FOURCC('l', 'n', 'a', 'm'));
PLATFORM_CONSTANT(CMIOObjectPropertySelector, kCMIOObjectPropertyManufacturer,
                  PLATFORM_FOURCC('l', 'm', 'a', 'k'));
// Devices.
PLATFORM_CONSTANT(CMIOObjectPropertySelector, kCMIODevicePropertyDeviceUID,
                  PLATFORM_FOURCC('u', 'i', 'd', ' '));
PLATFORM_CONSTANT(CMIOObjectPropertySelector, kCMIODevicePropertyModelUID,
                  PLATFORM_FOURCC('m', 'u', 'i', 'd'));
PLATFORM_CONSTANT(CMIOObjectPropertySelector, kCMIODevicePropertyTransportType,
                  PLATFORM_FOURCC('t', 'r', 'a', 'n'));
PLATFORM_CONSTANT(CMIOObjectPropertySelector, kCMIODevicePropertyStreams,
                  PLATFORM_FOURCC('s', 't', 'm', '#'));
// UInt32: 1 while the device is published; changes to 0 once as it goes.
PLATFORM_CONSTANT(CMIOObjectPropertySelector, kCMIODevicePropertyDeviceIsAlive,
                  PLATFORM_FOURCC('l', 'i', 'v', 'n'));
// UInt32: 1 while any process has one of its streams started.
PLATFORM_CONSTANT(CMIOObjectPropertySelector, kCMIODevicePropertyDeviceIsRunningSomewhere,
                  PLATFORM_FOURCC('g', 'o', 'n', 'e'));
// Streams. Direction: UInt32, 0 output, 1 input.
PLATFORM_CONSTANT(CMIOObjectPropertySelector, kCMIOStreamPropertyDirection,
                  PLATFORM_FOURCC('s', 'd', 'i', 'r'));
// A new CMFormatDescriptionRef (the caller releases it).
PLATFORM_CONSTANT(CMIOObjectPropertySelector, kCMIOStreamPropertyFormatDescription,
                  PLATFORM_FOURCC('p', 'f', 't', ' '));
// A new CFArrayRef of CMFormatDescriptionRefs (the caller releases the array).
PLATFORM_CONSTANT(CMIOObjectPropertySelector, kCMIOStreamPropertyFormatDescriptions,
                  PLATFORM_FOURCC('p', 'f', 't', 'a'));
// Float64: the active frame rate.
PLATFORM_CONSTANT(CMIOObjectPropertySelector, kCMIOStreamPropertyFrameRate,
                  PLATFORM_FOURCC('n', 'f', 'r', 't'));
// Float64 array: every rate the active format supports, fastest first.
PLATFORM_CONSTANT(CMIOObjectPropertySelector, kCMIOStreamPropertyFrameRates,
                  PLATFORM_FOURCC('n', 'f', 'r', '#'));

PLATFORM_CONSTANT(OSStatus, kCMIOHardwareNoError, 0);
PLATFORM_CONSTANT(OSStatus, kCMIOHardwareNotRunningError, PLATFORM_FOURCC('s', 't', 'o', 'p'));
PLATFORM_CONSTANT(OSStatus, kCMIOHardwareUnspecifiedError, PLATFORM_FOURCC('w', 'h', 'a', 't'));
PLATFORM_CONSTANT(OSStatus, kCMIOHardwareUnknownPropertyError,
                  PLATFORM_FOURCC('w', 'h', 'o', '?'));
PLATFORM_CONSTANT(OSStatus, kCMIOHardwareBadPropertySizeError,
                  PLATFORM_FOURCC('!', 's', 'i', 'z'));
PLATFORM_CONSTANT(OSStatus, kCMIOHardwareIllegalOperationError,
                  PLATFORM_FOURCC('n', 'o', 'p', 'e'));
PLATFORM_CONSTANT(OSStatus, kCMIOHardwareBadObjectError, PLATFORM_FOURCC('!', 'o', 'b', 'j'));
PLATFORM_CONSTANT(OSStatus, kCMIOHardwareBadDeviceError, PLATFORM_FOURCC('!', 'd', 'e', 'v'));
PLATFORM_CONSTANT(OSStatus, kCMIOHardwareBadStreamError, PLATFORM_FOURCC('!', 's', 't', 'r'));
PLATFORM_CONSTANT(OSStatus, kCMIOHardwareUnsupportedOperationError,
                  PLATFORM_FOURCC('u', 'n', 'o', 'p'));
PLATFORM_CONSTANT(OSStatus, kCMIODevicePermissionsError, PLATFORM_FOURCC('!', 'h', 'o', 'g'));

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

// Called with the object and the addresses that changed; the answer is ignored.
typedef OSStatus (*CMIOObjectPropertyListenerProc)(CMIOObjectID objectID, UInt32 numberAddresses,
                                                   const CMIOObjectPropertyAddress addresses[],
                                                   void* clientData);
// Fails with kCMIOHardwareBadObjectError for an object that does not exist,
// kCMIOHardwareIllegalOperationError without an address or a listener. The
// same proc, client data and address added twice is one listener.
PLATFORM_EXPORT OSStatus CMIOObjectAddPropertyListener(CMIOObjectID objectID,
                                                       const CMIOObjectPropertyAddress* address,
                                                       CMIOObjectPropertyListenerProc listener,
                                                       void* clientData);
// Removes what the same four arguments added (also once the object is gone);
// kCMIOHardwareIllegalOperationError when nothing matches.
PLATFORM_EXPORT OSStatus CMIOObjectRemovePropertyListener(CMIOObjectID objectID,
                                                          const CMIOObjectPropertyAddress* address,
                                                          CMIOObjectPropertyListenerProc listener,
                                                          void* clientData);

typedef void (*CMIODeviceStreamQueueAlteredProc)(CMIOStreamID streamID, void* token,
                                                 void* refCon);
PLATFORM_EXPORT OSStatus
CMIOStreamCopyBufferQueue(CMIOStreamID streamID, CMIODeviceStreamQueueAlteredProc queueAlteredProc,
                          void* queueAlteredRefCon, CMSimpleQueueRef* queue);
PLATFORM_EXPORT OSStatus CMIODeviceStartStream(CMIODeviceID deviceID, CMIOStreamID streamID);
PLATFORM_EXPORT OSStatus CMIODeviceStopStream(CMIODeviceID deviceID, CMIOStreamID streamID);

PLATFORM_END_C_DECLS

#ifdef __cplusplus
#include <dispatch/dispatch.h>

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

// The block form. A block keeps its identity when copied, as a block
// variable does on the platform: removing needs the same block (and queue)
// that was added.
class CMIOObjectPropertyListenerBlock {
 public:
  using Function = std::function<void(UInt32 numberAddresses,
                                      const CMIOObjectPropertyAddress* addresses)>;
  CMIOObjectPropertyListenerBlock() = default;
  CMIOObjectPropertyListenerBlock(std::nullptr_t) {}
  template <class F, class = std::enable_if_t<std::is_invocable_v<
                         F&, UInt32, const CMIOObjectPropertyAddress*>>>
  CMIOObjectPropertyListenerBlock(F function)
      : function_(std::make_shared<const Function>(std::move(function))) {}

  explicit operator bool() const { return function_ != nullptr; }
  void operator()(UInt32 numberAddresses, const CMIOObjectPropertyAddress* addresses) const {
    (*function_)(numberAddresses, addresses);
  }
  friend bool operator==(const CMIOObjectPropertyListenerBlock& a,
                         const CMIOObjectPropertyListenerBlock& b) {
    return a.function_ == b.function_;
  }

 private:
  std::shared_ptr<const Function> function_;
};

// As the proc form; a null queue means a framework thread.
PLATFORM_EXPORT OSStatus CMIOObjectAddPropertyListenerBlock(
    CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
    const dispatch_queue_t& dispatchQueue, const CMIOObjectPropertyListenerBlock& listener);
PLATFORM_EXPORT OSStatus CMIOObjectRemovePropertyListenerBlock(
    CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
    const dispatch_queue_t& dispatchQueue, const CMIOObjectPropertyListenerBlock& listener);
#endif
