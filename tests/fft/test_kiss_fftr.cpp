// Real FFT: plan sizes, the packed examples, the split twiddles, the
// direction check, and over every supported N the bits of the reference
// model (literal:: in fft_reference.h) and the accuracy against a
// double-precision DFT.
#include <gtest/gtest.h>

#include <stdint.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "diag_recorder.h"
#include "diag_texts.h"
#include "fft/kiss_fftr.h"
#include "fft_reference.h"

namespace {

using namespace fft_test;

// The three references take 12 bytes on the 32-bit target.
constexpr int32_t REFERENCE_BYTES = static_cast<int32_t>(3 * sizeof(void*));

struct RealPlan {
    std::unique_ptr<unsigned char[]> memory;
    RealFftPlan* plan = nullptr;
    int32_t n_samples;
    RealPlan(int32_t n, bool inverse) : n_samples(n) {
        int32_t bytes = qz::real_fft_plan_bytes(n);
        memory.reset(new unsigned char[static_cast<size_t>(bytes)]);
        plan = qz::real_fft_plan_create(n, inverse ? 1 : 0, memory.get(), &bytes);
    }
    Block forward(const Block& time) const {
        Block out(time.size());
        qz::real_fft_forward_packed(plan, time.data(), out.data());
        return out;
    }
    Block inverse(const Block& spectrum) const {
        Block out(spectrum.size());
        qz::real_fft_inverse_packed(plan, spectrum.data(), out.data());
        return out;
    }
};

std::vector<int32_t> supported_real_sizes() {
    std::vector<int32_t> sizes;
    for (int32_t n : supported_sizes(128)) sizes.push_back(2 * n);
    return sizes;
}

TEST(KissFftr, PlanSizes) {
    const struct {
        int32_t n;
        int32_t bytes_32bit;
    } cases[] = {{64, 660}, {256, 1812}, {8, 324}, {160, 1236}};
    for (const auto& c : cases) {
        const int32_t bytes = c.bytes_32bit - 12 + REFERENCE_BYTES;
        EXPECT_EQ(qz::real_fft_plan_bytes(c.n), bytes);
        std::vector<unsigned char> memory(static_cast<size_t>(bytes));
        qz_test::diag_clear();

        int32_t count = bytes - 1;
        EXPECT_EQ(qz::real_fft_plan_create(c.n, 0, memory.data(), &count), nullptr);
        EXPECT_EQ(count, bytes);
        count = 0;
        EXPECT_EQ(qz::real_fft_plan_create(c.n, 0, nullptr, &count), nullptr);
        EXPECT_EQ(count, bytes);
        EXPECT_TRUE(qz_test::diag_log().empty());

        count = bytes;
        RealFftPlan* plan = qz::real_fft_plan_create(c.n, 1, memory.data(), &count);
        ASSERT_EQ(plan, reinterpret_cast<RealFftPlan*>(memory.data()));
        EXPECT_EQ(count, bytes);
        // The pieces follow each other inside the memory.
        unsigned char* base = memory.data();
        EXPECT_EQ(reinterpret_cast<unsigned char*>(plan->half_plan), base + REFERENCE_BYTES);
        EXPECT_EQ(reinterpret_cast<unsigned char*>(plan->work_buffer), base + REFERENCE_BYTES + qz::fft_plan_bytes(c.n / 2));
        EXPECT_EQ(plan->split_twiddles, plan->work_buffer + c.n / 2);
        EXPECT_EQ(plan->half_plan->point_count, c.n / 2);
        EXPECT_NE(plan->half_plan->is_inverse, 0);
    }
    // On the 32-bit target every plan up to N = 294 fits a 2048-byte slot; with
    // 64-bit references the 256 samples of the largest frame still fit.
    if (sizeof(void*) == 4) { EXPECT_LE(qz::real_fft_plan_bytes(294), 2048); }
    EXPECT_LE(qz::real_fft_plan_bytes(256), 2048);
}

TEST(KissFftr, OddSizeAndMissingCount) {
    std::vector<unsigned char> memory(4096);
    qz_test::diag_clear();
    int32_t count = 4096;
    EXPECT_EQ(qz::real_fft_plan_create(63, 0, memory.data(), &count), nullptr);
    EXPECT_EQ(count, 4096);
    ASSERT_EQ(qz_test::diag_log().size(), 1u);
    EXPECT_EQ(qz_test::diag_log()[0].kind, qz_test::DiagKind::warning);
    EXPECT_EQ(qz_test::diag_log()[0].text, qz::DIAG_REAL_FFT_ODD);

    qz_test::diag_clear();
    EXPECT_EQ(qz::real_fft_plan_create(64, 0, memory.data(), nullptr), nullptr);
    ASSERT_EQ(qz_test::diag_log().size(), 1u);
    EXPECT_EQ(qz_test::diag_log()[0].kind, qz_test::DiagKind::alloc);
    EXPECT_EQ(qz_test::diag_log()[0].value, qz::real_fft_plan_bytes(64));
}

TEST(KissFftr, SplitTwiddles) {
    const CVec forward16 = {{0, -32767},     {-12540, -30274}, {-23171, -23171}, {-30274, -12540},
                            {-32767, 0},     {-30274, 12540},  {-23171, 23171},  {-12540, 30274}};
    const RealPlan f(16, false), i(16, true);
    for (size_t k = 0; k < 8; ++k) {
        EXPECT_EQ(f.plan->split_twiddles[k], forward16[k]) << k;
        EXPECT_EQ(i.plan->split_twiddles[k], (Complex16{forward16[k].re, static_cast<int16_t>(-forward16[k].im)})) << k;
    }
}

TEST(KissFftr, PackedExamples) {
    const struct {
        Block time;
        Block spectrum;
        bool inverse_exact;  // the inverse of the spectrum gives the time block back
    } cases[] = {
        {{1000, 0, 0, 0, 0, 0, 0, 0}, {125, 125, 0, 125, 0, 125, 0, 125}, true},
        {{100, 200, 300, 400, 500, 600, 700, 800}, {450, -50, 121, -50, 50, -50, 21, -50}, true},
        {Block(8, 32000), {31998, 0, 0, 0, 0, 0, 0, 0}, false},
        // Rounding carries the top of the range past 32767.
        {Block(8, 32767), {-32766, 0, 0, 0, 0, 0, 0, 0}, false},
    };
    const RealPlan fwd(8, false), inv(8, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.time));
        EXPECT_EQ(fwd.forward(c.time), c.spectrum);
        if (c.inverse_exact) { EXPECT_EQ(inv.inverse(c.spectrum), c.time); }
    }
}

TEST(KissFftr, SixteenPointExamples) {
    Block constant(16, 16000), alternating(16), sine(16), cosine3(16);
    for (int t = 0; t < 16; ++t) {
        alternating[static_cast<size_t>(t)] = static_cast<int16_t>(t % 2 == 0 ? 16000 : -16000);
        sine[static_cast<size_t>(t)] = static_cast<int16_t>(std::lround(16000 * std::sin(2 * M_PI * t / 16)));
        cosine3[static_cast<size_t>(t)] = static_cast<int16_t>(std::lround(16000 * std::cos(2 * M_PI * 3 * t / 16)));
    }
    const RealPlan fwd(16, false);
    Block want(16, 0);
    want[0] = 16000;
    EXPECT_EQ(fwd.forward(constant), want);
    want = Block(16, 0);
    want[15] = 16000;
    EXPECT_EQ(fwd.forward(alternating), want);

    const struct {
        const Block& time;
        size_t index;
        int16_t value;
    } tones[] = {{sine, 2, -8000}, {cosine3, 5, 8000}};
    for (const auto& tone : tones) {
        const Block p = fwd.forward(tone.time);
        for (size_t i = 0; i < 16; ++i) {
            if (i == tone.index)
                EXPECT_EQ(p[i], tone.value);
            else
                EXPECT_LE(std::abs(p[i]), 1) << i;
        }
    }
}

TEST(KissFftr, WrongDirectionIsReportedAndStillWritten) {
    const RealPlan fwd(16, false), inv(16, true);
    const literal::RealPlan ref_fwd = literal::make_real_plan(16, false), ref_inv = literal::make_real_plan(16, true);
    std::mt19937 rng(3);
    const Block time = random_block(rng, 16, -1000, 1000);
    CVec bins = literal::pairs(time);
    bins.push_back({7, 0});
    const struct {
        const char* what;
        std::function<Block()> run;
        Block want;
    } cases[] = {
        {"inverse with a forward plan", [&] { return fwd.inverse(time); }, literal::inverse_packed(ref_fwd, time)},
        {"forward with an inverse plan", [&] { return inv.forward(time); }, literal::forward_packed(ref_inv, time)},
        {"complex forward with an inverse plan",
         [&] {
             CVec out(9);
             qz::real_fft_forward(inv.plan, time.data(), out.data());
             return literal::unpair(out);
         },
         literal::unpair(literal::forward_bins(ref_inv, time))},
        {"complex inverse with a forward plan",
         [&] {
             Block out(16);
             qz::real_fft_inverse(fwd.plan, bins.data(), out.data());
             return out;
         },
         literal::inverse_bins(ref_fwd, bins)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qz_test::diag_clear();
        EXPECT_EQ(c.run(), c.want);
        expect_fatal(qz::DIAG_REAL_FFT_DIRECTION, qz::DIAG_MODULE_REAL_FFT);
    }
}

// Every supported N: the bits of the reference model for full-range input, in
// both spectrum forms.
TEST(KissFftr, BitsOfTheReferenceModelForEverySize) {
    std::mt19937 rng(13);
    for (int32_t N : supported_real_sizes()) {
        SCOPED_TRACE(N);
        const int32_t n = N / 2;
        const RealPlan fwd(N, false), inv(N, true);
        const literal::RealPlan ref_fwd = literal::make_real_plan(N, false), ref_inv = literal::make_real_plan(N, true);
        for (int32_t trial = 0; trial < 3; ++trial) {
            const Block time = random_block(rng, N, -32768, 32767);
            EXPECT_EQ(fwd.forward(time), literal::forward_packed(ref_fwd, time));
            const Block spectrum = random_block(rng, N, -32768, 32767);
            EXPECT_EQ(inv.inverse(spectrum), literal::inverse_packed(ref_inv, spectrum));

            CVec bins(static_cast<size_t>(n + 1));
            qz::real_fft_forward(fwd.plan, time.data(), bins.data());
            EXPECT_EQ(bins, literal::forward_bins(ref_fwd, time));
            CVec in_bins = random_complex(rng, n + 1, -32768, 32767);
            Block out(static_cast<size_t>(N));
            qz::real_fft_inverse(inv.plan, in_bins.data(), out.data());
            EXPECT_EQ(out, literal::inverse_bins(ref_inv, in_bins));
            // The imaginary parts of bins 0 and n are not read.
            in_bins[0].im = 1234;
            in_bins[static_cast<size_t>(n)].im = -4321;
            Block again(static_cast<size_t>(N));
            qz::real_fft_inverse(inv.plan, in_bins.data(), again.data());
            EXPECT_EQ(again, out);
        }
    }
}

// X_k / N of a block in the packed layout.
std::vector<double> packed_dft(const Block& x) {
    const size_t N = x.size(), n = N / 2;
    const Spectrum X = exact::dft(exact::of(x), -1);
    std::vector<double> p(N);
    const double size = static_cast<double>(N);
    p[0] = X[0].real() / size;
    p[N - 1] = X[n].real() / size;
    for (size_t k = 1; k < n; ++k) {
        p[2 * k - 1] = X[k].real() / size;
        p[2 * k] = X[k].imag() / size;
    }
    return p;
}

// y_t = P[0] + (-1)^t P[N-1] + 2 sum_k (P[2k-1] cos(2 pi k t / N) - P[2k] sin(2 pi k t / N)).
std::vector<double> packed_synthesis(const Block& p) {
    const size_t N = p.size(), n = N / 2;
    const Spectrum w = exact::roots(N, +1);
    std::vector<double> y(N);
    for (size_t t = 0; t < N; ++t) {
        double v = p[0] + (t % 2 == 0 ? 1 : -1) * p[N - 1];
        for (size_t k = 1, i = t; k < n; ++k, i = (i + t) % N)
            v += 2 * (p[2 * k - 1] * w[i].real() - p[2 * k] * w[i].imag());
        y[t] = v;
    }
    return y;
}

// The complex-array spectrum in the packed layout.
Block packed_from_bins(const CVec& bins) {
    const size_t n = bins.size() - 1;
    Block p(2 * n);
    p[0] = bins[0].re;
    p[2 * n - 1] = bins[n].re;
    for (size_t k = 1; k < n; ++k) {
        p[2 * k - 1] = bins[k].re;
        p[2 * k] = bins[k].im;
    }
    return p;
}

// Two samples make one complex value of up to 45255 in magnitude, so samples
// within +-32000 can wrap inside a stage: here a radix-3 stage of N = 12.
// The wrapped spectrum is the reference model's, far from X_k / N.
TEST(KissFftr, WrapInsideAStageFollowsTheReferenceModel) {
    const Block x = {32000, 0, 0, 0, -18475, 32000, 0, 0, -18475, -32000, 0, 0};
    const RealPlan fwd(12, false);
    const Block p = fwd.forward(x);
    EXPECT_EQ(p, literal::forward_packed(literal::make_real_plan(12, false), x));
    EXPECT_GT(exact::max_error(p, packed_dft(x)), 1000.0);
}

// Every supported N against the double DFT, samples within +-16000 (two of
// them make a complex value below 16000 sqrt 2, so no stage wraps). For N a
// multiple of 4 the packed forward is X_k / N within its rounding budget, the
// complex-array form matches it within the rounding of its extra steps, and
// the inverse is the packed synthesis within its budget. For odd N / 2 the
// split twiddles stop half a bin short of the quarter turn, so the spectrum
// is not X_k / N, but the inverse undoes the same rotation: for every N,
// forward then inverse returns the block.
TEST(KissFftr, AccuracyAgainstTheDftForEverySize) {
    std::mt19937 rng(17);
    for (int32_t N : supported_real_sizes()) {
        SCOPED_TRACE(N);
        const int32_t n = N / 2;
        const RealPlan fwd(N, false), inv(N, true);
        const std::vector<int32_t> stages = literal::factorise(n);
        const noise::Budget f_budget = noise::real_forward(stages);
        const noise::Budget i_budget = noise::real_inverse(stages);
        const noise::Budget rt_budget = noise::real_inverse(stages, f_budget);
        for (int32_t amplitude : {1000, 16000}) {
            for (int32_t trial = 0; trial < 4; ++trial) {
                const Block x = random_block(rng, N, -amplitude, amplitude);
                const Block p = fwd.forward(x);
                const Block y = inv.inverse(p);
                if (n % 2 == 0) {
                    EXPECT_LE(exact::max_error(p, packed_dft(x)), noise::bound(f_budget, amplitude)) << "forward";
                    EXPECT_LE(exact::max_error(y, packed_synthesis(p)), noise::bound(i_budget, amplitude)) << "inverse";
                    // Both halves halved first, then a rounded product and a
                    // floor, against one rounding from 32 bits.
                    CVec bins(static_cast<size_t>(n + 1));
                    qz::real_fft_forward(fwd.plan, x.data(), bins.data());
                    EXPECT_LE(exact::max_error(packed_from_bins(bins), std::vector<double>(p.begin(), p.end())), 2.0)
                        << "complex-array form";
                }
                EXPECT_LE(exact::max_error(y, std::vector<double>(x.begin(), x.end())), noise::bound(rt_budget, amplitude))
                    << "round trip";
            }
        }
    }
}

}  // namespace
