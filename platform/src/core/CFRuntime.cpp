// The type registry and the retain/release entry points shared by every
// CoreFoundation-style type.
#include "core/CFRuntime.h"

#include <string>
#include <vector>

#include "TovelinThreadSafety.h"
#include "core/Crash.h"
#include "core/Immortal.h"

namespace platform {
namespace {

// Type names by CFTypeID - 1; ids start at 1 so that 0 never names a type.
struct TypeRegistry {
  tovelin::Mutex mutex;
  std::vector<std::string> names TOVELIN_GUARDED_BY(mutex);
};

TypeRegistry& registry() {
  static Immortal<TypeRegistry> instance;
  return *instance;
}

}  // namespace

CFTypeID registerCFType(const char* name) {
  TypeRegistry& types = registry();
  tovelin::MutexLock lock(types.mutex);
  for (size_t i = 0; i < types.names.size(); ++i) {
    if (types.names[i] == name) return CFTypeID(i + 1);
  }
  types.names.emplace_back(name);
  return CFTypeID(types.names.size());
}

const char* cfTypeName(CFTypeID type) {
  TypeRegistry& types = registry();
  tovelin::MutexLock lock(types.mutex);
  if (type == 0 || type > types.names.size()) return "<unknown type>";
  return types.names[type - 1].c_str();
}

void CFObject::release() const {
  // acq_rel: whatever this thread wrote to the object happens before its
  // destruction on whichever thread drops the last reference.
  long before = count_.fetch_sub(1, std::memory_order_acq_rel);
  if (before == 1) {
    lastReferenceReleased();
  } else if (before <= 0) {
    crash("CFRelease of an object that was already freed (over-release)");
  }
}

}  // namespace platform

using platform::cfObject;

struct __CFAllocator {};
static const __CFAllocator gDefaultAllocator{};
const CFAllocatorRef kCFAllocatorDefault = &gDefaultAllocator;

CFTypeRef CFRetain(CFTypeRef object) {
  if (object == nullptr) platform::crash("CFRetain called with NULL");
  cfObject(object)->retain();
  return object;
}

void CFRelease(CFTypeRef object) {
  if (object == nullptr) platform::crash("CFRelease called with NULL");
  cfObject(object)->release();
}

CFIndex CFGetRetainCount(CFTypeRef object) {
  if (object == nullptr) platform::crash("CFGetRetainCount called with NULL");
  return cfObject(object)->retainCount();
}

CFTypeID CFGetTypeID(CFTypeRef object) {
  if (object == nullptr) platform::crash("CFGetTypeID called with NULL");
  return cfObject(object)->typeID();
}

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  const auto* left = cfObject(a);
  const auto* right = cfObject(b);
  return left->typeID() == right->typeID() && left->equals(*right);
}
