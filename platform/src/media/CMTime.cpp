// CMTime arithmetic.
#include <CoreMedia/CoreMedia.h>

#include <algorithm>
#include <limits>
#include <numeric>

// Validity is a flag bit, so an all-zero struct is an invalid time, while zero needs the flag and
// a positive timescale.
const CMTime kCMTimeInvalid = {0, 0, 0, 0};
const CMTime kCMTimeZero = {0, 1, kCMTimeFlags_Valid, 0};

CMTime CMTimeMake(int64_t value, int32_t timescale) {
  // A time without a positive timescale has no meaning in seconds.
  if (timescale <= 0) return kCMTimeInvalid;
  return {value, timescale, kCMTimeFlags_Valid, 0};
}

Float64 CMTimeGetSeconds(CMTime time) {
  if (CMTIME_IS_INVALID(time) || time.timescale <= 0) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return static_cast<double>(time.value) / static_cast<double>(time.timescale);
}

int32_t CMTimeCompare(CMTime a, CMTime b) {
  bool aValid = CMTIME_IS_VALID(a) && a.timescale > 0;
  bool bValid = CMTIME_IS_VALID(b) && b.timescale > 0;
  // An invalid time sorts before a valid one, and two invalid times are equal, which keeps the
  // order consistent for sorting.
  if (!aValid || !bValid) return aValid == bValid ? 0 : (aValid ? 1 : -1);
  // The epoch decides before the value is looked at, because times of different epochs lie on
  // separate timelines.
  if (a.epoch != b.epoch) return a.epoch < b.epoch ? -1 : 1;
  // Cross-multiplied in 128 bits so that no pair of timescales overflows.
  __int128 left = static_cast<__int128>(a.value) * b.timescale;
  // For 1/2 against 1/3 the products are 1 * 3 = 3 and 1 * 2 = 2, so the first time is later and
  // no division rounds.
  __int128 right = static_cast<__int128>(b.value) * a.timescale;
  return left < right ? -1 : (left > right ? 1 : 0);
}

const CMTime kCMTimePositiveInfinity = {0, 0, kCMTimeFlags_Valid | kCMTimeFlags_PositiveInfinity,
                                        0};
const CMTime kCMTimeNegativeInfinity = {0, 0, kCMTimeFlags_Valid | kCMTimeFlags_NegativeInfinity,
                                        0};
const CMTime kCMTimeIndefinite = {0, 0, kCMTimeFlags_Valid | kCMTimeFlags_Indefinite, 0};

namespace {

// +1, -1, or 0 for a finite time.
int infinitySign(CMTime time) {
  if (CMTIME_IS_POSITIVE_INFINITY(time)) return 1;
  if (CMTIME_IS_NEGATIVE_INFINITY(time)) return -1;
  return 0;
}

CMTime infinity(int sign) { return sign > 0 ? kCMTimePositiveInfinity : kCMTimeNegativeInfinity; }

}  // namespace

// The order of the checks matters: invalid beats indefinite, indefinite beats infinite, and the
// infinities must be handled before the timescale test, because their timescale is 0 and they
// would be taken for invalid.
CMTime CMTimeSubtract(CMTime a, CMTime b) {
  if (CMTIME_IS_INVALID(a) || CMTIME_IS_INVALID(b)) return kCMTimeInvalid;
  if (CMTIME_IS_INDEFINITE(a) || CMTIME_IS_INDEFINITE(b)) return kCMTimeIndefinite;
  const int aInfinite = infinitySign(a);
  const int bInfinite = infinitySign(b);
  // Only infinities of the same sign cancel to nothing meaningful; with opposite signs the first
  // operand's sign wins below.
  if (aInfinite != 0 && aInfinite == bInfinite) return kCMTimeInvalid;
  if (aInfinite != 0) return infinity(aInfinite);
  if (bInfinite != 0) return infinity(-bInfinite);
  if (a.timescale <= 0 || b.timescale <= 0 || a.epoch != b.epoch) return kCMTimeInvalid;

  CMTimeScale scale = a.timescale;
  CMTimeFlags flags = kCMTimeFlags_Valid | ((a.flags | b.flags) & kCMTimeFlags_HasBeenRounded);
  if (a.timescale != b.timescale) {
    // Two positive 32-bit timescales have a common multiple below 2^62, so it fits in 64 bits. For
    // 2 and 3 the scale is 6; for 1,000,000,000 and 30 it would be 3,000,000,000, too large for a
    // timescale, so the finer of the two is kept.
    int64_t lcm = std::lcm(static_cast<int64_t>(a.timescale), static_cast<int64_t>(b.timescale));
    scale = lcm <= std::numeric_limits<CMTimeScale>::max() ? static_cast<CMTimeScale>(lcm)
                                                           : std::max(a.timescale, b.timescale);
  }
  // Each operand in the result's timescale, exact unless the scale had to be cut.
  auto rescaled = [&](CMTime time) {
    __int128 scaled = static_cast<__int128>(time.value) * scale;
    if (scaled % time.timescale != 0) flags |= kCMTimeFlags_HasBeenRounded;
    return scaled / time.timescale;
  };
  // Both calls may set the rounded flag, so flags may only be read after this line.
  __int128 difference = rescaled(a) - rescaled(b);
  // A difference outside 64 bits becomes an infinity instead of wrapping around.
  if (difference > std::numeric_limits<CMTimeValue>::max()) return kCMTimePositiveInfinity;
  if (difference < std::numeric_limits<CMTimeValue>::min()) return kCMTimeNegativeInfinity;
  return {static_cast<CMTimeValue>(difference), scale, flags, a.epoch};
}
