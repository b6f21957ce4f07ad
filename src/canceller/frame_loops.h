// The elementwise loops of the canceller's frame (cancel_frame.cpp), each in
// two forms chosen by the template argument:
//   Armv6 = false  one value at a time: the reference, on every target, and
//                  the form the compiler vectorises where the target has
//                  vector registers (NEON, SSE2);
//   Armv6 = true   32-bit values four to a load or store (LDMIA / STMIA on
//                  ARM, plain accesses elsewhere), 16-bit values two to a
//                  32-bit word, the ARMv6 lane and saturation instructions
//                  where they fit (the lane instructions only on ARM, the
//                  rest everywhere), and eight values a NEON load in the
//                  weight update where the target has NEON.
// fixed/forms.h names the build's form: frame_loops::ARMV6_LOOPS for the
// loops that the compiler vectorises well (the ARM build without NEON),
// ARMV6_RECURSIONS for the recursion and the weight update (every ARM
// build); the block move, which the compiler does not vectorise (its copies
// may overlap), is grouped on every build. Both forms give the same bits on
// every target (tests/canceller/test_frame_loops.cpp); counts that are not a
// multiple of the group end one value at a time. The 32-bit arrays are
// 4-byte aligned, the 16-bit ones 2-byte aligned at least.
#pragma once

#include <stdint.h>

#include "fixed/forms.h"

namespace qz {
namespace frame_loops {

// w[k] = wrap_add(w[k], g[k]): the background weights take a block's gradient.
template <bool Armv6>
void add_gradient(int32_t* w, const int32_t* g, int32_t n);

// spectrum[k] = narrow16(shr_round(w[k], 21)): Q27 weights to a Q6 spectrum.
template <bool Armv6>
void round_weights_q6(const int32_t* w, int16_t* spectrum, int32_t n);

// w[k] = wrap_sub(w[k], wrap_shl(spectrum[k], 17)): a Q9 correction taken
// off the Q27 weights at Q26.
template <bool Armv6>
void subtract_correction(int32_t* w, const int16_t* spectrum, int32_t n);

// x[k] = narrow16(8 x[k])
template <bool Armv6>
void times8(int16_t* x, int32_t count);

// to[k] = from[k], from the last value down: to may overlap from from above
// (to >= from), or lie apart from it on either side.
template <bool Armv6>
void move_samples_up(const int16_t* from, int16_t* to, int32_t count);

// out[i] = narrow16(a[i] - b[i]) (frame_difference); out may be a or b.
template <bool Armv6>
void difference(const int16_t* a, const int16_t* b, int16_t* out, int32_t length);

// x[k] = 0
template <bool Armv6>
void clear_samples(int16_t* x, int32_t count);

// out[i] = x[i stride] - mul16_r15(x[(i - 1) stride], coef), x[-stride]
// being memory, clamped to -32767 ... 32767; nonzero where a value was
// clamped. out and x do not overlap.
template <bool Armv6>
uint32_t preemphasise_frame(const int16_t* x, int32_t stride, int16_t memory, int16_t coef_q15, int16_t* out,
                            int32_t length);

// Nonzero where some x[i stride] lies beyond +-RAW_MIC_OVERLOAD.
template <bool Armv6>
uint32_t raw_overload(const int16_t* x, int32_t stride, int32_t length);

// t = near[i] - estimate[i] + mul16_r15(memory, coef), out[i stride] =
// sat16(t), memory = narrow16(t); returns the last memory.
template <bool Armv6>
int16_t deemphasise_frame(const int16_t* near, const int16_t* estimate, int16_t memory, int16_t coef_q15,
                          int16_t* out, int32_t stride, int32_t length);

}  // namespace frame_loops
}  // namespace qz
