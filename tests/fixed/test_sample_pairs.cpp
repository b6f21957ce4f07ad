// The sample-pair operations (fixed/sample_pairs.h), lane by lane against
// the primitives they stand for, on the int16 edges of every product,
// rounding and wrap and on random words; the pair form of the window
// product against the plain one.
#include <gtest/gtest.h>

#include <stdint.h>

#include <iterator>
#include <random>
#include <vector>

#include "fixed/primitives.h"
#include "fixed/sample_pairs.h"
#include "lane_values.h"

namespace {

namespace sp = qz::sample_pairs;

using qz_test::INT16_EDGES;

// Each half goes through uint16_t so that a negative low half does not sign-extend over the high
// one: word(-1, 0) is 0x0000ffff. The high half is widened to uint32_t before the shift, which
// keeps the shift unsigned.
uint32_t word(int16_t lo, int16_t hi) { return static_cast<uint16_t>(lo) | (static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16); }
int16_t lo(uint32_t w) { return static_cast<int16_t>(w); }
int16_t hi(uint32_t w) { return static_cast<int16_t>(w >> 16); }

// Every pair of edges, then random pairs, as (a, b) word pairs.
template <class Check>
void for_words(Check check) {
    for (const int16_t a : INT16_EDGES) {
        for (const int16_t b : INT16_EDGES) {
            // The low lanes meet as (a, c) and the high lanes as (b, a), so both lanes see every
            // ordered pair of edges, with different operands in each.
            for (const int16_t c : INT16_EDGES) check(word(a, b), word(c, a));
        }
    }
    // The fixed seed gives the same words on every run, so a failure repeats.
    std::mt19937 rng(3);
    for (int i = 0; i < 200000; ++i) check(static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng()));
}

TEST(SamplePairs, EachOperationMatchesItsPrimitiveInBothLanes) {
    // A failed ASSERT returns from this lambda only; for_words goes on to the next pair.
    for_words([](uint32_t x, uint32_t y) {
        const uint32_t q = sp::mul_q15(x, y);
        ASSERT_EQ(lo(q), qz::narrow16(qz::mul16_q15(lo(x), lo(y))));
        ASSERT_EQ(hi(q), qz::narrow16(qz::mul16_q15(hi(x), hi(y))));
        // One 16-bit factor, lo(y), multiplies both lanes of x.
        const uint32_t r = sp::mul_r15(lo(y), x);
        // -32768 times -32768 gives 32768 here, which narrow16 wraps to -32768.
        ASSERT_EQ(lo(r), qz::narrow16(qz::mul16_r15(lo(y), lo(x))));
        ASSERT_EQ(hi(r), qz::narrow16(qz::mul16_r15(lo(y), hi(x))));
        const uint32_t s = sp::add(x, y);
        // The sum is taken in int and then wrapped, so a carry out of the low lane must not reach
        // the high one.
        ASSERT_EQ(lo(s), qz::narrow16(lo(x) + lo(y)));
        ASSERT_EQ(hi(s), qz::narrow16(hi(x) + hi(y)));
        // Both lanes at -32768 sum to 2^31, one past int32_t, hence wrap_add.
        ASSERT_EQ(sp::dot_self(x), qz::wrap_add(qz::mul16(lo(x), lo(x)), qz::mul16(hi(x), hi(x))));
        const uint32_t m = sp::abs16(x);
        // The lanes are compared unsigned because the magnitude of -32768 is 32768, which int16_t
        // cannot hold.
        ASSERT_EQ(m & 0xffffu, static_cast<uint32_t>(qz::abs32(lo(x))));
        ASSERT_EQ(m >> 16, static_cast<uint32_t>(qz::abs32(hi(x))));
        ASSERT_EQ(sp::fold_lanes(m), static_cast<uint32_t>(qz::abs32(lo(x)) | qz::abs32(hi(x))));
    });
}

TEST(SamplePairs, ShiftsMatchTheirPrimitivesForEveryCount) {
    std::vector<uint32_t> words;
    for (const int16_t a : INT16_EDGES) {
        for (const int16_t b : INT16_EDGES) words.push_back(word(a, b));
    }
    std::mt19937 rng(4);
    for (int i = 0; i < 2000; ++i) words.push_back(static_cast<uint32_t>(rng()));
    for (const uint32_t x : words) {
        // From a count of 16 on, every lane must come out zero.
        for (int s = 0; s <= 31; ++s) {
            const uint32_t y = sp::shl(x, s);
            ASSERT_EQ(lo(y), qz::narrow16(qz::wrap_shl(lo(x), s))) << s;
            ASSERT_EQ(hi(y), qz::narrow16(qz::wrap_shl(hi(x), s))) << s;
        }
        // The counts run below zero and past the word width.
        for (int32_t s = -3; s <= 40; ++s) {
            const uint32_t y = sp::shr_round(x, qz::rounding_shift(s));
            ASSERT_EQ(lo(y), qz::narrow16(qz::shr_round(lo(x), s))) << s;
            ASSERT_EQ(hi(y), qz::narrow16(qz::shr_round(hi(x), s))) << s;
        }
    }
}

TEST(SamplePairs, WindowProductMatchesThePlainForm) {
    std::mt19937 rng(5);
    for (int32_t count = 0; count <= 40; ++count) {
        // An offset of 1 moves x and the output by one sample while w stays put, changing their
        // relative alignment.
        for (size_t at = 0; at < 2; ++at) {
            std::vector<int16_t> x(42), w(42);
            for (auto& v : x) v = qz_test::int16_value(rng);
            for (auto& v : w) v = qz_test::int16_value(rng);
            // Both outputs start as 5 and are compared whole, so a stray write by one form shows
            // up too. The furthest index in use is 40, which leaves at least one element beyond
            // the range.
            std::vector<int16_t> a(42, 5), b(a);
            sp::window_q15<true>(x.data() + at, w.data(), a.data() + at, count);
            sp::window_q15<false>(x.data() + at, w.data(), b.data() + at, count);
            ASSERT_EQ(a, b) << count << " at " << at;
        }
    }
}

}  // namespace
