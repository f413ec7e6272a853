// How a stream is listed among its device's property scopes when it is
// published, as tools and tests that build unusual cameras ask for it
// (platform_testing::setStreamScopeOverride).
//
// Thread-safety: any thread.
#pragma once

#include <CoreMediaIO/CMIOExtension.h>

#include <cstdint>
#include <vector>

namespace platform::cmio {

// The scopes asked for a stream, or an empty list for the usual one.
std::vector<uint32_t> streamScopeOverride(const CMIOExtensionStream& stream);

}  // namespace platform::cmio
