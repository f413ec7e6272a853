// CoreFoundation stand-in.
//
// Promises: reference-counted objects with CFRetain/CFRelease, thread-safe
// counts, and the object freed (or handed back to the pool that owns it) when
// the last reference goes; immutable UTF-8 strings with exact and
// case-insensitive comparison; numbers, booleans and dictionaries enough for
// attribute dictionaries. Every object is created with a retain count of one
// and follows the create/copy rule: whoever got it from a Create or Copy call
// releases it. Names, arguments and results follow the platform's C calls.
#pragma once

#include <PlatformExport.h>

#include <cstddef>
#include <cstdint>

using Boolean = unsigned char;
using UInt8 = uint8_t;
using UInt32 = uint32_t;
using SInt32 = int32_t;
using UInt64 = uint64_t;
using SInt64 = int64_t;
using OSStatus = int32_t;
using OSType = uint32_t;
using FourCharCode = uint32_t;
using CFIndex = long;
using CFTypeID = unsigned long;
using CFHashCode = unsigned long;

inline constexpr OSStatus noErr = 0;

// Builds a four-character code the way the platform's 'abcd' literals do:
// the first character lands in the most significant byte.
constexpr FourCharCode FourCC(const char (&code)[5]) {
  return (FourCharCode(UInt8(code[0])) << 24) | (FourCharCode(UInt8(code[1])) << 16) |
         (FourCharCode(UInt8(code[2])) << 8) | FourCharCode(UInt8(code[3]));
}

using CFTypeRef = const void*;
struct __CFAllocator;
using CFAllocatorRef = const __CFAllocator*;
// The only allocator there is; passing null means the same.
PLATFORM_EXPORT extern const CFAllocatorRef kCFAllocatorDefault;

PLATFORM_EXPORT CFTypeRef CFRetain(CFTypeRef object);
PLATFORM_EXPORT void CFRelease(CFTypeRef object);
PLATFORM_EXPORT CFIndex CFGetRetainCount(CFTypeRef object);
PLATFORM_EXPORT CFTypeID CFGetTypeID(CFTypeRef object);
PLATFORM_EXPORT Boolean CFEqual(CFTypeRef a, CFTypeRef b);

// Strings.
struct __CFString;
using CFStringRef = const __CFString*;
using CFMutableStringRef = __CFString*;
using CFStringEncoding = UInt32;
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

enum CFComparisonResult : CFIndex {
  kCFCompareLessThan = -1,
  kCFCompareEqualTo = 0,
  kCFCompareGreaterThan = 1,
};
using CFStringCompareFlags = unsigned long;
inline constexpr CFStringCompareFlags kCFCompareCaseInsensitive = 1;

PLATFORM_EXPORT CFTypeID CFStringGetTypeID();
// Null when the text is null or not valid UTF-8.
PLATFORM_EXPORT CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text,
                                                      CFStringEncoding encoding);
// Case-insensitive comparison folds ASCII letters only.
PLATFORM_EXPORT CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b,
                                                   CFStringCompareFlags flags);
// True when the text and its terminator fit in bufferSize bytes; on false the
// buffer holds an empty string (when bufferSize > 0).
PLATFORM_EXPORT Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize,
                                           CFStringEncoding encoding);
// Length in bytes of the UTF-8 text (the stand-in's strings are UTF-8).
PLATFORM_EXPORT CFIndex CFStringGetLength(CFStringRef string);
// Borrowed pointer to the NUL-terminated UTF-8 text, valid while the string lives.
PLATFORM_EXPORT const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding);

// Numbers.
struct __CFNumber;
using CFNumberRef = const __CFNumber*;
enum CFNumberType : CFIndex {
  kCFNumberSInt32Type = 3,
  kCFNumberSInt64Type = 4,
  kCFNumberFloat64Type = 6,
  kCFNumberIntType = 9,
  kCFNumberLongLongType = 11,
  kCFNumberDoubleType = 13,
};
PLATFORM_EXPORT CFTypeID CFNumberGetTypeID();
PLATFORM_EXPORT CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType type,
                                           const void* value);
// Converts to the requested type; false when the conversion loses information.
PLATFORM_EXPORT Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value);

// Booleans: two shared constants that are never freed.
struct __CFBoolean;
using CFBooleanRef = const __CFBoolean*;
PLATFORM_EXPORT extern const CFBooleanRef kCFBooleanTrue;
PLATFORM_EXPORT extern const CFBooleanRef kCFBooleanFalse;
PLATFORM_EXPORT CFTypeID CFBooleanGetTypeID();
PLATFORM_EXPORT Boolean CFBooleanGetValue(CFBooleanRef boolean);

// Dictionaries of CF objects; keys compare with CFEqual. The callback
// structures exist for the call shapes: keys and values are always retained.
struct CFDictionaryKeyCallBacks {
  CFIndex version;
};
struct CFDictionaryValueCallBacks {
  CFIndex version;
};
PLATFORM_EXPORT extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
PLATFORM_EXPORT extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

struct __CFDictionary;
using CFDictionaryRef = const __CFDictionary*;
using CFMutableDictionaryRef = __CFDictionary*;
PLATFORM_EXPORT CFTypeID CFDictionaryGetTypeID();
PLATFORM_EXPORT CFDictionaryRef CFDictionaryCreate(
    CFAllocatorRef allocator, const void** keys, const void** values, CFIndex count,
    const CFDictionaryKeyCallBacks* keyCallBacks, const CFDictionaryValueCallBacks* valueCallBacks);
PLATFORM_EXPORT CFMutableDictionaryRef CFDictionaryCreateMutable(
    CFAllocatorRef allocator, CFIndex capacity, const CFDictionaryKeyCallBacks* keyCallBacks,
    const CFDictionaryValueCallBacks* valueCallBacks);
PLATFORM_EXPORT void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void* key,
                                          const void* value);
// Borrowed value, or null when the key is absent.
PLATFORM_EXPORT const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key);
PLATFORM_EXPORT CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary);
