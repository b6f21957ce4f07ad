// The register forms of the canceller's bin loops (canceller/bin_lanes.h):
// the NEON and packed forms lane by lane against the scalar one on edge and
// random values, and the kernels built on them against their per-bin definitions
// on random, full-scale and wrap-provoking inputs, at every transform size
// (so every split between vector groups and the scalar tail).
#include <gtest/gtest.h>

#include <stdint.h>

#include <random>
#include <utility>
#include <vector>

#include "canceller/kernels.h"
#include "canceller/bin_lanes.h"
#include "fixed/pseudo_float.h"

namespace {

using qz::bin_lanes::ScalarLanes;

// Values that reach every branch: the int16 edges, and the exponents at
// which the shift turns from left to right, reaches 32 or wraps modulo 256.
const int16_t EDGES[] = {-32768, -32767, -16385, -16384, -1, 0, 1, 16383, 16384, 32766, 32767};
const int16_t EXPONENTS[] = {-32768, -303, -302, -272, -271, -270, -48, -47, -46, -31, -17, -16, -15,
                             -14,    0,    16,   17,   18,   240,  241,  242, 32767};

int16_t pick(std::mt19937& rng, const int16_t* edges, size_t count) {
    std::uniform_int_distribution<int32_t> coin(0, 3), any(-32768, 32767);
    std::uniform_int_distribution<size_t> index(0, count - 1);
    return coin(rng) == 0 ? edges[index(rng)] : static_cast<int16_t>(any(rng));
}

struct Inputs {
    std::vector<PseudoFloat> table;
    std::vector<int16_t> far, error;
};

// Exponents of a step: from the whole range and its edges, or (near) in
// the narrow range of a working canceller, where the shifts of neighbouring
// bins differ by a few steps and now and then turn right.
int16_t pick_exponent(std::mt19937& rng, bool near) {
    return near ? static_cast<int16_t>(std::uniform_int_distribution<int32_t>(-20, 24)(rng))
                : pick(rng, EXPONENTS, std::size(EXPONENTS));
}

Inputs random_inputs(std::mt19937& rng, int32_t n, bool near) {
    Inputs in;
    for (int32_t k = 0; k <= n / 2; ++k) in.table.push_back({pick(rng, EDGES, std::size(EDGES)), pick_exponent(rng, near)});
    for (int32_t k = 0; k < n; ++k) {
        in.far.push_back(pick(rng, EDGES, std::size(EDGES)));
        in.error.push_back(pick(rng, EDGES, std::size(EDGES)));
    }
    return in;
}

TEST(KernelLanes, CrossSpectrumAndItsAddedFormMatchTheirPerBinDefinition) {
    std::mt19937 rng(71);
    for (int32_t n = 2; n <= 256; n += 2) {
        for (int rep = 0; rep < 16; ++rep) {
            const bool near = rep % 2 == 1;
            const Inputs in = random_inputs(rng, n, near);
            const PseudoFloat step{pick(rng, EDGES, std::size(EDGES)),
                                   near ? static_cast<int16_t>(-10 - rep) : pick(rng, EXPONENTS, std::size(EXPONENTS))};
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
                x[i] = pick(rng, EDGES, std::size(EDGES));
                w16[i] = pick(rng, EDGES, std::size(EDGES));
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
        for (size_t i = 0; i < x.size(); ++i) x[i] = pick(rng, EDGES, std::size(EDGES)), y[i] = pick(rng, EDGES, std::size(EDGES));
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

TEST(KernelLanes, WeightEnergyMatchesTheScalarForm) {
    // Every form the build has (the lane words emulated off ARM) on 32-bit
    // weights from the int32 edges and at random, long enough to wrap.
    std::mt19937 rng(53);
    std::uniform_int_distribution<uint32_t> any32;
    const int32_t edges[] = {INT32_MIN, INT32_MIN + 1, -(1 << 18) - 1, -(1 << 18), -1, 0, 1, (1 << 18) - 1, 1 << 18, INT32_MAX};
    for (int rep = 0; rep < 400; ++rep) {
        std::vector<int32_t> w(static_cast<size_t>(8 * (1 + rep % 64)));
        for (auto& v : w) v = any32(rng) % 3 == 0 ? edges[any32(rng) % std::size(edges)] : qz::to_signed(any32(rng));
        const uint32_t want = energy_of<ScalarLanes>(w);
        ASSERT_EQ(energy_of<qz::bin_lanes::Armv6Lanes>(w), want);
#if QZ_ISA_NEON
        ASSERT_EQ(energy_of<qz::bin_lanes::NeonLanes>(w), want);
#endif
#if QZ_ISA_SSE2
        ASSERT_EQ(energy_of<qz::bin_lanes::Sse2Lanes>(w), want);
#endif
    }
}

TEST(KernelLanes, PackedNotchStepsMatchTheScalarForm) {
    // The notch's saturating sums and 16 x 32 products on the lane form
    // (emulated off ARM) on the int32 edges, the limits where the product's
    // high part saturates and the doubling overflows, and at random.
    using qz::bin_lanes::Armv6Lanes;
    std::mt19937 rng(61);
    std::uniform_int_distribution<uint32_t> any32;
    const int32_t edges[] = {INT32_MIN, INT32_MIN + 1, -1073741825, -1073741824, -1073709057, -1073709056,
                             -1, 0, 1, 1073741823, 1073741824, INT32_MAX - 1, INT32_MAX};
    auto any = [&] { return any32(rng) % 2 ? edges[any32(rng) % std::size(edges)] : qz::to_signed(any32(rng)); };
    for (int rep = 0; rep < 200000; ++rep) {
        const int32_t a = any(), b = any();
        const int16_t k = pick(rng, EDGES, std::size(EDGES));
        ASSERT_EQ(Armv6Lanes::sat_add(a, b), ScalarLanes::sat_add(a, b)) << a << " " << b;
        ASSERT_EQ(Armv6Lanes::sat_sub(a, b), ScalarLanes::sat_sub(a, b)) << a << " " << b;
        ASSERT_EQ(Armv6Lanes::sat_add_twice(a, b), ScalarLanes::sat_add_twice(a, b)) << a << " " << b;
        ASSERT_EQ(Armv6Lanes::mul16x32_q15(k, a), ScalarLanes::mul16x32_q15(k, a)) << k << " " << a;
    }
}

TEST(KernelLanes, PackedFilterBinMatchesTheScalarForm) {
    // The lane instructions' filter bin (emulated off ARM) on edge and
    // random parts, 16-bit and 32-bit weights, sums that wrap.
    std::mt19937 rng(17);
    std::uniform_int_distribution<uint32_t> any32;
    for (int rep = 0; rep < 100000; ++rep) {
        const int16_t x[2] = {pick(rng, EDGES, std::size(EDGES)), pick(rng, EDGES, std::size(EDGES))};
        const int16_t w16[2] = {pick(rng, EDGES, std::size(EDGES)), pick(rng, EDGES, std::size(EDGES))};
        const int32_t w32[2] = {qz::to_signed(any32(rng)), qz::to_signed(static_cast<uint32_t>(w16[1]) << 16 | any32(rng) >> 16)};
        const uint32_t start[2] = {any32(rng), rep % 2 ? 0x7fffffffu : any32(rng)};
        uint32_t a[2] = {start[0], start[1]}, b[2] = {start[0], start[1]};
        qz::bin_lanes::Armv6Lanes::filter_bin(a, x, w16);
        ScalarLanes::filter_bin(b, x, w16);
        ASSERT_EQ(a[0], b[0]);
        ASSERT_EQ(a[1], b[1]);
        qz::bin_lanes::Armv6Lanes::filter_bin(a, x, w32);
        ScalarLanes::filter_bin(b, x, w32);
        ASSERT_EQ(a[0], b[0]);
        ASSERT_EQ(a[1], b[1]);
    }
}

// One pass of the cross spectrum's steps of form L over the bins at e and f.
template <class L>
void cross_bins(const PseudoFloat* table, PseudoFloat step, const int16_t* e, const int16_t* f, int32_t* out) {
    typename L::I32 re, im;
    L::conj_product(e, f, re, im);
    L::scale(L::step(table, step), re, im);
    L::store_bins(out, re, im);
}

TEST(KernelLanes, PackedCrossBinMatchesTheScalarForm) {
    // The lane instructions' cross spectrum bin (emulated off ARM) on edge
    // and random parts and exponents, with the products at the limits where
    // mul16x32_q15 saturates its high part: 2^30 - 1 and 2^30,
    // -32767 * 2^15 and one below.
    std::mt19937 rng(29);
    const int16_t limits[][4] = {{-32768, -32768, 0, 0},      {-32768, -32768, -1, 1}, {32767, -32768, 0, 0},
                                 {32767, -32768, -1, 1},      {-32768, -32768, -32768, -32768},
                                 {-32768, 32767, -32768, 32767}, {0, -32768, -32768, 0}};
    for (int rep = 0; rep < 200000; ++rep) {
        int16_t e[2], f[2];
        if (rep < 7 * 64) {
            const int16_t* l = limits[rep % 7];
            e[0] = l[0], f[0] = l[1], e[1] = l[2], f[1] = l[3];
            if (rep / 7 % 2) std::swap(e[1], f[1]);
        } else {
            for (int i = 0; i < 2; ++i) e[i] = pick(rng, EDGES, std::size(EDGES)), f[i] = pick(rng, EDGES, std::size(EDGES));
        }
        const PseudoFloat table{pick(rng, EDGES, std::size(EDGES)), pick(rng, EXPONENTS, std::size(EXPONENTS))};
        const PseudoFloat step{pick(rng, EDGES, std::size(EDGES)), pick(rng, EXPONENTS, std::size(EXPONENTS))};
        int32_t packed[2], scalar[2];
        cross_bins<qz::bin_lanes::Armv6Lanes>(&table, step, e, f, packed);
        cross_bins<ScalarLanes>(&table, step, e, f, scalar);
        ASSERT_EQ(packed[0], scalar[0]) << e[0] << " " << e[1] << " " << f[0] << " " << f[1];
        ASSERT_EQ(packed[1], scalar[1]) << e[0] << " " << e[1] << " " << f[0] << " " << f[1];
    }
}

#if QZ_ISA_NEON
using qz::bin_lanes::NeonLanes;

std::vector<int16_t> lanes16(int16x4_t v) {
    std::vector<int16_t> out(4);
    vst1_s16(out.data(), v);
    return out;
}
std::vector<int32_t> lanes32(int32x4_t v) {
    std::vector<int32_t> out(4);
    vst1q_s32(out.data(), v);
    return out;
}

TEST(KernelLanes, NeonOperationsMatchTheScalarForm) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int32_t> any32(INT32_MIN, INT32_MAX), coin(0, 3);
    const int32_t edges32[] = {INT32_MIN, INT32_MIN + 1, -1073709057, -1073709056, -32769, -32768, -1, 0,
                               1,         32767,        32768,       0x3fffffff,  0x40000000, INT32_MAX};
    for (int rep = 0; rep < 20000; ++rep) {
        int16_t a[4], b[4], c[4], d[4], e[4];
        int32_t x[4];
        for (int i = 0; i < 4; ++i) {
            a[i] = pick(rng, EDGES, std::size(EDGES));
            b[i] = pick(rng, EDGES, std::size(EDGES));
            c[i] = pick(rng, EDGES, std::size(EDGES));
            d[i] = pick(rng, EDGES, std::size(EDGES));
            e[i] = pick(rng, EXPONENTS, std::size(EXPONENTS));
            x[i] = coin(rng) == 0 ? edges32[static_cast<size_t>(any32(rng) & 0xffff) % std::size(edges32)] : any32(rng);
        }
        const int16_t k = a[0];
        const int16x4_t va = vld1_s16(a), vb = vld1_s16(b), vc = vld1_s16(c), vd = vld1_s16(d), ve = vld1_s16(e);
        const int32x4_t vx = vld1q_s32(x);
        const auto mul = lanes16(NeonLanes::mul_q15(vb, k)), add = lanes16(NeonLanes::add16(vb, k));
        const auto neg = lanes16(NeonLanes::neg16(va));
        const auto dot = lanes32(NeonLanes::dot(va, vb, vc, vd));
        const auto m = lanes32(NeonLanes::mul16x32_q15(va, vx));
        const auto r = lanes32(NeonLanes::mul16x32_r15(va, vx));
        const auto s = lanes32(NeonLanes::shift_by_exponent(vx, ve));
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(mul[i], ScalarLanes::mul_q15(b[i], k));
            ASSERT_EQ(add[i], ScalarLanes::add16(b[i], k));
            ASSERT_EQ(neg[i], ScalarLanes::neg16(a[i]));
            ASSERT_EQ(dot[i], ScalarLanes::dot(a[i], b[i], c[i], d[i]));
            ASSERT_EQ(m[i], ScalarLanes::mul16x32_q15(a[i], x[i])) << a[i] << " " << x[i];
            ASSERT_EQ(r[i], ScalarLanes::mul16x32_r15(a[i], x[i])) << a[i] << " " << x[i];
            ASSERT_EQ(s[i], ScalarLanes::shift_by_exponent(x[i], e[i])) << x[i] << " " << e[i];
        }
    }
}
#endif

}  // namespace
