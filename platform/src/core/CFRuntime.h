// The object base shared by every CoreFoundation-style type of the platform
// (CFString, CVPixelBuffer, CMSampleBuffer, ...). Private to the platform.
//
// Thread-safety: retain and release may be called from any thread.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <atomic>

namespace platform {

// Registers a type once per process; returns its CFTypeID.
CFTypeID registerCFType(const char* name);
const char* cfTypeName(CFTypeID type);

class CFObject {
 public:
  explicit CFObject(CFTypeID type) : type_(type) {}
  virtual ~CFObject() = default;
  CFObject(const CFObject&) = delete;
  CFObject& operator=(const CFObject&) = delete;

  CFTypeID typeID() const { return type_; }
  void retain() const { count_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; the last one calls lastReferenceReleased().
  void release() const;
  long retainCount() const { return count_.load(std::memory_order_relaxed); }

  virtual bool equals(const CFObject& other) const { return this == &other; }
  virtual CFHashCode hash() const { return reinterpret_cast<CFHashCode>(this); }

 protected:
  // Called once the count reaches zero. Deletes the object unless a pool
  // overrides it to take the object back (and later revive() it).
  virtual void lastReferenceReleased() const { delete this; }
  // Brings a recycled object back with one reference.
  void revive() const { count_.store(1, std::memory_order_relaxed); }

 private:
  mutable std::atomic<long> count_{1};
  CFTypeID type_;
};

inline const CFObject* cfObject(CFTypeRef ref) { return static_cast<const CFObject*>(ref); }

// The object behind `ref` as T when it has type `type`, otherwise null.
template <class T>
T* cfCast(CFTypeRef ref, CFTypeID type) {
  if (ref == nullptr) return nullptr;
  auto* object = const_cast<CFObject*>(cfObject(ref));
  return object->typeID() == type ? static_cast<T*>(object) : nullptr;
}

}  // namespace platform
