// Mixed-radix complex FFT on Complex16 values, for any n whose prime factors
// are at most 17. A forward plan divides by the radix in every stage, so its
// result is the DFT divided by n at the scale of the input; an inverse plan
// does not scale. Nothing saturates: parts wrap to 16 bits.
#pragma once

#include <stdint.h>

#include "fixed/primitives.h"

inline constexpr int32_t FFT_STAGE_CAPACITY = 32;
inline constexpr int32_t FFT_MAX_GENERIC_RADIX = 17;

// One contiguous piece of caller memory of fft_plan_bytes(n) bytes; the
// twiddle table of n entries follows the stage list. Read-only once built.
struct FftPlan {
    int32_t point_count;  // n
    int32_t is_inverse;   // 0: forward (negative angles, stages scale down)
    // Pairs (radix p, span m); the list ends with the first pair whose span is 1.
    int32_t stage_list[2 * FFT_STAGE_CAPACITY];
    // Entry i = (cos, sin) of -+2 pi i / n in Q15.
    qz::Complex16 twiddle_table[];
};

static_assert(sizeof(FftPlan) == 264, "the fixed fields of a plan take 264 bytes");

namespace qz {

// 4 n + 264.
constexpr int32_t fft_plan_bytes(int32_t n) { return 4 * n + static_cast<int32_t>(sizeof(FftPlan)); }

// The caller-memory protocol of every plan: memory is the plan's place when
// *byte_count (signed) holds at least needed bytes; *byte_count is set to
// needed in every case, so null memory is a size query. A null byte_count
// asks alloc_hook, which yields nothing. Returns the place or null.
void* plan_memory(void* memory, int32_t* byte_count, int32_t needed);

// Builds the plan in memory by plan_memory with fft_plan_bytes(n). Returns
// the plan or null.
FftPlan* fft_plan_create(int32_t n, int32_t is_inverse, void* memory, int32_t* byte_count);

// out[0 ... n-1] = the transform of in[0], in[stride], ...; in is not changed.
// in == out is refused (reported, out untouched).
void fft_transform_strided(const FftPlan* plan, const Complex16* in, Complex16* out, int32_t stride);

inline void fft_transform(const FftPlan* plan, const Complex16* in, Complex16* out) {
    fft_transform_strided(plan, in, out, 1);
}

// The transform of in[i] scaled by 2^shift (0 <= shift <= 15, each part
// narrowed to 16 bits), for a real block normalised on the fly; in is not
// changed. in and out must be distinct (not checked).
void fft_transform_shifted(const FftPlan* plan, const Complex16* in, int32_t shift, Complex16* out);

// fft_transform_shifted of a block whose first n / 2 values (rounded down)
// are zero; most of them are not read.
void fft_transform_shifted_lower_zero(const FftPlan* plan, const Complex16* in, int32_t shift, Complex16* out);

// Internal steps, exposed for the tests.
void fft_factorise(int32_t n, int32_t* stage_list);
void fft_reorder_input(const FftPlan* plan, const Complex16* in, Complex16* out, int32_t stride);

}  // namespace qz
