// Ids of this process's channels to other processes: each direct link, and
// each connection to camerad (its generation).
//
// One counter for both, so that an id is never given twice in the life of
// the process: state tied to a channel that has ended (a link's sends not
// yet released, a connection's published ids) cannot be taken for state of
// a later one. Ids only grow, so a later channel always has the larger id.
//
// Thread-safety: any thread; also in a forked child before any other call.
#pragma once

#include <cstdint>

namespace platform::transport {

uint64_t newChannelId();

}  // namespace platform::transport
