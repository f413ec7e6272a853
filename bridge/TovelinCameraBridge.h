// TovelinCameraBridge's module-level state, shared by its units: the sink
// and producer state under gWriterMutex (this unit's own), the activation
// state under the process-information lock (BridgeActivation writes it,
// BridgeStatus reads it) and the request bookkeeping of the main dispatch
// queue (BridgeActivation alone). Every item is a process-wide static: all
// environments that load the module share it.
//
// Lock order: a request delegate's monitor, then the process-information
// lock. gWriterMutex is never held together with either.
#pragma once

#include <TovelinThreadSafety.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "BridgePlatform.h"

namespace bridge {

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

class TovelinSystemExtensionDelegate;

// Guards the sink and producer state. Constant-initialised, so it is ready
// before any code runs; its destruction at process exit is trivial.
extern tovelin::Mutex gWriterMutex;
extern CMIODeviceID gDeviceID TOVELIN_GUARDED_BY(gWriterMutex);
extern CMIOStreamID gSinkStreamID TOVELIN_GUARDED_BY(gWriterMutex);
// The sink stream's buffer queue; the bridge owns one reference to it.
extern CMSimpleQueueRef gSinkQueue TOVELIN_GUARDED_BY(gWriterMutex);
// The sample most recently enqueued that the device has not taken yet; it
// holds no reference of its own. Cleared without the mutex by the
// queue-altered callback, so it is atomic rather than guarded.
extern std::atomic<CMSampleBufferRef> gInFlightSample;
extern bool gPrepared TOVELIN_GUARDED_BY(gWriterMutex);
extern bool gStarted TOVELIN_GUARDED_BY(gWriterMutex);
extern uint64_t gFramesReceived TOVELIN_GUARDED_BY(gWriterMutex);
extern uint64_t gFramesDropped TOVELIN_GUARDED_BY(gWriterMutex);
// The host started the sink and has not stopped it, but the sink's device
// went away (its extension ended, or the camera service restarted): the
// sink is closed, and PushFrame (or a Start) opens and starts it again once
// the camera is back, keeping the counters. The status reports the sink as
// reconnecting meanwhile, and the producer as not running, as it is closed.
extern bool gSinkLost TOVELIN_GUARDED_BY(gWriterMutex);
// When the sample in flight was enqueued, on the steady clock; meaningful
// while gInFlightSample is set.
extern uint64_t gInFlightSinceNs TOVELIN_GUARDED_BY(gWriterMutex);

// A frame that has waited this long for the device means the camera is not
// taking frames: the status says so.
inline constexpr uint64_t kStalledAfterNs = 1'000'000'000;
// The steady clock in nanoseconds.
uint64_t SteadyNowNs();

// Activation state, read and replaced as a pair under the process-
// information lock (a recursive platform monitor the analysis cannot see).
// A null word reads as "unknown" and a null message as empty, which are
// their initial values.
extern Lasting<std::shared_ptr<NSString>> gCameraStatus;
extern Lasting<std::shared_ptr<NSString>> gLastError;
// Request bookkeeping, touched only on the main dispatch queue.
extern Lasting<std::shared_ptr<NSMutableSet<TovelinSystemExtensionDelegate>>> gActivationDelegates;
extern bool gActivationRequestPending;

// Stops the sink stream if this module started it, ends the queue-altered
// registration and the device-list listener, empties the queue and forgets
// the sink. Never fails.
void CloseSinkLocked() TOVELIN_REQUIRES(gWriterMutex);

}  // namespace bridge
