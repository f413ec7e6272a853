// The extension's boundary with the platform: every framework, CoreMedia,
// CoreVideo, dispatch and Mach call the camera extension makes goes through
// one of these functions, so the provider code reads as the camera's logic
// and this file is the whole list of what it needs from the system.
//
// Thread-safety: each function is as thread-safe as the platform call behind
// it; none keeps state of its own except the Mach timebase, read once.
#pragma once

#include <CoreMedia/CoreMedia.h>
#include <CoreMediaIO/CMIOExtension.h>
#include <CoreVideo/CoreVideo.h>
#include <Foundation/Foundation.h>
#include <dispatch/dispatch.h>

#include "TovelinThreadSafety.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovelin::extension {

// ---- Ownership of CoreFoundation-style references ----

// Releases a CoreFoundation-style reference (pixel buffer, pool, sample
// buffer, format description).
void releaseObject(const void* object);
void retainObject(const void* object);

// One counted reference; copies retain, destruction releases.
template <class Ref>
class CFRef {
 public:
  CFRef() = default;
  // Takes over a reference the caller owns (a Create call's result).
  static CFRef adopt(Ref ref) { return CFRef(ref); }
  // Adds a reference of its own.
  static CFRef retain(Ref ref) {
    if (ref != nullptr) retainObject(ref);
    return CFRef(ref);
  }
  CFRef(const CFRef& other) : ref_(other.ref_) {
    if (ref_ != nullptr) retainObject(ref_);
  }
  CFRef& operator=(const CFRef& other) {
    if (this != &other) *this = retain(other.ref_);
    return *this;
  }
  CFRef(CFRef&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
  CFRef& operator=(CFRef&& other) noexcept {
    if (this != &other) {
      reset();
      ref_ = std::exchange(other.ref_, nullptr);
    }
    return *this;
  }
  ~CFRef() { reset(); }

  Ref get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }
  void reset() {
    if (ref_ != nullptr) releaseObject(std::exchange(ref_, nullptr));
  }
  // For a Create call's out parameter; the slot must be empty.
  Ref* out() { return &ref_; }

 private:
  explicit CFRef(Ref ref) : ref_(ref) {}
  Ref ref_ = nullptr;
};

// ---- Foundation ----

// Null unless `text` is a canonical UUID.
std::shared_ptr<NSUUID> makeUUID(std::string_view text);
NSErrorPtr makeError(const std::string& domain, NSInteger code, const std::string& description);
std::string errorDescription(const NSErrorPtr& error);
std::string errorLocalizedDescription(const NSErrorPtr& error);

// The non-recursive lock, as a capability clang's analysis can follow: a
// field marked TOVELIN_GUARDED_BY(a Lock) touched without it does not build.
class TOVELIN_CAPABILITY("mutex") Lock {
 public:
  void lock() TOVELIN_ACQUIRE() { lock_.lock(); }
  void unlock() TOVELIN_RELEASE() { lock_.unlock(); }

 private:
  NSLock lock_;
};

class TOVELIN_SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(Lock& lock) TOVELIN_ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~LockGuard() TOVELIN_RELEASE() { lock_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Lock& lock_;
};

// ---- Dispatch ----

// Serial, user-interactive, autorelease frequency inherited, no target queue.
dispatch_queue_t makeUserInteractiveSerialQueue(const char* label);
void runSync(const dispatch_queue_t& queue, const dispatch_block_t& block);
void runAsync(const dispatch_queue_t& queue, dispatch_block_t block);
// A suspended timer on `queue`; first deadline now, then every `interval`.
dispatch_source_t makeRepeatingTimer(const dispatch_queue_t& queue, uint64_t intervalNanoseconds,
                                     uint64_t leewayNanoseconds);
void setTimerHandler(const dispatch_source_t& timer, dispatch_block_t handler);
void resumeTimer(const dispatch_source_t& timer);
void cancelTimer(const dispatch_source_t& timer);
[[noreturn]] void runMainLoop();

// ---- Time ----

// Mach absolute time in nanoseconds; the multiply cannot overflow.
uint64_t hostTimeNowNanoseconds();
// Exposed for its arithmetic: ticks * numer / denom without overflow.
uint64_t machTicksToNanoseconds(uint64_t ticks, uint32_t numer, uint32_t denom);
// The CoreMedia host clock's current time.
CMTime hostClockNow();
CMTime makeTime(int64_t value, int32_t timescale);

// ---- CoreMedia and CoreVideo ----

OSStatus createVideoFormatDescription(int32_t width, int32_t height,
                                      CFRef<CMVideoFormatDescriptionRef>* descriptionOut);
// A pool of IOSurface-backed buffers of this size and format, rows aligned to
// `bytesPerRowAlignment`; no pool attributes.
CVReturn createIOSurfacePixelBufferPool(int32_t width, int32_t height, OSType pixelFormat,
                                        int32_t bytesPerRowAlignment,
                                        CFRef<CVPixelBufferPoolRef>* poolOut);
// The auxiliary attributes that cap a pool at `allocationThreshold` buffers;
// made once, so that asking for a buffer allocates nothing.
CFRef<CFDictionaryRef> makeAllocationThreshold(int32_t allocationThreshold);
// A buffer of the pool, or kCVReturnWouldExceedAllocationThreshold when the
// pool would have to grow past the threshold in `allocationThreshold`.
CVReturn createPixelBufferFromPool(CVPixelBufferPoolRef pool, CFDictionaryRef allocationThreshold,
                                   CFRef<CVPixelBufferRef>* bufferOut);
CVReturn lockBaseAddress(CVPixelBufferRef buffer);
CVReturn unlockBaseAddress(CVPixelBufferRef buffer);
void* baseAddress(CVPixelBufferRef buffer);
size_t bytesPerRow(CVPixelBufferRef buffer);
void fillPattern16(void* destination, const void* pattern16, size_t length);
OSStatus createReadySampleBuffer(CVPixelBufferRef buffer, CMFormatDescriptionRef description,
                                 const CMSampleTimingInfo& timing,
                                 CFRef<CMSampleBufferRef>* sampleBufferOut);
// The shape of a sample buffer's pixels; all zero when it carries none.
struct ImageShape {
  size_t width = 0;
  size_t height = 0;
  size_t bytesPerRow = 0;
  OSType pixelFormat = 0;
};
ImageShape imageShapeOf(CMSampleBufferRef sampleBuffer);

// ---- CoreMediaIO extension framework ----

std::shared_ptr<CMIOExtensionProvider> makeProvider(
    std::weak_ptr<CMIOExtensionProviderSource> source);
bool addDevice(CMIOExtensionProvider& provider, const std::shared_ptr<CMIOExtensionDevice>& device,
               NSErrorPtr* error);
void startService(const std::shared_ptr<CMIOExtensionProvider>& provider);

std::shared_ptr<CMIOExtensionDevice> makeDevice(const std::string& name,
                                                std::shared_ptr<NSUUID> deviceID,
                                                std::weak_ptr<CMIOExtensionDeviceSource> source);
bool addStream(CMIOExtensionDevice& device, const std::shared_ptr<CMIOExtensionStream>& stream,
               NSErrorPtr* error);

std::shared_ptr<CMIOExtensionStream> makeStream(const std::string& name,
                                                std::shared_ptr<NSUUID> streamID,
                                                CMIOExtensionStreamDirection direction,
                                                std::weak_ptr<CMIOExtensionStreamSource> source);
void sendSampleBuffer(CMIOExtensionStream& stream, CMSampleBufferRef buffer,
                      uint64_t hostTimeNanoseconds);
void consumeSampleBuffer(CMIOExtensionStream& stream,
                         const std::shared_ptr<CMIOExtensionClient>& client,
                         CMIOExtensionConsumeCompletion completion);
void notifyScheduledOutput(CMIOExtensionStream& stream, uint64_t sequenceNumber,
                           uint64_t hostTimeNanoseconds);

// Minimum, maximum and only valid frame duration all `frameDuration`.
std::shared_ptr<CMIOExtensionStreamFormat> makeStreamFormat(CMFormatDescriptionRef description,
                                                            CMTime frameDuration);
CMFormatDescriptionRef formatDescriptionOf(const CMIOExtensionStreamFormat& format);

// Properties objects, each made from an empty dictionary, and their setters.
std::shared_ptr<CMIOExtensionProviderProperties> makeProviderProperties();
void setProviderName(CMIOExtensionProviderProperties& properties, const std::string& name);
void setProviderManufacturer(CMIOExtensionProviderProperties& properties,
                             const std::string& manufacturer);
std::shared_ptr<CMIOExtensionDeviceProperties> makeDeviceProperties();
void setDeviceTransportType(CMIOExtensionDeviceProperties& properties, int32_t transportType);
void setDeviceModel(CMIOExtensionDeviceProperties& properties, const std::string& model);
void setDeviceSuspended(CMIOExtensionDeviceProperties& properties, bool suspended);
std::shared_ptr<CMIOExtensionStreamProperties> makeStreamProperties();
void setStreamActiveFormatIndex(CMIOExtensionStreamProperties& properties, NSInteger index);
void setStreamFrameDuration(CMIOExtensionStreamProperties& properties, CMTime duration);
void setStreamSinkBufferQueueSize(CMIOExtensionStreamProperties& properties, uint32_t size);
void setStreamSinkBuffersRequiredForStartup(CMIOExtensionStreamProperties& properties,
                                            uint32_t count);
// The active format index a request carries, if any.
std::optional<NSInteger> requestedActiveFormatIndex(
    const CMIOExtensionStreamProperties& properties);

}  // namespace tovelin::extension
