// TovelinCameraBridge: the Node-API module through which the host
// application activates the camera, learns where it stands and feeds it
// frames. This unit holds the module state, the sink (the connection to the
// camera's sink stream), the frame producer that feeds it, and the
// registration of the eight JavaScript functions; the value helpers, the
// messages, activation and the status query have units of their own.
//
// Threads and locks:
// - every JavaScript function, the environment cleanup hook and the status
//   completion run on the calling environment's JavaScript thread;
// - ExecuteStatus runs on a Node-API worker thread;
// - the activation steps and every request delegate callback run on the
//   main dispatch queue;
// - SinkQueueAltered runs on a CoreMediaIO thread and touches only the
//   atomic gInFlightSample;
// - SinkDevicesChanged runs on a CoreMediaIO framework thread and touches
//   only the atomic gSinkDevicesChanged.
// gWriterMutex guards the sink and producer state. The shared process-
// information object's lock guards gCameraStatus and gLastError; a request
// delegate's own lock is taken before it, never after.
#include "TovelinCameraBridge.h"

#include <node_api.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "BridgeActivation.h"
#include "BridgeIdentity.h"
#include "BridgeMessages.h"
#include "BridgeStatus.h"
#include "BridgeValues.h"

namespace bridge {

namespace bp = bridge_platform;

constinit tovelin::Mutex gWriterMutex;
CMIODeviceID gDeviceID = 0;
CMIOStreamID gSinkStreamID = 0;
CMSimpleQueueRef gSinkQueue = nullptr;
// Compare-and-exchanges and stores are sequentially consistent; PushFrame
// reads it with acquire ordering.
constinit std::atomic<CMSampleBufferRef> gInFlightSample{nullptr};
bool gPrepared = false;
bool gStarted = false;
uint64_t gFramesReceived = 0;
uint64_t gFramesDropped = 0;
bool gSinkLost = false;
uint64_t gInFlightSinceNs = 0;

constinit Lasting<std::shared_ptr<NSString>> gCameraStatus;
constinit Lasting<std::shared_ptr<NSString>> gLastError;
constinit Lasting<std::shared_ptr<NSMutableSet<TovelinSystemExtensionDelegate>>>
    gActivationDelegates;
bool gActivationRequestPending = false;

uint64_t SteadyNowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

namespace {

// How often, at most, PushFrame looks for a lost sink's camera. Only then,
// or when camerad has told of a change, does it ask camerad anything: a
// camerad that is held still must not hold the host's JavaScript thread.
constexpr uint64_t kSinkCheckEveryNs = 250'000'000;
// When PushFrame last asked (steady clock).
uint64_t gLastSinkCheckNs TOVELIN_GUARDED_BY(gWriterMutex) = 0;
// Set by the device-list listener when camerad reports that the published
// cameras changed, or that it went away; PushFrame takes it.
constinit std::atomic<bool> gSinkDevicesChanged{false};
// The device-list listener is registered: from the start of an open until
// the sink is closed and no longer wanted.
bool gWatchingDevices TOVELIN_GUARDED_BY(gWriterMutex) = false;
// The module load whose prepare or start opened the sink: only its
// environment's teardown closes the sink. Null while the sink is closed.
const void* gSinkOwner TOVELIN_GUARDED_BY(gWriterMutex) = nullptr;

// Owns one CoreFoundation-style reference and releases it on every path.
struct CFReleaser {
  void operator()(const void* object) const {
    if (object != nullptr) bp::Release(object);
  }
};
template <class Ref>
using CFHolder = std::unique_ptr<std::remove_pointer_t<Ref>, CFReleaser>;

// ---------------------------------------------------------------------------
// Sink discovery and connection. A function whose name ends in Locked
// expects gWriterMutex to be held and never takes it.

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

void DrainSinkQueueLocked() TOVELIN_REQUIRES(gWriterMutex) {
  if (gSinkQueue == nullptr) return;
  while (const void* element = bp::Dequeue(gSinkQueue)) {
    auto buffer = static_cast<CMSampleBufferRef>(const_cast<void*>(element));
    CMSampleBufferRef expected = buffer;
    // Only our in-flight sample still carries the reference the device never took.
    if (gInFlightSample.compare_exchange_strong(expected, nullptr)) bp::Release(buffer);
  }
  gInFlightSample.store(nullptr);
}

// Runs on a CoreMediaIO framework thread; the removal under gWriterMutex
// waits for a call in progress, so this takes no lock.
OSStatus SinkDevicesChanged(CMIOObjectID /*object*/, UInt32 /*numberAddresses*/,
                            const CMIOObjectPropertyAddress* /*addresses*/, void* /*clientData*/) {
  gSinkDevicesChanged.store(true, std::memory_order_release);
  return 0;
}

constexpr CMIOObjectPropertyAddress kDevicesAddress =
    Address(kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal);

// Registered before the device list is read, so a change after the read is
// heard. When registration fails, PushFrame falls back on asking camerad
// whenever a frame has waited long.
void WatchDevicesLocked() TOVELIN_REQUIRES(gWriterMutex) {
  if (gWatchingDevices) return;
  gWatchingDevices = bp::AddPropertyListener(kCMIOObjectSystemObject, kDevicesAddress,
                                             SinkDevicesChanged, nullptr) == 0;
}

// Returns only when no call of the listener runs.
void UnwatchDevicesLocked() TOVELIN_REQUIRES(gWriterMutex) {
  if (!gWatchingDevices) return;
  bp::RemovePropertyListener(kCMIOObjectSystemObject, kDevicesAddress, SinkDevicesChanged, nullptr);
  gWatchingDevices = false;
  gSinkDevicesChanged.store(false, std::memory_order_relaxed);
}

// The statuses of a call naming a device or stream that is gone.
bool DeviceIsGone(OSStatus status) {
  return status == kCMIOHardwareBadDeviceError || status == kCMIOHardwareBadStreamError ||
         status == kCMIOHardwareBadObjectError;
}

// A stream whose device is gone has stopped with it: that stop succeeds,
// else stop() would fail for ever and keep a queued frame.
OSStatus StopSinkStreamLocked() TOVELIN_REQUIRES(gWriterMutex) {
  if (!gStarted) return 0;
  if (OSStatus status = bp::StopStream(gDeviceID, gSinkStreamID);
      status != 0 && !DeviceIsGone(status)) {
    return status;
  }
  gStarted = false;
  DrainSinkQueueLocked();
  return 0;
}

}  // namespace

void CloseSinkLocked() {
  StopSinkStreamLocked();
  if (gSinkStreamID != 0) {
    CMSimpleQueueRef queue = nullptr;
    if (bp::CopyBufferQueue(gSinkStreamID, nullptr, &queue) == 0 && queue != nullptr) {
      bp::Release(queue);
    }
  }
  // With the registration ended the device takes nothing more, so the queue
  // is emptied whatever the stop said: a frame left in it would keep its
  // surface for the life of the process.
  DrainSinkQueueLocked();
  if (gSinkQueue != nullptr) {
    bp::Release(gSinkQueue);
    gSinkQueue = nullptr;
  }
  gStarted = false;
  gDeviceID = 0;
  gSinkStreamID = 0;
  gPrepared = false;
  gSinkLost = false;
  gSinkOwner = nullptr;
  UnwatchDevicesLocked();
}

namespace {

bool OpenSinkLocked(std::string* error) TOVELIN_REQUIRES(gWriterMutex) {
  if (gSinkQueue != nullptr && gDeviceID != 0 && gSinkStreamID != 0) return true;
  CloseSinkLocked();
  WatchDevicesLocked();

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
std::string SinkDiagnosticsLocked() TOVELIN_REQUIRES(gWriterMutex) {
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
// Keeping a started sink alive. CloseSinkLocked forgets that the host wants
// the sink started; these keep that wish (gSinkLost) and its owner across
// the closes and opens of a recovery.

// True when the open sink's device is no longer published: its extension
// ended, or the camera service restarted and gave its cameras new ids. One
// property read.
bool SinkDeviceIsGoneLocked() TOVELIN_REQUIRES(gWriterMutex) {
  return gDeviceID != 0 && !DeviceMatchesIdentifier(gDeviceID);
}

// Closes the sink; a started one stays wanted, by the same owner.
void CloseLostSinkLocked() TOVELIN_REQUIRES(gWriterMutex) {
  const bool wanted = gStarted || gSinkLost;
  const void* owner = gSinkOwner;
  CloseSinkLocked();
  gSinkLost = wanted;
  if (wanted) {
    gSinkOwner = owner;
    WatchDevicesLocked();
  }
}

// OpenSinkLocked, keeping a lost sink wanted whatever the outcome.
bool OpenSinkKeepingWishLocked(std::string* error) TOVELIN_REQUIRES(gWriterMutex) {
  const bool wanted = gSinkLost;
  const void* owner = gSinkOwner;
  const bool opened = OpenSinkLocked(error);
  if (wanted) {
    gSinkLost = true;
    gSinkOwner = owner;
    WatchDevicesLocked();
  }
  return opened;
}

// prepare and start on an open sink: one whose device is gone is closed
// first, so that they look for the camera again rather than succeed on a
// sink that would deliver nothing.
void ForgetVanishedSinkLocked() TOVELIN_REQUIRES(gWriterMutex) {
  if (gSinkQueue != nullptr && SinkDeviceIsGoneLocked()) CloseLostSinkLocked();
}

// PushFrame's watch over a started sink. A started sink is asked about only
// once camerad has told of a change in its cameras (or went away), so the
// question is answered at once. A sink whose device is gone is closed (which
// releases the waiting frame) and, as soon as the camera is back, opened and
// started again; the frame counters go on. A lost sink looks for its camera
// when camerad tells of a change and at most every kSinkCheckEveryNs besides,
// as a camerad that comes back is heard only once a call reaches it. A
// device that is still there but takes nothing (held still, or fed by
// another process for a while) is left alone: it resumes by itself.
void KeepSinkAliveLocked(uint64_t now) TOVELIN_REQUIRES(gWriterMutex) {
  const bool heard = gSinkDevicesChanged.exchange(false, std::memory_order_acquire);
  const bool due = now - gLastSinkCheckNs >= kSinkCheckEveryNs;
  if (!gSinkLost) {
    if (!gStarted) return;
    const bool waiting = gInFlightSample.load(std::memory_order_acquire) != nullptr &&
                         now - gInFlightSinceNs >= kSinkCheckEveryNs;
    if (!heard && (gWatchingDevices || !waiting || !due)) return;
    gLastSinkCheckNs = now;
    if (!SinkDeviceIsGoneLocked()) return;
    CloseLostSinkLocked();
  } else {
    if (!heard && !due) return;
    gLastSinkCheckNs = now;
  }
  std::string ignored;
  if (!OpenSinkKeepingWishLocked(&ignored)) return;
  if (bp::StartStream(gDeviceID, gSinkStreamID) != 0) return;
  gStarted = true;
  gSinkLost = false;
}

// ---------------------------------------------------------------------------
// Frame producer (JavaScript thread).

static_assert(tovelin::identity::kFramePixelFormat == kCVPixelFormatType_32BGRA,
              "the camera's frames are 32-bit BGRA");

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

// The module load whose function was called (its functions' data).
const void* CallingLoad(napi_env env, napi_callback_info info) {
  size_t count = 0;
  void* data = nullptr;
  napi_get_cb_info(env, info, &count, nullptr, nullptr, &data);
  return data;
}

// Opens the sink (looking again when its device has gone), or throws what
// failed and returns false. Only a call that really opens a sink makes its
// load the owner: a call that finds the sink open, or reopens a lost one
// that a start still wants, leaves the owner as it was, so a worker that
// merely prepares beside the main thread cannot close its producer when it
// ends.
bool OpenSinkOrThrowLocked(napi_env env, const void* load) TOVELIN_REQUIRES(gWriterMutex) {
  ForgetVanishedSinkLocked();
  const bool wasOpen = gSinkQueue != nullptr && gDeviceID != 0 && gSinkStreamID != 0;
  const bool wanted = gSinkLost;
  std::string error;
  if (OpenSinkKeepingWishLocked(&error)) {
    if (!wasOpen && !wanted) gSinkOwner = load;
    return true;
  }
  napi_throw_error(env, nullptr, error.c_str());
  return false;
}

napi_value Prepare(napi_env env, napi_callback_info info) TOVELIN_EXCLUDES(gWriterMutex) {
  napi_value config = nullptr;
  if (!OneObjectArgument(env, info, &config) || !ValidateConfig(env, config)) return nullptr;
  tovelin::MutexLock lock(gWriterMutex);
  if (!OpenSinkOrThrowLocked(env, CallingLoad(env, info))) return nullptr;
  return Undefined(env);
}

napi_value Start(napi_env env, napi_callback_info info) TOVELIN_EXCLUDES(gWriterMutex) {
  napi_value config = nullptr;
  if (!OneObjectArgument(env, info, &config) || !ValidateConfig(env, config)) return nullptr;
  tovelin::MutexLock lock(gWriterMutex);
  if (!OpenSinkOrThrowLocked(env, CallingLoad(env, info))) return nullptr;
  if (gStarted) return Undefined(env);
  // A lost sink is one the host started and never stopped: starting it
  // again is a repeated start, which keeps the counters.
  const bool repeated = gSinkLost;
  if (OSStatus status = bp::StartStream(gDeviceID, gSinkStreamID); status != 0) {
    const std::string message =
        OSStatusError("CMIODeviceStartStream", status) + SinkDiagnosticsLocked();
    napi_throw_error(env, nullptr, message.c_str());
    return nullptr;
  }
  gStarted = true;
  gSinkLost = false;
  if (!repeated) {
    gFramesReceived = 0;
    gFramesDropped = 0;
  }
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

// The attributes of every frame's pixel buffer, the same for all: made by
// the first frame and kept for the life of the module (a failed attempt is
// tried again by the next frame).
CFDictionaryRef FrameAttributesLocked() TOVELIN_REQUIRES(gWriterMutex) {
  static CFDictionaryRef attributes = nullptr;
  if (attributes == nullptr) {
    attributes = bp::CreatePixelBufferAttributes(kFrameWidth, kFrameHeight,
                                                 kCVPixelFormatType_32BGRA,
                                                 static_cast<int32_t>(kRowBytes));
  }
  return attributes;
}

napi_value PushFrame(napi_env env, napi_callback_info info) TOVELIN_EXCLUDES(gWriterMutex) {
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

  tovelin::MutexLock lock(gWriterMutex);
  KeepSinkAliveLocked(SteadyNowNs());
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
  CFDictionaryRef attributes = FrameAttributesLocked();

  // Without its attributes the buffer would have no surface and could not
  // reach the device, so a missing dictionary fails the creation.
  CVPixelBufferRef rawBuffer = nullptr;
  const CVReturn created =
      attributes == nullptr
          ? kCVReturnAllocationFailed
          : bp::CreatePixelBuffer(kFrameWidth, kFrameHeight, kCVPixelFormatType_32BGRA,
                                  attributes, &rawBuffer);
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
  gInFlightSinceNs = SteadyNowNs();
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

napi_value Stop(napi_env env, napi_callback_info /*info*/) TOVELIN_EXCLUDES(gWriterMutex) {
  tovelin::MutexLock lock(gWriterMutex);
  // A lost sink is closed already; the host's stop only ends the wish (and
  // the listening kept for it).
  gSinkLost = false;
  if (gSinkQueue == nullptr) CloseSinkLocked();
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

napi_value Cleanup(napi_env env, napi_callback_info /*info*/) TOVELIN_EXCLUDES(gWriterMutex) {
  tovelin::MutexLock lock(gWriterMutex);
  CloseSinkLocked();
  return Undefined(env);
}

// One load of the module into one environment: its functions' data and its
// cleanup hook's argument. Loading the module twice into one environment
// thus adds two distinct hooks (the runtime refuses a repeated one), and a
// teardown closes the sink only if its own load opened it, never another
// environment's.
struct ModuleLoad {
  napi_env env = nullptr;
};

// The environment cleanup hook of one load; frees the load.
void Finalize(void* argument) TOVELIN_EXCLUDES(gWriterMutex) {
  std::unique_ptr<ModuleLoad> load(static_cast<ModuleLoad*>(argument));
  tovelin::MutexLock lock(gWriterMutex);
  if (gSinkOwner == load.get()) CloseSinkLocked();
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
  auto load = std::make_unique<ModuleLoad>();
  load->env = env;
  for (const Export& entry : kExports) {
    napi_value function = nullptr;
    napi_create_function(env, entry.name, NAPI_AUTO_LENGTH, entry.operation, load.get(), &function);
    napi_set_named_property(env, exports, entry.name, function);
  }
  // The hook owns the load from here; it runs once, at the environment's teardown.
  if (napi_add_env_cleanup_hook(env, Finalize, load.get()) == napi_ok) load.release();
  return exports;
}

}  // namespace
}  // namespace bridge

extern "C" {

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return bridge::Init(env, exports);
}

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return 9; }

}  // extern "C"