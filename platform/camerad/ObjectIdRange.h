// Where this run of camerad starts counting CoreMediaIO object ids.
//
// A process that outlived a camerad restart still holds the ids of the run
// before; if the new run handed out the same numbers, such a process would
// take a new camera for the one it had and never learn that its stream had
// stopped. So each run of one machine takes its own range: the runs are
// counted in a file under the machine's root.
//
// Thread: called once, at start-up.
#pragma once

#include <cstdint>
#include <string>

namespace camerad {

// Ids each run may hand out before the next run's range begins.
inline constexpr uint32_t kObjectIdsPerRun = 1u << 16;

// The first object id of this run: `firstObjectId` on a fresh machine (or
// without a root), then one range further each start. Records the run.
uint32_t firstObjectIdOfThisRun(const std::string& root, uint32_t firstObjectId);

}  // namespace camerad
