// What the platform library exports: every framework call, framework class
// and constant, and the declared testing API. The library is built with
// hidden visibility, so whatever a header does not mark stays internal.
// Usable from C and C++.
#pragma once

#define PLATFORM_EXPORT __attribute__((visibility("default")))
