// libSystem stand-in: the C library calls of the platform that Linux's C
// library lacks.
//
// Promises: memset_pattern16 fills len bytes with the 16-byte pattern
// repeated, the last copy cut short when len is not a multiple of 16, at
// memset speed.
#pragma once

#include <PlatformExport.h>

#include <cstddef>

PLATFORM_EXPORT void memset_pattern16(void* destination, const void* pattern16, size_t length);
