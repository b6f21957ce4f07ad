// The canceller's spectral kernels: exact examples, the notch against a
// double-precision model, and the wrapping filters against an int64 model.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "canceller/kernels.h"
#include "fixed/elementary.h"
#include "fixed/pseudo_float.h"

namespace {

using qz::block_filter_w16;
using qz::block_filter_w32;
using qz::compute_block_weights;
using qz::dc_reject_notch;
using qz::packed_power_spectrum;
using qz::packed_power_spectrum_add;
using qz::scaled_cross_spectrum;
using qz::scaled_inner_product;

// Q15 values of about 0.9, 0.982 and 0.992. The nearer to one, the narrower the notch and the
// longer its memory, so the last entry sets how many samples the settling checks must skip.
constexpr int16_t NOTCH_RADII[] = {29491, 32178, 32506};  // below 12 kHz, to 24 kHz, above

// Both bounds are inclusive and must lie within int16, since each draw is made as an int and then
// narrowed. Equal seeds repeat the same samples within one build.
std::vector<int16_t> random_samples(size_t count, int lo, int hi, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(lo, hi);
    std::vector<int16_t> v(count);
    for (auto& x : v) x = static_cast<int16_t>(dist(rng));
    return v;
}

// Low 32 bits of an int64 as a signed value (two's complement).
int32_t wrap32(int64_t x) { return static_cast<int32_t>(static_cast<uint32_t>(x)); }

// ---- dc_reject_notch -------------------------------------------------------

TEST(DcRejectNotch, ConstantInputSettlesToExactlyZero) {
    for (int16_t radius : NOTCH_RADII) {
        for (int level : {32767, -32768, 12345, -1, 1}) {
            SCOPED_TRACE(testing::Message() << "radius " << radius << " level " << level);
            const std::vector<int16_t> in(20000, static_cast<int16_t>(level));
            // The output starts at 77 so that a sample the kernel failed to write cannot pass for
            // the zero expected below.
            std::vector<int16_t> out(in.size(), 77);
            int32_t memory[2] = {0, 0};
            dc_reject_notch(in.data(), radius, out.data(), static_cast<int32_t>(in.size()), memory, 1);
            EXPECT_NE(out[0], 0);
            // The slowest radius shrinks the transient by about 0.992 per sample, so after 2000
            // samples a full-scale step is down to about 0.004 of a unit. From there the output
            // has to be exactly zero, with no residue of one left by rounding.
            for (size_t i = 2000; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << "sample " << i;
        }
    }
}

TEST(DcRejectNotch, FullScaleStepsNeverGiveMinus32768) {
    // Alternating full-scale steps drive the filter to its output bound
    // (about the radius, where the Q15 high part saturates) in both directions.
    std::vector<int16_t> in(4000);
    // Samples 0 to 49 are 32767, 50 to 99 are -32768, and so on. Each flip is a step of 65535,
    // twice what the output can hold, which is what pushes the filter to its limit.
    for (size_t i = 0; i < in.size(); ++i) in[i] = (i / 50) % 2 ? int16_t{-32768} : int16_t{32767};
    for (int16_t radius : NOTCH_RADII) {
        std::vector<int16_t> out(in.size());
        int32_t memory[2] = {0, 0};
        dc_reject_notch(in.data(), radius, out.data(), static_cast<int32_t>(in.size()), memory, 1);
        int lowest = 0;
        int highest = 0;
        for (int16_t y : out) {
            ASSERT_NE(y, -32768);
            lowest = std::min(lowest, int{y});
            highest = std::max(highest, int{y});
        }
        // The range check keeps the test from passing on a filter that never gets loud: for radius
        // 29491 the output must reach at least 29489 in both directions.
        EXPECT_LE(lowest, -(radius - 2)) << "radius " << radius;
        EXPECT_GE(highest, radius - 2) << "radius " << radius;
    }
}

TEST(DcRejectNotch, ReturnsToSilenceAfterFullScaleBursts) {
    // Wrapping memories would turn such bursts into a full-scale oscillation
    // that silence never ends (the first three do so at every radius); held
    // at the int32 limits, the filter decays.
    constexpr int16_t P = 32767, Q = -32768;
    const std::vector<int16_t> bursts[] = {
        {P, P, Q, Q, P},
        {P, P, P, P, Q, Q, Q, Q, P, P, Q},
        {P, P, Q, Q, Q, P, P, P, P, P, Q, Q, P},
    };
    for (int16_t radius : NOTCH_RADII) {
        for (size_t b = 0; b < std::size(bursts); ++b) {
            // Seed 0 plays the fixed burst and the others play random ones of 5 + 3 * seed
            // samples, 8 to 122 long.
            for (uint32_t seed = 0; seed < 40; ++seed) {
                SCOPED_TRACE(testing::Message() << "radius " << radius << " burst " << b << " seed " << seed);
                std::vector<int16_t> in = seed == 0 ? bursts[b] : random_samples(5 + seed * 3, -32768, 32767, seed);
                // Odd seeds keep only the signs of the noise and push every sample to a full-scale
                // limit, the harshest drive for the two memories.
                if (seed % 2 == 1) {
                    for (auto& x : in) x = x < 0 ? Q : P;
                }
                // The burst is followed by 8000 zeros, of which only the last 1000 are checked, so
                // the filter has at least 7000 samples in which to decay.
                in.resize(in.size() + 8000, 0);
                std::vector<int16_t> out(in.size());
                int32_t memory[2] = {0, 0};
                dc_reject_notch(in.data(), radius, out.data(), static_cast<int32_t>(in.size()), memory, 1);
                // Silence comes back, up to the rounding's own small limit cycle.
                for (size_t i = in.size() - 1000; i < in.size(); ++i) ASSERT_LE(std::abs(out[i]), 1) << "sample " << i;
            }
        }
    }
}

TEST(DcRejectNotch, MatchesTransferFunctionWithinOneUnit) {
    // r (1 - z^-1)^2 / (1 - 2 r z^-1 + d z^-2), d = r^2 + 0.7 (1 - r)^2 as
    // the kernel quantises it.
    const std::vector<int16_t> in = random_samples(6000, -8000, 8000, 11);
    // The noise stays within 8000 in magnitude because the model below has no saturation. At full
    // scale the kernel would clip where the model does not, and the two would part for good
    // reason.
    for (int16_t radius : NOTCH_RADII) {
        // q is 1 - r in Q15. The truncating shifts below mirror the kernel's integer steps, as a
        // model with exact coefficients would drift from it. For radius 29491: q = 3276, a =
        // 26541, b = 327, the 0.7 term (22938 in Q15) gives 228, and d = 26769 / 32768, about
        // 0.8169.
        const int16_t q = static_cast<int16_t>(32767 - radius);
        const int a = (radius * radius) >> 15;
        const int b = (q * q) >> 15;
        const double r = radius / 32768.0;
        const double d = (a + ((22938 * b) >> 15)) / 32768.0;

        std::vector<int16_t> out(in.size());
        int32_t memory[2] = {0, 0};
        dc_reject_notch(in.data(), radius, out.data(), static_cast<int32_t>(in.size()), memory, 1);
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (size_t i = 0; i < in.size(); ++i) {
            const double x = in[i];
            // The transfer function written as a recurrence. The feedback uses the model's own
            // unrounded outputs, so the kernel's rounding errors are not copied into the reference
            // and must stay within one unit by themselves.
            const double y = r * (x - 2 * x1 + x2) + 2 * r * y1 - d * y2;
            // The older values move first; assigning x1 or y1 before x2 or y2 would lose a sample
            // of delay.
            x2 = x1, x1 = x, y2 = y1, y1 = y;
            ASSERT_NEAR(out[i], y, 1.0) << "radius " << radius << " sample " << i;
        }
    }
}

TEST(DcRejectNotch, ContiguousSamplesGiveTheBitsOfInterleavedOnes) {
    // Contiguous input takes the form's own loop where it has one (the ARM
    // builds), interleaved input the recursion's steps one by one: the same
    // bits on quiet, loud and random input and on full-scale steps that
    // saturate the memories and the products' high parts (where the loop
    // hands a sample to the steps and takes over again).
    constexpr int16_t P = 32767, Q = -32768;
    std::vector<std::vector<int16_t>> signals = {random_samples(3000, -300, 300, 1), random_samples(3000, -32768, 32767, 2)};
    std::vector<int16_t> steps;
    for (int i = 0; i < 3000; ++i) steps.push_back((i / 3) % 2 == 0 ? P : Q);
    signals.push_back(steps);
    std::vector<int16_t> bursts = random_samples(3000, -32768, 32767, 3);
    for (size_t i = 0; i < bursts.size(); ++i)
        if ((i / 40) % 3 == 0) bursts[i] = bursts[i] < 0 ? Q : P;
    signals.push_back(bursts);
    // Beside the working radii, negative ones, whose products reach -2^30
    // (the output's clamp at -32767).
    for (int16_t radius : {NOTCH_RADII[0], NOTCH_RADII[1], NOTCH_RADII[2], int16_t{-32768}, int16_t{-20000}}) {
        for (size_t k = 0; k < signals.size(); ++k) {
            const std::vector<int16_t>& in = signals[k];
            std::vector<int16_t> interleaved(2 * in.size(), 5);
            for (size_t i = 0; i < in.size(); ++i) interleaved[2 * i] = in[i];
            std::vector<int16_t> contiguous_out(in.size()), interleaved_out(in.size());
            int32_t contiguous_memory[2] = {0, 0}, interleaved_memory[2] = {0, 0};
            for (size_t at = 0; at < in.size(); at += 128) {
                const int32_t count = static_cast<int32_t>(std::min<size_t>(128, in.size() - at));
                dc_reject_notch(in.data() + at, radius, contiguous_out.data() + at, count, contiguous_memory, 1);
                dc_reject_notch(interleaved.data() + 2 * at, radius, interleaved_out.data() + at, count,
                                interleaved_memory, 2);
            }
            ASSERT_EQ(contiguous_out, interleaved_out) << "radius " << radius << " signal " << k;
            ASSERT_EQ(contiguous_memory[0], interleaved_memory[0]);
            ASSERT_EQ(contiguous_memory[1], interleaved_memory[1]);
        }
    }
}

TEST(DcRejectNotch, SplitCallsEqualOneCallAndStrideSelectsSamples) {
    // Interleaved input (stride 2): only the even samples are filtered.
    const std::vector<int16_t> in = random_samples(2 * 999, -32768, 32767, 5);
    std::vector<int16_t> whole(999);
    int32_t whole_memory[2] = {0, 0};
    dc_reject_notch(in.data(), 32178, whole.data(), 999, whole_memory, 2);

    // The even samples are copied out and filtered with stride 1. Equal results show that the odd
    // samples have no influence and that the output is written without gaps.
    std::vector<int16_t> even(999);
    for (size_t i = 0; i < even.size(); ++i) even[i] = in[2 * i];
    std::vector<int16_t> contiguous(999);
    int32_t contiguous_memory[2] = {0, 0};
    dc_reject_notch(even.data(), 32178, contiguous.data(), 999, contiguous_memory, 1);
    EXPECT_EQ(contiguous, whole);

    // Split 0 makes the first call empty, which must leave the memory as it was, and split 998
    // leaves a single sample for the second call.
    for (int32_t split : {0, 1, 128, 499, 998}) {
        std::vector<int16_t> parts(999);
        int32_t memory[2] = {0, 0};
        dc_reject_notch(in.data(), 32178, parts.data(), split, memory, 2);
        // The stride applies to the input only, so the input advances by two per filtered sample
        // and the output by one. Both calls share the same memory, which is the filter's whole
        // state between calls.
        dc_reject_notch(in.data() + 2 * split, 32178, parts.data() + split, 999 - split, memory, 2);
        EXPECT_EQ(parts, whole) << "split " << split;
        // The final state is compared too, since a small difference there might not yet show in
        // the outputs.
        EXPECT_EQ(memory[0], whole_memory[0]);
        EXPECT_EQ(memory[1], whole_memory[1]);
    }
}

// ---- scaled_inner_product --------------------------------------------------

TEST(ScaledInnerProduct, Examples) {
    const int16_t hundred[] = {100, 0, 0};
    EXPECT_EQ(scaled_inner_product(hundred, hundred, 2), 156);  // 10000 >> 6

    const int16_t x[] = {1000, -2000, 3000};
    const int16_t y[] = {-7, 11, 32767};
    EXPECT_EQ(scaled_inner_product(x, y, 3), scaled_inner_product(x, y, 2));  // odd sample ignored

    // Each pair is truncated once: 32 + 32 = 64 gives 1, not 0 + 0.
    const int16_t ones[] = {1, 1};
    const int16_t thirty_two[] = {32, 32};
    EXPECT_EQ(scaled_inner_product(ones, thirty_two, 2), 1);
    // Truncation toward minus infinity: -1 >> 6 is -1.
    const int16_t minus_one[] = {-1, 0};
    EXPECT_EQ(scaled_inner_product(minus_one, ones, 2), -1);

    // A pair of (-32768)^2 terms wraps to -2^31 before the shift.
    const int16_t low[] = {-32768, -32768};
    // 2^30 + 2^30 = 2^31 wraps to -2^31, and the shift by 6 gives -2^25 = -33554432. A 64-bit pair
    // sum would give the same number with a positive sign.
    EXPECT_EQ(scaled_inner_product(low, low, 2), -33554432);
}

TEST(ScaledInnerProduct, WrapsLikeA32BitSum) {
    const std::vector<int16_t> x = random_samples(256, -32768, 32767, 1);
    const std::vector<int16_t> y = random_samples(256, -32768, 32767, 2);
    // Lengths 0 and 1 hold no pair and must give 0, while 7 uses three pairs and drops its last
    // sample.
    for (int32_t length : {0, 1, 2, 7, 128, 256}) {
        int64_t sum = 0;
        for (int32_t k = 0; k + 1 < length; k += 2) {
            // The order matters: the pair wraps to 32 bits before the shift. The running sum may
            // wrap just once at the end, because addition modulo 2^32 gives the same result
            // wherever it wraps.
            const int32_t pair = wrap32(int64_t{x[k]} * y[k] + int64_t{x[k + 1]} * y[k + 1]);
            sum += pair >> 6;
        }
        EXPECT_EQ(scaled_inner_product(x.data(), y.data(), length), wrap32(sum)) << length;
    }
    // Full-scale energy over 256 samples exceeds int32 and wraps.
    const std::vector<int16_t> loud(256, 32767);
    // One pair is 2147352578, which still fits an int, and gives 33552384 after the shift. Times
    // 128 pairs this is 4294705152, which wraps to -262144.
    EXPECT_EQ(scaled_inner_product(loud.data(), loud.data(), 256), wrap32(int64_t{128} * ((2 * 32767 * 32767) >> 6)));
}

// ---- packed power spectra --------------------------------------------------

TEST(PackedPowerSpectrum, WritesHalfPlusOneBins) {
    // The packed layout holds the real DC bin first, then re and im of each inner bin, then the
    // real Nyquist bin last. Eight values therefore give five powers, and the sixth element is a
    // guard that must keep its -9.
    const int16_t spectrum[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    int32_t power[6] = {-9, -9, -9, -9, -9, -9};
    packed_power_spectrum(spectrum, power, 8);
    const int32_t expected[6] = {1, 4 + 9, 16 + 25, 36 + 49, 64, -9};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(power[k], expected[k]) << k;

    packed_power_spectrum_add(spectrum, power, 8);
    const int32_t doubled[6] = {2, 26, 82, 170, 128, -9};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(power[k], doubled[k]) << k;

    // Adding a zero spectrum must leave the powers alone, which tells accumulation apart from
    // overwriting.
    const int16_t zeros[8] = {};
    packed_power_spectrum_add(zeros, power, 8);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(power[k], doubled[k]) << k;
}

TEST(PackedPowerSpectrum, FullScaleBinWraps) {
    const std::vector<int16_t> spectrum(256, -32768);
    std::vector<int32_t> power(130, 5);
    packed_power_spectrum(spectrum.data(), power.data(), 256);
    // DC and Nyquist have one part each, so their power is 2^30 and still fits. The inner bins sum
    // two such squares to 2^31, which wraps to INT32_MIN.
    EXPECT_EQ(power[0], 1073741824);
    for (int k = 1; k < 128; ++k) ASSERT_EQ(power[k], INT32_MIN) << k;
    EXPECT_EQ(power[128], 1073741824);
    EXPECT_EQ(power[129], 5);
    packed_power_spectrum_add(spectrum.data(), power.data(), 256);
    // A second pass doubles modulo 2^32: 2^30 + 2^30 becomes INT32_MIN, and INT32_MIN twice
    // becomes 0.
    EXPECT_EQ(power[0], INT32_MIN);
    EXPECT_EQ(power[1], 0);
    EXPECT_EQ(power[129], 5);
}

// ---- block filters ---------------------------------------------------------

// sum_b X_b W_b per bin in int64, wrapped to 32 bits, rounded from Q11 and
// wrapped to 16 bits.
std::vector<int16_t> model_block_filter(const std::vector<int16_t>& x, const std::vector<int32_t>& w_q11,
                                        int n, int count) {
    std::vector<int16_t> out(n);
    // Adding 1024 before the shift by 11 rounds to nearest with halves going up. An accumulator of
    // 3072 (1.5) gives 4096 >> 11 = 2, and -3072 gives -2048 >> 11 = -1. The addition wraps at 32
    // bits and the result at 16.
    auto finish = [](int64_t acc) {
        return static_cast<int16_t>(wrap32(int64_t{wrap32(acc)} + 1024) >> 11);
    };
    int64_t dc = 0, nyquist = 0;
    for (int b = 0; b < count; ++b) {
        dc += int64_t{x[b * n]} * w_q11[b * n];
        nyquist += int64_t{x[b * n + n - 1]} * w_q11[b * n + n - 1];
    }
    out[0] = finish(dc);
    out[n - 1] = finish(nyquist);
    for (int k = 1; k < n - 1; k += 2) {
        // With 16-bit parts every product is at most 2^30 in magnitude, so the int64 sums are
        // exact, and one wrap in finish equals wrapping after every addition.
        int64_t re = 0, im = 0;
        for (int b = 0; b < count; ++b) {
            const int64_t xr = x[b * n + k], xi = x[b * n + k + 1];
            const int64_t wr = w_q11[b * n + k], wi = w_q11[b * n + k + 1];
            // A plain complex product, without the conjugate that the cross spectrum takes.
            re += wr * xr - wi * xi;
            im += wr * xi + wi * xr;
        }
        out[k] = finish(re);
        out[k + 1] = finish(im);
    }
    return out;
}

TEST(BlockFilter, UnitDcWeightPassesDcOfFirstBlock) {
    constexpr int n = 16, count = 3;
    const std::vector<int16_t> x = random_samples(n * count, -32768, 32767, 3);
    std::vector<int16_t> w16(n * count, 0);
    std::vector<int32_t> w32(n * count, 0);
    // 2048 is 1.0 in Q11. The 32-bit weight carries the same value in its upper half, hence the
    // factor 65536. Blocks 1 and 2 have zero weights, so their random input must not leak into the
    // output.
    w16[0] = 2048;
    w32[0] = 2048 * 65536;
    std::vector<int16_t> out16(n + 1, 99), out32(n + 1, 99);
    block_filter_w16(x.data(), w16.data(), out16.data(), n, count);
    block_filter_w32(x.data(), w32.data(), out32.data(), n, count);
    EXPECT_EQ(out16[0], x[0]);
    for (int k = 1; k < n; ++k) EXPECT_EQ(out16[k], 0) << k;
    EXPECT_EQ(out16[n], 99);
    // Comparing the whole vectors also checks the guard element behind the 32-bit form's output.
    EXPECT_EQ(out32, out16);
}

TEST(BlockFilter, ComplexProductPerBinWithRounding) {
    // One block, N = 4: DC, bin 1 (re, im), Nyquist.
    const int16_t x[4] = {1000, 300, -400, -5};
    const int16_t w[4] = {1024, 4096, 2048, -2048};  // 0.5; 2 + i; -1
    int16_t out[4];
    block_filter_w16(x, w, out, 4, 1);
    EXPECT_EQ(out[0], 500);
    // (300 - 400i)(2 + i) = 600 + 400 + (300 - 800) i = 1000 - 500i
    EXPECT_EQ(out[1], 1000);
    EXPECT_EQ(out[2], -500);
    // (-5)(-2048) = 10240, and (10240 + 1024) >> 11 = 5.
    EXPECT_EQ(out[3], 5);
    // 3 * 1024 / 2048 = 1.5 rounds up to 2; -3 * 1024 / 2048 = -1.5 rounds up to -1.
    const int16_t x3[4] = {3, 0, 0, -3};
    const int16_t w_half[4] = {1024, 0, 0, 1024};
    block_filter_w16(x3, w_half, out, 4, 1);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[3], -1);
}

TEST(BlockFilter, SumsWrapInsteadOfSaturating) {
    const int16_t x[4] = {32767, 0, 0, 32767};
    const int16_t w[4] = {4096, 0, 0, -4096};  // 2.0 and -2.0
    int16_t out[4];
    block_filter_w16(x, w, out, 4, 1);
    // Here the 32-bit sum still fits, and it is the narrowing to 16 bits that wraps: 65534 - 65536
    // = -2. Saturation would give 32767.
    EXPECT_EQ(out[0], -2);  // 65534 wraps
    EXPECT_EQ(out[3], 2);
}

TEST(BlockFilter, MatchWrappingModelOverAllBlockCounts) {
    constexpr int n = 256;
    const std::vector<int16_t> x = random_samples(n * 8, -32768, 32767, 7);
    std::mt19937 rng(8);
    std::vector<int32_t> w32(n * 8);
    // Weights over the whole int32 range let the sums of several blocks exceed 32 bits, so the
    // accumulator's wrap is exercised as well as the final narrowing.
    for (auto& w : w32) w = static_cast<int32_t>(rng());
    std::vector<int16_t> w16(w32.size());
    std::vector<int32_t> w_q11(w32.size());
    for (size_t i = 0; i < w32.size(); ++i) {
        // The arithmetic shift keeps the upper half with its sign, so both filter forms and the
        // model work from the same Q11 weight.
        w16[i] = static_cast<int16_t>(w32[i] >> 16);
        w_q11[i] = w16[i];
    }
    for (int count = 1; count <= 8; ++count) {
        const std::vector<int16_t> expected = model_block_filter(x, w_q11, n, count);
        std::vector<int16_t> out16(n), out32(n);
        block_filter_w16(x.data(), w16.data(), out16.data(), n, count);
        block_filter_w32(x.data(), w32.data(), out32.data(), n, count);
        EXPECT_EQ(out16, expected) << "count " << count;
        EXPECT_EQ(out32, expected) << "count " << count;  // the low 16 bits take no part
    }
}

// ---- scaled_cross_spectrum -------------------------------------------------

TEST(ScaledCrossSpectrum, ConjugateProductScaledPerBin) {
    constexpr int n = 8;
    // Values are multiples of 4 so that every scaling below is exact.
    const int16_t far[n] = {40, 400, -800, 12, 16, -1200, 32764, 100};
    const int16_t error[n] = {-28, 64, 24, -4000, 8, 0, -32768, 44};
    // Step 2^s per bin (s = 0, 1, -2, 2, -1) times a block step of one.
    const int shifts[n / 2 + 1] = {0, 1, -2, 2, -1};
    PseudoFloat table[n / 2 + 1];
    // Each entry is a pure power of two, so the mantissa product adds no error of its own and a
    // plain shift can state the expected value.
    for (int j = 0; j <= n / 2; ++j) table[j] = qz::pf_shl(qz::PF_ONE, shifts[j]);
    int32_t out[n + 1];
    out[n] = 12345;
    scaled_cross_spectrum(table, qz::PF_ONE, far, error, out, n);

    // The cast keeps the low 32 bits, and bin 3 needs that: its real part is -32768 * 32764 =
    // -1073610752, times 4 is -4294443008, which wraps to 524288.
    auto scaled = [&](int64_t v, int j) {
        return static_cast<int32_t>(shifts[j] >= 0 ? v << shifts[j] : v >> -shifts[j]);
    };
    EXPECT_EQ(out[0], scaled(int64_t{-28} * 40, 0));
    for (int j = 1; j < n / 2; ++j) {
        const int64_t er = error[2 * j - 1], ei = error[2 * j];
        const int64_t fr = far[2 * j - 1], fi = far[2 * j];
        // This is error times the conjugate of far. Bin 1 has (64 + 24i)(400 + 800i) = 6400 +
        // 60800i, doubled by its shift to 12800 and 121600.
        EXPECT_EQ(out[2 * j - 1], scaled(er * fr + ei * fi, j)) << "bin " << j;
        EXPECT_EQ(out[2 * j], scaled(ei * fr - er * fi, j)) << "bin " << j;
    }
    EXPECT_EQ(out[n - 1], scaled(int64_t{44} * 100, n / 2));
    EXPECT_EQ(out[n], 12345);
}

TEST(ScaledCrossSpectrum, ConjugateOfMinus32768StaysNegative) {
    // -far.im is taken in 16 bits, so -(-32768) is -32768.
    const int16_t far[4] = {0, 0, -32768, 0};
    const int16_t error[4] = {0, 4, 0, 0};
    const PseudoFloat table[3] = {qz::PF_ONE, qz::PF_ONE, qz::PF_ONE};
    int32_t out[4];
    scaled_cross_spectrum(table, qz::PF_ONE, far, error, out, 4);
    EXPECT_EQ(out[1], 0);
    // The imaginary part is 4 * -32768 = -131072. A negation done in 32 bits would give +131072.
    EXPECT_EQ(out[2], -131072);
}

TEST(ScaledCrossSpectrum, BlockStepAndTableMultiply) {
    // A block share of 0.25 and a table entry of 3: the gradient is 0.75 of
    // the product (mantissas multiply in Q15 with truncation).
    const int16_t far[4] = {1000, 0, 0, 0};
    const int16_t error[4] = {1000, 0, 0, 0};
    const PseudoFloat table[3] = {qz::pf_from_int32(3), qz::PF_ONE, qz::PF_ONE};
    // 8192 shifted down by 15 is 0.25. Only the DC input is non-zero, so only table[0] matters:
    // 1000 * 1000 * 3 * 0.25 = 750000.
    const PseudoFloat share = qz::pf_shl(qz::pf_from_int32(8192), -15);  // 0.25
    int32_t out[4];
    scaled_cross_spectrum(table, share, far, error, out, 4);
    EXPECT_EQ(out[0], 750000);
}

// ---- compute_block_weights -------------------------------------------------

// Shares from the per-block root energies as the kernel defines them.
std::vector<int16_t> shares_from_roots(std::vector<int> roots) {
    // The largest root and the total both start at 1, so the division below is defined for any
    // non-negative roots, even an empty or all-zero list.
    int largest = 1;
    for (int r : roots) largest = std::max(largest, r);
    int total = 1;
    for (int& r : roots) {
        // Each root is raised by a tenth of the largest (3277 / 32768), so a block without energy
        // still gets a share. With the largest at 3000 the floor is 300.
        r += (3277 * largest) >> 15;
        total += r;
    }
    std::vector<int16_t> out;
    // 32440 is about 0.99 in Q15. Truncation and the extra 1 in the total keep the sum of the
    // shares at or below it.
    for (int r : roots) out.push_back(static_cast<int16_t>(32440 * r / total));
    return out;
}

TEST(ComputeBlockWeights, ZeroWeightsGiveEqualShares) {
    const std::vector<int32_t> weights(8 * 256, 0);
    for (int32_t m : {1, 2, 3, 8}) {
        std::vector<int16_t> out(9, -5);
        compute_block_weights(weights.data(), 256, m, 1, out.data());
        // The tenth of a root of 1 truncates to 0, so the total is M roots of 1 plus its starting
        // 1. For M = 3 each share is 32440 / 4 = 8110.
        const int16_t share = static_cast<int16_t>(32440 / (m + 1));  // each root is 1
        for (int j = 0; j < m; ++j) EXPECT_EQ(out[j], share) << "M " << m << " block " << j;
        EXPECT_EQ(out[m], -5);
    }
}

TEST(ComputeBlockWeights, SharesFollowRootEnergyOfUpperBits) {
    constexpr int n = 16, m = 4;
    std::vector<int32_t> weights(n * m, 0);
    // Block 0: four taps of 100 (after >> 18), low bits ignored; block 1: one tap
    // of -3000; block 2: sixteen taps of 7; block 3: zero.
    for (int k = 0; k < 4; ++k) weights[k] = (100 << 18) + 262143;
    // The factor 262144 is 2^18, so the shift gives back exactly -3000. Squaring drops the sign,
    // and this single large tap must outweigh the four of 100 in block 0.
    weights[n + 5] = -3000 * 262144;
    for (int k = 0; k < n; ++k) weights[2 * n + k] = (7 << 18) | 5;
    std::vector<int16_t> out(m);
    compute_block_weights(weights.data(), n, m, 1, out.data());
    // The roots are about 200, 3000, 28 and 1. They come from the same fx_sqrt as the kernel's, so
    // its approximation error cannot cause a mismatch.
    const std::vector<int16_t> expected = shares_from_roots(
        {qz::fx_sqrt(1 + 4 * 10000), qz::fx_sqrt(1 + 9000000), qz::fx_sqrt(1 + 16 * 49), qz::fx_sqrt(1)});
    EXPECT_EQ(out, expected);
    EXPECT_GT(out[1], out[0]);
    EXPECT_GT(out[0], out[2]);
    EXPECT_GT(out[2], out[3]);
}

TEST(ComputeBlockWeights, EnergyClampAndWrap) {
    constexpr int n = 256;
    // Each tap of INT32_MIN contributes (-8192)^2 = 2^26.
    auto block_with = [](int taps) {
        std::vector<int32_t> w(n, 0);
        for (int k = 0; k < taps; ++k) w[k] = INT32_MIN;
        return w;
    };
    struct Case {
        // The number of INT32_MIN taps selects the branch. The sum starts at 1 and wraps at 2^32,
        // which 64 taps of 2^26 reach exactly; 55 taps give 3690987521, read as -603979775.
        int taps;
        int32_t energy;  // what the root is taken of
    } cases[] = {
        {7, 7 * 67108864 + 1},     // below the clamp
        {8, 536870912},            // 2^29 + 1 clamps to 2^29
        {55, 536870912},           // wraps below -536870911: clamped
        {63, 67108863},            // wraps to 1 - 2^26: its magnitude
        {64, 1},                   // wraps to exactly 1
    };
    for (const Case& c : cases) {
        std::vector<int32_t> weights = block_with(c.taps);
        // The second block's root stays 1, so its share depends on the first block's root alone
        // and gives a second check on it.
        weights.resize(2 * n, 0);  // block 1 all zero
        int16_t out[2];
        compute_block_weights(weights.data(), n, 2, 1, out);
        const std::vector<int16_t> expected = shares_from_roots({qz::fx_sqrt(c.energy), qz::fx_sqrt(1)});
        EXPECT_EQ(out[0], expected[0]) << c.taps << " taps";
        EXPECT_EQ(out[1], expected[1]) << c.taps << " taps";
    }
}

TEST(ComputeBlockWeights, GroupsAddEnergyAndSharesStayBelow32440) {
    constexpr int m = 3;
    std::mt19937 rng(4);
    // Lengths that leave every tail after the register forms' groups.
    for (const int n : {32, 2, 6, 10, 14, 18, 46}) {
        std::vector<int32_t> weights(2 * m * n);
        // Shifting right by 0 to 11 bits varies the size of the taps while keeping their signs.
        for (auto& w : weights) w = static_cast<int32_t>(rng()) >> static_cast<int>(rng() % 12);
        // Two groups: block j sums entries of (0 * M + j) and (1 * M + j).
        std::vector<int> roots;
        for (int j = 0; j < m; ++j) {
            uint32_t acc = 1;
            for (int g = 0; g < 2; ++g) {
                for (int k = 0; k < n; ++k) {
                    // Blocks of one group lie next to each other, so block j of group g starts at
                    // (g * M + j) * n. Its energy is summed over the groups before the root is
                    // taken, not root by root.
                    const int32_t t = weights[(g * m + j) * n + k] >> 18;
                    acc += static_cast<uint32_t>(t * t);
                }
            }
            const int32_t e = static_cast<int32_t>(acc);
            // The clamp is tested before the magnitude is taken, so std::abs never sees INT32_MIN,
            // whose magnitude does not fit an int32.
            roots.push_back(qz::fx_sqrt(e > 536870911 || e < -536870911 ? 536870912 : std::abs(e)));
        }
        int16_t out[m];
        compute_block_weights(weights.data(), n, m, 2, out);
        EXPECT_EQ(std::vector<int16_t>(out, out + m), shares_from_roots(roots)) << n;
    }

    for (int trial = 0; trial < 50; ++trial) {
        std::vector<int32_t> w(8 * 64);
        // Shifts of 0 to 30 bits mix blocks of full-scale taps with taps that vanish in the
        // kernel's shift by 18.
        for (auto& x : w) x = static_cast<int32_t>(rng()) >> static_cast<int>(rng() % 31);
        int16_t shares[8];
        compute_block_weights(w.data(), 64, 8, 1, shares);
        int sum = 0;
        for (int16_t s : shares) {
            // Even the weakest block must keep a positive share, thanks to the floor of a tenth of
            // the largest root.
            EXPECT_GT(s, 0);
            sum += s;
        }
        EXPECT_LE(sum, 32440);
    }
}

}  // namespace
