// The whole frame procedure against a literal model of its steps, written
// independently of the library's kernels: every sum in int64 wrapped to 32
// bits, every store narrowed as written. The model uses only the primitives,
// the pseudo-floats, the block-scaled transform and canceller_reset, and runs
// beside the library on the same stream; after every frame the output and
// the whole block (apart from the transform record and its memory) must be
// equal. The stream provokes every branch: quiet and loud far ends, all
// three saturation holds, both filter decisions, the adapted state, the
// counted divergence reset and an overflow reset.
#include <gtest/gtest.h>

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "canceller/canceller.h"
#include "canceller/tuning.h"
#include "diag_recorder.h"
#include "fft/scaled_fft.h"
#include "fixed/primitives.h"
#include "fixed/pseudo_float.h"
#include "frame_fixture.h"

namespace {

using qz::mul16x32_q15;
using qz::PF_ONE;

// The log is searched for this text after each frame, so it has to equal the library's reset
// message exactly.
const std::string RESET_TEXT =
    "The echo canceller started acting funny and got slapped (reset). It swears it will behave now.";

// Keeps the low 32 bits: 2^31 becomes -2^31. Passing through unsigned types makes the wrap
// explicit instead of overflowing a signed sum.
int32_t w32(int64_t x) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(x))); }
int16_t n16(int64_t x) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(x))); }
// The symmetric clamp never yields -32768, so its result can be negated in 16 bits; clamp_full
// uses the whole range and serves the final output.
int16_t clamp_sym(int64_t x) { return static_cast<int16_t>(x > 32767 ? 32767 : (x < -32767 ? -32767 : x)); }
int16_t clamp_full(int64_t x) { return static_cast<int16_t>(x > 32767 ? 32767 : (x < -32768 ? -32768 : x)); }
// Half is added with a wrap before the shift, so a value close to INT32_MAX comes out negative.
// The shift must be at least 1, or the half itself would need a negative shift.
int32_t rshift_round(int32_t x, int s) { return w32(int64_t{x} + (int64_t{1} << (s - 1))) >> s; }

// ---- the kernels, as their steps read ----------------------------------------

void notch(const int16_t* in, int16_t r, int16_t* out, int32_t len, int32_t* mem) {
    // r is the pole radius in Q15 and q its complement to 32767. The feedback factor d below is
    // the square of r plus a share of the square of q, each product cut back to 16 bits as it is
    // formed.
    const int16_t q = n16(32767 - r);
    const int16_t a = n16((r * r) >> 15);
    const int16_t b = n16((q * q) >> 15);
    const int16_t d = n16(a + n16((qz::DC_NOTCH_POLE_SHARE_Q15 * b) >> 15));
    for (int32_t i = 0; i < len; ++i) {
        // The memories hold at the int32 limits instead of wrapping.
        const auto hold = [](int64_t t) {
            return static_cast<int32_t>(t > INT32_MAX ? INT32_MAX : (t < INT32_MIN ? INT32_MIN : t));
        };
        const int64_t x = in[i];
        // Samples enter scaled by 32768. With empty memories, x = 100 and r = 29491, v is 3276800,
        // the product with r is 2949100, and the rounded shift by 15 gives 90.
        const int32_t v = hold(mem[0] + x * 32768);
        // This needs the old mem[1], so both new memories are worked out before either is stored.
        const int32_t m0 = hold(mem[1] + 2 * (int64_t{mul16x32_q15(r, v)} - x * 32768));
        const int32_t m1 = hold(x * 32768 - mul16x32_q15(d, v));
        mem[0] = m0;
        mem[1] = m1;
        out[i] = clamp_sym(rshift_round(mul16x32_q15(r, v), 15));
    }
}

// Each pair of products is wrapped to 32 bits and shifted down by 6 before it joins the sum. Two
// samples of -32768 squared add up to 2^31, which wraps and contributes -33554432, so an energy
// can come out negative; the divergence check looks for that sign. An odd last sample is left out.
int32_t inner(const int16_t* x, const int16_t* y, int32_t len) {
    int64_t sum = 0;
    for (int32_t k = 0; k < (len >> 1); ++k) {
        sum += w32(int64_t{x[2 * k]} * y[2 * k] + int64_t{x[2 * k + 1]} * y[2 * k + 1]) >> 6;
    }
    return w32(sum);
}

// The spectrum is packed: the real DC value first, then real and imaginary parts in pairs, and the
// real top value last. Bin k comes from entries 2k - 1 and 2k, so n entries give n / 2 + 1 powers.
// The powers are added to p, which the frame must clear beforehand.
void power_add(const int16_t* s, int32_t* p, int32_t n) {
    p[0] = w32(int64_t{p[0]} + s[0] * s[0]);
    for (int32_t k = 1; k < n / 2; ++k) {
        p[k] = w32(int64_t{p[k]} + s[2 * k - 1] * s[2 * k - 1] + s[2 * k] * s[2 * k]);
    }
    p[n / 2] = w32(int64_t{p[n / 2]} + s[n - 1] * s[n - 1]);
}

// Multiplies each spectrum in the history by the weights of its block and sums over the blocks.
// One body serves both filters: 16-bit weights are used as they are, and 32-bit weights only
// through their upper half.
template <typename W>
void filter(const int16_t* x, const W* w_raw, int16_t* out, int32_t n, int32_t count) {
    auto w = [&](int32_t b, int32_t i) -> int64_t {
        const int32_t v = w_raw[b * n + i];
        return sizeof(W) == 4 ? n16(v >> 16) : v;
    };
    // The total is wrapped once at the end, which gives the same bits as wrapping after every
    // term. The shift by 11 makes a weight of 2048 stand for one: 2048 * x comes back as x.
    auto finish = [](int64_t acc) { return n16(rshift_round(w32(acc), 11)); };
    int64_t dc = 0, top = 0;
    for (int32_t b = 0; b < count; ++b) {
        dc += x[b * n] * w(b, 0);
        top += x[b * n + n - 1] * w(b, n - 1);
    }
    out[0] = finish(dc);
    out[n - 1] = finish(top);
    // Entries 1 to n - 2 are complex pairs and need cross terms; the first and last entries are
    // real and were finished above as plain products.
    for (int32_t k = 1; k <= n - 3; k += 2) {
        int64_t re = 0, im = 0;
        for (int32_t b = 0; b < count; ++b) {
            const int64_t xr = x[b * n + k], xi = x[b * n + k + 1];
            re += w(b, k) * xr - w(b, k + 1) * xi;
            im += w(b, k) * xi + w(b, k + 1) * xr;
        }
        out[k] = finish(re);
        out[k + 1] = finish(im);
    }
}

// Computes the weight change of one block: the error times the conjugate of the loudspeaker
// spectrum, scaled in each bin by the block's step times the table entry of that bin.
void cross(const PseudoFloat* table, PseudoFloat block_step, const int16_t* far, const int16_t* err, int32_t* out,
           int32_t n) {
    auto t = [&](int32_t j) { return qz::pf_mul_approx(block_step, table[j]); };
    out[0] = qz::pf_mul_int32(t(0), w32(int64_t{err[0]} * far[0]));
    for (int32_t k = 1; k <= n - 3; k += 2) {
        // The negation is narrowed to 16 bits, so -32768 stays -32768 instead of becoming 32768.
        const int64_t neg_im = n16(-far[k + 1]);
        // Both parts of a pair use the same step, since (k + 1) / 2 turns the odd index k into its
        // bin: entries 1 and 2 use table entry 1.
        out[k] = qz::pf_mul_int32(t((k + 1) / 2), w32(int64_t{err[k]} * far[k] + int64_t{err[k + 1]} * far[k + 1]));
        out[k + 1] = qz::pf_mul_int32(t((k + 1) / 2), w32(err[k] * neg_im + int64_t{err[k + 1]} * far[k]));
    }
    out[n - 1] = qz::pf_mul_int32(t(n / 2), w32(int64_t{err[n - 1]} * far[n - 1]));
}

// Turns the size of each block's weights into its share of the adaptation, so blocks with larger
// weights learn faster.
void block_shares(const int32_t* weights, int32_t n, int32_t m, int16_t* out) {
    int16_t largest = 1;
    for (int32_t j = 0; j < m; ++j) {
        int64_t acc = 1;
        for (int32_t k = 0; k < n; ++k) {
            const int64_t t = n16(weights[j * n + k] >> 18);
            acc += t * t;
        }
        int32_t a = w32(acc);
        // A wrapped sum may be negative, so its magnitude is used, and magnitudes above 536870911
        // become 536870912. This bounds the argument of the square root.
        a = (a > 536870911 || a < -536870911) ? 536870912 : (a < 0 ? -a : a);
        out[j] = qz::fx_sqrt(a);
        if (out[j] > largest) largest = out[j];
    }
    int32_t total = 1;
    for (int32_t j = 0; j < m; ++j) {
        // A fraction of the largest block is added to each one, so a block with small weights
        // still gets a share. The scan for the largest must therefore be finished first.
        out[j] = n16(out[j] + ((qz::BLOCK_SHARE_FLOOR_Q15 * largest) >> 15));
        total += out[j];
    }
    // The divisor starts from 1 and so cannot be zero while the shares stay positive. Shares of
    // 300 and 100 are divided by 401, so together they stay just under the adapted total.
    for (int32_t j = 0; j < m; ++j) out[j] = n16((qz::BLOCK_SHARE_ADAPTED_TOTAL_Q15 * out[j]) / total);
}

// ---- the frame, step by step (one microphone, one loudspeaker) -------------------

struct ModelEvents {
    // Tallies of the branches the model takes. They do not influence the model; the test uses them
    // to match the library's log and to prove that the stream reached the cases it is meant to
    // reach.
    int copies = 0, restores = 0, counted_resets = 0, overflow_resets = 0, adapted_frames = 0, held_updates = 0,
        held_sums = 0;
};

// Advances the block by one frame in place. The steps hand values to each other through shared
// buffers, above all the halves of error_time and echo_time, so their order is part of the result.
// After a reset it returns early and skips the power, leak and step calculations.
void model_frame(CancellerState* s, const int16_t* mic, const int16_t* far, int16_t* out, ModelEvents* ev) {
    const int32_t L = s->frame_length, N = s->window_length, M = s->block_count;
    const int16_t coef = s->preemph_coef;
    s->frame_counter = w32(int64_t{s->frame_counter} + 1);
    int32_t far_energy = 0, fg_err = 0, diff_energy = 0, bg_err = 0, err_echo = 0, bg_echo = 0, near_energy = 0;

    // Microphone conditioning.
    notch(mic, s->dc_pole_radius, s->near_frame, L, s->dc_filter_state);
    for (int32_t i = 0; i < L; ++i) {
        const int16_t x = s->near_frame[i];
        int32_t t = x - qz::mul16_r15(s->near_preemph_mem[0], coef);
        if (t > 32767 || t < -32767) {
            t = t > 0 ? 32767 : -32767;
            // Only an idle hold is set to 1, so a longer hold left by a loudspeaker overload is
            // not cut short.
            if (s->saturation_hold == 0) s->saturation_hold = 1;
        }
        // The memory takes the sample before emphasis, which is why it was read into x: the next
        // line overwrites it in near_frame.
        s->near_preemph_mem[0] = x;
        s->near_frame[i] = n16(t);
    }
    // Loudspeaker conditioning.
    for (int32_t i = 0; i < L; ++i) {
        // far_time holds two frames; the newer one moves to the first half just before its place
        // is refilled.
        s->far_time[i] = s->far_time[L + i];
        int32_t t = far[i] - qz::mul16_r15(s->far_preemph_mem[0], coef);
        if (t > 32767 || t < -32767) {
            t = t > 0 ? 32767 : -32767;
            // An overloaded frame stays in the spectrum history for several frames, so the hold is
            // longer than for the microphone. It covers M + 1 updates, counting the one in this
            // frame.
            s->saturation_hold = M + 1;
        }
        s->far_time[L + i] = n16(t);
        s->far_preemph_mem[0] = far[i];
    }
    // Spectrum history.
    for (int32_t j = M - 1; j >= 0; --j) {
        // The blocks move up from the oldest to the newest, so each is copied before it is
        // overwritten. The history has M + 1 slots, and slot 0 is then free for the new spectrum.
        for (int32_t k = 0; k < N; ++k) s->far_spectra[(j + 1) * N + k] = s->far_spectra[j * N + k];
    }
    qz::scaled_fft_forward(&s->transform, s->far_time, s->far_spectra);
    far_energy = inner(s->far_time + L, s->far_time + L, L);
    // Foreground filter.
    filter(s->far_spectra, s->fixed_weights, s->echo_spectrum, N, M);
    qz::scaled_fft_inverse(&s->transform, s->echo_spectrum, s->error_time);
    // The second half of error_time holds the foreground echo estimate and the first half now
    // takes the error against it. The estimate must survive there until the output step.
    for (int32_t i = 0; i < L; ++i) s->error_time[i] = n16(s->near_frame[i] - s->error_time[L + i]);
    fg_err = inner(s->error_time, s->error_time, L);
    // Block weights.
    if (s->adapted_flag != 0) block_shares(s->adaptive_weights, N, M, s->block_weights);
    // Weight update.
    if (s->saturation_hold == 0) {
        for (int32_t j = M - 1; j >= 0; --j) {
            const PseudoFloat step = qz::pf_shl(qz::pf_from_int32(s->block_weights[j]), -15);
            // error_spectrum still belongs to the previous frame, so it is paired with spectra one
            // slot further back, j + 1 instead of j. That is what the extra history slot is for.
            // The step turns a Q15 share into a fraction: 16384 gives 0.5.
            cross(s->inv_far_power, step, s->far_spectra + (j + 1) * N, s->error_spectrum, s->gradient, N);
            for (int32_t k = 0; k < N; ++k) {
                s->adaptive_weights[j * N + k] = w32(int64_t{s->adaptive_weights[j * N + k]} + s->gradient[k]);
            }
        }
    } else {
        s->saturation_hold -= 1;
        ev->held_updates += 1;
    }
    // Weight constraint.
    for (int32_t j = 0; j < M; ++j) {
        // Block 0 is constrained in every frame and the others take turns. With M = 4 and the
        // counter at 7, 7 % 3 = 1 selects block 2. The test for M >= 2 keeps a single-block filter
        // from dividing by zero.
        if (!(j == 0 || (M >= 2 && s->frame_counter % (M - 1) == j - 1))) continue;
        int32_t* w = s->adaptive_weights + j * N;
        for (int32_t k = 0; k < N; ++k) s->scratch_b[k] = n16(rshift_round(w[k], 21));
        qz::scaled_fft_inverse(&s->transform, s->scratch_b, s->scratch_a);
        // The unwanted part of the response lies in the second half. Clearing the first half
        // leaves just that part, which is transformed back and subtracted from the weights, so
        // that circular wrap-around does not build up in the filter.
        for (int32_t k = 0; k < L; ++k) s->scratch_a[k] = 0;
        for (int32_t k = L; k < N; ++k) s->scratch_a[k] = n16(8 * s->scratch_a[k]);
        qz::scaled_fft_forward(&s->transform, s->scratch_a, s->scratch_b);
        for (int32_t k = 0; k < N; ++k) w[k] = w32(int64_t{w[k]} - int64_t{s->scratch_b[k]} * 131072);
    }
    // power_add accumulates, so the three power arrays have to start each frame at zero.
    for (int32_t k = 0; k <= L; ++k) s->err_psd[k] = s->echo_psd[k] = s->far_psd[k] = 0;
    // Background filter.
    filter(s->far_spectra, s->adaptive_weights, s->echo_spectrum, N, M);
    qz::scaled_fft_inverse(&s->transform, s->echo_spectrum, s->echo_time);
    // The first half is borrowed for the difference between the two estimates. Its energy must be
    // taken before the background error overwrites it two lines below.
    for (int32_t i = 0; i < L; ++i) s->error_time[i] = n16(s->error_time[L + i] - s->echo_time[L + i]);
    diff_energy = w32(int64_t{inner(s->error_time, s->error_time, L)} + qz::FILTER_DIFF_BIAS);
    for (int32_t i = 0; i < L; ++i) s->error_time[i] = n16(s->near_frame[i] - s->echo_time[L + i]);
    bg_err = inner(s->error_time, s->error_time, L);

    // Filter-difference statistics.
    const int32_t d = w32(int64_t{fg_err} - bg_err);
    // The magnitude of INT32_MIN wraps back to INT32_MIN, so the result can be negative in that
    // one case.
    auto abs32 = [](int32_t x) { return x < 0 ? w32(-int64_t{x}) : x; };
    using qz::FAST_KEEP_Q15, qz::FAST_TAKE_Q15, qz::SLOW_KEEP_Q15, qz::SLOW_TAKE_Q15;
    // The averages and spreads take in this frame before the decision, so the tests below already
    // include it.
    s->diff_avg_fast = w32(int64_t{mul16x32_q15(FAST_KEEP_Q15, s->diff_avg_fast)} + mul16x32_q15(FAST_TAKE_Q15, d));
    s->diff_avg_slow = w32(int64_t{mul16x32_q15(SLOW_KEEP_Q15, s->diff_avg_slow)} + mul16x32_q15(SLOW_TAKE_Q15, d));
    s->diff_var_fast =
        qz::pf_add(qz::pf_mul(qz::FAST_SPREAD_KEEP, s->diff_var_fast),
                   qz::pf_from_product(mul16x32_q15(FAST_TAKE_Q15, fg_err), mul16x32_q15(FAST_TAKE_Q15, diff_energy)));
    s->diff_var_slow =
        qz::pf_add(qz::pf_mul(qz::SLOW_SPREAD_KEEP, s->diff_var_slow),
                   qz::pf_from_product(mul16x32_q15(SLOW_TAKE_Q15, fg_err), mul16x32_q15(SLOW_TAKE_Q15, diff_energy)));
    // Filter selection.
    const PseudoFloat fg_diff = qz::pf_from_product(fg_err, diff_energy);
    // d times its magnitude is a square that keeps its sign, so a worse background cannot pass
    // through a large difference. With errors 1000 and 800, d * |d| is 40000; a difference energy
    // of 30 gives a threshold of 30000, and the background is copied.
    const bool copy =
        qz::pf_gt(qz::pf_from_product(d, abs32(d)), fg_diff) ||
        qz::pf_gt(qz::pf_from_product(s->diff_avg_fast, abs32(s->diff_avg_fast)),
                  qz::pf_mul(qz::COPY_FAST_SHARE, s->diff_var_fast)) ||
        qz::pf_gt(qz::pf_from_product(s->diff_avg_slow, abs32(s->diff_avg_slow)),
                  qz::pf_mul(qz::COPY_SLOW_SHARE, s->diff_var_slow));
    // Both decisions clear the statistics, so evidence gathered with the old pair of filters does
    // not set off another decision.
    auto clear_stats = [&] {
        s->diff_avg_fast = s->diff_avg_slow = 0;
        s->diff_var_fast = s->diff_var_slow = PseudoFloat{0, 0};
    };
    if (copy) {
        ev->copies += 1;
        clear_stats();
        for (int32_t k = 0; k < M * N; ++k) s->fixed_weights[k] = n16(rshift_round(s->adaptive_weights[k], 16));
        for (int32_t i = 0; i < L; ++i) {
            // The estimate in use is blended from the foreground to the background one across the
            // frame, using the two halves of the window, so the change of filter does not make a
            // jump in the output.
            s->error_time[L + i] = n16(n16((s->error_time[L + i] * s->frame_window[L + i]) >> 15) +
                                       n16((s->echo_time[L + i] * s->frame_window[i]) >> 15));
        }
    } else {
        const PseudoFloat four = qz::RESTORE_FACTOR;
        // The copy tests with the sign turned round: a restore needs the background to be worse,
        // and by a margin scaled with the restore factor.
        const bool r1 = qz::pf_gt(qz::pf_from_product(w32(int64_t{bg_err} - fg_err), abs32(d)), qz::pf_mul(four, fg_diff));
        const bool r2 = qz::pf_gt(qz::pf_from_product(w32(-int64_t{s->diff_avg_fast}), abs32(s->diff_avg_fast)),
                                  qz::pf_mul(four, s->diff_var_fast));
        const bool r3 = qz::pf_gt(qz::pf_from_product(w32(-int64_t{s->diff_avg_slow}), abs32(s->diff_avg_slow)),
                                  qz::pf_mul(four, s->diff_var_slow));
        if (r1 || r2 || r3) {
            ev->restores += 1;
            // The 16-bit weight goes into the upper half with zeros below, so filter reads exactly
            // the foreground weight back out of it.
            for (int32_t k = 0; k < M * N; ++k) s->adaptive_weights[k] = s->fixed_weights[k] * 65536;
            for (int32_t i = 0; i < L; ++i) s->echo_time[L + i] = s->error_time[L + i];
            // The estimate had to be replaced first: this error is taken against the foreground
            // estimate, which is also why bg_err becomes fg_err.
            for (int32_t i = 0; i < L; ++i) s->error_time[i] = n16(s->near_frame[i] - s->echo_time[L + i]);
            bg_err = fg_err;
            clear_stats();
        }
    }
    // Output.
    for (int32_t i = 0; i < L; ++i) {
        // The output is made from the second half of error_time: the foreground estimate, or the
        // blend after a copy.
        int32_t t = s->near_frame[i] - s->error_time[L + i];
        t = t + qz::mul16_r15(s->err_deemph_mem[0], coef);
        // The update of this frame is already done, so a hold set here stops the one in the next
        // frame.
        if ((mic[i] < -qz::RAW_MIC_OVERLOAD || mic[i] > qz::RAW_MIC_OVERLOAD) && s->saturation_hold == 0) s->saturation_hold = 1;
        out[i] = clamp_full(t);
        // The memory takes the narrowed value and not the clamped output: 40000 goes out as 32767
        // but is carried on as -25536.
        s->err_deemph_mem[0] = n16(t);
    }
    // Error and echo spectra.
    for (int32_t i = 0; i < L; ++i) {
        // This overwrites the echo estimate, so it can only follow the output loop. The error now
        // sits behind a frame of zeros, the form in which it is transformed for the next frame's
        // weight update.
        s->error_time[L + i] = s->error_time[i];
        s->error_time[i] = 0;
    }
    err_echo = inner(s->error_time + L, s->echo_time + L, L);
    bg_echo = inner(s->echo_time + L, s->echo_time + L, L);
    near_energy = inner(s->near_frame, s->near_frame, L);
    qz::scaled_fft_forward(&s->transform, s->error_time, s->error_spectrum);
    for (int32_t i = 0; i < L; ++i) s->echo_time[i] = 0;
    qz::scaled_fft_forward(&s->transform, s->echo_time, s->echo_spectrum);
    power_add(s->error_spectrum, s->err_psd, N);
    power_add(s->echo_spectrum, s->echo_psd, N);

    // Divergence check.
    const int32_t n = n16(N);
    if (bg_echo < 0 || far_energy < 0 || bg_err < 0) {
        // A negative energy is one that wrapped. Adding the whole reset count makes the reset
        // happen in this frame, and the output is silenced.
        s->divergence_count += qz::DIVERGENCE_RESET_COUNT;
        for (int32_t i = 0; i < L; ++i) out[i] = 0;
    } else if ((fg_err >> 2) > w32(int64_t{qz::divergence_margin(n)} + near_energy)) {
        s->divergence_count += 1;
    } else {
        // One good frame starts the count again, so large foreground errors lead to a reset only
        // when they come in consecutive frames.
        s->divergence_count = 0;
    }
    if (s->divergence_count >= qz::DIVERGENCE_RESET_COUNT) {
        (bg_echo < 0 || far_energy < 0 || bg_err < 0 ? ev->overflow_resets : ev->counted_resets) += 1;
        qz::canceller_reset(s);
        return;
    }
    // Error floor.
    if (bg_err < qz::error_energy_floor(n)) bg_err = qz::error_energy_floor(n);
    // Far-end power.
    power_add(s->far_spectra, s->far_psd, N);
    // The rate is divided by the number of blocks, so a longer filter averages the loudspeaker
    // power over more frames.
    const int16_t ps = qz::div32_16(qz::FAR_POWER_RATE_Q15, M);
    const int16_t ps_keep = n16(32767 - ps);
    for (int32_t k = 0; k <= L; ++k) {
        s->far_power[k] = w32(int64_t{mul16x32_q15(ps_keep, s->far_power[k])} + 1 + mul16x32_q15(ps, s->far_psd[k]));
    }
    // Leak estimate.
    PseudoFloat cross_accum = PF_ONE, deviation_accum = PF_ONE;
    const int16_t q = n16(32767 - s->spectrum_smoothing);
    for (int32_t k = L; k >= 0; --k) {
        // Both deviations are taken from the smoothed spectra before these absorb the current
        // frame; otherwise part of the change would already be gone.
        const PseudoFloat de = qz::pf_from_int32(w32(int64_t{s->err_psd[k]} - s->err_psd_smooth[k]));
        const PseudoFloat dy = qz::pf_from_int32(w32(int64_t{s->echo_psd[k]} - s->echo_psd_smooth[k]));
        cross_accum = qz::pf_add(cross_accum, qz::pf_mul(de, dy));
        deviation_accum = qz::pf_add(deviation_accum, qz::pf_mul(dy, dy));
        s->err_psd_smooth[k] =
            w32(int64_t{mul16x32_q15(q, s->err_psd_smooth[k])} + mul16x32_q15(s->spectrum_smoothing, s->err_psd[k]));
        s->echo_psd_smooth[k] =
            w32(int64_t{mul16x32_q15(q, s->echo_psd_smooth[k])} + mul16x32_q15(s->spectrum_smoothing, s->echo_psd[k]));
    }
    deviation_accum = qz::pf_sqrt(deviation_accum);
    // The deviation started from one and is a sum of squares, so its root is not zero here.
    cross_accum = qz::pf_divu(cross_accum, deviation_accum);
    int32_t u = mul16x32_q15(s->beta_base, bg_echo);
    // The rate rises with the ratio of echo to error energy until the ceiling. Capping the
    // numerator before the division keeps the rate at or below beta_ceiling.
    if (mul16x32_q15(s->beta_ceiling, bg_err) < u) u = mul16x32_q15(s->beta_ceiling, bg_err);
    const PseudoFloat rate = qz::pf_div_int32(u, bg_err);
    const PseudoFloat keep = qz::pf_sub(PF_ONE, rate);
    s->corr_err_echo = qz::pf_add(qz::pf_mul(keep, s->corr_err_echo), qz::pf_mul(rate, cross_accum));
    s->echo_energy = qz::pf_add(qz::pf_mul(keep, s->echo_energy), qz::pf_mul(rate, deviation_accum));
    // The energy is held at one or more because it becomes a divisor, and the correlation is then
    // kept between a small fraction of it and the whole, so the leak ratio lies between that
    // fraction and one.
    if (qz::pf_lt(s->echo_energy, PF_ONE)) s->echo_energy = PF_ONE;
    const PseudoFloat small = qz::LEAK_CORRELATION_FLOOR;
    if (qz::pf_lt(s->corr_err_echo, qz::pf_mul(small, s->echo_energy))) {
        s->corr_err_echo = qz::pf_mul(small, s->echo_energy);
    }
    if (qz::pf_gt(s->corr_err_echo, s->echo_energy)) s->corr_err_echo = s->echo_energy;
    const int16_t lr = qz::pf_to_int16(qz::pf_shl(qz::pf_divu(s->corr_err_echo, s->echo_energy), 14));
    // The ratio was taken in Q14 and is doubled to Q15. A half, 8192, gives 16384; a ratio of one,
    // 16384, would double to 32768, which does not fit, so it becomes 32767.
    s->leak_ratio = lr > 16383 ? int16_t{32767} : n16(2 * lr);
    // Residual ratio.
    int32_t t = mul16x32_q15(s->leak_ratio, bg_echo);
    t = w32(int64_t{far_energy >> 13} + 3 * int64_t{t});
    const PseudoFloat x = qz::pf_from_int32(err_echo);
    // The square of the error-echo correlation over the echo energy estimates how much of the
    // error is still echo. The added 1 keeps a silent echo from giving a zero divisor.
    const PseudoFloat r = qz::pf_divu(qz::pf_mul(x, x), qz::pf_from_int32(w32(int64_t{bg_echo} + 1)));
    if (qz::pf_gt(r, qz::pf_from_int32(bg_err))) {
        t = bg_err;
    } else if (qz::pf_to_int32(r) > t) {
        t = qz::pf_to_int32(r);
    }
    // No more than half of the error counts as residual echo, so the Q15 ratio below is at most
    // about 16384.
    if ((bg_err >> 1) < t) t = bg_err >> 1;
    const int16_t residual_ratio = qz::pf_to_int16(qz::pf_shl(qz::pf_div_int32(t, bg_err), 15));
    // Adapted state.
    if (s->adapted_flag == 0 && s->adaptation_sum > M * 32768 &&
        mul16x32_q15(s->leak_ratio, bg_echo) > mul16x32_q15(qz::ADAPTED_LEAK_Q15, bg_echo)) {
        // M * 32768 is one full step in Q15 for each block. The frame procedure sets this flag but
        // does not clear it itself.
        s->adapted_flag = 1;
    }
    // Step table.
    if (s->adapted_flag != 0) {
        ev->adapted_frames += 1;
        for (int32_t k = 0; k <= L; ++k) {
            // Echo and error powers are both scaled by 8, so their ratio is unaffected. The 1
            // added to the error keeps its bin from being zero.
            int32_t rk = mul16x32_q15(s->leak_ratio, w32(int64_t{s->echo_psd[k]} * 8));
            const int32_t e = w32(int64_t{s->err_psd[k]} * 8 + 1);
            if ((e >> 1) < rk) rk = e >> 1;
            // The estimate of this bin is mixed with the ratio of the whole frame, which evens out
            // the steps between bins.
            rk = w32(int64_t{mul16x32_q15(qz::RESIDUAL_KEEP_Q15, rk)} +
                     mul16x32_q15(qz::RESIDUAL_RATIO_SHARE_Q15, mul16x32_q15(residual_ratio, e)));
            s->inv_far_power[k] = qz::pf_shl(
                qz::pf_div_to_pf(rk, qz::pf_from_product(e, w32(int64_t{s->far_power[k]} + qz::FAR_POWER_BIAS))),
                qz::ADAPTED_STEP_EXPONENT);
        }
    } else {
        // Stays zero when the far end is quiet, so such frames give a zero step and do not bring
        // the adapted state nearer.
        int16_t initial_step = 0;
        if (far_energy > qz::quiet_far_energy(n)) {
            int32_t ti = mul16x32_q15(qz::INITIAL_STEP_SHARE_Q15, far_energy);
            // The starting step is at most a quarter. With bg_err = 4000 and ti = 3000, ti becomes
            // 1000 and the step 8192 in Q15.
            if ((bg_err >> 2) < ti) ti = bg_err >> 2;
            initial_step = qz::pf_to_int16(qz::pf_shl(qz::pf_div_int32(ti, bg_err), 15));
        }
        for (int32_t k = 0; k <= L; ++k) {
            s->inv_far_power[k] = qz::pf_shl(
                qz::pf_div_int32(initial_step, w32(int64_t{s->far_power[k]} + qz::FAR_POWER_BIAS)),
                qz::INITIAL_STEP_EXPONENT);
        }
        // The sum is held at the int32 maximum.
        const int64_t sum = int64_t{s->adaptation_sum} + initial_step;
        if (sum > INT32_MAX) ev->held_sums += 1;
        s->adaptation_sum = static_cast<int32_t>(sum > INT32_MAX ? INT32_MAX : sum);
    }
    // Echo history.
    for (int32_t i = 0; i < L; ++i) s->last_echo_time[i] = s->last_echo_time[L + i];
    if (s->adapted_flag != 0) {
        // The echo that was removed is the microphone signal minus the output, kept for the last
        // two frames. Before the adapted state only the shift above happens.
        for (int32_t i = 0; i < L; ++i) s->last_echo_time[L + i] = n16(mic[i] - out[i]);
    }
}

// ---- the stream ------------------------------------------------------------

// Every byte but the transform record (it points into its own block) and the
// plans' memory (work buffers).
void expect_same_block(const CancellerState& a, const CancellerState& b, int frame) {
    const auto* pa = reinterpret_cast<const unsigned char*>(&a);
    const auto* pb = reinterpret_cast<const unsigned char*>(&b);
    const size_t skip[2][2] = {{offsetof(CancellerState, transform), sizeof(ScaledFft)},
                               {offsetof(CancellerState, transform_memory), sizeof(a.transform_memory)}};
    for (size_t i = 0; i < sizeof(CancellerState); ++i) {
        bool skipped = false;
        for (const auto& range : skip) skipped = skipped || (i >= range[0] && i < range[0] + range[1]);
        if (!skipped && pa[i] != pb[i]) {
            // FAIL leaves only this function, so the caller has to check for a fatal failure
            // itself before going on.
            FAIL() << "frame " << frame << ": blocks differ first at byte " << i;
        }
    }
}

struct Config {
    int32_t frame_length, filter_length;
    int32_t start_sum = 0;  // adaptation_sum at the start of the stream
};

class FrameModel : public testing::TestWithParam<Config> {};

TEST_P(FrameModel, LibraryFollowsTheStepsOnEveryFrame) {
    const Config config = GetParam();
    const int32_t L = config.frame_length;
    auto lib = qz_test::make_canceller(L, config.filter_length);
    auto model = qz_test::make_canceller(L, config.filter_length);
    const int32_t M = lib->block_count, N = lib->window_length;
    // Both blocks must get the same starting sum, or they would differ from the first frame on.
    lib->adaptation_sum = model->adaptation_sum = config.start_sum;

    // A decaying echo path of about three quarters of the filter.
    qz_test::Noise noise{static_cast<uint32_t>(1000 + L * 8 + M)};
    const int32_t taps = (3 * L * M) / 4 + 1;
    std::vector<int32_t> path(static_cast<size_t>(taps));
    // The gain falls in a straight line towards zero. With L = 64 and M = 4 there are 193 taps,
    // and the last keeps 1/193 of its drawn value.
    for (int32_t k = 0; k < taps; ++k) path[static_cast<size_t>(k)] = noise.next(12000) * (taps - k) / taps;
    std::vector<int16_t> far_history(static_cast<size_t>(taps), 0);

    ModelEvents ev;
    const int frames = 700;
    std::vector<int16_t> far(static_cast<size_t>(L)), mic(far.size()), out_lib(far.size()), out_model(far.size());
    for (int f = 0; f < frames; ++f) {
        // Phases: quiet far end, echo, path sign flipped, the echo gone
        // (foreground error far above the microphone: the counted reset
        // unless the background relearns first), echo again.
        const bool quiet = f < 20;
        const int32_t sign = (f >= 260 && f < 330) ? -1 : 1;
        const bool echo_gone = f >= 400 && f < 470;
        for (int32_t i = 0; i < L; ++i) {
            far[static_cast<size_t>(i)] = static_cast<int16_t>(quiet ? noise.next(20) : noise.next(9000));
            // The history moves from its far end down, so each sample is copied before it is
            // replaced.
            for (int32_t k = taps - 1; k > 0; --k) far_history[static_cast<size_t>(k)] = far_history[static_cast<size_t>(k - 1)];
            far_history[0] = far[static_cast<size_t>(i)];
            int64_t echo = 0;
            for (int32_t k = 0; k < taps; ++k) echo += int64_t{path[static_cast<size_t>(k)]} * far_history[static_cast<size_t>(k)];
            // The tap gains are in units of 1/65536. The sign flip suddenly makes the learned
            // filter wrong and so provokes the restore decision.
            echo = echo_gone ? 0 : sign * (echo >> 16);
            const int64_t v = echo + noise.next(30);
            mic[static_cast<size_t>(i)] = static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
        }
        // Overloads: a raw microphone peak, a conditioned microphone overload,
        // a loudspeaker overload.
        if (f == 100) mic[3] = -32000;
        if (f == 130) {
            // Alternating signs make the step between neighbours much larger than the samples
            // themselves, so the overload appears only after pre-emphasis.
            for (int32_t i = 0; i < L; ++i) mic[static_cast<size_t>(i)] = i % 2 ? int16_t{-31000} : int16_t{31000};
        }
        if (f == 160) {
            far[5] = -32768;
            far[6] = 32767;
        }
        // An overflowed energy, on a canceller just reset: a full-scale DC in
        // the history meets a background weight of one at its DC, so the
        // echo estimate is -32768 throughout and its energy wraps. Only 128
        // samples hold enough energy.
        if (f == 600 && L == 128) {
            for (CancellerState* s : {lib.get(), model.get()}) {
                qz::canceller_reset(s);
                s->far_spectra[0] = -32768;
                // This is the DC weight of block 1. The spectrum planted in slot 0 moves to slot 1
                // before the filters run, so the two meet there, and 2048 in the upper half is a
                // gain of one.
                s->adaptive_weights[N] = 2048 * 65536;
            }
            for (int32_t i = 0; i < L; ++i) far[static_cast<size_t>(i)] = mic[static_cast<size_t>(i)] = 0;
        }
        // Cleared before each frame, so the log holds only this frame's messages. The model's own
        // call of canceller_reset falls inside the same span, and the counts below require that it
        // logs nothing.
        qz_test::diag_clear();
        qz::canceller_process(lib.get(), mic.data(), far.data(), out_lib.data());
        const int resets_before = ev.counted_resets + ev.overflow_resets;
        model_frame(model.get(), mic.data(), far.data(), out_model.data(), &ev);
        ASSERT_EQ(out_lib, out_model) << "frame " << f;
        expect_same_block(*lib, *model, f);
        if (HasFatalFailure()) return;
        // The library reports exactly the resets of the model, and nothing else.
        const int resets = ev.counted_resets + ev.overflow_resets - resets_before;
        ASSERT_EQ(qz_test::diag_log().size(), static_cast<size_t>(resets)) << "frame " << f;
        ASSERT_EQ(qz_test::diag_count(RESET_TEXT), resets) << "frame " << f;
    }
    // The stream reached every branch.
    EXPECT_GT(ev.copies, 0);
    EXPECT_GT(ev.restores, 0);
    EXPECT_GT(ev.adapted_frames, 0);
    // The loudspeaker overload holds M + 1 updates, and the two microphone overloads hold at least
    // one each.
    EXPECT_GE(ev.held_updates, M + 3);
    // A sum that starts just below the int32 maximum is held there.
    if (config.start_sum != 0) { EXPECT_GT(ev.held_sums, 0); }
    // A short filter relearns the vanished echo before fifty frames pass.
    if (M >= 3) { EXPECT_GE(ev.counted_resets, 1); }
    if (L == 128) { EXPECT_GE(ev.overflow_resets, 1); }  // only 128 samples of full scale overflow an energy
}

INSTANTIATE_TEST_SUITE_P(Configs, FrameModel,
                         testing::Values(Config{64, 256}, Config{80, 640}, Config{128, 1024}, Config{40, 120},
                                         Config{32, 32}, Config{48, 96},
                                         Config{64, 256, INT32_MAX - 100}),
                         [](const testing::TestParamInfo<Config>& param_info) {
                             const Config& c = param_info.param;
                             // Appended piece by piece: GCC 12 takes "L" + std::string for an
                             // overlapping copy on ARM (a false -Wrestrict).
                             std::string name = "L";
                             name += std::to_string(c.frame_length);
                             name += "_M";
                             // The division rounds up, so a filter length that does not fill its
                             // last block still counts that block.
                             name += std::to_string((c.frame_length + c.filter_length - 1) / c.frame_length);
                             // The pair 64, 256 appears twice and test names must be unique, so
                             // the suffix tells the two apart.
                             if (c.start_sum != 0) name += "_SumNearMax";
                             return name;
                         });

}  // namespace
