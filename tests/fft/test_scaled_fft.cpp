// Block-scaled transform: the N = 8 table, exact restoration of the input,
// the normalisation shift and the rounding back.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "diag_recorder.h"
#include "diag_texts.h"
#include "fft/kiss_fftr.h"
#include "fft/scaled_fft.h"
#include "fft_reference.h"

namespace {

using namespace fft_test;

struct Plans {
    alignas(8) unsigned char memory[2 * 2048];
    ScaledFft fft;
    explicit Plans(int32_t n) { qz::scaled_fft_init(&fft, n, memory, 2048); }
};

struct ScaledRow {
    Block time;
    int32_t shift;
    Block scaled_spectrum;  // before rounding back
    Block spectrum;
};

TEST(ScaledFft, EightPointTable) {
    const Block all16000(8, 16000), all32767(8, 32767);
    const ScaledRow rows[] = {
        {{1000, 0, 0, 0, 0, 0, 0, 0}, 5, {4000, 4000, 0, 4000, 0, 4000, 0, 4000}, {125, 125, 0, 125, 0, 125, 0, 125}},
        {{100, 200, 300, 400, 500, 600, 700, 800}, 5, {14400, -1600, 3863, -1600, 1600, -1600, 663, -1600},
         {450, -50, 121, -50, 50, -50, 21, -50}},
        {{3, -3, 3, -3, 3, -3, 3, -3}, 13, {0, 0, 0, 0, 0, 0, 0, 24574}, {0, 0, 0, 0, 0, 0, 0, 3}},
        {all16000, 1, {31998, 0, 0, 0, 0, 0, 0, 0}, {15999, 0, 0, 0, 0, 0, 0, 0}},
        {Block(8, 0), 0, Block(8, 0), Block(8, 0)},
        {all32767, 0, {-32766, 0, 0, 0, 0, 0, 0, 0}, {-32766, 0, 0, 0, 0, 0, 0, 0}},
        {{-32768, 0, 0, 0, 0, 0, 0, 0}, 0, {-4096, -4096, 0, -4096, 0, -4096, 0, -4096},
         {-4096, -4096, 0, -4096, 0, -4096, 0, -4096}},
    };
    Plans plans(8);
    for (const ScaledRow& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.time));
        Block scaled(8);
        EXPECT_EQ(qz::block_normalise(row.time.data(), scaled.data(), qz::SCALED_FFT_PEAK_BOUND, 8), row.shift);
        Block spectrum(8);
        qz::real_fft_forward_packed(plans.fft.forward_plan, scaled.data(), spectrum.data());
        EXPECT_EQ(spectrum, row.scaled_spectrum);

        Block time = row.time;
        qz::scaled_fft_forward(&plans.fft, time.data(), spectrum.data());
        EXPECT_EQ(spectrum, row.spectrum);
        EXPECT_EQ(time, row.time);
    }
}

TEST(ScaledFft, InverseOfTheTableSpectra) {
    Plans plans(8);
    const Block spectra[] = {{125, 125, 0, 125, 0, 125, 0, 125},
                             {450, -50, 121, -50, 50, -50, 21, -50},
                             {0, 0, 0, 0, 0, 0, 0, 3},
                             {15999, 0, 0, 0, 0, 0, 0, 0}};
    const Block times[] = {{1000, 0, 0, 0, 0, 0, 0, 0},
                           {100, 200, 300, 400, 500, 600, 700, 800},
                           {3, -3, 3, -3, 3, -3, 3, -3},
                           Block(8, 15999)};
    for (int i = 0; i < 4; ++i) {
        Block time(8);
        qz::scaled_fft_inverse(&plans.fft, spectra[i].data(), time.data());
        EXPECT_EQ(time, times[i]);
    }
}

TEST(ScaledFft, NormaliseShift) {
    const struct {
        Block x;
        int32_t shift;
    } cases[] = {
        {{1}, 14},        {{0, -1, 0}, 14},   {{16000}, 1},      {{-16000, 3}, 1},   {{16001}, 0},
        {{-16001}, 0},    {{8000}, 2},        {{8001, 5}, 1},    {{0, 0, 0}, 0},     {{-32768}, 0},
        {{1, -32768, 1}, 0}, {{32767}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.x));
        const int32_t count = static_cast<int32_t>(c.x.size());
        Block out(c.x.size());
        EXPECT_EQ(qz::block_normalise(c.x.data(), out.data(), qz::SCALED_FFT_PEAK_BOUND, count), c.shift);
        Block in_place = c.x;
        EXPECT_EQ(qz::block_normalise(in_place.data(), in_place.data(), qz::SCALED_FFT_PEAK_BOUND, count), c.shift);
        for (size_t i = 0; i < c.x.size(); ++i) {
            EXPECT_EQ(out[i], c.x[i] * (1 << c.shift));
            EXPECT_EQ(in_place[i], out[i]);
        }
        // Rounding back restores the block exactly.
        Block back(c.x.size());
        qz::block_denormalise(out.data(), back.data(), c.shift, count);
        EXPECT_EQ(back, c.x);
        qz::block_denormalise(out.data(), out.data(), c.shift, count);
        EXPECT_EQ(out, c.x);
    }
}

TEST(ScaledFft, NormaliseShiftForEveryPeakAndBound) {
    // The shift found from the leading bits against the doubling loop it
    // replaces, for every peak magnitude and a spread of bounds.
    for (int16_t bound : {int16_t{32000}, int16_t{32767}, int16_t{16000}, int16_t{3}, int16_t{2}, int16_t{1},
                          int16_t{0}, int16_t{-1}, int16_t{-32768}}) {
        for (int32_t v = -32768; v <= 32767; ++v) {
            int32_t peak = v < 0 ? -v : v, want = 0;
            while (peak <= (bound >> 1) && peak != 0) {
                peak *= 2;
                ++want;
            }
            const int16_t x[2] = {0, static_cast<int16_t>(v)};
            int16_t out[2];
            ASSERT_EQ(qz::block_normalise(x, out, bound, 2), want) << v << " " << bound;
        }
    }
}

TEST(ScaledFft, NormaliseFindsThePeakAnywhere) {
    // The peak search runs eight lanes and a tail: the peak at every position.
    const struct {
        int16_t peak;
        int32_t shift;
    } peaks[] = {{2, 13}, {-2, 13}, {16001, 0}, {-16001, 0}, {-32768, 0}, {8000, 2}};
    for (int32_t count : {8, 9, 15, 16, 17, 23, 256}) {
        for (int32_t at = 0; at < count; ++at) {
            for (const auto& p : peaks) {
                Block x(static_cast<size_t>(count), 1);
                x[static_cast<size_t>(at)] = p.peak;
                Block out(x.size());
                ASSERT_EQ(qz::block_normalise(x.data(), out.data(), qz::SCALED_FFT_PEAK_BOUND, count), p.shift)
                    << count << " " << at << " " << p.peak;
            }
        }
    }
}

TEST(ScaledFft, NormaliseOfRandomBlocksAtEveryOffset) {
    // The peak search takes the values before the first aligned one and after
    // the last whole step one by one, the steps in lanes: every length and
    // start against the doubling loop on the largest magnitude, with peaks
    // of either sign near each doubling's edge.
    std::mt19937 rng(41);
    Block store(80 + 3);
    for (int32_t count = 0; count <= 80; ++count) {
        for (int32_t offset = 0; offset < 4; ++offset) {
            for (int32_t trial = 0; trial < 6; ++trial) {
                const int32_t magnitude = 1 << std::uniform_int_distribution<int32_t>(0, 15)(rng);
                std::uniform_int_distribution<int32_t> d(-magnitude, magnitude - 1);
                int16_t* x = store.data() + offset;
                int32_t peak = 0;
                for (int32_t i = 0; i < count; ++i) {
                    x[i] = static_cast<int16_t>(d(rng));
                    peak = std::max(peak, std::abs(int32_t{x[i]}));
                }
                int32_t want = 0;
                while (peak != 0 && peak <= 16000) {
                    peak *= 2;
                    ++want;
                }
                Block out(static_cast<size_t>(count) + 1);
                ASSERT_EQ(qz::block_normalise(x, out.data(), qz::SCALED_FFT_PEAK_BOUND, count), want)
                    << count << " " << offset << " " << trial;
            }
        }
    }
}

TEST(ScaledFft, DenormaliseRoundsHalvesUpward) {
    const Block x = {-3, 3, -2, 2, -1, 1, 0, 32767, -32768};
    const struct {
        int32_t shift;
        Block want;
    } cases[] = {
        {0, x},
        {1, {-1, 2, -1, 1, 0, 1, 0, 16384, -16384}},
        {2, {-1, 1, 0, 1, 0, 0, 0, 8192, -8192}},
        {15, {0, 0, 0, 0, 0, 0, 0, 1, -1}},
    };
    for (const auto& c : cases) {
        Block out(x.size());
        qz::block_denormalise(x.data(), out.data(), c.shift, static_cast<int32_t>(x.size()));
        EXPECT_EQ(out, c.want) << c.shift;
    }
}

TEST(ScaledFft, InitPlacesBothPlansInTheirSlots) {
    qz_test::diag_clear();
    const Plans plans(256);
    ASSERT_NE(plans.fft.forward_plan, nullptr);
    ASSERT_NE(plans.fft.inverse_plan, nullptr);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(plans.fft.forward_plan), plans.memory);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(plans.fft.inverse_plan), plans.memory + 2048);
    EXPECT_EQ(plans.fft.transform_size, 256);
    EXPECT_EQ(plans.fft.forward_plan->half_plan->is_inverse, 0);
    EXPECT_NE(plans.fft.inverse_plan->half_plan->is_inverse, 0);
    EXPECT_TRUE(qz_test::diag_log().empty());
}

TEST(ScaledFft, PlansThatDoNotFitAreAbsent) {
    // An odd slot size is rounded down; a slot one byte short leaves its plan
    // absent and its memory untouched.
    const int32_t bytes = qz::real_fft_plan_bytes(64);
    std::vector<unsigned char> memory(static_cast<size_t>(2 * bytes + 2), 0xa5);
    ScaledFft fft;
    qz::scaled_fft_init(&fft, 64, memory.data(), bytes + 1);
    EXPECT_NE(fft.forward_plan, nullptr);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(fft.inverse_plan), memory.data() + bytes);

    std::fill(memory.begin(), memory.end(), 0xa5);
    qz::scaled_fft_init(&fft, 64, memory.data(), bytes - 1);
    EXPECT_EQ(fft.forward_plan, nullptr);
    EXPECT_EQ(fft.inverse_plan, nullptr);
    EXPECT_EQ(std::count(memory.begin(), memory.end(), 0xa5), static_cast<long>(memory.size()));

    qz_test::diag_clear();
    qz::scaled_fft_init(&fft, 63, memory.data(), 2048);
    EXPECT_EQ(fft.forward_plan, nullptr);
    EXPECT_EQ(fft.inverse_plan, nullptr);
    EXPECT_EQ(qz_test::diag_count(qz::DIAG_REAL_FFT_ODD), 2);
}

// Every supported N: the bits of the reference model (fft_reference.h:
// normalise in place, transform, round both back) and the input unchanged to
// the bit, for blocks of every peak from 1 to full scale, -32768 included,
// whole and with the first half zero; and forward then inverse back to the input within the rounding budget. The normalised block
// peaks near 32000, where a pair of samples makes a complex value of up to
// 45255 and a stage may wrap; the round trip is taken on blocks that cannot
// wrap: samples within half the peak and one sample at the peak.
TEST(ScaledFft, EverySize) {
    std::mt19937 rng(23);
    for (int32_t n : supported_sizes(128)) {
        const int32_t N = 2 * n;
        SCOPED_TRACE(N);
        Plans plans(N);
        const literal::RealPlan ref = literal::make_real_plan(N, false);
        const std::vector<int32_t> stages = literal::factorise(n);
        for (int32_t amplitude : {1, 3, 300, 1000, 16000, 16001, 32767, 32768}) {
            Block x = random_block(rng, N, -amplitude, amplitude - 1);
            const Block before = x;
            Block spectrum(static_cast<size_t>(N));
            qz::scaled_fft_forward(&plans.fft, x.data(), spectrum.data());
            EXPECT_EQ(x, before);
            EXPECT_EQ(spectrum, literal::scaled_forward(ref, x));
            // The block with its first half zero, by the entry point that
            // leaves most of that half unread.
            std::fill(x.begin(), x.begin() + n, int16_t{0});
            qz::scaled_fft_forward_lower_zero(&plans.fft, x.data(), spectrum.data());
            EXPECT_EQ(spectrum, literal::scaled_forward(ref, x)) << amplitude;
        }
        const Block zeros(static_cast<size_t>(N), 0);
        Block zero_spectrum(static_cast<size_t>(N), 7);
        qz::scaled_fft_forward_lower_zero(&plans.fft, zeros.data(), zero_spectrum.data());
        EXPECT_EQ(zero_spectrum, zeros);
        for (int32_t amplitude : {2, 300, 1000, 16000}) {
            Block x = random_block(rng, N, -amplitude / 2, amplitude / 2);
            x[rng() % static_cast<uint32_t>(N)] = static_cast<int16_t>(rng() % 2 ? amplitude : -amplitude);
            Block spectrum(static_cast<size_t>(N)), back(static_cast<size_t>(N));
            int32_t shift = 0;
            literal::scaled_forward(ref, x, &shift);
            qz::scaled_fft_forward(&plans.fft, x.data(), spectrum.data());
            qz::scaled_fft_inverse(&plans.fft, spectrum.data(), back.data());
            const noise::Budget rt = noise::real_inverse(stages, noise::scaled_forward(stages, shift));
            EXPECT_LE(exact::max_error(back, std::vector<double>(x.begin(), x.end())), noise::bound(rt, amplitude))
                << amplitude;
        }
    }
}

}  // namespace
