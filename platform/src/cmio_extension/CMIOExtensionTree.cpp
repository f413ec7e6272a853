// Devices and providers: building the published tree and starting the
// service that hands it to the host.
//
// Thread-safety: any thread. Every change of the tree's shape (adding a
// stream or a device, starting or stopping the service) runs under one
// process-wide mutex, so checks and changes never interleave; each object's
// own mutex guards only its list, for readers. Order: the tree mutex, then an
// object's mutex; the host is called with neither held.
#include <CoreMediaIO/CMIOExtension.h>

#include <algorithm>
#include <utility>

#include "cmio_extension/ExtensionHost.h"
#include "cmio_extension/FrameworkErrors.h"
#include "core/Faults.h"
#include "core/Immortal.h"

namespace {

// Created on first use, which the language makes thread-safe, and shared by every stream, device
// and provider. It is not recursive: code holding it must not call device(), provider() or
// serviceStarted().
std::mutex& treeMutex() {
  static platform::Immortal<std::mutex> mutex;
  return *mutex;
}

// A missing identifier equals nothing, not even another missing one, so two objects without
// identifiers never count as duplicates.
bool sameID(const std::shared_ptr<NSUUID>& a, const std::shared_ptr<NSUUID>& b) {
  return a && b && a->isEqual(*b);
}

std::string idText(const std::shared_ptr<NSUUID>& id) {
  return id ? id->UUIDString()->str() : std::string("(none)");
}

}  // namespace

// addStream writes device_ under the tree mutex, so it is read under it too. The result is null
// before the stream is added and after its device is destroyed.
std::shared_ptr<CMIOExtensionDevice> CMIOExtensionStream::device() const {
  std::lock_guard tree(treeMutex());
  return device_.lock();
}

std::shared_ptr<CMIOExtensionDevice> CMIOExtensionDevice::deviceWithLocalizedName(
    std::string localizedName, std::shared_ptr<NSUUID> deviceID,
    std::optional<std::string> legacyDeviceID, std::weak_ptr<CMIOExtensionDeviceSource> source) {
  return std::make_shared<CMIOExtensionDevice>(std::move(localizedName), std::move(deviceID),
                                               std::move(legacyDeviceID), std::move(source));
}

// The source is held weakly: whoever creates the device must keep its source alive, or source()
// finds nothing.
CMIOExtensionDevice::CMIOExtensionDevice(std::string localizedName,
                                         std::shared_ptr<NSUUID> deviceID,
                                         std::optional<std::string> legacyDeviceID,
                                         std::weak_ptr<CMIOExtensionDeviceSource> source)
    : localizedName_(std::move(localizedName)),
      deviceID_(std::move(deviceID)),
      legacyDeviceID_(std::move(legacyDeviceID)),
      source_(std::move(source)) {}

// Attaches a stream or reports the first reason not to. All checks come before the first change,
// so a refused call leaves both the device and the stream as they were.
bool CMIOExtensionDevice::addStream(const std::shared_ptr<CMIOExtensionStream>& stream,
                                    NSErrorPtr* error) {
  using platform::cmio::fail;
  if (!stream) return fail(error, CMIOExtensionErrorInvalidArgument, "No stream to add.");
  // An injected fault is reported ahead of the state checks and before any lock is taken.
  if (platform::takeFault("CMIOExtensionDeviceAddStream")) {
    return fail(error, CMIOExtensionErrorInvalidArgument,
                "The stream \"" + stream->localizedName() + "\" could not be added.");
  }
  std::lock_guard tree(treeMutex());
  // A device without a provider, or whose provider is gone, still accepts streams. Reading
  // serviceStarted_ directly is right here because the tree mutex is already held; calling
  // serviceStarted() would lock it twice.
  auto owner = provider_.lock();
  if (owner && owner->serviceStarted_) {
    return fail(error, CMIOExtensionErrorServiceStarted,
                "The stream \"" + stream->localizedName() +
                    "\" cannot be added: the device's provider has already started its service.");
  }
  // The back reference is weak, so a stream whose former device has been destroyed counts as free
  // and can be added elsewhere.
  if (auto current = stream->device_.lock()) {
    if (current.get() == this) {
      return fail(error, CMIOExtensionErrorDuplicate,
                  "The stream \"" + stream->localizedName() + "\" is already on this device.");
    }
    return fail(error, CMIOExtensionErrorAlreadyAttached,
                "The stream \"" + stream->localizedName() + "\" is already on the device \"" +
                    current->localizedName() + "\".");
  }
  // Held through the search and the append, because streams() reads the list under this mutex
  // alone.
  std::lock_guard guard(mutex_);
  bool duplicateID = std::any_of(streams_.begin(), streams_.end(), [&](const auto& existing) {
    return sameID(existing->streamID(), stream->streamID());
  });
  if (duplicateID) {
    return fail(error, CMIOExtensionErrorDuplicate,
                "A stream with the identifier " + idText(stream->streamID()) +
                    " is already on this device.");
  }
  // The device owns the stream and the stream refers back weakly, so the two do not keep each
  // other alive. Appending first means that if it throws, the stream is not left marked as
  // attached.
  streams_.push_back(stream);
  stream->device_ = weakSelf(this);
  return true;
}

// Returns a copy, so callers can walk the list and call into the streams without holding the lock.
std::vector<std::shared_ptr<CMIOExtensionStream>> CMIOExtensionDevice::streams() const {
  std::lock_guard guard(mutex_);
  return streams_;
}

std::shared_ptr<CMIOExtensionProvider> CMIOExtensionDevice::provider() const {
  std::lock_guard tree(treeMutex());
  return provider_.lock();
}

std::shared_ptr<CMIOExtensionProvider> CMIOExtensionProvider::providerWithSource(
    std::weak_ptr<CMIOExtensionProviderSource> source, dispatch_queue_t clientQueue) {
  return std::make_shared<CMIOExtensionProvider>(std::move(source), std::move(clientQueue));
}

CMIOExtensionProvider::CMIOExtensionProvider(std::weak_ptr<CMIOExtensionProviderSource> source,
                                             dispatch_queue_t clientQueue)
    : source_(std::move(source)), clientQueue_(std::move(clientQueue)) {}

// Follows the same steps as addStream one level up: arguments, injected fault, service state,
// current owner, then duplicate identifiers.
bool CMIOExtensionProvider::addDevice(const std::shared_ptr<CMIOExtensionDevice>& device,
                                      NSErrorPtr* error) {
  using platform::cmio::fail;
  if (!device) return fail(error, CMIOExtensionErrorInvalidArgument, "No device to add.");
  if (platform::takeFault("CMIOExtensionProviderAddDevice")) {
    return fail(error, CMIOExtensionErrorInvalidArgument,
                "The device \"" + device->localizedName() + "\" could not be added.");
  }
  std::lock_guard tree(treeMutex());
  // Once the service has started, the set of devices is fixed; publishing has already been handed
  // that tree.
  if (serviceStarted_) {
    return fail(error, CMIOExtensionErrorServiceStarted,
                "The device \"" + device->localizedName() +
                    "\" cannot be added: the provider has already started its service.");
  }
  if (auto current = device->provider_.lock()) {
    if (current.get() == this) {
      return fail(error, CMIOExtensionErrorDuplicate,
                  "The device \"" + device->localizedName() + "\" is already on this provider.");
    }
    return fail(
        error, CMIOExtensionErrorAlreadyAttached,
        "The device \"" + device->localizedName() + "\" already belongs to another provider.");
  }
  // Taken after the tree mutex, in the one order used throughout; the reverse order elsewhere
  // could deadlock.
  std::lock_guard guard(mutex_);
  bool duplicateID = std::any_of(devices_.begin(), devices_.end(), [&](const auto& existing) {
    return sameID(existing->deviceID(), device->deviceID());
  });
  if (duplicateID) {
    return fail(error, CMIOExtensionErrorDuplicate,
                "A device with the identifier " + idText(device->deviceID()) +
                    " is already on this provider.");
  }
  // Adding devices with streams already on them is fine: only links between objects are stored,
  // and the tree is read when the service starts.
  devices_.push_back(device);
  device->provider_ = weakSelf(this);
  return true;
}

std::vector<std::shared_ptr<CMIOExtensionDevice>> CMIOExtensionProvider::devices() const {
  std::lock_guard guard(mutex_);
  return devices_;
}

bool CMIOExtensionProvider::serviceStarted() const {
  std::lock_guard tree(treeMutex());
  return serviceStarted_;
}

// Marks the provider as started, then hands it to the host. Of two threads starting the same
// provider, one sets the flag and publishes, and the other returns.
void CMIOExtensionProvider::startServiceWithProvider(
    const std::shared_ptr<CMIOExtensionProvider>& provider) {
  if (!provider) return;
  {
    std::lock_guard tree(treeMutex());
    // Once per provider: a second start would publish the same tree twice.
    if (provider->serviceStarted_) return;
    provider->serviceStarted_ = true;
  }
  // Runs after the block has released the tree mutex, because code reached from publishing may ask
  // for a stream's device or a device's provider, which lock it again.
  if (auto host = platform::cmio::extensionHost()) host->publish(provider);
}

void CMIOExtensionProvider::stopServiceWithProvider(
    const std::shared_ptr<CMIOExtensionProvider>& provider) {
  if (!provider) return;
  {
    std::lock_guard tree(treeMutex());
    // A stop without a start, or a second stop, ends here, so the host is asked to unpublish once
    // for each start.
    if (!provider->serviceStarted_) return;
    // Reopens the tree: devices and streams can be added again, and a later start publishes it
    // anew.
    provider->serviceStarted_ = false;
  }
  if (auto host = platform::cmio::extensionHost()) host->unpublish(provider);
}
