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
// - The sink buffers this process sent on its links that the extension has
//   not released yet can be counted, and so can the frames of its source
//   streams that viewers still hold.
// - The surfaces this process has given its links' peers by id, and those
//   the peers have given it, can be counted (over every link); this process
//   can ask its peers to forget every surface they gave, as a receiver
//   dropping its tables would, so that their next frames bring their
//   descriptors again.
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
// Over every link of this process.
PLATFORM_EXPORT size_t sentSurfaceCount();
PLATFORM_EXPORT size_t receivedSurfaceCount();
// Asks each link's peer to forget the surfaces it gave; the number asked for.
PLATFORM_EXPORT size_t askToForgetReceivedSurfaces();
// Frames of this process's source streams that a viewer still holds.
PLATFORM_EXPORT size_t framesHeldByViewers();
PLATFORM_EXPORT void disconnectFromCamerad();
// False when no file can be made in the folder.
PLATFORM_EXPORT bool recordRoadSteps(const char* folder);

}  // namespace platform_testing
