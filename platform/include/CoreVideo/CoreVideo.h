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
// are both recycled. A pool frees a buffer that has been idle (back from
// every holder) for a second, down to its minimum buffer count, so memory a
// burst made is given back. Asked for a buffer with an allocation threshold
// (CVPixelBufferPoolCreatePixelBufferWithAuxAttributes), a pool that would
// need a new buffer while it already has that many fails with
// kCVReturnWouldExceedAllocationThreshold instead of growing. Only
// kCVPixelFormatType_32BGRA is supported. Plain C: usable from C and C++.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOSurface/IOSurface.h>
#include <PlatformExport.h>

PLATFORM_BEGIN_C_DECLS

typedef int32_t CVReturn;
PLATFORM_CONSTANT(CVReturn, kCVReturnSuccess, 0);
PLATFORM_CONSTANT(CVReturn, kCVReturnError, -6660);
PLATFORM_CONSTANT(CVReturn, kCVReturnInvalidArgument, -6661);
PLATFORM_CONSTANT(CVReturn, kCVReturnAllocationFailed, -6662);
PLATFORM_CONSTANT(CVReturn, kCVReturnUnsupported, -6663);
PLATFORM_CONSTANT(CVReturn, kCVReturnInvalidPixelFormat, -6680);
PLATFORM_CONSTANT(CVReturn, kCVReturnInvalidSize, -6681);
PLATFORM_CONSTANT(CVReturn, kCVReturnPixelBufferNotOpenGLCompatible, -6683);
PLATFORM_CONSTANT(CVReturn, kCVReturnWouldExceedAllocationThreshold, -6689);
PLATFORM_CONSTANT(CVReturn, kCVReturnPoolAllocationFailed, -6690);

PLATFORM_CONSTANT(OSType, kCVPixelFormatType_32BGRA, PLATFORM_FOURCC('B', 'G', 'R', 'A'));

typedef uint64_t CVOptionFlags;
typedef CVOptionFlags CVPixelBufferLockFlags;
PLATFORM_CONSTANT(CVPixelBufferLockFlags, kCVPixelBufferLock_ReadOnly, 0x00000001);

struct __CVBuffer;
typedef struct __CVBuffer* CVBufferRef;
typedef CVBufferRef CVImageBufferRef;
typedef CVImageBufferRef CVPixelBufferRef;

struct __CVPixelBufferPool;
typedef struct __CVPixelBufferPool* CVPixelBufferPoolRef;

// Attribute keys (values: CFNumber, or a dictionary for the IOSurface key).
PLATFORM_EXPORT extern const CFStringRef kCVPixelBufferWidthKey;
PLATFORM_EXPORT extern const CFStringRef kCVPixelBufferHeightKey;
PLATFORM_EXPORT extern const CFStringRef kCVPixelBufferPixelFormatTypeKey;
PLATFORM_EXPORT extern const CFStringRef kCVPixelBufferBytesPerRowAlignmentKey;
PLATFORM_EXPORT extern const CFStringRef kCVPixelBufferIOSurfacePropertiesKey;
// Pool attribute: how many buffers the pool keeps at least (CFNumber).
PLATFORM_EXPORT extern const CFStringRef kCVPixelBufferPoolMinimumBufferCountKey;
// Auxiliary attribute of a pool request: the most buffers the pool may have (CFNumber).
PLATFORM_EXPORT extern const CFStringRef kCVPixelBufferPoolAllocationThresholdKey;

PLATFORM_EXPORT CFTypeID CVPixelBufferGetTypeID(void);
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

PLATFORM_EXPORT CFTypeID CVPixelBufferPoolGetTypeID(void);
PLATFORM_EXPORT CVReturn CVPixelBufferPoolCreate(CFAllocatorRef allocator,
                                                 CFDictionaryRef poolAttributes,
                                                 CFDictionaryRef pixelBufferAttributes,
                                                 CVPixelBufferPoolRef* poolOut);
PLATFORM_EXPORT CVReturn CVPixelBufferPoolCreatePixelBuffer(CFAllocatorRef allocator,
                                                            CVPixelBufferPoolRef pool,
                                                            CVPixelBufferRef* pixelBufferOut);
PLATFORM_EXPORT CVReturn CVPixelBufferPoolCreatePixelBufferWithAuxAttributes(
    CFAllocatorRef allocator, CVPixelBufferPoolRef pool, CFDictionaryRef auxAttributes,
    CVPixelBufferRef* pixelBufferOut);
PLATFORM_EXPORT CVPixelBufferPoolRef CVPixelBufferPoolRetain(CVPixelBufferPoolRef pool);
PLATFORM_EXPORT void CVPixelBufferPoolRelease(CVPixelBufferPoolRef pool);

PLATFORM_END_C_DECLS
