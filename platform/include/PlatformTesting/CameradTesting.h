// Test controls of this process's link to camerad. Deliverables never
// include this header; tests, tools and benchmarks do.
//
// Promises:
// - A stream may be listed in other property scopes of its device than the
//   usual one (sink streams in the output scope, source streams in the input
//   scope), so that tools can publish unusual cameras. Set before
//   CMIOExtensionProvider::startServiceWithProvider; the scopes travel with
//   the published tree and camerad answers 'stm#' by them. At most
//   kMaxScopesPerStream scopes are kept; an empty list restores the usual scope.
// - The surfaces this process sent through camerad that camerad has not
//   released yet can be counted.
// - The surfaces this process has given camerad by id, and those camerad has
//   given it, can be counted (on the current connection); this process can
//   ask camerad to forget every surface it gave, as a receiver dropping its
//   table would, so that their next frames bring their descriptors again.
// - The connection to camerad can be dropped; the next platform call that
//   needs camerad connects again, to the socket the environment names then.
// - The steps of each frame's road that this process takes (its sink sends,
//   its frames received and called back, an extension's consumes and sends)
//   can be recorded with their times into a folder, as TOVELIN_ROAD_STEPS asks
//   of a process at its start (common/steps/RoadSteps.h reads them back).
//
// Thread-safety: any thread.
#pragma once

#include <CoreMediaIO/CMIOExtension.h>
#include <PlatformExport.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform_testing {

PLATFORM_EXPORT void setStreamScopeOverride(const std::shared_ptr<CMIOExtensionStream>& stream,
                                            std::vector<uint32_t> scopes);
PLATFORM_EXPORT size_t outstandingSendCount();
PLATFORM_EXPORT size_t sentSurfaceCount();
PLATFORM_EXPORT size_t receivedSurfaceCount();
// The number of surfaces asked for.
PLATFORM_EXPORT size_t askCameradToForgetReceivedSurfaces();
PLATFORM_EXPORT void disconnectFromCamerad();
// False when no file can be made in the folder.
PLATFORM_EXPORT bool recordRoadSteps(const char* folder);

}  // namespace platform_testing
