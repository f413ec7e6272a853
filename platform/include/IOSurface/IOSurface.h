// IOSurface stand-in: shared memory that crosses processes without copies.
//
// Promises: a surface is a sealed memfd whose size is fixed when it is
// created (it can never grow or shrink) and whose pages are touched once at
// creation, so the first frame written into it pays no page faults. The
// process that creates a surface maps it writable; a surface looked up from a
// file descriptor in another process is mapped read-only, and the memfd's
// seals forbid any new writable mapping anywhere. The use count counts
// holders outside this process (clients that still read a frame): a pool
// hands a buffer out again only when its surface is not in use and nobody in
// this process holds it.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <PlatformExport.h>
#include <mach/mach_time.h>

struct __IOSurface;
using IOSurfaceRef = __IOSurface*;
using IOSurfaceID = uint32_t;
using IOSurfaceLockOptions = uint32_t;
inline constexpr IOSurfaceLockOptions kIOSurfaceLockReadOnly = 0x00000001;

// Property keys of IOSurfaceCreate (CFNumber values).
PLATFORM_EXPORT extern const CFStringRef kIOSurfaceWidth;
PLATFORM_EXPORT extern const CFStringRef kIOSurfaceHeight;
PLATFORM_EXPORT extern const CFStringRef kIOSurfaceBytesPerRow;
PLATFORM_EXPORT extern const CFStringRef kIOSurfaceBytesPerElement;
PLATFORM_EXPORT extern const CFStringRef kIOSurfacePixelFormat;
PLATFORM_EXPORT extern const CFStringRef kIOSurfaceAllocSize;

PLATFORM_EXPORT CFTypeID IOSurfaceGetTypeID();
// Null when the properties are missing or inconsistent, or memory is short.
PLATFORM_EXPORT IOSurfaceRef IOSurfaceCreate(CFDictionaryRef properties);
PLATFORM_EXPORT IOSurfaceID IOSurfaceGetID(IOSurfaceRef surface);
PLATFORM_EXPORT size_t IOSurfaceGetAllocSize(IOSurfaceRef surface);
PLATFORM_EXPORT size_t IOSurfaceGetWidth(IOSurfaceRef surface);
PLATFORM_EXPORT size_t IOSurfaceGetHeight(IOSurfaceRef surface);
PLATFORM_EXPORT size_t IOSurfaceGetBytesPerRow(IOSurfaceRef surface);
PLATFORM_EXPORT size_t IOSurfaceGetBytesPerElement(IOSurfaceRef surface);
PLATFORM_EXPORT OSType IOSurfaceGetPixelFormat(IOSurfaceRef surface);
PLATFORM_EXPORT void* IOSurfaceGetBaseAddress(IOSurfaceRef surface);
// Fails with kIOReturnNotWritable when a read-only surface is locked for writing.
PLATFORM_EXPORT kern_return_t IOSurfaceLock(IOSurfaceRef surface, IOSurfaceLockOptions options,
                                            uint32_t* seed);
PLATFORM_EXPORT kern_return_t IOSurfaceUnlock(IOSurfaceRef surface, IOSurfaceLockOptions options,
                                              uint32_t* seed);
inline constexpr kern_return_t kIOReturnNotWritable = static_cast<kern_return_t>(0xe00002e2);
PLATFORM_EXPORT bool IOSurfaceIsWritable(IOSurfaceRef surface);

PLATFORM_EXPORT void IOSurfaceIncrementUseCount(IOSurfaceRef surface);
PLATFORM_EXPORT void IOSurfaceDecrementUseCount(IOSurfaceRef surface);
PLATFORM_EXPORT int32_t IOSurfaceGetUseCount(IOSurfaceRef surface);
PLATFORM_EXPORT Boolean IOSurfaceIsInUse(IOSurfaceRef surface);

// Crossing processes (the stand-in's form of the platform's Mach-port calls).
// A new descriptor for the surface's memfd, owned by the caller, or -1.
PLATFORM_EXPORT int IOSurfaceCreateFileDescriptor(IOSurfaceRef surface);
// Maps a received memfd read-only after checking its seals and size; takes
// ownership of fd in every case. Null when the descriptor is not a sealed
// surface of a plausible size. The surface's width, height, row stride and
// pixel format come from the sender and are checked against the size. Memory
// already mapped in this process comes back as the same surface (retained):
// the lookup keeps the last few surfaces it mapped, so a receiver maps each
// recycled surface once rather than once per frame.
PLATFORM_EXPORT IOSurfaceRef IOSurfaceLookupFromFileDescriptor(int fd, size_t width, size_t height,
                                                               size_t bytesPerRow,
                                                               OSType pixelFormat);
// Identity of the memory behind a surface, the same in every process that
// maps it (the memfd's inode); lets a receiver reuse one mapping per surface.
PLATFORM_EXPORT uint64_t IOSurfaceGetGlobalIdentity(IOSurfaceRef surface);
