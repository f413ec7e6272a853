// Ids of this process's channels to other processes: each connection to
// camerad (one per generation) and each direct link.
//
// One counter for both, so that a table keyed by channel (the sends not yet
// released, for one) never takes a link for a connection or the reverse,
// and an id is never given twice in the life of the process: state tied to
// a channel that has ended cannot be taken for state of a later one.
// Ids only grow, so a later channel always has the larger id.
//
// Thread-safety: any thread; also in a forked child before any other call.
#pragma once

#include <cstdint>

namespace platform::transport {

uint64_t newChannelId();

}  // namespace platform::transport
