// Dictionaries of CF objects, immutable or mutable. Keys and values are
// retained while they are in the dictionary; keys are found by hash and CFEqual.
#include <unordered_map>

#include "core/CFRuntime.h"
#include "core/Crash.h"

namespace {

struct KeyHash {
  // Calls the key's own virtual hash, so that keys which are equal but distinct objects land in
  // the same bucket. A key's hash must not change while it is in the map; a mutable dictionary
  // used as a key would break that, as its hash is its count.
  size_t operator()(CFTypeRef key) const { return platform::cfObject(key)->hash(); }
};
struct KeyEqual {
  bool operator()(CFTypeRef a, CFTypeRef b) const { return CFEqual(a, b); }
};

}  // namespace

// Not thread-safe for writers, like the platform's: a mutable dictionary is
// filled by one thread before others read it.
struct __CFDictionary : platform::CFObject {
  explicit __CFDictionary(bool isMutable)
      : CFObject(CFDictionaryGetTypeID()), isMutable(isMutable) {}

  ~__CFDictionary() override {
    for (auto& [key, value] : entries) {
      CFRelease(value);
      CFRelease(key);
    }
  }

  void set(CFTypeRef key, CFTypeRef value) {
    if (key == nullptr || value == nullptr)
      platform::crash("CFDictionarySetValue: NULL key or value");
    // Retained before the old value is released: setting the same object again could otherwise
    // drop its last reference and leave a freed pointer in the map.
    CFRetain(value);
    auto found = entries.find(key);
    if (found == entries.end()) {
      entries.emplace(CFRetain(key), value);
    } else {
      // The first key stays; only the value is replaced.
      CFTypeRef old = found->second;
      found->second = value;
      CFRelease(old);
    }
  }

  bool equals(const CFObject& other) const override {
    const auto& that = static_cast<const __CFDictionary&>(other);
    if (that.entries.size() != entries.size()) return false;
    for (const auto& [key, value] : entries) {
      // Looks keys up in the other map instead of walking both, because the iteration order of two
      // equal dictionaries can differ. With equal sizes, finding each key once is enough.
      auto found = that.entries.find(key);
      if (found == that.entries.end() || !CFEqual(found->second, value)) return false;
    }
    return true;
  }
  CFHashCode hash() const override { return entries.size(); }

  const bool isMutable;
  std::unordered_map<CFTypeRef, CFTypeRef, KeyHash, KeyEqual> entries;
};

const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks{0};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks{0};

namespace {
// The result is writable even for an immutable dictionary, so a caller that wants to change
// entries must test isMutable first, as CFDictionarySetValue does.
__CFDictionary* asDictionary(CFTypeRef dictionary) {
  return platform::cfCast<__CFDictionary>(dictionary, CFDictionaryGetTypeID());
}
}  // namespace

CFTypeID CFDictionaryGetTypeID() {
  static const CFTypeID type = platform::registerCFType("CFDictionary");
  return type;
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values,
                                   CFIndex count, const CFDictionaryKeyCallBacks*,
                                   const CFDictionaryValueCallBacks*) {
  if (count < 0 || (count > 0 && (keys == nullptr || values == nullptr))) return nullptr;
  auto* dictionary = new __CFDictionary(false);
  // Goes through set, which ignores isMutable, so null keys or values crash and duplicates
  // collapse: keys a, b, a with values 1, 2, 3 give two entries, with a mapped to 3.
  for (CFIndex i = 0; i < count; ++i) dictionary->set(keys[i], values[i]);
  return dictionary;
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex,
                                                 const CFDictionaryKeyCallBacks*,
                                                 const CFDictionaryValueCallBacks*) {
  return new __CFDictionary(true);
}

void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void* key, const void* value) {
  __CFDictionary* self = asDictionary(dictionary);
  if (self == nullptr) platform::crash("CFDictionarySetValue: not a dictionary");
  if (!self->isMutable) platform::crash("CFDictionarySetValue: the dictionary is immutable");
  self->set(key, value);
}

const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key) {
  __CFDictionary* self = asDictionary(dictionary);
  if (self == nullptr || key == nullptr) return nullptr;
  auto found = self->entries.find(key);
  // The value is returned without a retain, so it stays valid only while something holds it;
  // replacing the entry releases the dictionary's reference.
  return found == self->entries.end() ? nullptr : found->second;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary) {
  __CFDictionary* self = asDictionary(dictionary);
  return self == nullptr ? 0 : static_cast<CFIndex>(self->entries.size());
}
