// shr_round by a count fixed over a loop, the count's rules applied once.
#pragma once

#include <stdint.h>

#include "fixed/primitives.h"

namespace qz {

// shr_round(x, s) for a count s fixed over a loop: the rounding term and the
// count are taken once. shift_right gives the sign fill for counts of 32 and
// more (modulo 256), which >> 31 gives too.
struct RoundingShift {
    int32_t half;
    int count;
};
constexpr RoundingShift rounding_shift(int32_t s) {
    const int32_t count = static_cast<int32_t>(static_cast<uint32_t>(s) & 0xffu);
    return RoundingShift{shift_right(shift_left(1, s), 1), static_cast<int>(min32(count, 31))};
}
constexpr int32_t shr_round(int32_t x, RoundingShift r) { return wrap_add(x, r.half) >> r.count; }

}  // namespace qz
