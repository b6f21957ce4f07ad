// PseudoFloat: a 16-bit mantissa with a 16-bit power-of-two exponent, for
// the canceller's energy products and ratios. Results are defined to the bit,
// truncations included.
#pragma once

#include <stdint.h>

#include "qzAECKernel.h"

namespace qz {

inline constexpr PseudoFloat PF_ZERO{0, 0};
inline constexpr PseudoFloat PF_ONE{16384, -14};
inline constexpr PseudoFloat PF_HALF{16384, -15};
inline constexpr PseudoFloat PF_QUARTER{16384, -16};
inline constexpr PseudoFloat PF_FOUR{16384, -12};
inline constexpr PseudoFloat PF_0_36{23593, -16};
inline constexpr PseudoFloat PF_0_7225{23675, -15};
inline constexpr PseudoFloat PF_0_005{20972, -22};

PseudoFloat pf_from_int32(int32_t x);
PseudoFloat pf_add(PseudoFloat a, PseudoFloat b);
PseudoFloat pf_sub(PseudoFloat a, PseudoFloat b);
int32_t pf_lt(PseudoFloat a, PseudoFloat b);
int32_t pf_gt(PseudoFloat a, PseudoFloat b);
PseudoFloat pf_mul(PseudoFloat a, PseudoFloat b);
PseudoFloat pf_mul_approx(PseudoFloat a, PseudoFloat b);
PseudoFloat pf_shl(PseudoFloat a, int32_t n);
int16_t pf_to_int16(PseudoFloat a);
int32_t pf_to_int32(PseudoFloat a);
int32_t pf_mul_int32(PseudoFloat a, int32_t x);
PseudoFloat pf_from_product(int32_t a, int32_t b);
PseudoFloat pf_div_to_pf(int32_t a, PseudoFloat b);
PseudoFloat pf_div_int32(int32_t a, int32_t b);
PseudoFloat pf_divu(PseudoFloat a, PseudoFloat b);  // reports a divisor mantissa <= 0
PseudoFloat pf_sqrt(PseudoFloat a);

}  // namespace qz
