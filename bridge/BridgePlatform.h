// The bridge's boundary with the operating system. Every free platform call
// and every framework entry point the module makes (CoreMediaIO, CoreMedia,
// CoreVideo, CoreFoundation, Foundation, AVFoundation, SystemExtensions,
// dispatch) goes through a function here, so the module's own unit reads
// only this header, node_api.h and the standard library. What it uses of the
// framework types themselves (an NSString's text, an error's description,
// an object's monitor) it reaches through those objects.
//
// Thread-safety: each function is exactly as thread-safe as the platform
// call it makes; the platform's calls are callable from any thread.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <CoreMedia/CoreMedia.h>
#include <CoreMediaIO/CMIOHardware.h>
#include <CoreVideo/CoreVideo.h>
#include <Foundation/Foundation.h>
#include <SystemExtensions/SystemExtensions.h>
#include <TovelinIdentity.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bridge_platform {

// CoreMediaIO device interface.
OSStatus GetPropertyDataSize(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                             UInt32* dataSize);
OSStatus GetPropertyData(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                         UInt32 dataSize, UInt32* dataUsed, void* data);
// Registers `queueAltered` (null ends the registration) with a null reference
// constant; on success *queue is a reference the caller owns.
OSStatus CopyBufferQueue(CMIOStreamID stream, CMIODeviceStreamQueueAlteredProc queueAltered,
                         CMSimpleQueueRef* queue);
OSStatus StartStream(CMIODeviceID device, CMIOStreamID stream);
// The proc form of the property listeners: `listener` runs on a framework
// thread. Once removal returns, no call of that listener is running.
OSStatus AddPropertyListener(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                             CMIOObjectPropertyListenerProc listener, void* clientData);
OSStatus RemovePropertyListener(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                CMIOObjectPropertyListenerProc listener, void* clientData);
OSStatus StopStream(CMIODeviceID device, CMIOStreamID stream);

// CoreMedia simple queues.
int32_t QueueCount(CMSimpleQueueRef queue);
int32_t QueueCapacity(CMSimpleQueueRef queue);
OSStatus Enqueue(CMSimpleQueueRef queue, const void* element);
// The oldest element, or null when the queue is empty.
const void* Dequeue(CMSimpleQueueRef queue);

// CoreVideo pixel buffers.
// A new dictionary of the five attributes of an IOSurface-backed buffer:
// an empty surface-properties dictionary, width, height, pixel format and
// row alignment. Null when memory is short. The caller releases it.
CFDictionaryRef CreatePixelBufferAttributes(int32_t width, int32_t height, OSType pixelFormat,
                                            int32_t bytesPerRowAlignment);
CVReturn CreatePixelBuffer(size_t width, size_t height, OSType pixelFormat,
                           CFDictionaryRef attributes, CVPixelBufferRef* buffer);
CVReturn LockBaseAddress(CVPixelBufferRef buffer);
void UnlockBaseAddress(CVPixelBufferRef buffer);
void* BaseAddress(CVPixelBufferRef buffer);
size_t BytesPerRow(CVPixelBufferRef buffer);

// CoreMedia format descriptions, times and sample buffers.
OSStatus CreateFormatDescription(CVPixelBufferRef buffer, CMVideoFormatDescriptionRef* description);
CMTime HostClockNow();
CMTime MakeTime(int64_t value, int32_t timescale);
CMTime InvalidTime();
OSStatus CreateReadySampleBuffer(CVPixelBufferRef buffer, CMVideoFormatDescriptionRef description,
                                 const CMSampleTimingInfo& timing, CMSampleBufferRef* sample);

// CoreFoundation.
// A new UTF-8 string, or null.
CFStringRef CreateString(const char* text);
CFComparisonResult CompareIgnoringCase(CFStringRef a, CFStringRef b);
// True when the text and its terminator fit in `size` bytes of `buffer`.
bool CopyUTF8(CFStringRef string, char* buffer, CFIndex size);
void Release(CFTypeRef object);

// Foundation.
std::shared_ptr<NSString> NewString(const char* text);
// printf-style formats whose %@ takes each NSString in turn.
std::shared_ptr<NSString> FormatString(const char* format, const NSString& first);
std::shared_ptr<NSString> FormatString(const char* format, const NSString& first,
                                       const NSString& second);
// The shared process-information object's monitor.
std::recursive_mutex& ProcessInfoLock();
bool OperatingSystemIsAtLeast(NSInteger major, NSInteger minor, NSInteger patch);
std::shared_ptr<NSString> MainBundlePath();
// The path of the main bundle's URL with `component` appended.
std::shared_ptr<NSString> MainBundlePathAppending(const std::string& component);
bool FileExistsAtPath(const NSString& path);

// AVFoundation. The external video cameras macOS lists, in its order; may
// raise NSException.
struct DiscoveredCamera {
  std::shared_ptr<NSString> localizedName;
  std::shared_ptr<NSString> uniqueID;
};
std::vector<DiscoveredCamera> ExternalVideoCameras();

// Grand Central Dispatch: runs `work` later on the main dispatch queue.
void RunOnMainQueue(std::function<void()> work);

// SystemExtensions. A request for `identifier` whose callbacks arrive on the
// main dispatch queue, with `delegate` (held weakly) set.
std::shared_ptr<OSSystemExtensionRequest> CreateExtensionRequest(
    bool deactivation, const char* identifier,
    std::weak_ptr<OSSystemExtensionRequestDelegate> delegate);
void SubmitExtensionRequest(const std::shared_ptr<OSSystemExtensionRequest>& request);

}  // namespace bridge_platform
