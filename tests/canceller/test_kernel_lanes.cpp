// The register forms of the canceller's bin loops (canceller/bin_lanes.h):
// the NEON and packed forms lane by lane against the scalar one on edge and
// random values, and the kernels built on them against their per-bin definitions
// on random, full-scale and wrap-provoking inputs, at every transform size
// (so every split between vector groups and the scalar tail).
#include <gtest/gtest.h>

#include <stdint.h>

#include <array>
#include <random>
#include <utility>
#include <vector>

#include "canceller/bin_lanes.h"
#include "canceller/kernels.h"
#include "fixed/pseudo_float.h"
#include "lane_check.h"

namespace {

using qz::bin_lanes::ScalarLanes;
using qz_test::form_name;
using qz_test::int16_value;
using qz_test::When;

// Values that reach every branch: the int16 edges, and the exponents at
// which the shift turns from left to right, reaches 32 or wraps modulo 256.
const int16_t EXPONENTS[] = {-32768, -303, -302, -272, -271, -270, -48, -47, -46, -31, -17, -16, -15,
                             -14,    0,    16,   17,   18,   240,  241,  242, 32767};
int16_t exponent_value(std::mt19937& rng) { return int16_value(rng, EXPONENTS); }

struct Inputs {
    std::vector<PseudoFloat> table;
    std::vector<int16_t> far, error;
};

// Exponents of a step: from the whole range and its edges, or (near) in
// the narrow range of a working canceller, where the shifts of neighbouring
// bins differ by a few steps and now and then turn right.
int16_t pick_exponent(std::mt19937& rng, bool near) {
    return near ? static_cast<int16_t>(std::uniform_int_distribution<int32_t>(-20, 24)(rng))
                : exponent_value(rng);
}

Inputs random_inputs(std::mt19937& rng, int32_t n, bool near) {
    Inputs in;
    for (int32_t k = 0; k <= n / 2; ++k) in.table.push_back({int16_value(rng), pick_exponent(rng, near)});
    for (int32_t k = 0; k < n; ++k) {
        in.far.push_back(int16_value(rng));
        in.error.push_back(int16_value(rng));
    }
    return in;
}

TEST(KernelLanes, CrossSpectrumAndItsAddedFormMatchTheirPerBinDefinition) {
    std::mt19937 rng(71);
    for (int32_t n = 2; n <= 256; n += 2) {
        for (int rep = 0; rep < 16; ++rep) {
            const bool near = rep % 2 == 1;
            const Inputs in = random_inputs(rng, n, near);
            const PseudoFloat step{int16_value(rng),
                                   near ? static_cast<int16_t>(-10 - rep) : exponent_value(rng)};
            std::vector<int32_t> out(static_cast<size_t>(n)), want(static_cast<size_t>(n));
            qz::scaled_cross_spectrum(in.table.data(), step, in.far.data(), in.error.data(), out.data(), n);
            const int32_t half = n / 2;
            auto scale = [&](int32_t bin, int32_t x) { return qz::pf_mul_int32(qz::pf_mul_approx(step, in.table[bin]), x); };
            want[0] = scale(0, qz::mul16(in.error[0], in.far[0]));
            for (int32_t j = 1; j < half; ++j) {
                const int32_t er = in.error[2 * j - 1], ei = in.error[2 * j];
                const int32_t fr = in.far[2 * j - 1], fi = in.far[2 * j];
                const int32_t fi_conj = qz::narrow16(-fi);
                want[2 * j - 1] = scale(j, qz::to_signed(static_cast<uint32_t>(er * fr) + static_cast<uint32_t>(ei * fi)));
                want[2 * j] = scale(j, qz::to_signed(static_cast<uint32_t>(er * fi_conj) + static_cast<uint32_t>(ei * fr)));
            }
            want[n - 1] = scale(half, qz::mul16(in.error[n - 1], in.far[n - 1]));
            ASSERT_EQ(out, want) << n;
            // Added into weights: full scale and wrap-provoking starts.
            std::vector<int32_t> weights(static_cast<size_t>(n)), sum(static_cast<size_t>(n));
            for (int32_t k = 0; k < n; ++k) {
                const uint32_t r = static_cast<uint32_t>(rng());
                weights[k] = qz::to_signed(r % 4 == 0 ? (r & 4 ? 0x7fffffffu : 0x80000000u) : r);
                sum[k] = qz::to_signed(static_cast<uint32_t>(weights[k]) + static_cast<uint32_t>(want[k]));
            }
            qz::scaled_cross_spectrum_add(in.table.data(), step, in.far.data(), in.error.data(), weights.data(), n);
            ASSERT_EQ(weights, sum) << n;
        }
    }
}

TEST(KernelLanes, BlockFiltersMatchTheirPerBinDefinition) {
    // Every transform size (so every split between vector groups, the
    // last group over bins already done, and the one-bin tail), 1 to 8 blocks, parts and weights from the edges (sums
    // that wrap, -32768 in every place) and at random.
    std::mt19937 rng(43);
    std::uniform_int_distribution<uint32_t> any32;
    for (int32_t n = 2; n <= 256; n += 2) {
        for (int32_t count = 1; count <= 8; count += n % 8 == 0 ? 1 : 7) {
            const size_t size = static_cast<size_t>(n * count);
            std::vector<int16_t> x(size), w16(size);
            std::vector<int32_t> w32(size);
            for (size_t i = 0; i < size; ++i) {
                x[i] = int16_value(rng);
                w16[i] = int16_value(rng);
                w32[i] = qz::to_signed(static_cast<uint32_t>(w16[i]) << 16 | any32(rng) >> 16);
            }
            std::vector<uint32_t> acc(static_cast<size_t>(n), 0);
            for (int32_t b = 0; b < count; ++b) {
                const int16_t* xb = x.data() + b * n;
                const int16_t* wb = w16.data() + b * n;
                acc[0] += qz::mul16_u32(wb[0], xb[0]);
                acc[static_cast<size_t>(n - 1)] += qz::mul16_u32(wb[n - 1], xb[n - 1]);
                for (int32_t k = 1; k < n - 1; k += 2) ScalarLanes::filter_bin(acc.data() + k, xb + k, wb + k);
            }
            std::vector<int16_t> want(static_cast<size_t>(n)), out16(want.size()), out32(want.size());
            for (size_t k = 0; k < want.size(); ++k) want[k] = ScalarLanes::round_q11(acc[k]);
            qz::block_filter_w16(x.data(), w16.data(), out16.data(), n, count);
            qz::block_filter_w32(x.data(), w32.data(), out32.data(), n, count);
            ASSERT_EQ(out16, want) << n << " " << count;
            ASSERT_EQ(out32, want) << n << " " << count;
        }
    }
}

TEST(KernelLanes, InnerProductAndPowersMatchTheirDefinitions) {
    // Every length (so every split between the forms' groups and the
    // tail), samples from the int16 edges (sums of pairs that wrap) and at
    // random.
    std::mt19937 rng(67);
    std::uniform_int_distribution<uint32_t> any32;
    for (int32_t length = 0; length <= 300; ++length) {
        std::vector<int16_t> x(static_cast<size_t>(length) + 1), y(x.size());
        for (size_t i = 0; i < x.size(); ++i) x[i] = int16_value(rng), y[i] = int16_value(rng);
        uint32_t want = 0;
        for (int32_t k = 0; k + 1 < length; k += 2) {
            const int32_t pair = qz::to_signed(qz::mul16_u32(x[k], y[k]) + qz::mul16_u32(x[k + 1], y[k + 1]));
            want += static_cast<uint32_t>(pair >> 6);
        }
        ASSERT_EQ(qz::scaled_inner_product(x.data(), y.data(), length), qz::to_signed(want)) << length;
        if (length < 2 || length % 2 != 0) continue;
        const int32_t n = length, half = n / 2;
        std::vector<int32_t> start(static_cast<size_t>(half) + 1), power(start.size()), sum(start.size());
        for (auto& p : start) p = qz::to_signed(any32(rng));
        std::vector<int32_t> set_want(start.size()), add_want(start.size());
        for (int32_t k = 0; k <= half; ++k) {
            const int16_t re = k == 0 ? x[0] : (k == half ? x[static_cast<size_t>(n - 1)] : x[static_cast<size_t>(2 * k - 1)]);
            const int16_t im = k == 0 || k == half ? int16_t{0} : x[static_cast<size_t>(2 * k)];
            set_want[static_cast<size_t>(k)] = qz::to_signed(qz::mul16_u32(re, re) + qz::mul16_u32(im, im));
            add_want[static_cast<size_t>(k)] = qz::wrap_add(start[static_cast<size_t>(k)], set_want[static_cast<size_t>(k)]);
        }
        qz::packed_power_spectrum(x.data(), power.data(), n);
        sum = start;
        qz::packed_power_spectrum_add(x.data(), sum.data(), n);
        ASSERT_EQ(power, set_want) << n;
        ASSERT_EQ(sum, add_want) << n;
    }
}

// The energy of weights[0 ... groups * lanes - 1] in form L.
template <class L>
uint32_t energy_of(const std::vector<int32_t>& w) {
    typename L::EnergyAcc acc = L::energy_start();
    for (size_t k = 0; k + L::ENERGY_LANES <= w.size(); k += L::ENERGY_LANES) L::energy_add(acc, w.data() + k);
    return L::energy_sum(acc);
}

// The forms of the bin loops this build has (the ARMv6 one emulated off ARM).
using Forms = qz_test::FormsOf<When<true, qz::bin_lanes::Armv6Lanes>, When<QZ_ISA_NEON, qz::bin_lanes::NeonLanes>,
                               When<QZ_ISA_SSE2, qz::bin_lanes::Sse2Lanes>, When<QZ_ISA_AVX2, qz::bin_lanes::Avx2Lanes>>;
// The forms of the DC notch's steps and of the filter and cross-spectrum
// bins one pair of values at a time.
using Armv6Forms = qz_test::FormsOf<When<true, qz::bin_lanes::Armv6Lanes>>;

TEST(KernelLanes, WeightEnergyMatchesTheScalarForm) {
    // Every form the build has on 32-bit weights from the int32 edges and at
    // random, long enough to wrap.
    std::mt19937 rng(53);
    std::uniform_int_distribution<uint32_t> any32;
    const int32_t edges[] = {INT32_MIN, INT32_MIN + 1, -(1 << 18) - 1, -(1 << 18), -1, 0, 1, (1 << 18) - 1, 1 << 18, INT32_MAX};
    for (int rep = 0; rep < 400; ++rep) {
        std::vector<int32_t> w(static_cast<size_t>(8 * (1 + rep % 64)));
        for (auto& v : w) v = any32(rng) % 3 == 0 ? edges[any32(rng) % std::size(edges)] : qz::to_signed(any32(rng));
        const uint32_t want = energy_of<ScalarLanes>(w);
        qz_test::for_each_form<Forms>([&]<class F>() { ASSERT_EQ(energy_of<F>(w), want) << form_name<F>() << ", " << w.size() << " weights"; });
    }
}

TEST(KernelLanes, PackedNotchStepsMatchTheScalarForm) {
    // The notch's saturating sums and 16 x 32 products (a, b: words; c: a
    // factor) on the int32 edges, the limits where the product's high part
    // saturates and the doubling overflows, and at random.
    std::mt19937 rng(61);
    std::uniform_int_distribution<uint32_t> any32;
    const int32_t edges[] = {INT32_MIN, INT32_MIN + 1, -1073741825, -1073741824, -1073709057, -1073709056,
                             -1, 0, 1, 1073741823, 1073741824, INT32_MAX - 1, INT32_MAX};
    auto any = [&] { return any32(rng) % 2 ? edges[any32(rng) % std::size(edges)] : qz::to_signed(any32(rng)); };
    qz_test::Operands<int32_t, int32_t, int16_t> in;
    for (int row = 0; row < 200000; ++row) {
        const int32_t x = any(), y = any();
        in.add(x, y, int16_value(rng));
    }
    const auto check = [&](const char* name, auto op) { qz_test::check_forms<Armv6Forms, ScalarLanes>(name, in, op); };
    check("sat_add", LANE_OP(L::sat_add(*a, *b)));
    check("sat_sub", LANE_OP(L::sat_sub(*a, *b)));
    check("sat_add_twice", LANE_OP(L::sat_add_twice(*a, *b)));
    check("mul16x32_q15", LANE_OP(L::mul16x32_q15(*c, *a)));
}

using Pair16 = std::array<int16_t, 2>;
using Pair32 = std::array<int32_t, 2>;
using PairU32 = std::array<uint32_t, 2>;

TEST(KernelLanes, PackedFilterBinMatchesTheScalarForm) {
    // The filter bin on edge and random parts (a), 16-bit weights (b) and
    // 32-bit ones (c), from accumulators (d) where sums wrap.
    std::mt19937 rng(17);
    std::uniform_int_distribution<uint32_t> any32;
    qz_test::Operands<Pair16, Pair16, Pair32, PairU32> in;
    for (int row = 0; row < 100000; ++row) {
        const Pair16 x = {int16_value(rng), int16_value(rng)};
        const Pair16 w16 = {int16_value(rng), int16_value(rng)};
        const Pair32 w32 = {qz::to_signed(any32(rng)), qz::to_signed(static_cast<uint32_t>(w16[1]) << 16 | any32(rng) >> 16)};
        const PairU32 start = {any32(rng), row % 2 ? 0x7fffffffu : any32(rng)};
        in.add(x, w16, w32, start);
    }
    qz_test::check_forms<Armv6Forms, ScalarLanes, PairU32>(
        "filter_bin, 16-bit weights", in,
        []<class L>(PairU32* out, const Pair16* x, const Pair16* w16, const Pair32*, const PairU32* start) {
            *out = *start;
            L::filter_bin(out->data(), x->data(), w16->data());
        });
    qz_test::check_forms<Armv6Forms, ScalarLanes, PairU32>(
        "filter_bin, 16-bit then 32-bit weights", in,
        []<class L>(PairU32* out, const Pair16* x, const Pair16* w16, const Pair32* w32, const PairU32* start) {
            *out = *start;
            L::filter_bin(out->data(), x->data(), w16->data());
            L::filter_bin(out->data(), x->data(), w32->data());
        });
}

TEST(KernelLanes, PackedCrossBinMatchesTheScalarForm) {
    // The cross spectrum's steps over two bins (a: error parts, b: far-end
    // parts, c: the table's entry, d: the step) on edge and random parts and
    // exponents, with the products at the limits where mul16x32_q15
    // saturates its high part: 2^30 - 1 and 2^30, -32767 * 2^15 and one below.
    std::mt19937 rng(29);
    const int16_t limits[][4] = {{-32768, -32768, 0, 0},      {-32768, -32768, -1, 1}, {32767, -32768, 0, 0},
                                 {32767, -32768, -1, 1},      {-32768, -32768, -32768, -32768},
                                 {-32768, 32767, -32768, 32767}, {0, -32768, -32768, 0}};
    qz_test::Operands<Pair16, Pair16, PseudoFloat, PseudoFloat> in;
    for (int row = 0; row < 200000; ++row) {
        Pair16 e, f;
        if (row < 7 * 64) {
            const int16_t* l = limits[row % 7];
            e[0] = l[0], f[0] = l[1], e[1] = l[2], f[1] = l[3];
            if (row / 7 % 2) std::swap(e[1], f[1]);
        } else {
            for (int i = 0; i < 2; ++i) e[i] = int16_value(rng), f[i] = int16_value(rng);
        }
        const PseudoFloat table{int16_value(rng), exponent_value(rng)};
        const PseudoFloat step{int16_value(rng), exponent_value(rng)};
        in.add(e, f, table, step);
    }
    qz_test::check_forms<Armv6Forms, ScalarLanes, Pair32>(
        "cross spectrum bins", in,
        []<class L>(Pair32* out, const Pair16* e, const Pair16* f, const PseudoFloat* table, const PseudoFloat* step) {
            typename L::I32 re, im;
            L::conj_product(e->data(), f->data(), re, im);
            L::scale(L::step(table, *step), re, im);
            L::store_bins(out->data(), re, im);
        });
}

#if QZ_ISA_NEON
using NeonForms = qz_test::FormsOf<When<true, qz::bin_lanes::NeonLanes>>;

// The lanes at p in form L's registers.
template <class L>
typename L::I16 load16(const int16_t* p) {
    if constexpr (L::LANES == 1) return *p;
    else return vld1_s16(p);
}
template <class L>
typename L::I32 load32(const int32_t* p) {
    if constexpr (L::LANES == 1) return *p;
    else return vld1q_s32(p);
}

TEST(KernelLanes, NeonOperationsMatchTheScalarForm) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int32_t> any32(INT32_MIN, INT32_MAX), coin(0, 3);
    const int32_t edges32[] = {INT32_MIN, INT32_MIN + 1, -1073709057, -1073709056, -32769, -32768, -1, 0,
                               1,         32767,        32768,       0x3fffffff,  0x40000000, INT32_MAX};
    // Parts (a, b, c, d); parts with one factor k for eight rows running (a,
    // b); a part, a word and an exponent (a, b, c).
    qz_test::Operands<int16_t, int16_t, int16_t, int16_t> parts;
    qz_test::Operands<int16_t, int16_t> by_factor;
    qz_test::Operands<int16_t, int32_t, int16_t> words;
    for (int row = 0; row < 80000; ++row) {
        parts.add(int16_value(rng), int16_value(rng), int16_value(rng), int16_value(rng));
        by_factor.add(parts.b.back(), row % 8 == 0 ? parts.a.back() : by_factor.b.back());
        const int32_t x = coin(rng) == 0 ? edges32[static_cast<size_t>(any32(rng) & 0xffff) % std::size(edges32)] : any32(rng);
        words.add(parts.a.back(), x, exponent_value(rng));
    }
    const auto check16 = [&](const char* name, const auto& in, auto op) { qz_test::check_forms<NeonForms, ScalarLanes, int16_t>(name, in, op); };
    const auto check32 = [&](const char* name, const auto& in, auto op) { qz_test::check_forms<NeonForms, ScalarLanes, int32_t>(name, in, op); };
    check16("mul_q15", by_factor, LANE_OP(L::mul_q15(load16<L>(a), *b)));
    check16("add16", by_factor, LANE_OP(L::add16(load16<L>(a), *b)));
    check16("neg16", parts, LANE_OP(L::neg16(load16<L>(a))));
    check32("dot", parts, LANE_OP(L::dot(load16<L>(a), load16<L>(b), load16<L>(c), load16<L>(d))));
    check32("mul16x32_q15", words, LANE_OP(L::mul16x32_q15(load16<L>(a), load32<L>(b))));
    check32("mul16x32_r15", words, LANE_OP(L::mul16x32_r15(load16<L>(a), load32<L>(b))));
    check32("shift_by_exponent", words, LANE_OP(L::shift_by_exponent(load32<L>(b), load16<L>(c))));
}
#endif

}  // namespace
