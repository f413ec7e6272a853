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
#include <mach/mach_time.h>

struct __IOSurface;
using IOSurfaceRef = __IOSurface*;
using IOSurfaceID = uint32_t;
using IOSurfaceLockOptions = uint32_t;
inline constexpr IOSurfaceLockOptions kIOSurfaceLockReadOnly = 0x00000001;

// Property keys of IOSurfaceCreate (CFNumber values).
extern const CFStringRef kIOSurfaceWidth;
extern const CFStringRef kIOSurfaceHeight;
extern const CFStringRef kIOSurfaceBytesPerRow;
extern const CFStringRef kIOSurfaceBytesPerElement;
extern const CFStringRef kIOSurfacePixelFormat;
extern const CFStringRef kIOSurfaceAllocSize;

CFTypeID IOSurfaceGetTypeID();
// Null when the properties are missing or inconsistent, or memory is short.
IOSurfaceRef IOSurfaceCreate(CFDictionaryRef properties);
IOSurfaceID IOSurfaceGetID(IOSurfaceRef surface);
size_t IOSurfaceGetAllocSize(IOSurfaceRef surface);
size_t IOSurfaceGetWidth(IOSurfaceRef surface);
size_t IOSurfaceGetHeight(IOSurfaceRef surface);
size_t IOSurfaceGetBytesPerRow(IOSurfaceRef surface);
size_t IOSurfaceGetBytesPerElement(IOSurfaceRef surface);
OSType IOSurfaceGetPixelFormat(IOSurfaceRef surface);
void* IOSurfaceGetBaseAddress(IOSurfaceRef surface);
// Fails with kIOReturnNotWritable when a read-only surface is locked for writing.
kern_return_t IOSurfaceLock(IOSurfaceRef surface, IOSurfaceLockOptions options, uint32_t* seed);
kern_return_t IOSurfaceUnlock(IOSurfaceRef surface, IOSurfaceLockOptions options, uint32_t* seed);
inline constexpr kern_return_t kIOReturnNotWritable = static_cast<kern_return_t>(0xe00002e2);
bool IOSurfaceIsWritable(IOSurfaceRef surface);

void IOSurfaceIncrementUseCount(IOSurfaceRef surface);
void IOSurfaceDecrementUseCount(IOSurfaceRef surface);
int32_t IOSurfaceGetUseCount(IOSurfaceRef surface);
Boolean IOSurfaceIsInUse(IOSurfaceRef surface);

// Crossing processes (the stand-in's form of the platform's Mach-port calls).
// A new descriptor for the surface's memfd, owned by the caller, or -1.
int IOSurfaceCreateFileDescriptor(IOSurfaceRef surface);
// Maps a received memfd read-only after checking its seals and size; takes
// ownership of fd in every case. Null when the descriptor is not a sealed
// surface of a plausible size. The surface's width, height, row stride and
// pixel format come from the sender and are checked against the size. Memory
// already mapped in this process comes back as the same surface (retained):
// the lookup keeps the last few surfaces it mapped, so a receiver maps each
// recycled surface once rather than once per frame.
IOSurfaceRef IOSurfaceLookupFromFileDescriptor(int fd, size_t width, size_t height,
                                               size_t bytesPerRow, OSType pixelFormat);
// Identity of the memory behind a surface, the same in every process that
// maps it (the memfd's inode); lets a receiver reuse one mapping per surface.
uint64_t IOSurfaceGetGlobalIdentity(IOSurfaceRef surface);
