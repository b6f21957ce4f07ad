// Complex FFT: plans, factorisation, reordering, the exact small cases, and
// over every supported size the bits of the reference model (literal:: in
// fft_reference.h) and the accuracy against a double-precision DFT.
#include <gtest/gtest.h>

#include <stdint.h>

#include <memory>
#include <random>
#include <vector>

#include "diag_recorder.h"
#include "diag_texts.h"
#include "fft/kiss_fft.h"
#include "fft_reference.h"

namespace {

using namespace fft_test;

// A plan in memory of exactly its size.
struct Plan {
    std::unique_ptr<unsigned char[]> memory;
    FftPlan* plan = nullptr;
    Plan(int32_t n, bool inverse) {
        int32_t bytes = qz::fft_plan_bytes(n);
        memory.reset(new unsigned char[static_cast<size_t>(bytes)]);
        plan = qz::fft_plan_create(n, inverse ? 1 : 0, memory.get(), &bytes);
    }
    CVec run(const CVec& in) const {
        CVec out(in.size());
        qz::fft_transform(plan, in.data(), out.data());
        return out;
    }
};

std::vector<int32_t> stages_of(const FftPlan* plan) {
    std::vector<int32_t> list;
    for (int32_t k = 0;; ++k) {
        list.push_back(plan->stage_list[2 * k]);
        list.push_back(plan->stage_list[2 * k + 1]);
        if (plan->stage_list[2 * k + 1] == 1) return list;
    }
}

TEST(KissFft, Factorisation) {
    const struct {
        int32_t n;
        std::vector<int32_t> stages;
    } cases[] = {
        {8, {4, 2, 2, 1}},
        {12, {4, 3, 3, 1}},
        {80, {4, 20, 4, 5, 5, 1}},
        {96, {4, 24, 4, 6, 2, 3, 3, 1}},
        {120, {4, 30, 2, 15, 3, 5, 5, 1}},
        {128, {4, 32, 4, 8, 4, 2, 2, 1}},
        {9, {3, 3, 3, 1}},
        {34, {2, 17, 17, 1}},
        {1, {1, 1}},
        {105, {3, 35, 5, 7, 7, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stages_of(Plan(c.n, false).plan), c.stages) << "n = " << c.n;
        EXPECT_EQ(stages_of(Plan(c.n, true).plan), c.stages) << "n = " << c.n;
    }
}

TEST(KissFft, Reordering) {
    const struct {
        int32_t n;
        std::vector<int16_t> order;
    } cases[] = {
        {8, {0, 4, 1, 5, 2, 6, 3, 7}},
        {12, {0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}},
    };
    for (const auto& c : cases) {
        const Plan p(c.n, false);
        // Value i at position i, and at position 2 i with fillers between.
        CVec dense, sparse;
        for (int16_t i = 0; i < c.n; ++i) {
            dense.push_back({i, static_cast<int16_t>(-i)});
            sparse.push_back({i, static_cast<int16_t>(-i)});
            sparse.push_back({999, 999});
        }
        CVec want;
        for (int16_t i : c.order) want.push_back({i, static_cast<int16_t>(-i)});
        CVec out(static_cast<size_t>(c.n));
        qz::fft_reorder_input(p.plan, dense.data(), out.data(), 1);
        EXPECT_EQ(out, want) << c.n;
        qz::fft_reorder_input(p.plan, sparse.data(), out.data(), 2);
        EXPECT_EQ(out, want) << c.n << " with stride 2";
    }
}

TEST(KissFft, TwiddleTables) {
    const CVec forward8 = {{32767, 0},       {23171, -23171}, {0, -32767},    {-23171, -23171},
                           {-32767, 0},      {-23171, 23171}, {0, 32767},     {23171, 23171}};
    const Plan f(8, false), i(8, true);
    EXPECT_EQ(f.plan->point_count, 8);
    EXPECT_EQ(f.plan->is_inverse, 0);
    EXPECT_NE(i.plan->is_inverse, 0);
    for (size_t k = 0; k < 8; ++k) {
        EXPECT_TRUE(f.plan->twiddle_table[k] == forward8[k]) << k;
        EXPECT_TRUE(i.plan->twiddle_table[k] == (Complex16{forward8[k].re, static_cast<int16_t>(-forward8[k].im)})) << k;
    }
    // The radix 3 and 5 constants sit in the table at n / 3 and n / 5, 2 n / 5.
    EXPECT_EQ(Plan(12, false).plan->twiddle_table[4].im, -28379);
    EXPECT_EQ(Plan(12, true).plan->twiddle_table[4].im, 28379);
    EXPECT_TRUE(Plan(5, false).plan->twiddle_table[1] == (Complex16{10127, -31164}));
    EXPECT_TRUE(Plan(5, false).plan->twiddle_table[2] == (Complex16{-26509, -19261}));
}

TEST(KissFft, ExactSmallTransforms) {
    const struct {
        int32_t n;
        bool inverse;
        CVec in;
        CVec out;
    } cases[] = {
        // Equal values through radix 4 and 2, and 4 and 3, come back exactly.
        {8, false, CVec(8, {1000, -500}), {{1000, -500}, {}, {}, {}, {}, {}, {}, {}}},
        {12, false, CVec(12, {1000, -500}), {{1000, -500}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}}},
        // Each of the four terms rounds to 8192: the sum wraps.
        {4, false, CVec(4, {32767, 32767}), {{-32768, -32768}, {0, 0}, {0, 0}, {0, 0}}},
        // n = 1: one generic stage of radix 1, which scales by 32767 / 32768.
        {1, false, {{32767, 100}}, {{32766, 100}}},
        {1, false, {{-32768, -1}}, {{-32767, -1}}},
        {1, true, {{32767, -32768}}, {{32767, -32768}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(Plan(c.n, c.inverse).run(c.in), c.out);
    }
}

// A forward transform of n = p is one stage of radix p. For an impulse
// (32767, 0) at position 0 every rotated term is 0, so each output is the
// stage's division of 32767: by 2 and 4 from 32 bits ((32767 * 2^14 + 2^14) >> 15
// and (32767 + 2) >> 2), by 3, 5 and the generic radices through
// mul16_r15(32767, 32767 / p), which is 32767 / p itself for p > 2.
TEST(KissFft, ForwardStageDivisionOfAnImpulse) {
    const struct {
        int32_t n;
        int16_t value;
    } cases[] = {{1, 32766}, {2, 16384}, {3, 10922}, {4, 8192},  {5, 6553},
                 {7, 4681},  {11, 2978}, {13, 2520}, {17, 1927}};
    for (const auto& c : cases) {
        CVec in(static_cast<size_t>(c.n));
        in[0] = {32767, 0};
        EXPECT_EQ(Plan(c.n, false).run(in), CVec(static_cast<size_t>(c.n), {c.value, 0})) << c.n;
        // The same through the imaginary part, where -32768 rounds away from 0.
        in[0] = {0, -32768};
        const int16_t low = static_cast<int16_t>(c.n == 1 ? -32767 : c.n == 2 ? -16384 : c.n == 4 ? -8192 : -c.value);
        EXPECT_EQ(Plan(c.n, false).run(in), CVec(static_cast<size_t>(c.n), {0, low})) << c.n;
    }
}

TEST(KissFft, EqualValuesAtOutputZero) {
    // Radices 2 to 5 keep the mean within a unit; the generic radices lose
    // more to the truncated 32767 / p and to rounding every term.
    const struct {
        int32_t n;
        Complex16 out0;
    } cases[] = {{8, {1000, -500}}, {12, {1000, -500}}, {7, {1001, -497}}, {17, {1003, -493}}};
    for (const auto& c : cases) EXPECT_TRUE(Plan(c.n, false).run(CVec(static_cast<size_t>(c.n), {1000, -500}))[0] == c.out0) << c.n;
}

TEST(KissFft, InverseOfAnImpulseAtZeroIsConstant) {
    for (int32_t n : supported_sizes(128)) {
        CVec in(static_cast<size_t>(n));
        in[0] = {12345, -23456};
        EXPECT_EQ(Plan(n, true).run(in), CVec(static_cast<size_t>(n), in[0])) << n;
    }
}

TEST(KissFft, PlanMemoryProtocol) {
    qz_test::diag_clear();
    constexpr int32_t n = 32;
    EXPECT_EQ(qz::fft_plan_bytes(n), 392);
    std::vector<unsigned char> memory(392);

    int32_t bytes = 391;
    EXPECT_EQ(qz::fft_plan_create(n, 0, memory.data(), &bytes), nullptr);
    EXPECT_EQ(bytes, 392);
    bytes = 0;
    EXPECT_EQ(qz::fft_plan_create(n, 0, nullptr, &bytes), nullptr);  // size query
    EXPECT_EQ(bytes, 392);
    bytes = 100000;
    EXPECT_EQ(qz::fft_plan_create(n, 0, nullptr, &bytes), nullptr);
    EXPECT_EQ(bytes, 392);
    bytes = -1;
    EXPECT_EQ(qz::fft_plan_create(n, 0, memory.data(), &bytes), nullptr);
    EXPECT_EQ(bytes, 392);
    EXPECT_TRUE(qz_test::diag_log().empty());

    bytes = 392;
    EXPECT_EQ(qz::fft_plan_create(n, 1, memory.data(), &bytes), reinterpret_cast<FftPlan*>(memory.data()));
    EXPECT_EQ(bytes, 392);

    // No byte count: the allocation hook is asked and yields nothing.
    EXPECT_EQ(qz::fft_plan_create(n, 0, memory.data(), nullptr), nullptr);
    ASSERT_EQ(qz_test::diag_log().size(), 1u);
    EXPECT_EQ(qz_test::diag_log()[0].kind, qz_test::DiagKind::alloc);
    EXPECT_EQ(qz_test::diag_log()[0].value, 392);
}

TEST(KissFft, InPlaceIsRefused) {
    const Plan p(16, false);
    std::mt19937 rng(7);
    const CVec before = random_complex(rng, 16, -30000, 30000);
    CVec data = before;
    qz_test::diag_clear();
    qz::fft_transform(p.plan, data.data(), data.data());
    EXPECT_EQ(data, before);
    expect_fatal(qz::DIAG_FFT_IN_PLACE, qz::DIAG_MODULE_FFT);
}

// Sizes with a prime factor above 17: each block of that stage is reported
// and skipped, and nothing is written outside the output (buffers of exactly
// n values, so the address sanitizer sees any stray access).
TEST(KissFft, UnsupportedRadixIsReportedAndStaysInBounds) {
    const struct {
        int32_t n;
        size_t blocks;
    } cases[] = {{19, 1}, {38, 2}, {4 * 23, 4}, {3 * 29, 3}, {127, 1}, {8 * 19, 8}};
    for (const auto& [n, blocks] : cases) {
        SCOPED_TRACE(n);
        for (bool inverse : {false, true}) {
            const Plan p(n, inverse);
            std::mt19937 rng(static_cast<uint32_t>(n));
            const CVec before = random_complex(rng, n, -30000, 30000);
            std::unique_ptr<Complex16[]> in(new Complex16[static_cast<size_t>(n)]);
            std::unique_ptr<Complex16[]> out(new Complex16[static_cast<size_t>(n)]);
            for (int32_t i = 0; i < n; ++i) in[static_cast<size_t>(i)] = before[static_cast<size_t>(i)];
            qz_test::diag_clear();
            qz::fft_transform(p.plan, in.get(), out.get());
            expect_fatal(qz::DIAG_FFT_RADIX_TOO_LARGE, qz::DIAG_MODULE_FFT, blocks);
            for (int32_t i = 0; i < n; ++i) EXPECT_TRUE(in[static_cast<size_t>(i)] == before[static_cast<size_t>(i)]);
        }
    }
}

// Every supported n: the library gives the bits of literal::transform for
// full-range input (wrapping included), leaves the input alone, and honours
// the stride.
TEST(KissFft, BitsOfTheReferenceModelForEverySize) {
    std::mt19937 rng(11);
    for (int32_t n : supported_sizes(128)) {
        SCOPED_TRACE(n);
        for (bool inverse : {false, true}) {
            const Plan p(n, inverse);
            const literal::Plan ref = literal::make_plan(n, inverse);
            EXPECT_EQ(stages_of(p.plan), ref.stages);
            for (int32_t trial = 0; trial < 3; ++trial) {
                const CVec in = random_complex(rng, n, -32768, 32767);
                CVec copy = in;
                EXPECT_EQ(p.run(copy), literal::transform(ref, in));
                EXPECT_EQ(copy, in);
            }
            const CVec wide = random_complex(rng, 3 * n, -32768, 32767);
            CVec out(static_cast<size_t>(n));
            qz::fft_transform_strided(p.plan, wide.data(), out.data(), 3);
            EXPECT_EQ(out, literal::transform(ref, wide, 3));
        }
    }
}

// Every supported n against the double DFT: forward within the rounding
// budget of X_k / n, inverse within its budget of the unscaled inverse of its
// own (integer) input, and forward then inverse back to the input. Parts stay
// within +-16000 so that no stage can wrap (a complex value stays below
// 16000 sqrt 2 in magnitude).
TEST(KissFft, AccuracyAgainstTheDftForEverySize) {
    std::mt19937 rng(5);
    for (int32_t n : supported_sizes(128)) {
        SCOPED_TRACE(n);
        const Plan fwd(n, false), inv(n, true);
        const std::vector<int32_t> stages = stages_of(fwd.plan);
        const noise::Budget f_budget = noise::forward(stages);
        const noise::Budget i_budget = noise::inverse(stages);
        const noise::Budget rt_budget = noise::inverse(stages, f_budget);
        for (int32_t amplitude : {1000, 16000}) {
            for (int32_t trial = 0; trial < 4; ++trial) {
                const CVec x = random_complex(rng, n, -amplitude, amplitude);
                const CVec spectrum = fwd.run(x);
                const CVec back = inv.run(spectrum);

                Spectrum want = exact::dft(exact::of(x), -1);
                for (auto& v : want) v /= n;
                EXPECT_LE(exact::max_error(spectrum, want), noise::bound(f_budget, amplitude)) << "forward";
                EXPECT_LE(exact::max_error(back, exact::dft(exact::of(spectrum), +1)), noise::bound(i_budget, amplitude))
                    << "inverse";
                EXPECT_LE(exact::max_error(back, exact::of(x)), noise::bound(rt_budget, amplitude)) << "round trip";
            }
        }
    }
}

}  // namespace
