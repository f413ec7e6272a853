// CoreFoundation stand-in.
//
// Promises: reference-counted objects with CFRetain/CFRelease, thread-safe
// counts, and the object freed (or handed back to the pool that owns it) when
// the last reference goes; immutable UTF-8 strings with exact and
// case-insensitive comparison; numbers, booleans, dictionaries enough for
// attribute dictionaries, and immutable arrays of CF objects. Every object is
// created with a retain count of one and follows the create/copy rule:
// whoever got it from a Create or Copy call releases it. A CFSTR() string is
// a constant: the same object for the same text, never freed, so it needs no
// release (retaining and releasing it is harmless). Names, arguments and
// results follow the platform's C calls. Plain C: usable from C and C++.
#pragma once

#include <PlatformExport.h>
#include <stddef.h>
#include <stdint.h>

PLATFORM_BEGIN_C_DECLS

typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef uint16_t UInt16;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef uint64_t UInt64;
typedef int64_t SInt64;
typedef float Float32;
typedef double Float64;
typedef int32_t OSStatus;
typedef uint32_t OSType;
typedef uint32_t FourCharCode;
typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFHashCode;

PLATFORM_CONSTANT(OSStatus, noErr, 0);
// What a search or a size calculation answers when there is no answer.
PLATFORM_CONSTANT(CFIndex, kCFNotFound, -1);

typedef const void* CFTypeRef;
struct __CFAllocator;
typedef const struct __CFAllocator* CFAllocatorRef;
// The only allocator there is; passing null means the same.
PLATFORM_EXPORT extern const CFAllocatorRef kCFAllocatorDefault;

PLATFORM_EXPORT CFTypeRef CFRetain(CFTypeRef object);
PLATFORM_EXPORT void CFRelease(CFTypeRef object);
PLATFORM_EXPORT CFIndex CFGetRetainCount(CFTypeRef object);
PLATFORM_EXPORT CFTypeID CFGetTypeID(CFTypeRef object);
PLATFORM_EXPORT Boolean CFEqual(CFTypeRef a, CFTypeRef b);

// Strings.
struct __CFString;
typedef const struct __CFString* CFStringRef;
typedef struct __CFString* CFMutableStringRef;
typedef UInt32 CFStringEncoding;
PLATFORM_CONSTANT(CFStringEncoding, kCFStringEncodingUTF8, 0x08000100);

typedef CFIndex CFComparisonResult;
PLATFORM_CONSTANT(CFComparisonResult, kCFCompareLessThan, -1);
PLATFORM_CONSTANT(CFComparisonResult, kCFCompareEqualTo, 0);
PLATFORM_CONSTANT(CFComparisonResult, kCFCompareGreaterThan, 1);
typedef unsigned long CFStringCompareFlags;
PLATFORM_CONSTANT(CFStringCompareFlags, kCFCompareCaseInsensitive, 1);

PLATFORM_EXPORT CFTypeID CFStringGetTypeID(void);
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
// The most bytes `length` characters can take in `encoding` (three a
// character in UTF-8), without the terminator; kCFNotFound when that does not
// fit a CFIndex or the encoding is unknown. Sizes the buffer of
// CFStringGetCString: this, plus one.
PLATFORM_EXPORT CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length,
                                                          CFStringEncoding encoding);
// Borrowed pointer to the NUL-terminated UTF-8 text, valid while the string lives.
PLATFORM_EXPORT const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding);
// The constant string behind CFSTR(): one per text for the life of the
// process. Null for text that is not valid UTF-8.
PLATFORM_EXPORT CFStringRef CFStringMakeConstantString(const char* text);
// Only a string literal is accepted, as on the platform.
#define CFSTR(text) CFStringMakeConstantString("" text "")

// Numbers.
struct __CFNumber;
typedef const struct __CFNumber* CFNumberRef;
typedef CFIndex CFNumberType;
PLATFORM_CONSTANT(CFNumberType, kCFNumberSInt32Type, 3);
PLATFORM_CONSTANT(CFNumberType, kCFNumberSInt64Type, 4);
PLATFORM_CONSTANT(CFNumberType, kCFNumberFloat64Type, 6);
PLATFORM_CONSTANT(CFNumberType, kCFNumberIntType, 9);
PLATFORM_CONSTANT(CFNumberType, kCFNumberLongLongType, 11);
PLATFORM_CONSTANT(CFNumberType, kCFNumberDoubleType, 13);
PLATFORM_EXPORT CFTypeID CFNumberGetTypeID(void);
PLATFORM_EXPORT CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType type,
                                           const void* value);
// Converts to the requested type; false when the conversion loses information.
PLATFORM_EXPORT Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value);

// Booleans: two shared constants that are never freed.
struct __CFBoolean;
typedef const struct __CFBoolean* CFBooleanRef;
PLATFORM_EXPORT extern const CFBooleanRef kCFBooleanTrue;
PLATFORM_EXPORT extern const CFBooleanRef kCFBooleanFalse;
PLATFORM_EXPORT CFTypeID CFBooleanGetTypeID(void);
PLATFORM_EXPORT Boolean CFBooleanGetValue(CFBooleanRef boolean);

// Dictionaries of CF objects; keys compare with CFEqual. The callback
// structures exist for the call shapes: keys and values are always retained.
typedef struct CFDictionaryKeyCallBacks {
  CFIndex version;
} CFDictionaryKeyCallBacks;
typedef struct CFDictionaryValueCallBacks {
  CFIndex version;
} CFDictionaryValueCallBacks;
PLATFORM_EXPORT extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
PLATFORM_EXPORT extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

struct __CFDictionary;
typedef const struct __CFDictionary* CFDictionaryRef;
typedef struct __CFDictionary* CFMutableDictionaryRef;
PLATFORM_EXPORT CFTypeID CFDictionaryGetTypeID(void);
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

// Immutable arrays of CF objects, each retained while in the array. As with
// dictionaries, the callbacks exist for the call shape.
typedef struct CFArrayCallBacks {
  CFIndex version;
} CFArrayCallBacks;
PLATFORM_EXPORT extern const CFArrayCallBacks kCFTypeArrayCallBacks;

struct __CFArray;
typedef const struct __CFArray* CFArrayRef;
PLATFORM_EXPORT CFTypeID CFArrayGetTypeID(void);
// Null when count is negative or values is missing (or holds a null) for a
// positive count.
PLATFORM_EXPORT CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values,
                                         CFIndex count, const CFArrayCallBacks* callBacks);
PLATFORM_EXPORT CFIndex CFArrayGetCount(CFArrayRef array);
// Borrowed; an index out of range ends the process, as on the platform.
PLATFORM_EXPORT const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);

PLATFORM_END_C_DECLS

#ifdef __cplusplus
// Builds a four-character code from a string literal (C++ only; C uses
// PLATFORM_FOURCC).
constexpr FourCharCode FourCC(const char (&code)[5]) {
  return PLATFORM_FOURCC(code[0], code[1], code[2], code[3]);
}
#endif
