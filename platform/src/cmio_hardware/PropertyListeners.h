// The property listeners of this process's CoreMediaIO objects, and the
// events from camerad that call them.
//
// The first listener added makes this process watch camerad's devices
// (WatchDevices); from then on camerad pushes each change (PropertiesChanged)
// and the reader thread hands it to the listeners that match, each on its
// own queue: the queue a block listener gave, else the framework's listener
// queue. When the connection ends, every device listened to is reported not
// alive and the device list changed; the next call that reaches camerad
// again resumes watching and reports the device list changed once more.
//
// Thread-safety: every member may be called from any thread, including from
// inside a listener. Removing a listener waits for a call of it in progress
// on another thread, so none runs after removal returns; a listener that
// removes itself does not wait for itself.
#pragma once

#include <CoreMediaIO/CMIOHardware.h>

#include <memory>
#include <thread>
#include <vector>

#include "TovelinThreadSafety.h"
#include "protocol/CameraMessages.h"

namespace platform::cmio_hardware {

class PropertyListeners {
 public:
  static PropertyListeners& shared();

  OSStatus addProc(CMIOObjectID object, const CMIOObjectPropertyAddress* address,
                   CMIOObjectPropertyListenerProc proc, void* clientData);
  OSStatus removeProc(CMIOObjectID object, const CMIOObjectPropertyAddress* address,
                      CMIOObjectPropertyListenerProc proc, void* clientData);
  OSStatus addBlock(CMIOObjectID object, const CMIOObjectPropertyAddress* address,
                    const dispatch_queue_t& queue, const CMIOObjectPropertyListenerBlock& block);
  OSStatus removeBlock(CMIOObjectID object, const CMIOObjectPropertyAddress* address,
                       const dispatch_queue_t& queue, const CMIOObjectPropertyListenerBlock& block);

  // Watches camerad again when listeners exist and the connection changed
  // since; every property call makes it, so a returning camerad is heard.
  void resumeWatching();

  // Whether a listener for `listening` hears a change of `changed`.
  static bool matches(const CMIOObjectPropertyAddress& listening,
                      const CMIOObjectPropertyAddress& changed);

  PropertyListeners();

 private:
  struct Listener;

  OSStatus add(std::shared_ptr<Listener> listener);
  OSStatus remove(const std::function<bool(const Listener&)>& same);
  // Asks camerad for events when not yet watching on the live connection;
  // true when watching. Resuming after a lost connection tells the
  // device-list listeners, as the list may have changed meanwhile.
  bool ensureWatching();
  void onPropertiesChanged(protocol::Message&& message, uint64_t generation);
  void onDisconnect(uint64_t generation);
  void notify(CMIOObjectID object, const std::vector<CMIOObjectPropertySelector>& selectors);
  static void deliver(const std::shared_ptr<Listener>& listener, CMIOObjectID object,
                      std::vector<CMIOObjectPropertyAddress> addresses);

  dispatch_queue_t frameworkQueue_;
  // Serialises the WatchDevices requests; held across one, never inside mutex_.
  tovelin::Mutex watchMutex_ TOVELIN_ACQUIRED_BEFORE(mutex_);
  tovelin::Mutex mutex_;
  std::vector<std::shared_ptr<Listener>> listeners_ TOVELIN_GUARDED_BY(mutex_);
  uint64_t watchingGeneration_ TOVELIN_GUARDED_BY(mutex_) = 0;
  // A connection was watched and lost: the next watch reports the device list.
  bool watchLost_ TOVELIN_GUARDED_BY(mutex_) = false;
};

}  // namespace platform::cmio_hardware
