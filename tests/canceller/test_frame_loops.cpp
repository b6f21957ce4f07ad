// The frame's elementwise loops (canceller/frame_loops.h): the grouped form
// against the one-at-a-time reference, bit for bit, on every count up
// to a window (odd ones end on a single value), at both alignments of the
// 16-bit arrays, on random values and the edges of each rounding and wrap.
#include <gtest/gtest.h>

#include <stdint.h>

#include <random>
#include <vector>

#include "canceller/frame_loops.h"
#include "lane_values.h"

namespace {

namespace fl = qz::frame_loops;

// Largest count tried. The arrays hold MOST + 2 values, so a run of 70 starting at offset 1 covers
// indices 1 to 70 and still leaves index 71 as a spare that neither form should change
// differently.
constexpr int32_t MOST = 70;

std::vector<int32_t> words(std::mt19937& rng, int32_t count) {
    std::vector<int32_t> v(static_cast<size_t>(count));
    // The rounding edges of shr_round(x, 21) beside the power edges.
    constexpr int32_t ROUNDING[] = {(1 << 20) - 1, 1 << 20, -(1 << 20), -(1 << 20) - 1, INT32_MAX - (1 << 20) + 1};
    // About one value in five is a rounding edge. Adding half of 2^21 to (1 << 20) - 1 stays just
    // below 2^21 and adding it to 1 << 20 reaches it, while the last entry plus that half is
    // INT32_MAX + 1, one past the range.
    for (int32_t& x : v) x = rng() % 5 == 0 ? ROUNDING[rng() % 5] : qz_test::power_value(rng);
    return v;
}

std::vector<int16_t> samples(std::mt19937& rng, int32_t count) {
    std::vector<int16_t> v(static_cast<size_t>(count));
    for (int16_t& x : v) x = qz_test::int16_value(rng);
    return v;
}

// Both forms get equal copies of the input and whole vectors are compared, not just the first
// count values, so a store outside the range by one form alone also fails. The fixed seed makes a
// failing count and offset repeatable.
TEST(FrameLoops, QuadsMatchTheReference) {
    std::mt19937 rng(41);
    for (int32_t count = 0; count <= MOST; ++count) {
        for (int32_t offset = 0; offset < 2; ++offset) {
            SCOPED_TRACE(testing::Message() << count << " values at offset " << offset);
            const size_t at = static_cast<size_t>(offset);
            for (int rep = 0; rep < 4; ++rep) {
                const std::vector<int32_t> w = words(rng, MOST + 2), g = words(rng, MOST + 2);
                const std::vector<int16_t> s = samples(rng, MOST + 2);

                // Fresh copies for each loop that updates in place; otherwise the second form
                // would start from the first one's result.
                std::vector<int32_t> a = w, b = w;
                fl::add_gradient<true>(a.data(), g.data(), count);
                fl::add_gradient<false>(b.data(), g.data(), count);
                ASSERT_EQ(a, b) << "add_gradient";

                std::vector<int16_t> x = s, y = s;
                // The outputs start as the same samples, so elements outside the written range
                // compare equal unless a form touches them.
                fl::round_weights_q6<true>(w.data(), x.data() + at, count);
                fl::round_weights_q6<false>(w.data(), y.data() + at, count);
                ASSERT_EQ(x, y) << "round_weights_q6";

                a = w, b = w;
                fl::subtract_correction<true>(a.data(), s.data() + at, count);
                fl::subtract_correction<false>(b.data(), s.data() + at, count);
                ASSERT_EQ(a, b) << "subtract_correction";

                x = s, y = s;
                fl::times8<true>(x.data() + at, count);
                fl::times8<false>(y.data() + at, count);
                ASSERT_EQ(x, y) << "times8";

                const std::vector<int16_t> s2 = samples(rng, MOST + 2);
                x = s, y = s;
                // The first operand stays at offset 0 while the second and the output move, so at
                // offset 1 the two inputs are aligned differently.
                fl::difference<true>(s.data(), s2.data() + at, x.data() + at, count);
                fl::difference<false>(s.data(), s2.data() + at, y.data() + at, count);
                ASSERT_EQ(x, y) << "difference";
                x = s, y = s;
                // Here the output is also the first operand, so a group has to be read before its
                // results are stored over it.
                fl::difference<true>(x.data() + at, s2.data(), x.data() + at, count);
                fl::difference<false>(y.data() + at, s2.data(), y.data() + at, count);
                ASSERT_EQ(x, y) << "difference in place";

                x = s, y = s;
                fl::clear_samples<true>(x.data() + at, count);
                fl::clear_samples<false>(y.data() + at, count);
                ASSERT_EQ(x, y) << "clear_samples";

                // Apart on both sides, and overlapping by every distance up to a group.
                for (size_t up = 0; up < 22; ++up) {
                    // Room for the farthest case: base is 73, so up = 19 writes from 92 to 161 of
                    // 166 samples.
                    std::vector<int16_t> u = samples(rng, 2 * MOST + 26), v = u;
                    const size_t base = static_cast<size_t>(MOST) + 3;
                    // For up below 18 the target lies that many samples above the source, where a
                    // plain ascending copy would reread samples it had already overwritten. 18 and
                    // 19 put the target at 91 or 92, clear above the source; 20 and 21 put it at 0
                    // or 1, clear below a source at 73 or 74.
                    const size_t from = up < 20 ? at : base + at, to = up < 18 ? at + up : up < 20 ? base + up : up - 20;
                    fl::move_samples_up<true>(u.data() + from, u.data() + to, count);
                    fl::move_samples_up<false>(v.data() + from, v.data() + to, count);
                    ASSERT_EQ(u, v) << "move_samples_up from " << from << " to " << to;
                }
            }
        }
    }
}

// The conditioning and output loops on samples and coefficients of every
// kind, the clamp and overload edges among them, contiguous and strided.
TEST(FrameLoops, EmphasisAndOverloadMatchTheReference) {
    std::mt19937 rng(43);
    constexpr int16_t COEFS[] = {29491, 32767, -32768, -32767, 0, 1, -1, 16384};
    constexpr int16_t RAW_EDGES[] = {-32768, -32000, -31999, 31999, 32000, 32767};
    for (int32_t count = 0; count <= MOST; ++count) {
        SCOPED_TRACE(testing::Message() << count << " samples");
        for (int rep = 0; rep < 6; ++rep) {
            // The first two rounds keep 29491, about 0.9 in Q15; later ones draw from the whole
            // list.
            const int16_t coef = rep < 2 ? COEFS[0] : COEFS[rng() % std::size(COEFS)];
            const int16_t memory = samples(rng, 1)[0];
            for (int32_t stride = 1; stride <= 2; ++stride) {
                const size_t at = static_cast<size_t>(rng() % 2);
                const std::vector<int16_t> x = samples(rng, 2 * MOST + 2);
                // The fill of 7 is the same in both outputs, so a stray store by one form shows
                // up.
                std::vector<int16_t> a(x.size(), 7), b(a);
                // Only zero against nonzero is compared, as the forms may return different nonzero
                // flags.
                ASSERT_EQ(fl::preemphasise_frame<true>(x.data() + at, stride, memory, coef, a.data() + at, count) != 0,
                          fl::preemphasise_frame<false>(x.data() + at, stride, memory, coef, b.data() + at, count) != 0);
                ASSERT_EQ(a, b) << "preemphasise_frame, stride " << stride << ", coef " << coef;

                std::vector<int16_t> raw = samples(rng, 2 * MOST + 2);
                // Halving keeps ordinary samples within -16384 to 16383, so only a planted edge
                // can come near 32000 and short frames can be free of overload.
                for (int16_t& r : raw) r = rng() % 4 == 0 ? RAW_EDGES[rng() % std::size(RAW_EDGES)] : static_cast<int16_t>(r / 2);
                ASSERT_EQ(fl::raw_overload<true>(raw.data() + at, stride, count) != 0,
                          fl::raw_overload<false>(raw.data() + at, stride, count) != 0) << "raw_overload";

                const std::vector<int16_t> near = samples(rng, MOST + 2), estimate = samples(rng, MOST + 2);
                // Refilled because the outputs still hold the pre-emphasis results; at stride 2
                // the gaps between written samples are compared too.
                a.assign(a.size(), 7), b.assign(b.size(), 7);
                // The return value is compared exactly here, unlike the flags above.
                ASSERT_EQ(fl::deemphasise_frame<true>(near.data(), estimate.data() + at, memory, coef, a.data(), stride, count),
                          fl::deemphasise_frame<false>(near.data(), estimate.data() + at, memory, coef, b.data(), stride, count));
                ASSERT_EQ(a, b) << "deemphasise_frame";
            }
        }
    }
}

// The clamp flag against its definition: a full-scale step clamps, a quiet
// ramp does not, and a lone overloaded sample anywhere in a frame is found.
TEST(FrameLoops, ClampAndOverloadAreFound) {
    for (const bool quads : {false, true}) {
        auto pre = quads ? fl::preemphasise_frame<true> : fl::preemphasise_frame<false>;
        auto over = quads ? fl::raw_overload<true> : fl::raw_overload<false>;
        std::vector<int16_t> x(64), out(64);
        // The steepest output stays small: the last sample gives 6300 - 0.9 * 6200 = 720, far from
        // the clamp.
        for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int16_t>(100 * i);
        EXPECT_EQ(pre(x.data(), 1, 0, 29491, out.data(), 64), 0u);
        EXPECT_EQ(over(x.data(), 1, 64), 0u);
        for (size_t at = 0; at < x.size(); ++at) {
            std::vector<int16_t> y(64, -32767);
            y[at] = 32767;  // 32767 + 0.9 * 32767 before the clamp
            // The memory of -32767 makes the step exist at index 0 too; with 0 there, 32767 would
            // pass through unclamped. The sample after the step also clamps, at the negative end,
            // so the check on out[at] is what ties the clamp to the step itself.
            EXPECT_NE(pre(y.data(), 1, -32767, 29491, out.data(), 64), 0u) << at;
            EXPECT_EQ(out[at], 32767) << at;
            std::vector<int16_t> r(64, 31999);
            // The fill of 31999 is the largest magnitude still below the limit, so the flag can
            // come only from this one sample, placed at each index in turn to reach every position
            // in a group.
            r[at] = -32000;
            EXPECT_NE(over(r.data(), 1, 64), 0u) << at;
        }
    }
}

}  // namespace
