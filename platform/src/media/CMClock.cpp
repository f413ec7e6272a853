// The CoreMedia host clock: the Mach clock in nanoseconds.
#include <CoreMedia/CoreMedia.h>
#include <mach/mach_time.h>

#include "core/CFRuntime.h"
#include "core/Immortal.h"

namespace {

constexpr int32_t kNanosecondsPerSecond = 1'000'000'000;

// The one host clock; it lives for the life of the process, so a stray
// release can never free it. It holds no state: any thread may read it.
class HostClock final : public platform::CFObject {
 public:
  static CFTypeID type() {
    static const CFTypeID id = platform::registerCFType("CMClock");
    return id;
  }
  HostClock() : CFObject(type()) {}

 protected:
  void lastReferenceReleased() const override { revive(); }
};

const mach_timebase_info_data_t& timebase() {
  static const mach_timebase_info_data_t info = [] {
    mach_timebase_info_data_t data{1, 1};
    mach_timebase_info(&data);
    if (data.numer == 0 || data.denom == 0) data = {1, 1};
    return data;
  }();
  return info;
}

int64_t ticksToNanoseconds(uint64_t ticks) {
  unsigned __int128 nanoseconds =
      static_cast<unsigned __int128>(ticks) * timebase().numer / timebase().denom;
  return static_cast<int64_t>(nanoseconds);
}

}  // namespace

CMClockRef CMClockGetHostTimeClock() {
  static platform::Immortal<HostClock> clock;
  return reinterpret_cast<CMClockRef>(static_cast<platform::CFObject*>(&clock.get()));
}

CMTime CMClockGetTime(CMClockRef clock) {
  if (platform::cfCast<HostClock>(clock, HostClock::type()) == nullptr) return kCMTimeInvalid;
  return CMTimeMake(ticksToNanoseconds(mach_absolute_time()), kNanosecondsPerSecond);
}

uint64_t CMClockConvertHostTimeToSystemUnits(CMTime hostTime) {
  if (CMTIME_IS_INVALID(hostTime) || hostTime.timescale <= 0 || hostTime.value < 0) return 0;
  __int128 nanoseconds =
      static_cast<__int128>(hostTime.value) * kNanosecondsPerSecond / hostTime.timescale;
  return static_cast<uint64_t>(nanoseconds * timebase().denom / timebase().numer);
}

CMTime CMClockMakeHostTimeFromSystemUnits(uint64_t hostTime) {
  return CMTimeMake(ticksToNanoseconds(hostTime), kNanosecondsPerSecond);
}
