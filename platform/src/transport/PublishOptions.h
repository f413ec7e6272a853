// Platform-private shaping of what an extension publishes, for tools that
// build unusual cameras (fake-camera) and the tests that use them.
//
// setStreamScopeOverride lists a stream in exactly the given property
// scopes of its device (kCMIODevicePropertyScopeInput, ...Output, or both)
// instead of the usual one (sink streams in the output scope, source streams
// in the input scope). Call it before CMIOExtensionProvider::
// startServiceWithProvider; the scopes travel in the publish message and
// camerad answers 'stm#' by them. At most kMaxScopesPerStream scopes; an
// empty list restores the usual scope.
//
// Thread-safety: any thread.
#pragma once

#include <CoreMediaIO/CMIOExtension.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace platform::transport {

void setStreamScopeOverride(const std::shared_ptr<CMIOExtensionStream>& stream,
                            std::vector<uint32_t> scopes);
// The override of a stream, or an empty list.
std::vector<uint32_t> streamScopeOverride(const CMIOExtensionStream& stream);

}  // namespace platform::transport
