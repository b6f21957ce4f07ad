// The digit-reversed reading order of a plan's input: the stage list as
// arrays, the input readers, and the walk that visits the input one
// innermost run at a time. reorder_copy writes the input in that order; the
// stage driver (fft/stages.h) fuses the first stage into the same walk.
#pragma once

#include <stdint.h>

#include "fft/kiss_fft.h"
#include "fft/register_forms.h"

namespace qz {
namespace fft_kernels {

// The stage list as separate arrays, with f_k = p_1 ... p_(k-1) per stage.
struct StageView {
    int32_t count;
    int32_t radix[FFT_STAGE_CAPACITY];
    int32_t span[FFT_STAGE_CAPACITY];
    int32_t stride[FFT_STAGE_CAPACITY];  // f_k
};

inline void view_stages(const FftPlan* plan, StageView* view) {
    int32_t f = 1;
    int32_t k = 0;
    for (;;) {
        const int32_t p = plan->stage_list[2 * k];
        const int32_t m = plan->stage_list[2 * k + 1];
        view->radix[k] = p;
        view->span[k] = m;
        view->stride[k] = f;
        f *= p;
        ++k;
        if (m <= 1 || k == FFT_STAGE_CAPACITY) break;
    }
    view->count = k;
}

// Input readers for the reordering: plain values, or values scaled up by
// 2^shift on the fly (each part narrowed), for a block that the real
// transform's caller normalises without writing it back. read<O>(i, step)
// gives in[i], in[i + step], ... in the lanes of the register form O.
struct PlainInput {
    static constexpr bool LOWER_HALF_ZERO = false;
    const Complex16* in;
    template <class O>
    typename O::V read(int32_t i, int32_t step) const {
        return O::load_strided(in + i, step);
    }
    // in[i[0] + k], in[i[1] + k], ... in the lanes of the vector form O.
    template <class O>
    typename O::V gather(const int32_t (&i)[4], int32_t k) const {
        return O::load_gathered(in + k, i);
    }
};

struct ShiftedInput {
    static constexpr bool LOWER_HALF_ZERO = false;
    const Complex16* in;
    int shift;
    template <class O>
    typename O::V read(int32_t i, int32_t step) const {
        return O::shift_up(O::load_strided(in + i, step), shift);
    }
    template <class O>
    typename O::V gather(const int32_t (&i)[4], int32_t k) const {
        return O::shift_up(O::load_gathered(in + k, i), shift);
    }
};

// A reader of an input whose first n / 2 values (rounded down) are zero.
// The reordering takes the first P / 2 values of each run of P as zeros
// without reading them: the run's first value has an index below n / P and
// its q-th lies q n / P further, so for q < P / 2 the index is below
// (P / 2) n / P <= n / 2. Other values are read (zeros among them too).
template <typename Input>
struct LowerHalfZero : Input {
    static constexpr bool LOWER_HALF_ZERO = true;
};

// Walks the digit-reversed input order: the output is written in sequence,
// one innermost run of p_L values at a time, and `run` receives the output
// position, the input index of the run's first value, the step between the
// run's values and the step to the next run's first value. With GROUP > 1
// (which must divide p_(L-1), and the plan must have two stages or more)
// `run` takes GROUP consecutive runs at a time. The two digits above the
// runs are plain loops; the digits above those are kept in an odometer, so
// no recursion. run_length is p_L, passed as a constant where the caller knows
// it.
template <int32_t GROUP, typename Run>
inline void for_each_run(const StageView& v, int32_t n, int32_t in_stride, int32_t run_length, Run run) {
    const int32_t last = v.count - 1;
    const int32_t run_step = in_stride * v.stride[last];
    if (last == 0) {
        run(0, 0, run_step, 0);
        return;
    }
    const int32_t inner_count = v.radix[last - 1];
    const int32_t inner_step = in_stride * v.stride[last - 1];
    const int32_t outer_count = last > 1 ? v.radix[last - 2] : 1;
    const int32_t outer_step = last > 1 ? in_stride * v.stride[last - 2] : 0;
    const int32_t levels = last > 1 ? last - 2 : 0;
    int32_t digit[FFT_STAGE_CAPACITY];
    int32_t step[FFT_STAGE_CAPACITY];
    for (int32_t k = 0; k < levels; ++k) {
        digit[k] = 0;
        step[k] = in_stride * v.stride[k];
    }
    int32_t base = 0;
    for (int32_t o = 0;;) {
        for (int32_t h = 0, b = base; h < outer_count; ++h, b += outer_step)
            for (int32_t j = 0, i = b; j < inner_count; j += GROUP, i += GROUP * inner_step, o += GROUP * run_length)
                run(o, i, run_step, inner_step);
        if (o >= n) break;
        for (int32_t k = levels - 1; k >= 0; --k) {
            base += step[k];
            if (++digit[k] < v.radix[k]) break;
            digit[k] = 0;
            base -= v.radix[k] * step[k];
        }
    }
}

// for_each_run with the runs four at a time whatever the radix above them
// (p_(L-1) = 2 for L = 96, say): `four` receives the output position of the
// first, the input indices of the four runs' first values and the step
// within a run; the runs left over go to `one` as for_each_run gives them.
template <typename Four, typename One>
inline void for_each_four_runs(const StageView& v, int32_t n, int32_t in_stride, int32_t run_length, Four four,
                               One one) {
    int32_t first[4];
    int32_t count = 0, o_first = 0, step = 0;
    for_each_run<1>(v, n, in_stride, run_length, [&](int32_t o, int32_t i, int32_t s, int32_t) {
        if (count == 0) o_first = o;
        first[count++] = i;
        step = s;
        if (count == 4) {
            four(o_first, first, s);
            count = 0;
        }
    });
    for (int32_t k = 0; k < count; ++k) one(o_first + k * run_length, first[k], step);
}

template <class O, typename Input>
inline void reorder_copy(const StageView& v, int32_t n, Input load, int32_t in_stride, Complex16* out) {
    const int32_t run_length = v.radix[v.count - 1];
    for_each_run<1>(v, n, in_stride, run_length, [=](int32_t o, int32_t base, int32_t step, int32_t) {
        Complex16* dst = out + o;
        for (int32_t j = 0, i = base; j < run_length; ++j, i += step) O::store(dst + j, load.template read<O>(i, 0));
    });
}

}  // namespace fft_kernels
}  // namespace qz
