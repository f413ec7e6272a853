// CMTime arithmetic.
#include <CoreMedia/CoreMedia.h>

#include <limits>

const CMTime kCMTimeInvalid = {0, 0, 0, 0};
const CMTime kCMTimeZero = {0, 1, kCMTimeFlags_Valid, 0};

CMTime CMTimeMake(int64_t value, int32_t timescale) {
  // A time without a positive timescale has no meaning in seconds.
  if (timescale <= 0) return kCMTimeInvalid;
  return {value, timescale, kCMTimeFlags_Valid, 0};
}

double CMTimeGetSeconds(CMTime time) {
  if (CMTIME_IS_INVALID(time) || time.timescale <= 0) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return static_cast<double>(time.value) / static_cast<double>(time.timescale);
}

int32_t CMTimeCompare(CMTime a, CMTime b) {
  bool aValid = CMTIME_IS_VALID(a) && a.timescale > 0;
  bool bValid = CMTIME_IS_VALID(b) && b.timescale > 0;
  if (!aValid || !bValid) return aValid == bValid ? 0 : (aValid ? 1 : -1);
  if (a.epoch != b.epoch) return a.epoch < b.epoch ? -1 : 1;
  // Cross-multiplied in 128 bits so that no pair of timescales overflows.
  __int128 left = static_cast<__int128>(a.value) * b.timescale;
  __int128 right = static_cast<__int128>(b.value) * a.timescale;
  return left < right ? -1 : (left > right ? 1 : 0);
}
