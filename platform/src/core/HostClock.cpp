/*
 * Picks the time source for the platform: hostNanoseconds reads one atomic flag and returns either
 * the manual time or CLOCK_MONOTONIC. Removing the manual clock switches straight back to real
 * time.
 */
#include "core/HostClock.h"

#include <atomic>
#include <ctime>

#include "core/Crash.h"

namespace platform {
namespace {
std::atomic<bool> gManualInstalled{false};
std::atomic<uint64_t> gManualNanoseconds{0};
}  // namespace

uint64_t monotonicNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1'000'000'000ull + uint64_t(now.tv_nsec);
}

uint64_t hostNanoseconds() {
  if (gManualInstalled.load(std::memory_order_acquire)) {
    return gManualNanoseconds.load(std::memory_order_acquire);
  }
  return monotonicNanoseconds();
}

bool manualClockInstalled() { return gManualInstalled.load(std::memory_order_acquire); }

void installManualClock(uint64_t startNanoseconds) {
  // The start time is stored before the flag, so a reader that sees the flag through its acquire
  // load also sees this time or a later one.
  gManualNanoseconds.store(startNanoseconds, std::memory_order_release);
  if (gManualInstalled.exchange(true, std::memory_order_acq_rel)) {
    crash("ManualClock: a manual clock is already installed; only one may live at a time");
  }
}

void removeManualClock() { gManualInstalled.store(false, std::memory_order_release); }

void setManualNanoseconds(uint64_t nanoseconds) {
  gManualNanoseconds.store(nanoseconds, std::memory_order_release);
}

}  // namespace platform
