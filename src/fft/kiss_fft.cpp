/*
 * Builds plans for a mixed-radix complex FFT and runs them. Creating a plan claims its memory,
 * fills the twiddle table and factors the length into stages. The transforms then only read that
 * plan, and each hands it to one shared kernel template, differing in stride, shift and a
 * compile-time flag.
 */
#include "fft/kiss_fft.h"

#include "diag_hooks.h"
#include "diag_texts.h"
#include "fft/stages.h"
#include "fixed/elementary.h"

namespace qz {

void fft_factorise(int32_t n, int32_t* stage_list) {
    int32_t p = 4;
    int32_t r = n;
    int32_t k = 0;
    do {
        // Tries 4, 2, 3, 5, 7 and so on; once p * p exceeds r, the remainder is prime and becomes
        // the radix itself. For n = 60 the pairs are (4, 15), (3, 5), (5, 1).
        while (r % p != 0) {
            p = p == 4 ? 2 : (p == 2 ? 3 : p + 2);
            if (p > 32000 || p * p > r) p = r;
        }
        r /= p;
        stage_list[k++] = p;
        stage_list[k++] = r;
    } while (r > 1 && k < 2 * FFT_STAGE_CAPACITY);
}

void* plan_memory(void* memory, int32_t* byte_count, int32_t needed) {
    if (byte_count == nullptr) return alloc_hook(needed);
    // The capacity must be tested before the next line overwrites it with the needed size.
    void* place = memory != nullptr && *byte_count >= needed ? memory : nullptr;
    *byte_count = needed;
    return place;
}

FftPlan* fft_plan_create(int32_t n, int32_t is_inverse, void* memory, int32_t* byte_count) {
    FftPlan* plan = static_cast<FftPlan*>(plan_memory(memory, byte_count, fft_plan_bytes(n)));
    // A size query also ends here, with *byte_count already set.
    if (plan == nullptr) return nullptr;

    plan->point_count = n;
    plan->is_inverse = is_inverse;
    // Entry i: angle -+ i / n of a turn, in units of 2^17 per turn.
    const int32_t sign = is_inverse != 0 ? 1 : -1;
    for (int32_t i = 0; i < n; ++i) {
        // A quarter turn is 32768 units, and cos(x - quarter turn) = sin(x), so one cosine routine
        // yields both parts.
        const int32_t phase = div32(sign * i * 131072, n);
        plan->twiddle_table[i] = Complex16{fx_cos_norm(phase), fx_cos_norm(phase - 32768)};
    }
    fft_factorise(n, plan->stage_list);
    return plan;
}

void fft_reorder_input(const FftPlan* plan, const Complex16* in, Complex16* out, int32_t stride) {
    using namespace fft_kernels;
    StageView v;
    view_stages(plan, &v);
    reorder_copy<ValueLanes>(v, plan->point_count, PlainInput{in}, stride, out);
}

void fft_transform_strided(const FftPlan* plan, const Complex16* in, Complex16* out, int32_t stride) {
    if (in == out) {
        diag_fatal(DIAG_FFT_IN_PLACE, DIAG_MODULE_FFT, __LINE__);
        return;
    }
    fft_kernels::transform_any<fft_kernels::ValueLanes, fft_kernels::VectorLanes>(plan, in, stride, 0, out);
}

void fft_transform_shifted(const FftPlan* plan, const Complex16* in, int32_t shift, Complex16* out) {
    fft_kernels::transform_any<fft_kernels::ValueLanes, fft_kernels::VectorLanes>(plan, in, 1, shift, out);
}

void fft_transform_shifted_lower_zero(const FftPlan* plan, const Complex16* in, int32_t shift, Complex16* out) {
    fft_kernels::transform_any<fft_kernels::ValueLanes, fft_kernels::VectorLanes, true>(plan, in, 1, shift, out);
}

}  // namespace qz
