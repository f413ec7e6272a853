// TovelinCameraBridge: the Node-API module through which the host
// application activates the camera, learns where it stands and feeds it
// frames.
//
// Threads and locks:
// - every JavaScript function, the environment cleanup hook and the status
//   completion run on the calling environment's JavaScript thread;
// - ExecuteStatus runs on a Node-API worker thread;
// - the activation steps and every request delegate callback run on the
//   main dispatch queue;
// - SinkQueueAltered runs on a CoreMediaIO thread and touches only the
//   atomic gInFlightSample.
// gWriterMutex guards the sink and producer state. The shared process-
// information object's lock guards gCameraStatus and gLastError; a request
// delegate's own lock is taken before it, never after.
#include <node_api.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "BridgePlatform.h"

// Thread-safety annotations, checked by clang's -Wthread-safety; no-ops elsewhere.
#if defined(__clang__)
#define TOVELIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TOVELIN_THREAD_ANNOTATION(x)
#endif
#define CAPABILITY(x) TOVELIN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TOVELIN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TOVELIN_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) TOVELIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TOVELIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TOVELIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) TOVELIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace bp = bridge_platform;

namespace {

// ---------------------------------------------------------------------------
// Locks and storage helpers.

// A non-recursive mutex that the thread-safety analysis knows about. Ready
// before any code runs (constant-initialised); its destruction at process
// exit is trivial.
class CAPABILITY("mutex") WriterMutex {
 public:
  constexpr WriterMutex() = default;
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(WriterMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~WriterLock() RELEASE() { mutex_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  WriterMutex& mutex_;
};

// Storage that outlives static destruction: the platform's threads (the
// main dispatch queue, a status worker) may still read these while the
// process runs its exit handlers.
template <class T>
class Lasting {
 public:
  constexpr Lasting() : value_() {}
  ~Lasting() {}
  Lasting(const Lasting&) = delete;
  Lasting& operator=(const Lasting&) = delete;
  T& operator*() { return value_; }
  T* operator->() { return &value_; }

 private:
  union {
    T value_;
  };
};

// Owns one CoreFoundation-style reference and releases it on every path.
struct CFReleaser {
  void operator()(const void* object) const {
    if (object != nullptr) bp::Release(object);
  }
};
template <class Ref>
using CFHolder = std::unique_ptr<std::remove_pointer_t<Ref>, CFReleaser>;

// ---------------------------------------------------------------------------
// Identity and module state.

constexpr char kProductName[] = "Tovelin";
constexpr char kCameraName[] = "Tovelin Camera";
constexpr char kDeviceIdentifier[] = "0872CB17-B947-438A-B9E9-B2BB9889DBAD";
constexpr char kSinkStreamName[] = "Tovelin Camera Sink";
constexpr const char* kExtensionIdentifier = tovelin::identity::kExtensionIdentifier;

constexpr uint32_t kFrameWidth = 1280;
constexpr uint32_t kFrameHeight = 720;
constexpr uint32_t kFrameRate = 30;
constexpr size_t kRowBytes = kFrameWidth * 4;
constexpr size_t kFrameBytes = kRowBytes * kFrameHeight;

class TovelinSystemExtensionDelegate;

constinit WriterMutex gWriterMutex;
CMIODeviceID gDeviceID GUARDED_BY(gWriterMutex) = 0;
CMIOStreamID gSinkStreamID GUARDED_BY(gWriterMutex) = 0;
CMSimpleQueueRef gSinkQueue GUARDED_BY(gWriterMutex) = nullptr;
// The sample most recently enqueued that the device has not taken yet; it
// holds no reference of its own. Compare-and-exchanges and stores are
// sequentially consistent; PushFrame reads it with acquire ordering.
constinit std::atomic<CMSampleBufferRef> gInFlightSample{nullptr};
bool gPrepared GUARDED_BY(gWriterMutex) = false;
bool gStarted GUARDED_BY(gWriterMutex) = false;
uint64_t gFramesReceived GUARDED_BY(gWriterMutex) = 0;
uint64_t gFramesDropped GUARDED_BY(gWriterMutex) = 0;

// Activation state, under the process-information lock. A null word reads
// as "unknown" and a null message as empty, which are their initial values.
constinit Lasting<std::shared_ptr<NSString>> gCameraStatus;
constinit Lasting<std::shared_ptr<NSString>> gLastError;
// Request bookkeeping, touched only on the main dispatch queue.
constinit Lasting<std::shared_ptr<NSMutableSet<TovelinSystemExtensionDelegate>>>
    gActivationDelegates;
bool gActivationRequestPending = false;

// ---------------------------------------------------------------------------
// Names and messages (pure; any thread).

std::shared_ptr<NSString> DesktopProductName() { return bp::NewString(kProductName); }

std::shared_ptr<NSString> DesktopCameraName() { return bp::NewString(kCameraName); }

std::string CameraMessage(const char* suffix) {
  std::string text = kCameraName;
  text += suffix;
  return text;
}

// "<operation> failed (OSStatus <decimal>[, '<four characters>'])."
std::string OSStatusError(const char* operation, OSStatus status) {
  const auto bits = static_cast<uint32_t>(status);
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(bits >> 24), static_cast<unsigned char>(bits >> 16),
      static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits)};
  bool printable = true;
  for (unsigned char byte : bytes) {
    if (!std::isprint(byte)) {
      printable = false;
      break;
    }
  }
  std::string text = operation;
  text += " failed (OSStatus ";
  text += std::to_string(status);
  if (printable) {
    text += ", '";
    text.append(reinterpret_cast<const char*>(bytes), 4);
    text += "'";
  }
  text += ").";
  return text;
}

// ---------------------------------------------------------------------------
// Node-API value helpers (JavaScript thread). Only OneObjectArgument throws.

napi_value Undefined(napi_env env) {
  napi_value value = nullptr;
  napi_get_undefined(env, &value);
  return value;
}

napi_value Bool(napi_env env, bool flag) {
  napi_value value = nullptr;
  napi_get_boolean(env, flag, &value);
  return value;
}

napi_value String(napi_env env, const char* text) {
  napi_value value = nullptr;
  napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &value);
  return value;
}

napi_status Set(napi_env env, napi_value object, const char* name, napi_value value) {
  return napi_set_named_property(env, object, name, value);
}

void SetNumber(napi_env env, napi_value object, const char* name, double number) {
  napi_value value = nullptr;
  napi_create_double(env, number, &value);
  napi_set_named_property(env, object, name, value);
}

// True when the object has the property and it was read.
bool GetNamed(napi_env env, napi_value object, const char* name, napi_value* value) {
  bool has = false;
  if (napi_has_named_property(env, object, name, &has) != napi_ok || !has) return false;
  return napi_get_named_property(env, object, name, value) == napi_ok;
}

bool GetUint32(napi_env env, napi_value object, const char* name, uint32_t* out) {
  napi_value value = nullptr;
  if (!GetNamed(env, object, name, &value)) return false;
  return napi_get_value_uint32(env, value, out) == napi_ok;
}

bool GetDouble(napi_env env, napi_value object, const char* name, double* out) {
  napi_value value = nullptr;
  if (!GetNamed(env, object, name, &value)) return false;
  return napi_get_value_double(env, value, out) == napi_ok;
}

// True when the property is a string; `out` then holds its UTF-8 bytes and
// is left unchanged otherwise.
bool GetString(napi_env env, napi_value object, const char* name, std::string* out) {
  napi_value value = nullptr;
  if (!GetNamed(env, object, name, &value)) return false;
  size_t length = 0;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return false;
  std::vector<char> buffer(length + 1, '\0');
  size_t copied = 0;
  if (napi_get_value_string_utf8(env, value, buffer.data(), buffer.size(), &copied) != napi_ok) {
    return false;
  }
  out->assign(buffer.data(), copied);
  return true;
}

bool OneObjectArgument(napi_env env, napi_callback_info info, napi_value* value) {
  size_t count = 1;
  napi_value argument = nullptr;
  napi_valuetype type = napi_undefined;
  if (napi_get_cb_info(env, info, &count, &argument, nullptr, nullptr) != napi_ok || count != 1 ||
      napi_typeof(env, argument, &type) != napi_ok || type != napi_object) {
    napi_throw_type_error(env, nullptr, "Expected one configuration object.");
    return false;
  }
  *value = argument;
  return true;
}

// ---------------------------------------------------------------------------
// Sink discovery and connection. REQUIRES gWriterMutex unless noted.

constexpr CMIOObjectPropertyAddress Address(CMIOObjectPropertySelector selector,
                                            CMIOObjectPropertyScope scope) {
  return {selector, scope, kCMIOObjectPropertyElementMain};
}

// Fills `list` with the object ids the property holds; an empty list is a failure.
bool GetObjectList(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                   std::vector<uint32_t>* list, std::string* error) {
  UInt32 size = 0;
  if (OSStatus status = bp::GetPropertyDataSize(object, address, &size); status != 0) {
    *error = OSStatusError("CMIOObjectGetPropertyDataSize", status);
    return false;
  }
  if (size == 0 || size % sizeof(uint32_t) != 0) {
    *error = "CoreMediaIO returned an invalid object list.";
    return false;
  }
  list->assign(size / sizeof(uint32_t), 0);
  UInt32 used = 0;
  if (OSStatus status = bp::GetPropertyData(object, address, size, &used, list->data());
      status != 0) {
    *error = OSStatusError("CMIOObjectGetPropertyData", status);
    return false;
  }
  if (used > size || used % sizeof(uint32_t) != 0) {
    *error = "CoreMediaIO returned malformed object-list data.";
    return false;
  }
  list->resize(used / sizeof(uint32_t));
  return true;
}

// Reads a property holding one string reference; null unless exactly one
// reference was written. The caller releases the result.
CFHolder<CFStringRef> CopyStringProperty(CMIOObjectID object, CMIOObjectPropertySelector selector) {
  CFStringRef string = nullptr;
  UInt32 used = 0;
  const OSStatus status = bp::GetPropertyData(
      object, Address(selector, kCMIOObjectPropertyScopeGlobal), sizeof(string), &used, &string);
  if (status != 0 || used != sizeof(string)) return nullptr;
  return CFHolder<CFStringRef>(string);
}

bool DeviceMatchesIdentifier(CMIOObjectID object) {
  CFHolder<CFStringRef> identifier = CopyStringProperty(object, kCMIODevicePropertyDeviceUID);
  if (!identifier) return false;
  CFHolder<CFStringRef> expected(bp::CreateString(kDeviceIdentifier));
  if (!expected) return false;
  return bp::CompareIgnoringCase(identifier.get(), expected.get()) == kCFCompareEqualTo;
}

std::string GetObjectName(CMIOObjectID object) {
  CFHolder<CFStringRef> name = CopyStringProperty(object, kCMIOObjectPropertyName);
  if (!name) return {};
  char buffer[256] = {};
  const bool converted = bp::CopyUTF8(name.get(), buffer, sizeof(buffer));
  name.reset();
  if (!converted) return {};
  return std::string(buffer);
}

// Runs on a CoreMediaIO thread whenever the device takes a buffer; takes no lock.
void SinkQueueAltered(CMIOStreamID /*stream*/, void* token, void* /*refCon*/) {
  if (token == nullptr) return;
  CMSampleBufferRef expected = static_cast<CMSampleBufferRef>(token);
  gInFlightSample.compare_exchange_strong(expected, nullptr);
}

void DrainSinkQueueLocked() REQUIRES(gWriterMutex) {
  if (gSinkQueue == nullptr) return;
  while (const void* element = bp::Dequeue(gSinkQueue)) {
    auto buffer = static_cast<CMSampleBufferRef>(const_cast<void*>(element));
    CMSampleBufferRef expected = buffer;
    // Only our in-flight sample still carries the reference the device never took.
    if (gInFlightSample.compare_exchange_strong(expected, nullptr)) bp::Release(buffer);
  }
  gInFlightSample.store(nullptr);
}

OSStatus StopSinkStreamLocked() REQUIRES(gWriterMutex) {
  if (!gStarted) return 0;
  if (OSStatus status = bp::StopStream(gDeviceID, gSinkStreamID); status != 0) return status;
  gStarted = false;
  DrainSinkQueueLocked();
  return 0;
}

void CloseSinkLocked() REQUIRES(gWriterMutex) {
  const bool stopped = StopSinkStreamLocked() == 0;
  if (gSinkStreamID != 0) {
    CMSimpleQueueRef queue = nullptr;
    if (bp::CopyBufferQueue(gSinkStreamID, nullptr, &queue) == 0 && queue != nullptr) {
      bp::Release(queue);
    }
  }
  if (stopped) {
    DrainSinkQueueLocked();
  } else {
    gInFlightSample.store(nullptr);
  }
  if (gSinkQueue != nullptr) {
    bp::Release(gSinkQueue);
    gSinkQueue = nullptr;
  }
  gStarted = false;
  gDeviceID = 0;
  gSinkStreamID = 0;
  gPrepared = false;
}

bool OpenSinkLocked(std::string* error) REQUIRES(gWriterMutex) {
  if (gSinkQueue != nullptr && gDeviceID != 0 && gSinkStreamID != 0) return true;
  CloseSinkLocked();

  std::vector<uint32_t> devices;
  if (!GetObjectList(kCMIOObjectSystemObject,
                     Address(kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal),
                     &devices, error)) {
    return false;
  }
  for (uint32_t device : devices) {
    if (DeviceMatchesIdentifier(device)) {
      gDeviceID = device;
      break;
    }
  }
  if (gDeviceID == 0) {
    *error = CameraMessage(" is not available. Enable its Camera Extension first.");
    return false;
  }

  std::vector<uint32_t> candidates;
  std::string firstListError;
  for (CMIOObjectPropertyScope scope :
       {kCMIODevicePropertyScopeOutput, kCMIODevicePropertyScopeInput}) {
    std::vector<uint32_t> streams;
    std::string listError;
    if (GetObjectList(gDeviceID, Address(kCMIODevicePropertyStreams, scope), &streams,
                      &listError)) {
      for (uint32_t stream : streams) {
        if (std::find(candidates.begin(), candidates.end(), stream) == candidates.end()) {
          candidates.push_back(stream);
        }
      }
    } else if (firstListError.empty()) {
      firstListError = listError;
    }
  }
  if (candidates.empty()) {
    *error = !firstListError.empty() ? firstListError
                                     : CameraMessage(" exposes no CoreMediaIO streams.");
    CloseSinkLocked();
    return false;
  }

  for (uint32_t stream : candidates) {
    if (GetObjectName(stream) == kSinkStreamName) {
      gSinkStreamID = stream;
      break;
    }
  }
  if (gSinkStreamID == 0) {
    *error = CameraMessage(" does not expose its named host input stream.");
    CloseSinkLocked();
    return false;
  }

  if (OSStatus status = bp::CopyBufferQueue(gSinkStreamID, SinkQueueAltered, &gSinkQueue);
      status != 0) {
    *error = OSStatusError("CMIOStreamCopyBufferQueue", status);
    CloseSinkLocked();
    return false;
  }
  if (gSinkQueue == nullptr) {
    *error = CameraMessage(" returned no host input queue.");
    CloseSinkLocked();
    return false;
  }
  gPrepared = true;
  return true;
}

// " device=<id> stream=<id>" then " queue=null" or " count=<n> capacity=<n>".
std::string SinkDiagnosticsLocked() REQUIRES(gWriterMutex) {
  std::string text = " device=" + std::to_string(gDeviceID);
  text += " stream=" + std::to_string(gSinkStreamID);
  if (gSinkQueue == nullptr) {
    text += " queue=null";
  } else {
    text += " count=" + std::to_string(bp::QueueCount(gSinkQueue));
    text += " capacity=" + std::to_string(bp::QueueCapacity(gSinkQueue));
  }
  return text;
}

// ---------------------------------------------------------------------------
// Frame producer (JavaScript thread).

// Throws its own exception when it answers false.
bool ValidateConfig(napi_env env, napi_value config) {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  std::string pixelFormat;
  if (!GetUint32(env, config, "width", &width) || !GetUint32(env, config, "height", &height) ||
      !GetUint32(env, config, "fps", &fps) ||
      !GetString(env, config, "pixelFormat", &pixelFormat)) {
    napi_throw_type_error(env, nullptr, "Camera configuration is incomplete.");
    return false;
  }
  for (char& c : pixelFormat) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (width == kFrameWidth && height == kFrameHeight && fps == kFrameRate &&
      (pixelFormat == "bgra" || pixelFormat == "bgra8")) {
    return true;
  }
  napi_throw_range_error(env, nullptr, CameraMessage(" requires 1280x720 BGRA at 30 fps.").c_str());
  return false;
}

// Opens the sink, or throws what failed and returns false.
bool OpenSinkOrThrowLocked(napi_env env) REQUIRES(gWriterMutex) {
  std::string error;
  if (OpenSinkLocked(&error)) return true;
  napi_throw_error(env, nullptr, error.c_str());
  return false;
}

napi_value Prepare(napi_env env, napi_callback_info info) EXCLUDES(gWriterMutex) {
  napi_value config = nullptr;
  if (!OneObjectArgument(env, info, &config) || !ValidateConfig(env, config)) return nullptr;
  WriterLock lock(gWriterMutex);
  if (!OpenSinkOrThrowLocked(env)) return nullptr;
  return Undefined(env);
}

napi_value Start(napi_env env, napi_callback_info info) EXCLUDES(gWriterMutex) {
  napi_value config = nullptr;
  if (!OneObjectArgument(env, info, &config) || !ValidateConfig(env, config)) return nullptr;
  WriterLock lock(gWriterMutex);
  if (!OpenSinkOrThrowLocked(env)) return nullptr;
  if (gStarted) return Undefined(env);
  if (OSStatus status = bp::StartStream(gDeviceID, gSinkStreamID); status != 0) {
    const std::string message =
        OSStatusError("CMIODeviceStartStream", status) + SinkDiagnosticsLocked();
    napi_throw_error(env, nullptr, message.c_str());
    return nullptr;
  }
  gStarted = true;
  gFramesReceived = 0;
  gFramesDropped = 0;
  return Undefined(env);
}

// Copies one packed frame into a buffer whose rows are `stride` bytes apart.
void CopyRows(const uint8_t* source, uint8_t* destination, size_t stride) {
  if (stride == kRowBytes) {
    std::memcpy(destination, source, kFrameBytes);
    return;
  }
  for (size_t row = 0; row < kFrameHeight; ++row) {
    std::memcpy(destination + row * stride, source + row * kRowBytes, kRowBytes);
  }
}

napi_value PushFrame(napi_env env, napi_callback_info info) EXCLUDES(gWriterMutex) {
  napi_value frame = nullptr;
  if (!OneObjectArgument(env, info, &frame)) return nullptr;

  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  double timestampUs = 0;
  napi_value data = nullptr;
  if (!GetUint32(env, frame, "width", &width) || !GetUint32(env, frame, "height", &height) ||
      !GetUint32(env, frame, "fps", &fps) || !GetDouble(env, frame, "timestampUs", &timestampUs) ||
      !GetNamed(env, frame, "data", &data)) {
    napi_throw_type_error(env, nullptr,
                          "Frame is missing width, height, fps, timestampUs, or data.");
    return nullptr;
  }
  bool isArrayBuffer = false;
  void* bytes = nullptr;
  size_t byteLength = 0;
  if (napi_is_arraybuffer(env, data, &isArrayBuffer) != napi_ok || !isArrayBuffer ||
      napi_get_arraybuffer_info(env, data, &bytes, &byteLength) != napi_ok) {
    napi_throw_type_error(env, nullptr, "Frame data must be an ArrayBuffer.");
    return nullptr;
  }

  WriterLock lock(gWriterMutex);
  if (!gStarted || gSinkQueue == nullptr) {
    ++gFramesDropped;
    return Undefined(env);
  }
  if (width != kFrameWidth || height != kFrameHeight || fps != kFrameRate ||
      byteLength != kFrameBytes) {
    ++gFramesDropped;
    napi_throw_range_error(env, nullptr, "Frame must be 1280x720 BGRA at 30 fps.");
    return nullptr;
  }
  if (bp::QueueCapacity(gSinkQueue) < 1 || bp::QueueCount(gSinkQueue) != 0 ||
      gInFlightSample.load(std::memory_order_acquire) != nullptr) {
    ++gFramesDropped;
    return Undefined(env);
  }

  // Everything made below is released by its holder on every path, before
  // the mutex is released.
  [[maybe_unused]] NSAutoreleasePool pool;
  CFHolder<CFDictionaryRef> attributes(bp::CreatePixelBufferAttributes(
      kFrameWidth, kFrameHeight, kCVPixelFormatType_32BGRA, static_cast<int32_t>(kRowBytes)));

  // Without its attributes the buffer would have no surface and could not
  // reach the device, so a missing dictionary fails the creation.
  CVPixelBufferRef rawBuffer = nullptr;
  const CVReturn created =
      !attributes ? kCVReturnAllocationFailed
                  : bp::CreatePixelBuffer(kFrameWidth, kFrameHeight, kCVPixelFormatType_32BGRA,
                                          attributes.get(), &rawBuffer);
  CFHolder<CVPixelBufferRef> pixelBuffer(rawBuffer);
  if (created != kCVReturnSuccess || !pixelBuffer) {
    ++gFramesDropped;
    napi_throw_error(env, nullptr,
                     CameraMessage(" frame creation failed in CVPixelBufferCreate.").c_str());
    return nullptr;
  }
  if (bp::LockBaseAddress(pixelBuffer.get()) != kCVReturnSuccess) {
    ++gFramesDropped;
    napi_throw_error(
        env, nullptr,
        CameraMessage(" frame locking failed in CVPixelBufferLockBaseAddress.").c_str());
    return nullptr;
  }
  auto* base = static_cast<uint8_t*>(bp::BaseAddress(pixelBuffer.get()));
  const size_t stride = bp::BytesPerRow(pixelBuffer.get());
  if (base == nullptr || stride < kRowBytes) {
    bp::UnlockBaseAddress(pixelBuffer.get());
    ++gFramesDropped;
    napi_throw_error(env, nullptr, CameraMessage(" created an invalid BGRA pixel buffer.").c_str());
    return nullptr;
  }
  CopyRows(static_cast<const uint8_t*>(bytes), base, stride);
  bp::UnlockBaseAddress(pixelBuffer.get());

  CMVideoFormatDescriptionRef rawDescription = nullptr;
  const OSStatus described = bp::CreateFormatDescription(pixelBuffer.get(), &rawDescription);
  CFHolder<CMVideoFormatDescriptionRef> description(rawDescription);
  if (described != 0 || !description) {
    ++gFramesDropped;
    napi_throw_error(
        env, nullptr,
        OSStatusError("CMVideoFormatDescriptionCreateForImageBuffer", described).c_str());
    return nullptr;
  }

  const CMSampleTimingInfo timing = {bp::MakeTime(1, kFrameRate), bp::HostClockNow(),
                                     bp::InvalidTime()};
  CMSampleBufferRef rawSample = nullptr;
  const OSStatus made =
      bp::CreateReadySampleBuffer(pixelBuffer.get(), description.get(), timing, &rawSample);
  CFHolder<CMSampleBufferRef> sample(rawSample);
  // The sample keeps its own references to the buffer and the description.
  description.reset();
  pixelBuffer.reset();
  if (made != 0 || !sample) {
    ++gFramesDropped;
    napi_throw_error(env, nullptr,
                     OSStatusError("CMSampleBufferCreateReadyWithImageBuffer", made).c_str());
    return nullptr;
  }

  // The device may take the buffer, and SinkQueueAltered run, as soon as it
  // is in the queue, so the slot is filled first.
  gInFlightSample.store(sample.get());
  const OSStatus enqueued = bp::Enqueue(gSinkQueue, sample.get());
  if (enqueued == 0) {
    sample.release();  // its one reference now travels with the queue
    ++gFramesReceived;
    return Undefined(env);
  }
  gInFlightSample.store(nullptr);
  sample.reset();
  ++gFramesDropped;
  if (enqueued == kCMSimpleQueueError_QueueIsFull) return Undefined(env);
  const std::string message =
      OSStatusError("CMSimpleQueueEnqueue", enqueued) + SinkDiagnosticsLocked();
  napi_throw_error(env, nullptr, message.c_str());
  return nullptr;
}

napi_value Stop(napi_env env, napi_callback_info /*info*/) EXCLUDES(gWriterMutex) {
  WriterLock lock(gWriterMutex);
  if (gStarted) {
    if (OSStatus status = StopSinkStreamLocked(); status != 0) {
      const std::string message =
          OSStatusError("CMIODeviceStopStream", status) + SinkDiagnosticsLocked();
      napi_throw_error(env, nullptr, message.c_str());
      return nullptr;
    }
  }
  return Undefined(env);
}

napi_value Cleanup(napi_env env, napi_callback_info /*info*/) EXCLUDES(gWriterMutex) {
  WriterLock lock(gWriterMutex);
  CloseSinkLocked();
  return Undefined(env);
}

// The environment cleanup hook: the environment that goes away closes the sink.
void Finalize(void* /*argument*/) EXCLUDES(gWriterMutex) {
  WriterLock lock(gWriterMutex);
  CloseSinkLocked();
}

// ---------------------------------------------------------------------------
// Extension activation.

// Any thread: stores the pair under the process-information lock.
void SetActivationState(std::shared_ptr<NSString> status, std::shared_ptr<NSString> message) {
  // Declared before the lock, so the replaced strings go after it is left.
  std::shared_ptr<NSString> previousStatus;
  std::shared_ptr<NSString> previousMessage;
  std::lock_guard<std::recursive_mutex> lock(bp::ProcessInfoLock());
  previousStatus = std::exchange(*gCameraStatus, std::move(status));
  previousMessage = std::exchange(*gLastError, std::move(message));
}

// Serves one activation or deactivation request; its callbacks arrive on the
// main dispatch queue. Its own monitor is its object lock, taken before the
// process-information lock.
class TovelinSystemExtensionDelegate final : public NSObject,
                                             public OSSystemExtensionRequestDelegate {
 public:
  // Ends the request once; later calls change nothing.
  void finishWithError(const std::shared_ptr<NSString>& message,
                       const std::shared_ptr<NSString>& status) {
    {
      std::lock_guard<std::recursive_mutex> lock(monitor());
      if (completed_) return;
      completed_ = true;
      gActivationRequestPending = false;
      SetActivationState(status, message ? message : bp::NewString(""));
    }
    if (*gActivationDelegates) (*gActivationDelegates)->removeObject(strongSelf(this));
  }

  void requestDidFinishWithResult(const std::shared_ptr<OSSystemExtensionRequest>& /*request*/,
                                  OSSystemExtensionRequestResult result) override {
    if (result == OSSystemExtensionRequestWillCompleteAfterReboot) {
      const char* format = deactivating_ ? "Restart your Mac to finish disabling %@."
                                         : "Restart your Mac to finish enabling %@.";
      finishWithError(bp::FormatString(format, *DesktopCameraName()),
                      bp::NewString("restart-required"));
      return;
    }
    finishWithError(
        nullptr, bp::NewString(deactivating_ ? "deactivation-completed" : "activation-completed"));
  }

  void requestDidFailWithError(const std::shared_ptr<OSSystemExtensionRequest>& /*request*/,
                               const std::shared_ptr<NSError>& error) override {
    finishWithError(error ? error->localizedDescription() : nullptr, bp::NewString("error"));
  }

  // The request stays in flight; no completion test.
  void requestNeedsUserApproval(
      const std::shared_ptr<OSSystemExtensionRequest>& /*request*/) override {
    SetActivationState(bp::NewString(deactivating_ ? "deactivation-awaiting-user-approval"
                                                   : "awaiting-user-approval"),
                       bp::NewString(""));
  }

  // Replaces only an installed copy whose bundle version is lower.
  OSSystemExtensionReplacementAction requestActionForReplacingExtension(
      const std::shared_ptr<OSSystemExtensionRequest>& /*request*/,
      const std::shared_ptr<OSSystemExtensionProperties>& existing,
      const std::shared_ptr<OSSystemExtensionProperties>& replacement) override {
    if (!existing || !replacement) return OSSystemExtensionReplacementActionCancel;
    const auto installed = existing->bundleVersion();
    const auto offered = replacement->bundleVersion();
    return installed->compare(*offered, NSNumericSearch) == NSOrderedAscending
               ? OSSystemExtensionReplacementActionReplace
               : OSSystemExtensionReplacementActionCancel;
  }

  bool completed() const { return completed_; }
  void setCompleted(bool completed) { completed_ = completed; }
  bool deactivating() const { return deactivating_; }
  void setDeactivating(bool deactivating) { deactivating_ = deactivating; }

 private:
  bool completed_ = false;
  bool deactivating_ = false;
};

// Main dispatch queue: submits one request unless one is already in flight.
void RunActivationStep(bool deactivating) {
  if (gActivationRequestPending) return;
  gActivationRequestPending = true;
  if (!*gActivationDelegates)
    *gActivationDelegates = NSMutableSet<TovelinSystemExtensionDelegate>::set();
  auto delegate = std::make_shared<TovelinSystemExtensionDelegate>();
  delegate->setDeactivating(deactivating);
  (*gActivationDelegates)->addObject(delegate);
  auto request = bp::CreateExtensionRequest(deactivating, kExtensionIdentifier, delegate);
  SetActivationState(
      bp::NewString(deactivating ? "deactivation-requested" : "activation-requested"),
      bp::NewString(""));
  bp::SubmitExtensionRequest(request);
}

bool RunsFromApplications() {
  const auto path = bp::MainBundlePath();
  return path && path->str().rfind("/Applications/", 0) == 0;
}

// The { ok, error } result of a refused request, recorded as the state "error".
napi_value RefuseRequest(napi_env env, napi_value result, const char* format) {
  auto message = bp::FormatString(format, *DesktopProductName(), *DesktopCameraName());
  SetActivationState(bp::NewString("error"), message);
  Set(env, result, "ok", Bool(env, false));
  Set(env, result, "error", String(env, message->UTF8String()));
  return result;
}

napi_value Install(napi_env env, napi_callback_info /*info*/) {
  napi_value result = nullptr;
  napi_create_object(env, &result);
  if (!RunsFromApplications()) {
    return RefuseRequest(env, result,
                         "%@ must be installed in /Applications before activating %@.");
  }
  bp::RunOnMainQueue([] { RunActivationStep(false); });
  Set(env, result, "ok", Bool(env, true));
  return result;
}

napi_value Uninstall(napi_env env, napi_callback_info /*info*/) EXCLUDES(gWriterMutex) {
  napi_value result = nullptr;
  napi_create_object(env, &result);
  if (!RunsFromApplications()) {
    return RefuseRequest(env, result, "%@ must be installed in /Applications before disabling %@.");
  }
  {
    WriterLock lock(gWriterMutex);
    CloseSinkLocked();
  }
  bp::RunOnMainQueue([] { RunActivationStep(true); });
  Set(env, result, "ok", Bool(env, true));
  return result;
}

// ---------------------------------------------------------------------------
// Status query.

// One getStatus call: made on the JavaScript thread, filled by the worker,
// read and freed on the JavaScript thread.
struct StatusWork {
  napi_env environment = nullptr;
  napi_deferred deferred = nullptr;
  napi_async_work work = nullptr;
  bool supported = false;
  bool toolAvailable = false;
  bool sourceRegistered = false;
  bool started = false;
  bool extensionResponsive = true;
  uint64_t framesReceived = 0;
  uint64_t framesDropped = 0;
  int32_t queueCount = 0;
  int32_t queueCapacity = 0;
  std::string cameraStatus;
  std::string lastError;
  std::string failure;
};

// Node-API worker thread: samples everything; never calls into JavaScript.
void ExecuteStatus(napi_env /*env*/, void* data) EXCLUDES(gWriterMutex) {
  auto& record = *static_cast<StatusWork*>(data);
  [[maybe_unused]] NSAutoreleasePool pool;
  try {
    record.supported = bp::OperatingSystemIsAtLeast(13, 0, 0);

    std::shared_ptr<NSString> status;
    std::shared_ptr<NSString> message;
    {
      std::lock_guard<std::recursive_mutex> lock(bp::ProcessInfoLock());
      status = *gCameraStatus;
      message = *gLastError;
    }
    record.cameraStatus = status ? status->UTF8String() : "unknown";
    record.lastError = message ? message->UTF8String() : "";

    const auto cameraName = DesktopCameraName();
    const auto deviceIdentifier = bp::NewString(kDeviceIdentifier);
    for (const auto& camera : bp::ExternalVideoCameras()) {
      if (camera.localizedName && camera.uniqueID &&
          camera.localizedName->isEqualToString(*cameraName) &&
          camera.uniqueID->caseInsensitiveCompare(*deviceIdentifier) == NSOrderedSame) {
        record.sourceRegistered = true;
        break;
      }
    }

    char relative[512];
    std::snprintf(relative, sizeof(relative),
                  "Contents/Library/SystemExtensions/%s.systemextension", kExtensionIdentifier);
    const auto extensionPath = bp::MainBundlePathAppending(relative);
    record.toolAvailable = extensionPath && bp::FileExistsAtPath(*extensionPath);

    WriterLock lock(gWriterMutex);
    record.started = gStarted;
    record.framesReceived = gFramesReceived;
    record.framesDropped = gFramesDropped;
    if (gSinkQueue != nullptr) {
      record.queueCount = bp::QueueCount(gSinkQueue);
      record.queueCapacity = bp::QueueCapacity(gSinkQueue);
    }
  } catch (const NSException& exception) {
    record.failure = exception.reason().value_or("macOS camera discovery failed.");
  } catch (const std::exception& exception) {
    record.failure = exception.what();
  } catch (...) {
    record.failure = CameraMessage(" status discovery failed.");
  }
}

// The sentence for the user, or null when no rule gives one.
const char* ChooseReason(const StatusWork& record, std::string* storage) {
  const std::string& word = record.cameraStatus;
  if (!record.lastError.empty()) return record.lastError.c_str();
  if (!record.supported) {
    *storage = CameraMessage(" requires Apple Silicon and macOS 13 or newer.");
  } else if (!record.toolAvailable) {
    *storage = CameraMessage(" Extension is missing from this app bundle.");
  } else if (word == "awaiting-user-approval") {
    *storage = "Allow " + CameraMessage(" in System Settings; it will connect automatically.");
  } else if (word == "activation-requested" || word == "activation-completed") {
    *storage = CameraMessage(" is being enabled and will connect automatically.");
  } else if (word == "deactivation-awaiting-user-approval") {
    *storage = "Approve disabling " + CameraMessage(" in System Settings.");
  } else if (word == "deactivation-requested") {
    *storage = CameraMessage(" is being disabled.");
  } else {
    return nullptr;
  }
  return storage->c_str();
}

// JavaScript thread: settles the promise and frees the record.
void CompleteStatus(napi_env env, napi_status status, void* data) {
  std::unique_ptr<StatusWork> record(static_cast<StatusWork*>(data));
  if (status != napi_ok || !record->failure.empty()) {
    const std::string message =
        !record->failure.empty() ? record->failure : CameraMessage(" status discovery failed.");
    napi_value error = nullptr;
    napi_create_error(env, nullptr, String(env, message.c_str()), &error);
    napi_reject_deferred(env, record->deferred, error);
  } else {
    napi_value result = nullptr;
    napi_create_object(env, &result);
    if (record->sourceRegistered) record->cameraStatus = "active";
    Set(env, result, "supported", Bool(env, record->supported));
    Set(env, result, "toolAvailable", Bool(env, record->toolAvailable));
    Set(env, result, "installed", Bool(env, record->sourceRegistered));
    Set(env, result, "sourceRegistered", Bool(env, record->sourceRegistered));
    Set(env, result, "producerRunning", Bool(env, record->started));
    Set(env, result, "streaming", Bool(env, record->started));
    Set(env, result, "extensionResponsive", Bool(env, record->extensionResponsive));
    SetNumber(env, result, "queueCount", record->queueCount);
    SetNumber(env, result, "queueCapacity", record->queueCapacity);
    Set(env, result, "deviceName", String(env, kCameraName));
    Set(env, result, "cameraStatus", String(env, record->cameraStatus.c_str()));
    SetNumber(env, result, "framesReceived", static_cast<double>(record->framesReceived));
    SetNumber(env, result, "framesDropped", static_cast<double>(record->framesDropped));
    SetNumber(env, result, "width", kFrameWidth);
    SetNumber(env, result, "height", kFrameHeight);
    SetNumber(env, result, "fps", kFrameRate);
    std::string storage;
    if (const char* reason = ChooseReason(*record, &storage)) {
      Set(env, result, "reason", String(env, reason));
    }
    napi_resolve_deferred(env, record->deferred, result);
  }
  napi_delete_async_work(env, record->work);
}

// Settles a promise that will never be handed out, so its handle is freed.
void AbandonPromise(napi_env env, napi_deferred deferred) {
  if (deferred != nullptr) napi_resolve_deferred(env, deferred, Undefined(env));
}

napi_value GetStatus(napi_env env, napi_callback_info /*info*/) {
  auto record = std::make_unique<StatusWork>();
  record->environment = env;
  napi_value promise = nullptr;
  if (napi_create_promise(env, &record->deferred, &promise) != napi_ok) {
    napi_throw_error(env, nullptr, CameraMessage(" status discovery could not start.").c_str());
    return nullptr;
  }
  const std::string resourceName = DesktopProductName()->str() + "CameraStatus";
  if (napi_create_async_work(env, nullptr, String(env, resourceName.c_str()), ExecuteStatus,
                             CompleteStatus, record.get(), &record->work) != napi_ok) {
    AbandonPromise(env, record->deferred);
    napi_throw_error(env, nullptr, CameraMessage(" status discovery could not start.").c_str());
    return nullptr;
  }
  if (napi_queue_async_work(env, record->work) != napi_ok) {
    napi_delete_async_work(env, record->work);
    AbandonPromise(env, record->deferred);
    napi_throw_error(env, nullptr, CameraMessage(" status discovery could not be queued.").c_str());
    return nullptr;
  }
  record.release();  // CompleteStatus owns it from here
  return promise;
}

// ---------------------------------------------------------------------------
// Registration.

napi_value Init(napi_env env, napi_value exports) {
  struct Export {
    const char* name;
    napi_callback operation;
  };
  static constexpr Export kExports[] = {
      {"getStatus", GetStatus}, {"install", Install}, {"uninstall", Uninstall},
      {"prepare", Prepare},     {"start", Start},     {"pushFrame", PushFrame},
      {"stop", Stop},           {"cleanup", Cleanup},
  };
  for (const Export& entry : kExports) {
    napi_value function = nullptr;
    napi_create_function(env, entry.name, NAPI_AUTO_LENGTH, entry.operation, nullptr, &function);
    napi_set_named_property(env, exports, entry.name, function);
  }
  napi_add_env_cleanup_hook(env, Finalize, nullptr);
  return exports;
}

}  // namespace

extern "C" {

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return Init(env, exports);
}

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return 9; }

}  // extern "C"
