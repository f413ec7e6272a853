#include "BridgeStatus.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "BridgeIdentity.h"
#include "BridgeMessages.h"
#include "BridgeValues.h"
#include "TovelinCameraBridge.h"

namespace bridge {

namespace bp = bridge_platform;

namespace {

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
  // The host's start holds but the sink's device went away.
  bool sinkLost = false;
  // Started, but the frame in flight has waited kStalledAfterNs or longer.
  bool stalled = false;
  // True unless the sink says otherwise (lost or stalled); set in CompleteStatus.
  bool extensionResponsive = true;
  uint64_t framesReceived = 0;
  uint64_t framesDropped = 0;
  int32_t queueCount = 0;
  int32_t queueCapacity = 0;
  std::string cameraStatus;
  std::string lastError;
  // Non-empty means the sampling threw, and CompleteStatus then rejects with this text and ignores
  // the other samples.
  std::string failure;
};

// Node-API worker thread: samples everything; never calls into JavaScript.
void ExecuteStatus(napi_env /*env*/, void* data) TOVELIN_EXCLUDES(gWriterMutex) {
  // Between queueing and completion only the worker uses the record, so its fields need no lock.
  auto& record = *static_cast<StatusWork*>(data);
  [[maybe_unused]] NSAutoreleasePool pool;
  try {
    record.supported = bp::OperatingSystemIsAtLeast(13, 0, 0);

    std::shared_ptr<NSString> status;
    std::shared_ptr<NSString> message;
    {
      // Copying the shared pointers keeps both strings alive after the lock is released, even if
      // another thread stores new ones meanwhile.
      std::lock_guard<std::recursive_mutex> lock(bp::ProcessInfoLock());
      status = *gCameraStatus;
      message = *gLastError;
    }
    // A status that was never stored reads "unknown"; a missing error becomes empty text, which
    // ChooseReason takes as no error.
    record.cameraStatus = status ? status->UTF8String() : "unknown";
    record.lastError = message ? message->UTF8String() : "";

    const auto cameraName = DesktopCameraName();
    const auto deviceIdentifier = bp::NewString(kDeviceIdentifier);
    for (const auto& camera : bp::ExternalVideoCameras()) {
      // Name and identifier must both match, so another camera that merely shares the name does
      // not count; letter case is ignored only in the identifier.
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

    // Taken only after the camera and file queries, so that PushFrame, which needs this mutex on
    // the JavaScript thread, does not wait for them.
    tovelin::MutexLock lock(gWriterMutex);
    record.started = gStarted;
    record.sinkLost = gSinkLost;
    // A stall needs a started sink, a sample not yet taken and enough elapsed time. The device's
    // callback can clear the sample without this mutex, hence the atomic load; the timestamp is
    // covered by the mutex.
    record.stalled = gStarted && gInFlightSample.load(std::memory_order_acquire) != nullptr &&
                     SteadyNowNs() - gInFlightSinceNs >= kStalledAfterNs;
    record.framesReceived = gFramesReceived;
    record.framesDropped = gFramesDropped;
    // While the sink is closed there is no queue, and count and capacity stay 0.
    if (gSinkQueue != nullptr) {
      record.queueCount = bp::QueueCount(gSinkQueue);
      record.queueCapacity = bp::QueueCapacity(gSinkQueue);
    }
  } catch (const NSException& exception) {
    // An exception must not escape into Node's C caller, so each handler turns it into text for
    // the rejection.
    record.failure = exception.reason().value_or("macOS camera discovery failed.");
  } catch (const std::exception& exception) {
    record.failure = exception.what();
  } catch (...) {
    record.failure = CameraMessage(" status discovery failed.");
  }
}

// Where the host's frames stand: the sinkState property.
const char* SinkState(const StatusWork& record) {
  if (record.sinkLost) return "reconnecting";
  if (record.stalled) return "stalled";
  return record.started ? "streaming" : "stopped";
}

// The sentence for the user, or null when no rule gives one.
const char* ChooseReason(const StatusWork& record, std::string* storage) {
  const std::string& word = record.cameraStatus;
  // A stored message is what the user asked about last, so it wins; after
  // it, frames that do not get through matter more than any other word.
  if (!record.lastError.empty()) return record.lastError.c_str();
  if (record.sinkLost) {
    *storage = CameraMessage(" lost its Camera Extension and is reconnecting automatically.");
  } else if (record.stalled) {
    *storage = CameraMessage(" is not taking frames right now; they will resume automatically.");
  } else if (!record.supported) {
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
    // The activation word and the producer's two flags keep their meaning
    // whatever the sink does; how the host's frames fare is told apart, in
    // extensionResponsive, sinkState and the reason.
    if (record->sinkLost || record->stalled) record->extensionResponsive = false;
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
    Set(env, result, "sinkState", String(env, SinkState(*record)));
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

}  // namespace

// The record stays with the unique_ptr until the work is queued, so each early return frees it. A
// failure here throws at once and gives the caller no promise.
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
  // Work that was not queued never reaches CompleteStatus, so its handle and the promise must be
  // cleaned up here.
  if (napi_queue_async_work(env, record->work) != napi_ok) {
    napi_delete_async_work(env, record->work);
    AbandonPromise(env, record->deferred);
    napi_throw_error(env, nullptr, CameraMessage(" status discovery could not be queued.").c_str());
    return nullptr;
  }
  record.release();  // CompleteStatus owns it from here
  return promise;
}

}  // namespace bridge
