// What the platform library exports: every framework call, framework class
// and constant, and the declared testing API. The library is built with
// hidden visibility, so whatever a header does not mark stays internal.
//
// The C framework headers (CoreFoundation, CoreMedia, CoreVideo, IOSurface,
// the CoreMediaIO device interface, mach, dispatch's C calls) are plain C as
// on the platform: they compile as C11 and as C++, and their calls have C
// linkage, so a client written in C includes and links them unchanged. The
// helpers below are what lets one header serve both languages.
#pragma once

#define PLATFORM_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define PLATFORM_BEGIN_C_DECLS extern "C" {
#define PLATFORM_END_C_DECLS }
#else
#define PLATFORM_BEGIN_C_DECLS
#define PLATFORM_END_C_DECLS
#endif

// A four-character code the way the platform's 'abcd' literals read: the
// first character lands in the most significant byte. A constant expression
// in both languages (multi-character literals draw warnings in C).
#define PLATFORM_FOURCC(a, b, c, d)                                                  \
  ((((unsigned int)(unsigned char)(a)) << 24) | (((unsigned int)(unsigned char)(b)) << 16) | \
   (((unsigned int)(unsigned char)(c)) << 8) | ((unsigned int)(unsigned char)(d)))

// A named integer constant: typed in C++, an enumerator in C (which keeps it
// a constant expression there too). Only for values that fit an int; wider
// ones are macros in C.
#ifdef __cplusplus
#define PLATFORM_CONSTANT(type, name, value) inline constexpr type name = (value)
#else
#define PLATFORM_CONSTANT(type, name, value) enum { name = (value) }
#endif
