// The stage driver of the complex FFT: the reordering with the first stage
// fused into it where the radix has a kernel of its own, then the stages
// from the last-but-one down to the first, in place in the output.
#pragma once

#include <stdint.h>

#include <type_traits>

#include "fft/butterflies.h"
#include "fft/kiss_fft.h"
#include "fft/register_forms.h"
#include "fixed/forms.h"
#include "fft/reorder.h"

namespace qz {
namespace fft_kernels {

// Runs the stages from last_stage down to the first, in place in out; the
// radix-2 to radix-5 stages in the register form VO.
template <class O, class VO, bool INVERSE>
void run_stages_from(const FftPlan* plan, const StageView& v, int32_t last_stage, Complex16* out) {
    const Complex16* tw = plan->twiddle_table;
    const int32_t n = plan->point_count;
    for (int32_t k = last_stage; k >= 0; --k) {
        const int32_t p = v.radix[k];
        const int32_t m = v.span[k];
        const int32_t f = v.stride[k];
        switch (p) {
            case 2: fft_butterfly<VO, O, INVERSE, 2>(out, tw, m, f, f); break;
            case 3: fft_butterfly<VO, O, INVERSE, 3>(out, tw, m, f, f); break;
            case 4:
                // The library's stages take the wide form's columns at a time
                // where they come so, and pairs of columns from its LANES / 2
                // blocks at a time (fft_kernels::WideLanes, fixed/forms.h).
                if constexpr (!std::is_same_v<WideLanes, VectorLanes> && std::is_same_v<VO, VectorLanes>) {
                    if (m % WideLanes::LANES == 0 || (m == 2 && f % (WideLanes::LANES / 2) == 0)) {
                        fft_butterfly<WideLanes, O, INVERSE, 4>(out, tw, m, f, f);
                        break;
                    }
                }
                fft_butterfly<VO, O, INVERSE, 4>(out, tw, m, f, f);
                break;
            case 5: fft_butterfly<VO, O, INVERSE, 5>(out, tw, m, f, f); break;
            default: fft_butterfly_generic<O, INVERSE>(out, tw, n, p, m, f, f); break;
        }
    }
}

// The form's radix-2 kernel for a real twiddle in the direction, void where
// it has none.
template <class O, bool INVERSE>
struct RealTwiddleOf {
    using type = void;
};
template <class O>
    requires requires { typename O::RealTwiddleHalves; }
struct RealTwiddleOf<O, false> {
    using type = typename O::RealTwiddleHalves;
};
template <class O>
    requires requires { typename O::RealTwiddleSums; }
struct RealTwiddleOf<O, true> {
    using type = typename O::RealTwiddleSums;
};

// The reordering and the last stage (span 1, every twiddle entry 0) in one
// pass: each run of the digit-reversed input is one column, O::LANES runs
// at a time, written out as consecutive runs. The values that an input of
// zeros in its lower half holds there are zeros in registers, not loads.
template <class O, bool INVERSE, int P, typename Input>
inline void reorder_first_stage(const FftPlan* plan, const StageView& v, Input load, int32_t in_stride, Complex16* out) {
    using V = typename O::V;
    const Complex16* tw = plan->twiddle_table;
    const int32_t last = v.count - 1;
    // A form's own radix-2 butterfly for the real twiddle the table has at
    // 0, (32767, 0): RealTwiddleHalves forward, RealTwiddleSums inverse.
    if constexpr (P == 2 && !std::is_void_v<typename RealTwiddleOf<O, INVERSE>::type>) {
        if (tw[0].im == 0 && tw[0].re != -32768) {
            const typename RealTwiddleOf<O, INVERSE>::type kernel(tw[0].re);
            for_each_run<O::LANES>(v, plan->point_count, in_stride, P, [=](int32_t o, int32_t i, int32_t s, int32_t next) {
                V x[P] = {Input::LOWER_HALF_ZERO ? O::splat(Complex16{0, 0}) : load.template read<O>(i, next),
                          load.template read<O>(i + s, next)};
                kernel(x);
                O::store_runs(out + o, x);
            });
            return;
        }
    }
    const Column<O, INVERSE, P> kernel(tw, v.stride[last]);  // span 1
    const V w0 = O::splat(tw[0]);
    for_each_run<O::LANES>(v, plan->point_count, in_stride, P, [=](int32_t o, int32_t i, int32_t s, int32_t next) {
        V x[P], w[P - 1];
        for (int32_t q = 0; q < P; ++q)
            x[q] = Input::LOWER_HALF_ZERO && q < P / 2 ? O::splat(Complex16{0, 0})
                                                       : load.template read<O>(i + q * s, next);
        for (int32_t q = 1; q < P; ++q) w[q - 1] = w0;
        kernel(x, w);
        O::store_runs(out + o, x);
    });
}

// reorder_first_stage in VO when grouped (the runs come four or more in a
// row), else in O.
template <class O, class VO, bool INVERSE, int P, typename Input>
inline void reorder_first_stage_in(bool grouped, const FftPlan* plan, const StageView& v, Input load,
                                   int32_t in_stride, Complex16* out) {
    if (grouped)
        reorder_first_stage<VO, INVERSE, P>(plan, v, load, in_stride, out);
    else
        reorder_first_stage<O, INVERSE, P>(plan, v, load, in_stride, out);
}

// reorder_first_stage in the vector form VO for runs that do not come four
// in a row: four at a time, each value gathered from the four runs' first
// indices; the runs left over one at a time in O.
template <class O, class VO, bool INVERSE, int P, typename Input>
inline void reorder_first_stage_gathered(const FftPlan* plan, const StageView& v, Input load, int32_t in_stride,
                                         Complex16* out) {
    const Complex16* tw = plan->twiddle_table;
    const int32_t span_stride = v.stride[v.count - 1];
    const Column<VO, INVERSE, P> kernel(tw, span_stride);
    const Column<O, INVERSE, P> scalar_kernel(tw, span_stride);
    const typename VO::V w0 = VO::splat(tw[0]);
    const typename O::V scalar_w0 = O::splat(tw[0]);
    for_each_four_runs(
        v, plan->point_count, in_stride, P,
        [=](int32_t o, const int32_t (&i)[4], int32_t s) {
            typename VO::V x[P], w[P - 1];
            for (int32_t q = 0; q < P; ++q)
                x[q] = Input::LOWER_HALF_ZERO && q < P / 2 ? VO::splat(Complex16{0, 0})
                                                           : load.template gather<VO>(i, q * s);
            for (int32_t q = 1; q < P; ++q) w[q - 1] = w0;
            kernel(x, w);
            VO::store_runs(out + o, x);
        },
        [=](int32_t o, int32_t i, int32_t s) {
            typename O::V x[P], w[P - 1];
            for (int32_t q = 0; q < P; ++q) x[q] = load.template read<O>(i + q * s, 0);
            for (int32_t q = 1; q < P; ++q) w[q - 1] = scalar_w0;
            scalar_kernel(x, w);
            O::store_runs(out + o, x);
        });
}

// reorder_first_stage_in for radix 3 and 5: with a vector form, apart
// (inlined beside the radix-2 and radix-4 ones it costs those registers),
// and gathered where the runs do not come grouped.
template <class O, class VO, bool INVERSE, int P, typename Input>
[[gnu::noinline]] void reorder_first_stage_apart(bool grouped, const FftPlan* plan, const StageView& v, Input load,
                                                 int32_t in_stride, Complex16* out) {
    if (grouped)
        reorder_first_stage<VO, INVERSE, P>(plan, v, load, in_stride, out);
    else
        reorder_first_stage_gathered<O, VO, INVERSE, P>(plan, v, load, in_stride, out);
}

template <class O, class VO, bool INVERSE, int P, typename Input>
inline void reorder_first_stage_odd(bool grouped, const FftPlan* plan, const StageView& v, Input load,
                                    int32_t in_stride, Complex16* out) {
    if constexpr (VO::LANES > 1)
        reorder_first_stage_apart<O, VO, INVERSE, P>(grouped, plan, v, load, in_stride, out);
    else
        reorder_first_stage<O, INVERSE, P>(plan, v, load, in_stride, out);
}

// The radices with a kernel of their own fuse the reordering with their
// stage, radix 2 to 5 in the register form VO where four runs or more
// follow one another; the others reorder first.
template <class O, class VO, bool INVERSE, typename Input>
void transform(const FftPlan* plan, Input load, int32_t in_stride, Complex16* out) {
    StageView v;
    view_stages(plan, &v);
    const int32_t last = v.count - 1;
    const bool grouped = last > 0 && v.radix[last - 1] % VO::LANES == 0;
    switch (v.radix[last]) {
        case 2: reorder_first_stage_in<O, VO, INVERSE, 2>(grouped, plan, v, load, in_stride, out); break;
        case 3: reorder_first_stage_odd<O, VO, INVERSE, 3>(grouped, plan, v, load, in_stride, out); break;
        case 4: reorder_first_stage_in<O, VO, INVERSE, 4>(grouped, plan, v, load, in_stride, out); break;
        case 5: reorder_first_stage_odd<O, VO, INVERSE, 5>(grouped, plan, v, load, in_stride, out); break;
        default:
            reorder_copy<O>(v, plan->point_count, load, in_stride, out);
            run_stages_from<O, VO, INVERSE>(plan, v, last, out);
            return;
    }
    run_stages_from<O, VO, INVERSE>(plan, v, last - 1, out);
}

// The transform of in[0], in[stride], ... (scaled up by 2^shift) into out,
// in the register form O, and VO where it has a kernel of its own. With
// LOWER_HALF_ZERO the first n / 2 values (rounded down) must be zero, and
// most of them are not read.
template <class O, class VO = O, bool LOWER_HALF_ZERO = false>
void transform_any(const FftPlan* plan, const Complex16* in, int32_t stride, int32_t shift, Complex16* out) {
    if (plan->point_count < 1) return;
    const auto in_direction = [=](auto load) {
        if (plan->is_inverse != 0)
            transform<O, VO, true>(plan, load, stride, out);
        else
            transform<O, VO, false>(plan, load, stride, out);
    };
    const auto run = [=](auto load) {
        if constexpr (LOWER_HALF_ZERO)
            in_direction(LowerHalfZero<decltype(load)>{load});
        else
            in_direction(load);
    };
    if (shift == 0)
        run(PlainInput{in});
    else
        run(ShiftedInput{in, static_cast<int>(shift)});
}

}  // namespace fft_kernels
}  // namespace qz
