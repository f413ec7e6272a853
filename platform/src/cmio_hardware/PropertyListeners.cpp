#include "cmio_hardware/PropertyListeners.h"

#include <algorithm>
#include <set>

#include "core/Immortal.h"
#include "transport/CameraClient.h"
#include "transport/Connection.h"

namespace platform::cmio_hardware {

using protocol::Message;
using protocol::MessageKind;
using transport::Connection;

struct PropertyListeners::Listener {
  CMIOObjectID object = 0;
  CMIOObjectPropertyAddress address{};
  bool onDevice = false;  // the object was a device when the listener was added
  // The proc form, or the block form with the queue it was given.
  CMIOObjectPropertyListenerProc proc = nullptr;
  void* clientData = nullptr;
  CMIOObjectPropertyListenerBlock block;
  dispatch_queue_t givenQueue;
  dispatch_queue_t runsOn;  // the given queue, else the framework's

  // Not held while the proc or block runs: a listener may remove itself from inside its call, and
  // remove takes this mutex.
  tovelin::Mutex mutex;
  tovelin::ConditionVariable callEnded;
  bool removed TOVELIN_GUARDED_BY(mutex) = false;
  bool calling TOVELIN_GUARDED_BY(mutex) = false;
  std::thread::id caller TOVELIN_GUARDED_BY(mutex);
};

namespace {

bool sameAddress(const CMIOObjectPropertyAddress& a, const CMIOObjectPropertyAddress& b) {
  return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}

// A wildcard matches on either side, but wholeObject counts only as the changed value. So a
// listener on the input scope hears a global change, while a listener on the global scope does not
// hear an input change.
bool fieldMatches(UInt32 listening, UInt32 changed, UInt32 wildcard, UInt32 wholeObject) {
  return listening == wildcard || changed == wildcard || listening == changed ||
         changed == wholeObject;
}

}  // namespace

PropertyListeners& PropertyListeners::shared() {
  static Immortal<PropertyListeners> listeners;
  return *listeners;
}

// The handlers registered here keep a bare this, so the instance must outlive their use by the
// connection.
PropertyListeners::PropertyListeners()
    : frameworkQueue_(
          dispatch_queue_create("com.tovelin.cmio.property-listeners", DISPATCH_QUEUE_SERIAL)) {
  Connection& connection = Connection::shared();
  connection.setEventHandler(MessageKind::PropertiesChanged,
                             [this](Message&& message, uint64_t generation) {
                               onPropertiesChanged(std::move(message), generation);
                             });
  connection.addDisconnectObserver([this](uint64_t generation) { onDisconnect(generation); });
}

// A change camerad reports for the whole object (global scope, main element)
// reaches listeners of every scope and element.
bool PropertyListeners::matches(const CMIOObjectPropertyAddress& listening,
                                const CMIOObjectPropertyAddress& changed) {
  // No selector value stands for the whole object, so the wildcard is passed in both places.
  return fieldMatches(listening.mSelector, changed.mSelector, kCMIOObjectPropertySelectorWildcard,
                      kCMIOObjectPropertySelectorWildcard) &&
         fieldMatches(listening.mScope, changed.mScope, kCMIOObjectPropertyScopeWildcard,
                      kCMIOObjectPropertyScopeGlobal) &&
         fieldMatches(listening.mElement, changed.mElement, kCMIOObjectPropertyElementWildcard,
                      kCMIOObjectPropertyElementMain);
}

bool PropertyListeners::ensureWatching() {
  tovelin::MutexLock watching(watchMutex_);
  const uint64_t generation = Connection::shared().ensureConnected();
  if (generation == 0) return false;
  bool reportReturn = false;
  {
    tovelin::MutexLock guard(mutex_);
    if (watchingGeneration_ == generation) return true;
  }
  Message request;
  request.kind = MessageKind::WatchDevices;
  auto reply = Connection::shared().request(std::move(request));
  int32_t status = -1;
  if (!reply || !protocol::decodeStatusReply(*reply, status) || status != 0) return false;
  {
    tovelin::MutexLock guard(mutex_);
    // The connection may have ended while the request was answered.
    if (Connection::shared().currentGeneration() != generation) return false;
    watchingGeneration_ = generation;
    reportReturn = std::exchange(watchLost_, false);
  }
  if (reportReturn) notify(kCMIOObjectSystemObject, {kCMIOHardwarePropertyDevices});
  return true;
}

void PropertyListeners::resumeWatching() {
  {
    // Equal generations return early, two zeros included, so this does not try to connect when
    // neither side has a connection. The lock ends before ensureWatching, which must take
    // watchMutex_ ahead of mutex_.
    tovelin::MutexLock guard(mutex_);
    if (listeners_.empty() || watchingGeneration_ == Connection::shared().currentGeneration())
      return;
  }
  ensureWatching();
}

OSStatus PropertyListeners::add(std::shared_ptr<Listener> listener) {
  // Watch first, so that nothing that happens after the check below is missed.
  ensureWatching();
  if (listener->object != kCMIOObjectSystemObject) {
    OSStatus status = kCMIOHardwareNoError;
    auto description = transport::describeObject(listener->object, &status);
    if (!description) return status;
    listener->onDevice = description->type == protocol::ObjectType::Device;
  }
  tovelin::MutexLock guard(mutex_);
  auto same = std::find_if(listeners_.begin(), listeners_.end(), [&](const auto& existing) {
    return existing->object == listener->object &&
           sameAddress(existing->address, listener->address) && existing->proc == listener->proc &&
           existing->clientData == listener->clientData && existing->block == listener->block &&
           existing->givenQueue == listener->givenQueue;
  });
  if (same == listeners_.end()) listeners_.push_back(std::move(listener));
  return kCMIOHardwareNoError;
}

// Takes the first match off the list under mutex_, then marks it removed under its own mutex.
// Letting go of mutex_ before waiting matters: the call being waited for may itself add or remove
// listeners.
OSStatus PropertyListeners::remove(const std::function<bool(const Listener&)>& same) {
  std::shared_ptr<Listener> removed;
  {
    tovelin::MutexLock guard(mutex_);
    auto found = std::find_if(listeners_.begin(), listeners_.end(),
                              [&](const auto& listener) { return same(*listener); });
    if (found == listeners_.end()) return kCMIOHardwareIllegalOperationError;
    removed = std::move(*found);
    listeners_.erase(found);
  }
  tovelin::MutexLock guard(removed->mutex);
  removed->removed = true;
  // A call in progress on another thread ends before this returns; a
  // listener removing itself goes on with its own call.
  while (removed->calling && removed->caller != std::this_thread::get_id())
    removed->callEnded.wait(removed->mutex);
  return kCMIOHardwareNoError;
}

OSStatus PropertyListeners::addProc(CMIOObjectID object, const CMIOObjectPropertyAddress* address,
                                    CMIOObjectPropertyListenerProc proc, void* clientData) {
  // deliver picks the form by whether proc is null, so a null proc stored here would make it call
  // an empty block.
  if (address == nullptr || proc == nullptr) return kCMIOHardwareIllegalOperationError;
  auto listener = std::make_shared<Listener>();
  listener->object = object;
  listener->address = *address;
  listener->proc = proc;
  listener->clientData = clientData;
  listener->runsOn = frameworkQueue_;
  return add(std::move(listener));
}

OSStatus PropertyListeners::removeProc(CMIOObjectID object,
                                       const CMIOObjectPropertyAddress* address,
                                       CMIOObjectPropertyListenerProc proc, void* clientData) {
  // Block listeners have a null proc and null clientData, so a null proc let through here could
  // match and remove one of them.
  if (address == nullptr || proc == nullptr) return kCMIOHardwareIllegalOperationError;
  return remove([&](const Listener& listener) {
    return listener.object == object && sameAddress(listener.address, *address) &&
           listener.proc == proc && listener.clientData == clientData;
  });
}

OSStatus PropertyListeners::addBlock(CMIOObjectID object, const CMIOObjectPropertyAddress* address,
                                     const dispatch_queue_t& queue,
                                     const CMIOObjectPropertyListenerBlock& block) {
  if (address == nullptr || !block) return kCMIOHardwareIllegalOperationError;
  auto listener = std::make_shared<Listener>();
  listener->object = object;
  listener->address = *address;
  listener->block = block;
  listener->givenQueue = queue;
  listener->runsOn = queue ? queue : frameworkQueue_;
  return add(std::move(listener));
}

OSStatus PropertyListeners::removeBlock(CMIOObjectID object,
                                        const CMIOObjectPropertyAddress* address,
                                        const dispatch_queue_t& queue,
                                        const CMIOObjectPropertyListenerBlock& block) {
  if (address == nullptr || !block) return kCMIOHardwareIllegalOperationError;
  return remove([&](const Listener& listener) {
    // Compares the queue as it was given, not the one in use: a block added with a null queue is
    // removed with a null queue.
    return listener.object == object && sameAddress(listener.address, *address) &&
           listener.block == block && listener.givenQueue == queue;
  });
}

void PropertyListeners::deliver(const std::shared_ptr<Listener>& listener, CMIOObjectID object,
                                std::vector<CMIOObjectPropertyAddress> addresses) {
  // The block holds its own reference to the listener and its own copy of the addresses, so both
  // last until the call ends, even if the listener leaves the list first.
  dispatch_async(listener->runsOn, [listener, object, addresses = std::move(addresses)] {
    {
      tovelin::MutexLock guard(listener->mutex);
      // Catches deliveries that were queued before the removal.
      if (listener->removed) return;
      listener->calling = true;
      listener->caller = std::this_thread::get_id();
    }
    const auto count = static_cast<UInt32>(addresses.size());
    if (listener->proc != nullptr) {
      listener->proc(object, count, addresses.data(), listener->clientData);
    } else {
      listener->block(count, addresses.data());
    }
    // Also runs after a listener removed itself; wakes a remove waiting on another thread.
    tovelin::MutexLock guard(listener->mutex);
    listener->calling = false;
    listener->callEnded.notifyAll();
  });
}

// Gives each matching listener one call carrying all the selectors it hears. For a change of two
// selectors, a listener on one of them gets a count of 1 and a selector wildcard gets 2.
void PropertyListeners::notify(CMIOObjectID object,
                               const std::vector<CMIOObjectPropertySelector>& selectors) {
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    tovelin::MutexLock guard(mutex_);
    // Works on a copy so that mutex_ is not held while calls are queued. A listener removed after
    // the copy is still queued, but deliver skips it.
    listeners = listeners_;
  }
  for (const auto& listener : listeners) {
    if (listener->object != object) continue;
    std::vector<CMIOObjectPropertyAddress> heard;
    for (CMIOObjectPropertySelector selector : selectors) {
      // Listeners are passed this address, not their own: one on the input scope is called with
      // the global scope and main element.
      CMIOObjectPropertyAddress changed{selector, kCMIOObjectPropertyScopeGlobal,
                                        kCMIOObjectPropertyElementMain};
      if (matches(listener->address, changed)) heard.push_back(changed);
    }
    if (!heard.empty()) deliver(listener, object, std::move(heard));
  }
}

// camerad sends these only on a connection that asked for them; the first
// may arrive before the WatchDevices answer has been taken in.
void PropertyListeners::onPropertiesChanged(Message&& message, uint64_t) {
  protocol::PropertiesChangedMessage change;
  if (!protocol::decodePayload(message, change)) return;
  notify(change.objectId, change.selectors);
}

void PropertyListeners::onDisconnect(uint64_t generation) {
  // A set, because notify reaches every listener of an object: with two listeners on one device,
  // notifying once per listener would call each of them twice.
  std::set<CMIOObjectID> devices;
  {
    tovelin::MutexLock guard(mutex_);
    // The end of a connection that was not being watched is not reported and does not set
    // watchLost_.
    if (generation != watchingGeneration_) return;
    watchingGeneration_ = 0;
    watchLost_ = true;
    for (const auto& listener : listeners_) {
      if (listener->onDevice) devices.insert(listener->object);
    }
  }
  // Without camerad the machine has no devices.
  for (CMIOObjectID device : devices) notify(device, {kCMIODevicePropertyDeviceIsAlive});
  notify(kCMIOObjectSystemObject, {kCMIOHardwarePropertyDevices});
}

}  // namespace platform::cmio_hardware
