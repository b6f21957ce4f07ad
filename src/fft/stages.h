// The stage driver of the complex FFT: the reordering with the first stage
// fused into it where the radix has a kernel of its own, then the stages
// from the last-but-one down to the first, in place in the output.
#pragma once

#include <stdint.h>

#include "fft/butterflies.h"
#include "fft/kiss_fft.h"
#include "fft/register_forms.h"
#include "fft/reorder.h"

namespace qz {
namespace fft_kernels {

// Runs the stages from last_stage down to the first, in place in out.
template <class O, bool INVERSE>
void run_stages_from(const FftPlan* plan, const StageView& v, int32_t last_stage, Complex16* out) {
    const Complex16* tw = plan->twiddle_table;
    const int32_t n = plan->point_count;
    for (int32_t k = last_stage; k >= 0; --k) {
        const int32_t p = v.radix[k];
        const int32_t m = v.span[k];
        const int32_t f = v.stride[k];
        switch (p) {
            case 2: fft_butterfly<O, INVERSE, 2>(out, tw, m, f, f); break;
            case 3: fft_butterfly<O, INVERSE, 3>(out, tw, m, f, f); break;
            case 4: fft_butterfly<O, INVERSE, 4>(out, tw, m, f, f); break;
            case 5: fft_butterfly<O, INVERSE, 5>(out, tw, m, f, f); break;
            default: fft_butterfly_generic<O, INVERSE>(out, tw, n, p, m, f, f); break;
        }
    }
}

// The reordering and the last stage (span 1, every twiddle entry 0) in one
// pass: each run of the digit-reversed input is one column.
template <class O, bool INVERSE, int P, typename Input>
inline void reorder_first_stage(const FftPlan* plan, const StageView& v, Input load, int32_t in_stride, Complex16* out) {
    using V = typename O::V;
    const Complex16* tw = plan->twiddle_table;
    const int32_t last = v.count - 1;
    const Column<O, INVERSE, P> kernel(tw, v.stride[last]);  // span 1
    const V w0 = O::load(tw);
    for_each_run(v, plan->point_count, in_stride, P, [=](int32_t o, int32_t i, int32_t s) {
        run_column(
            kernel, [&](int32_t q) { return load(i + q * s); }, [&](int32_t) { return w0; },
            [&](int32_t q, V x) { O::store(out + o + q, x); });
    });
}

// The radices with a kernel of their own fuse the reordering with their
// stage; the others reorder first.
template <class O, bool INVERSE, typename Input>
void transform(const FftPlan* plan, Input load, int32_t in_stride, Complex16* out) {
    StageView v;
    view_stages(plan, &v);
    const int32_t last = v.count - 1;
    switch (v.radix[last]) {
        case 2: reorder_first_stage<O, INVERSE, 2>(plan, v, load, in_stride, out); break;
        case 3: reorder_first_stage<O, INVERSE, 3>(plan, v, load, in_stride, out); break;
        case 4: reorder_first_stage<O, INVERSE, 4>(plan, v, load, in_stride, out); break;
        case 5: reorder_first_stage<O, INVERSE, 5>(plan, v, load, in_stride, out); break;
        default:
            reorder_copy<O>(v, plan->point_count, load, in_stride, out);
            run_stages_from<O, INVERSE>(plan, v, last, out);
            return;
    }
    run_stages_from<O, INVERSE>(plan, v, last - 1, out);
}

// The transform of in[0], in[stride], ... (scaled up by 2^shift) into out.
template <class O>
void transform_any(const FftPlan* plan, const Complex16* in, int32_t stride, int32_t shift, Complex16* out) {
    if (plan->point_count < 1) return;
    const bool inverse = plan->is_inverse != 0;
    if (shift == 0) {
        const PlainInput<O> load{in};
        if (inverse)
            transform<O, true>(plan, load, stride, out);
        else
            transform<O, false>(plan, load, stride, out);
    } else {
        const ShiftedInput<O> load{in, static_cast<int>(shift)};
        if (inverse)
            transform<O, true>(plan, load, stride, out);
        else
            transform<O, false>(plan, load, stride, out);
    }
}

}  // namespace fft_kernels
}  // namespace qz
