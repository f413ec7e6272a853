// The bridge's platform calls, one function each. See BridgePlatform.h.
#include "BridgePlatform.h"

#include <AVFoundation/AVFoundation.h>
#include <dispatch/dispatch.h>

#include <utility>

namespace bridge_platform {

// The zero and the null stand for the qualifier, which is not used here. GetObjectList divides the
// returned byte size by the size of one id to size its vector before the read.
OSStatus GetPropertyDataSize(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                             UInt32* dataSize) {
  return CMIOObjectGetPropertyDataSize(object, &address, 0, nullptr, dataSize);
}

// `dataUsed` may come back smaller than `dataSize`: with room for 12 bytes and 8 written,
// GetObjectList shrinks its list from three ids to two.
OSStatus GetPropertyData(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                         UInt32 dataSize, UInt32* dataUsed, void* data) {
  return CMIOObjectGetPropertyData(object, &address, 0, nullptr, dataSize, dataUsed, data);
}

// With a null reference constant the callback receives no context, so SinkQueueAltered has to find
// its state in a global.
OSStatus CopyBufferQueue(CMIOStreamID stream, CMIODeviceStreamQueueAlteredProc queueAltered,
                         CMSimpleQueueRef* queue) {
  return CMIOStreamCopyBufferQueue(stream, queueAltered, nullptr, queue);
}

OSStatus StartStream(CMIODeviceID device, CMIOStreamID stream) {
  return CMIODeviceStartStream(device, stream);
}

// The status is passed on unjudged; StopSinkStreamLocked decides that a device which is gone
// counts as stopped.
OSStatus StopStream(CMIODeviceID device, CMIOStreamID stream) {
  return CMIODeviceStopStream(device, stream);
}

OSStatus AddPropertyListener(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                             CMIOObjectPropertyListenerProc listener, void* clientData) {
  return CMIOObjectAddPropertyListener(object, &address, listener, clientData);
}

// Address, proc and client data must equal those given to AddPropertyListener, because together
// they identify the registration to end.
OSStatus RemovePropertyListener(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                CMIOObjectPropertyListenerProc listener, void* clientData) {
  return CMIOObjectRemovePropertyListener(object, &address, listener, clientData);
}

int32_t QueueCount(CMSimpleQueueRef queue) { return CMSimpleQueueGetCount(queue); }

int32_t QueueCapacity(CMSimpleQueueRef queue) { return CMSimpleQueueGetCapacity(queue); }

// The queue stores the bare pointer and retains nothing, so the caller must leave one reference
// with it. PushFrame does that by letting its holder go without freeing the sample.
OSStatus Enqueue(CMSimpleQueueRef queue, const void* element) {
  return CMSimpleQueueEnqueue(queue, element);
}

// Hands back the stored pointer without adding or dropping a reference; DrainSinkQueueLocked works
// out whether there is still one to release.
const void* Dequeue(CMSimpleQueueRef queue) { return CMSimpleQueueDequeue(queue); }

namespace {

// A new CFNumber holding a 32-bit value; the caller releases it.
CFNumberRef CreateNumber(int32_t value) {
  // CFNumberCreate copies the four bytes behind the pointer, so the address of a parameter is
  // enough.
  return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value);
}

}  // namespace

CFDictionaryRef CreatePixelBufferAttributes(int32_t width, int32_t height, OSType pixelFormat,
                                            int32_t bytesPerRowAlignment) {
  // The presence of this dictionary asks CoreVideo for IOSurface backing; being empty, it leaves
  // the surface's own properties at their defaults.
  CFDictionaryRef surfaceProperties =
      CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                         &kCFTypeDictionaryValueCallBacks);
  CFNumberRef widthNumber = CreateNumber(width);
  CFNumberRef heightNumber = CreateNumber(height);
  // The unsigned format code keeps its 32 bits through the cast, as CreateNumber takes only the
  // signed type.
  CFNumberRef formatNumber = CreateNumber(static_cast<int32_t>(pixelFormat));
  CFNumberRef alignmentNumber = CreateNumber(bytesPerRowAlignment);

  CFDictionaryRef attributes = nullptr;
  // The dictionary callbacks retain each value, which a null would break, so one failed creation
  // skips the dictionary altogether.
  if (surfaceProperties && widthNumber && heightNumber && formatNumber && alignmentNumber) {
    const void* keys[] = {kCVPixelBufferIOSurfacePropertiesKey, kCVPixelBufferWidthKey,
                          kCVPixelBufferHeightKey, kCVPixelBufferPixelFormatTypeKey,
                          kCVPixelBufferBytesPerRowAlignmentKey};
    // Pairs with `keys` by index, and the 5 below is their shared length; a new attribute must
    // change all three.
    const void* values[] = {surfaceProperties, widthNumber, heightNumber, formatNumber,
                            alignmentNumber};
    attributes =
        CFDictionaryCreate(kCFAllocatorDefault, keys, values, 5, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks);
  }
  // The dictionary holds its own references to its values.
  for (CFTypeRef object :
       {static_cast<CFTypeRef>(surfaceProperties), static_cast<CFTypeRef>(widthNumber),
        static_cast<CFTypeRef>(heightNumber), static_cast<CFTypeRef>(formatNumber),
        static_cast<CFTypeRef>(alignmentNumber)}) {
    // CFRelease crashes on null, and some of these are null when a creation failed partway.
    if (object != nullptr) CFRelease(object);
  }
  return attributes;
}

CVReturn CreatePixelBuffer(size_t width, size_t height, OSType pixelFormat,
                           CFDictionaryRef attributes, CVPixelBufferRef* buffer) {
  return CVPixelBufferCreate(kCFAllocatorDefault, width, height, pixelFormat, attributes, buffer);
}

// Flag 0 locks for reading and writing; the unlock must pass the same flag.
CVReturn LockBaseAddress(CVPixelBufferRef buffer) {
  return CVPixelBufferLockBaseAddress(buffer, 0);
}

void UnlockBaseAddress(CVPixelBufferRef buffer) { CVPixelBufferUnlockBaseAddress(buffer, 0); }

// The address may be used only between LockBaseAddress and UnlockBaseAddress.
void* BaseAddress(CVPixelBufferRef buffer) { return CVPixelBufferGetBaseAddress(buffer); }

// Rows may be padded: 1280 BGRA pixels fill 5120 bytes, but with a stride of 5184 CopyRows must
// start row 2 at byte 10368.
size_t BytesPerRow(CVPixelBufferRef buffer) { return CVPixelBufferGetBytesPerRow(buffer); }

OSStatus CreateFormatDescription(CVPixelBufferRef buffer,
                                 CMVideoFormatDescriptionRef* description) {
  return CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, buffer, description);
}

CMTime HostClockNow() { return CMClockGetTime(CMClockGetHostTimeClock()); }

// The time is `value` / `timescale` seconds, so MakeTime(1, 30) is one thirtieth of a second.
CMTime MakeTime(int64_t value, int32_t timescale) { return CMTimeMake(value, timescale); }

CMTime InvalidTime() { return kCMTimeInvalid; }

// A ready sample has no later step that fills in data, so the pixels must be written and the
// buffer unlocked before this call.
OSStatus CreateReadySampleBuffer(CVPixelBufferRef buffer, CMVideoFormatDescriptionRef description,
                                 const CMSampleTimingInfo& timing, CMSampleBufferRef* sample) {
  return CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, buffer, description, &timing,
                                                  sample);
}

CFStringRef CreateString(const char* text) {
  return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

CFComparisonResult CompareIgnoringCase(CFStringRef a, CFStringRef b) {
  return CFStringCompare(a, b, kCFCompareCaseInsensitive);
}

// Text that does not fit is a failure and is not cut short: the 256 bytes GetObjectName offers
// hold at most 255 bytes of text.
bool CopyUTF8(CFStringRef string, char* buffer, CFIndex size) {
  return CFStringGetCString(string, buffer, size, kCFStringEncodingUTF8);
}

// Null must not get here, since CFRelease crashes on it; CFReleaser tests for it first.
void Release(CFTypeRef object) { CFRelease(object); }

std::shared_ptr<NSString> NewString(const char* text) {
  return NSString::stringWithUTF8String(text);
}

std::shared_ptr<NSString> FormatString(const char* format, const NSString& first) {
  return NSString::stringWithFormat(format, &first);
}

std::shared_ptr<NSString> FormatString(const char* format, const NSString& first,
                                       const NSString& second) {
  return NSString::stringWithFormat(format, &first, &second);
}

// The lock is recursive, so a thread that already holds it can take it again without deadlock.
std::recursive_mutex& ProcessInfoLock() { return NSProcessInfo::processInfo()->monitor(); }

bool OperatingSystemIsAtLeast(NSInteger major, NSInteger minor, NSInteger patch) {
  return NSProcessInfo::processInfo()->isOperatingSystemAtLeastVersion({major, minor, patch});
}

std::shared_ptr<NSString> MainBundlePath() { return NSBundle::mainBundle()->bundlePath(); }

std::shared_ptr<NSString> MainBundlePathAppending(const std::string& component) {
  return NSBundle::mainBundle()->bundleURL()->URLByAppendingPathComponent(component)->path();
}

bool FileExistsAtPath(const NSString& path) {
  return NSFileManager::defaultManager()->fileExistsAtPath(path);
}

std::vector<DiscoveredCamera> ExternalVideoCameras() {
  auto session = AVCaptureDeviceDiscoverySession::discoverySessionWithDeviceTypes(
      {AVCaptureDeviceTypeExternalUnknown}, AVMediaTypeVideo, AVCaptureDevicePositionUnspecified);
  std::vector<DiscoveredCamera> cameras;
  // Without a session the caller sees an empty list, the same answer as when no camera is
  // attached.
  if (!session) return cameras;
  for (const auto& device : session->devices()) {
    // Only the device itself is tested; its name or identifier may still be null, so ExecuteStatus
    // tests both before comparing.
    if (device) cameras.push_back({device->localizedName(), device->uniqueID()});
  }
  return cameras;
}

// Returns without waiting, so whatever `work` captures must stay valid until the main queue gets
// to it.
void RunOnMainQueue(std::function<void()> work) {
  dispatch_async(dispatch_get_main_queue(), std::move(work));
}

std::shared_ptr<OSSystemExtensionRequest> CreateExtensionRequest(
    bool deactivation, const char* identifier,
    std::weak_ptr<OSSystemExtensionRequestDelegate> delegate) {
  auto request = deactivation ? OSSystemExtensionRequest::deactivationRequestForExtension(
                                    identifier, dispatch_get_main_queue())
                              : OSSystemExtensionRequest::activationRequestForExtension(
                                    identifier, dispatch_get_main_queue());
  // The request does not keep the delegate alive; its owner must hold it until the last callback.
  // It is set before the request is submitted, so no callback is missed.
  if (request) request->setDelegate(std::move(delegate));
  return request;
}

// Returns before the outcome is known; success, failure or a wait for approval reaches the
// request's delegate.
void SubmitExtensionRequest(const std::shared_ptr<OSSystemExtensionRequest>& request) {
  OSSystemExtensionManager::sharedManager()->submitRequest(request);
}

}  // namespace bridge_platform
