// Foundation stand-in: the object model and the handful of classes the
// deliverables use.
//
// Promises: NSObject is owned through std::shared_ptr and referenced weakly
// through std::weak_ptr (the platform's strong and zeroing weak references);
// every object has its own recursive monitor (@synchronized). Strings are
// immutable UTF-8. NSError carries a domain, a code and user information
// whose NSLocalizedDescriptionKey is its localized description. NSBundle's
// main bundle is the bundle the process was started from (the platform
// finds it in the process environment, see the README); NSProcessInfo
// reports a configurable operating-system version (default 14.0.0).
// Foundation calls never throw C++ exceptions; the stand-ins that the
// platform says may raise throw NSException by value.
#pragma once

#include <PlatformExport.h>

#include <CoreFoundation/CoreFoundation.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

using NSInteger = long;
using NSUInteger = unsigned long;

enum NSComparisonResult : NSInteger {
  NSOrderedAscending = -1,
  NSOrderedSame = 0,
  NSOrderedDescending = 1,
};
using NSStringCompareOptions = NSUInteger;
inline constexpr NSStringCompareOptions NSCaseInsensitiveSearch = 1;
inline constexpr NSStringCompareOptions NSLiteralSearch = 2;
inline constexpr NSStringCompareOptions NSNumericSearch = 64;

class PLATFORM_EXPORT NSObject : public std::enable_shared_from_this<NSObject> {
 public:
  virtual ~NSObject() = default;
  NSObject(const NSObject&) = delete;
  NSObject& operator=(const NSObject&) = delete;

  // The object's monitor, as @synchronized(object) takes it.
  std::recursive_mutex& monitor() const { return monitor_; }

 protected:
  NSObject() = default;

  // Typed strong and weak references to this object; valid once it is owned
  // by a shared_ptr (not inside a constructor).
  template <class Self>
  std::shared_ptr<Self> strongSelf(Self* self) {
    return std::shared_ptr<Self>(shared_from_this(), self);
  }
  template <class Self>
  std::weak_ptr<Self> weakSelf(Self* self) {
    return strongSelf(self);
  }

 private:
  mutable std::recursive_mutex monitor_;
};

// @autoreleasepool: ownership here is shared_ptr, so the scope only marks
// where the platform's temporaries end.
class PLATFORM_EXPORT NSAutoreleasePool {
 public:
  NSAutoreleasePool() = default;
  NSAutoreleasePool(const NSAutoreleasePool&) = delete;
  NSAutoreleasePool& operator=(const NSAutoreleasePool&) = delete;
};

class PLATFORM_EXPORT NSString : public NSObject {
 public:
  static std::shared_ptr<NSString> string();
  static std::shared_ptr<NSString> stringWithUTF8String(const char* text);
  static std::shared_ptr<NSString> stringWithString(std::string_view text);
  // printf-style format whose %@ takes a `const NSString*` argument.
  static std::shared_ptr<NSString> stringWithFormat(const char* format, ...);

  const char* UTF8String() const { return text_.c_str(); }
  const std::string& str() const { return text_; }
  NSUInteger length() const { return text_.size(); }
  bool isEqualToString(const NSString& other) const { return text_ == other.text_; }
  bool hasPrefix(const NSString& prefix) const;
  // NSNumericSearch compares runs of digits by value; NSCaseInsensitiveSearch folds ASCII.
  NSComparisonResult compare(const NSString& other, NSStringCompareOptions options = 0) const;
  NSComparisonResult caseInsensitiveCompare(const NSString& other) const;
  std::shared_ptr<NSString> stringByAppendingPathComponent(const NSString& component) const;

  explicit NSString(std::string text) : text_(std::move(text)) {}

 private:
  std::string text_;
};

PLATFORM_EXPORT extern const char* const NSLocalizedDescriptionKey;

class PLATFORM_EXPORT NSError : public NSObject {
 public:
  static std::shared_ptr<NSError> errorWithDomain(std::string domain, NSInteger code,
                                                  std::map<std::string, std::string> userInfo);
  const std::string& domain() const { return domain_; }
  NSInteger code() const { return code_; }
  const std::map<std::string, std::string>& userInfo() const { return userInfo_; }
  // The NSLocalizedDescriptionKey entry, or a text built from domain and code.
  std::shared_ptr<NSString> localizedDescription() const;
  // The standard text description: "Error Domain=<domain> Code=<code> \"<description>\"".
  std::shared_ptr<NSString> description() const;

  NSError(std::string domain, NSInteger code, std::map<std::string, std::string> userInfo);

 private:
  std::string domain_;
  NSInteger code_;
  std::map<std::string, std::string> userInfo_;
};

// Raised, never returned: thrown by value by the stand-ins that may raise.
class PLATFORM_EXPORT NSException {
 public:
  NSException(std::string name, std::optional<std::string> reason)
      : name_(std::move(name)), reason_(std::move(reason)) {}
  const std::string& name() const { return name_; }
  // Empty when the exception carries no reason.
  const std::optional<std::string>& reason() const { return reason_; }

 private:
  std::string name_;
  std::optional<std::string> reason_;
};

class PLATFORM_EXPORT NSUUID : public NSObject {
 public:
  using Bytes = std::array<uint8_t, 16>;
  static std::shared_ptr<NSUUID> UUID();  // a new random (version 4) identifier
  // Null unless `text` is 36 characters of hexadecimal in groups 8-4-4-4-12.
  static std::shared_ptr<NSUUID> initWithUUIDString(std::string_view text);
  static std::shared_ptr<NSUUID> initWithUUIDBytes(const Bytes& bytes);
  // Upper-case canonical text.
  std::shared_ptr<NSString> UUIDString() const;
  const Bytes& bytes() const { return bytes_; }
  bool isEqual(const NSUUID& other) const { return bytes_ == other.bytes_; }

  explicit NSUUID(const Bytes& bytes) : bytes_(bytes) {}

 private:
  Bytes bytes_;
};

// A non-recursive lock; usable with std::lock_guard.
class PLATFORM_EXPORT NSLock : public NSObject {
 public:
  NSLock() = default;
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool tryLock() { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

class PLATFORM_EXPORT NSURL : public NSObject {
 public:
  static std::shared_ptr<NSURL> fileURLWithPath(std::string_view path);
  std::shared_ptr<NSURL> URLByAppendingPathComponent(std::string_view component) const;
  std::shared_ptr<NSString> path() const;

  explicit NSURL(std::string path) : path_(std::move(path)) {}

 private:
  std::string path_;
};

class PLATFORM_EXPORT NSBundle : public NSObject {
 public:
  // The bundle the process runs from; for a program outside any bundle, its folder.
  static std::shared_ptr<NSBundle> mainBundle();
  static std::shared_ptr<NSBundle> bundleWithPath(std::string_view path);
  std::shared_ptr<NSString> bundlePath() const;
  std::shared_ptr<NSURL> bundleURL() const;
  // Info.plist values (strings only); null when absent.
  std::shared_ptr<NSString> objectForInfoDictionaryKey(std::string_view key) const;
  std::shared_ptr<NSString> bundleIdentifier() const;

  explicit NSBundle(std::string path);

 private:
  std::string path_;
  std::map<std::string, std::string> info_;
};

class PLATFORM_EXPORT NSFileManager : public NSObject {
 public:
  static std::shared_ptr<NSFileManager> defaultManager();
  bool fileExistsAtPath(const NSString& path) const;
};

struct NSOperatingSystemVersion {
  NSInteger majorVersion;
  NSInteger minorVersion;
  NSInteger patchVersion;
};

class PLATFORM_EXPORT NSProcessInfo : public NSObject {
 public:
  static std::shared_ptr<NSProcessInfo> processInfo();
  NSOperatingSystemVersion operatingSystemVersion() const;
  bool isOperatingSystemAtLeastVersion(NSOperatingSystemVersion version) const;
  int processIdentifier() const;

  explicit NSProcessInfo(NSOperatingSystemVersion version) : version_(version) {}

 private:
  NSOperatingSystemVersion version_;
};

// A set of shared objects, by identity.
template <class T>
class PLATFORM_EXPORT NSMutableSet : public NSObject {
 public:
  static std::shared_ptr<NSMutableSet> set() { return std::make_shared<NSMutableSet>(); }
  void addObject(std::shared_ptr<T> object) { objects_.insert(std::move(object)); }
  void removeObject(const std::shared_ptr<T>& object) { objects_.erase(object); }
  bool containsObject(const std::shared_ptr<T>& object) const {
    return objects_.count(object) != 0;
  }
  NSUInteger count() const { return objects_.size(); }

 private:
  std::set<std::shared_ptr<T>> objects_;
};
