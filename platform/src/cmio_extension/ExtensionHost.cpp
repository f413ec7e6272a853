#include "cmio_extension/ExtensionHost.h"

#include <utility>

#include "cmio_extension/HostRegistry.h"
#include "core/Immortal.h"

namespace platform::cmio {

std::shared_ptr<ExtensionHost> HostRegistry::current() {
  {
    tovelin::MutexLock guard(mutex_);
    if (installed_) return installed_;
    if (defaultResolved_) return default_;
  }
  return resolveDefault();
}

void HostRegistry::install(std::shared_ptr<ExtensionHost> host) {
  tovelin::MutexLock guard(mutex_);
  installed_ = std::move(host);
}

void HostRegistry::setFactory(Factory factory) {
  tovelin::MutexLock creation(creationMutex_);
  tovelin::MutexLock guard(mutex_);
  factory_ = std::move(factory);
  default_.reset();
  defaultResolved_ = false;
}

// A factory that returns null is not asked again: without a host every call
// is dropped, and asking again per frame would cost a connection attempt 30
// times a second. Without any factory nothing is remembered, so the first
// use after the transport registers creates the host.
std::shared_ptr<ExtensionHost> HostRegistry::resolveDefault() {
  tovelin::MutexLock creation(creationMutex_);
  Factory factory;
  {
    tovelin::MutexLock guard(mutex_);
    if (installed_) return installed_;
    if (defaultResolved_) return default_;
    factory = factory_;
  }
  std::shared_ptr<ExtensionHost> created = factory ? factory() : nullptr;
  tovelin::MutexLock guard(mutex_);
  if (factory) {
    default_ = created;
    defaultResolved_ = true;
  }
  return installed_ ? installed_ : created;
}

namespace {

// Never destroyed: frame paths on other threads may still ask for the host
// while the process exits.
HostRegistry& processRegistry() {
  static Immortal<HostRegistry> registry;
  return *registry;
}

}  // namespace

std::shared_ptr<ExtensionHost> extensionHost() { return processRegistry().current(); }

void setDefaultExtensionHostFactory(std::function<std::shared_ptr<ExtensionHost>()> factory) {
  processRegistry().setFactory(std::move(factory));
}

}  // namespace platform::cmio

void platform_testing::setExtensionHost(std::shared_ptr<ExtensionHost> host) {
  platform::cmio::processRegistry().install(std::move(host));
}
