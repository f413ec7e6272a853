#include "transport/ChannelIds.h"

#include <atomic>

namespace platform::transport {
namespace {

// Lock-free, so a forked child may take an id while other threads of the
// parent held none of it.
std::atomic<uint64_t> lastChannelId{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

}  // namespace

uint64_t newChannelId() { return lastChannelId.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace platform::transport
