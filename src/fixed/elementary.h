// Integer approximations of elementary functions. Each result is defined to
// the bit by its range reduction and polynomial; callers (window, twiddles,
// band edges, gains) depend on the exact integers.
#pragma once

#include <stdint.h>

namespace qz {

int16_t fx_ilog2(uint32_t x);               // floor(log2 x); 0 for x <= 1
int16_t fx_ilog4(uint32_t x);               // floor(log4 x); 0 for x < 4
int16_t fx_sqrt(int32_t x);                 // Q(2n) in, Qn out; x < 2^30
int16_t fx_atan01(int16_t x_q15);           // atan on [0, 1], Q15 radians
int16_t fx_atan(int32_t x_q15);             // atan, Q14 radians, 0 ... 25736
int16_t fx_cos_quarter(int16_t x);          // cos(x pi / 65536), Q15
int16_t fx_cos_norm(int32_t phase);         // cos(2 pi phase / 131072), Q15
int16_t fx_cos_q13(int16_t x_q13);          // cos of Q13 radians in [0, pi], Q13
int32_t fx_exp2(int16_t x_q11);             // 2^x, Q16
int32_t fx_exp(int16_t x_q11);              // e^x, Q16, saturating
int16_t fx_div_q8(int32_t a, int32_t b);    // a / b, Q8 rounded, <= 32767
int16_t fx_div_q15(int32_t a, int32_t b);   // a / b, Q15 truncated, <= 32767

}  // namespace qz
