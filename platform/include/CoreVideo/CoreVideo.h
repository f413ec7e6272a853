// CoreVideo stand-in: pixel buffers and pixel buffer pools.
//
// Promises: a pixel buffer created with kCVPixelBufferIOSurfacePropertiesKey
// is backed by an IOSurface (see IOSurface.h) and can cross processes; rows
// honour kCVPixelBufferBytesPerRowAlignmentKey (bytes per row is the smallest
// multiple of the alignment, itself rounded up to 16, that holds a row);
// the base address is valid between lock and unlock. CVPixelBufferCreate
// keeps a few released surfaces of each size and reuses one whose use count
// is zero, so a frame costs no kernel allocation in steady state. A pool
// hands out a buffer again only once every holder in every process has
// released it (the buffer's references here and its surface's use count),
// and in steady state allocates nothing at all: buffer objects and surfaces
// are both recycled. Only kCVPixelFormatType_32BGRA is supported.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOSurface/IOSurface.h>
#include <PlatformExport.h>

using CVReturn = int32_t;
inline constexpr CVReturn kCVReturnSuccess = 0;
inline constexpr CVReturn kCVReturnError = -6660;
inline constexpr CVReturn kCVReturnInvalidArgument = -6661;
inline constexpr CVReturn kCVReturnAllocationFailed = -6662;
inline constexpr CVReturn kCVReturnUnsupported = -6663;
inline constexpr CVReturn kCVReturnInvalidPixelFormat = -6680;
inline constexpr CVReturn kCVReturnInvalidSize = -6681;
inline constexpr CVReturn kCVReturnPixelBufferNotOpenGLCompatible = -6683;
inline constexpr CVReturn kCVReturnPoolAllocationFailed = -6690;

inline constexpr OSType kCVPixelFormatType_32BGRA = FourCC("BGRA");

using CVOptionFlags = uint64_t;
using CVPixelBufferLockFlags = CVOptionFlags;
inline constexpr CVPixelBufferLockFlags kCVPixelBufferLock_ReadOnly = 0x00000001;

struct __CVBuffer;
using CVBufferRef = __CVBuffer*;
using CVImageBufferRef = CVBufferRef;
using CVPixelBufferRef = CVImageBufferRef;

struct __CVPixelBufferPool;
using CVPixelBufferPoolRef = __CVPixelBufferPool*;

// Attribute keys (values: CFNumber, or a dictionary for the IOSurface key).
PLATFORM_EXPORT extern const CFStringRef kCVPixelBufferWidthKey;
PLATFORM_EXPORT extern const CFStringRef kCVPixelBufferHeightKey;
PLATFORM_EXPORT extern const CFStringRef kCVPixelBufferPixelFormatTypeKey;
PLATFORM_EXPORT extern const CFStringRef kCVPixelBufferBytesPerRowAlignmentKey;
PLATFORM_EXPORT extern const CFStringRef kCVPixelBufferIOSurfacePropertiesKey;
// Pool attribute: how many buffers the pool keeps at least (CFNumber).
PLATFORM_EXPORT extern const CFStringRef kCVPixelBufferPoolMinimumBufferCountKey;

PLATFORM_EXPORT CFTypeID CVPixelBufferGetTypeID();
PLATFORM_EXPORT CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer);
PLATFORM_EXPORT void CVPixelBufferRelease(CVPixelBufferRef buffer);

PLATFORM_EXPORT CVReturn CVPixelBufferCreate(CFAllocatorRef allocator, size_t width, size_t height,
                                             OSType pixelFormatType,
                                             CFDictionaryRef pixelBufferAttributes,
                                             CVPixelBufferRef* pixelBufferOut);
// Wraps an existing surface (retained by the buffer); the receive side of a stream.
PLATFORM_EXPORT CVReturn CVPixelBufferCreateWithIOSurface(CFAllocatorRef allocator,
                                                          IOSurfaceRef surface,
                                                          CFDictionaryRef pixelBufferAttributes,
                                                          CVPixelBufferRef* pixelBufferOut);

// Locking for writing a buffer whose surface is read-only fails with kCVReturnInvalidArgument.
PLATFORM_EXPORT CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer,
                                                      CVPixelBufferLockFlags flags);
PLATFORM_EXPORT CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer,
                                                        CVPixelBufferLockFlags flags);
// Null unless the buffer is locked.
PLATFORM_EXPORT void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer);
PLATFORM_EXPORT size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer);
PLATFORM_EXPORT size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer);
PLATFORM_EXPORT size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer);
PLATFORM_EXPORT size_t CVPixelBufferGetDataSize(CVPixelBufferRef buffer);
PLATFORM_EXPORT OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer);
// Borrowed; null for a buffer without a surface.
PLATFORM_EXPORT IOSurfaceRef CVPixelBufferGetIOSurface(CVPixelBufferRef buffer);

PLATFORM_EXPORT CFTypeID CVPixelBufferPoolGetTypeID();
PLATFORM_EXPORT CVReturn CVPixelBufferPoolCreate(CFAllocatorRef allocator,
                                                 CFDictionaryRef poolAttributes,
                                                 CFDictionaryRef pixelBufferAttributes,
                                                 CVPixelBufferPoolRef* poolOut);
PLATFORM_EXPORT CVReturn CVPixelBufferPoolCreatePixelBuffer(CFAllocatorRef allocator,
                                                            CVPixelBufferPoolRef pool,
                                                            CVPixelBufferRef* pixelBufferOut);
PLATFORM_EXPORT CVPixelBufferPoolRef CVPixelBufferPoolRetain(CVPixelBufferPoolRef pool);
PLATFORM_EXPORT void CVPixelBufferPoolRelease(CVPixelBufferPoolRef pool);
