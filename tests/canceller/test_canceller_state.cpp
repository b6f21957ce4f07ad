// Canceller creation, reset, destruction and control requests. Most checks
// compare whole blocks byte for byte: what a call may write is listed field
// by field, and every other byte must stay as it was.
#include <gtest/gtest.h>

#include <stddef.h>
#include <stdint.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "canceller/canceller.h"
#include "diag_recorder.h"
#include "diag_texts.h"
#include "fixed/primitives.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Takes the whole object representation, padding included, so two snapshots compare everything in
// the block, not just named fields. The result is a copy and stays as it was when the block is
// written to later.
Bytes bytes_of(const CancellerState& st) {
    const auto* p = reinterpret_cast<const unsigned char*>(&st);
    return Bytes(p, p + sizeof st);
}

// A zero-filled block, as a caller hands it over.
qz_test::Block<CancellerState> zero_block() { return {}; }

// Gives every byte a known nonzero value, so a later write of zero shows up as a change. In a
// zero-filled block such a write would go unseen.
void fill_bytes(CancellerState& st, unsigned char value) {
    auto* p = reinterpret_cast<unsigned char*>(&st);
    for (size_t i = 0; i < sizeof st; ++i) p[i] = value;
}

// The bytes a call is allowed to write.
class WriteMask {
public:
    // One flag for each byte of the state, all forbidden at first. Calls to allow() only add
    // permissions, so the order in which fields are listed does not matter.
    WriteMask() : allowed_(sizeof(CancellerState), false) {}
    void allow(size_t offset, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i) allowed_[offset + i] = true;
    }
    // Every byte outside the mask equals the byte before the call.
    void expect_unchanged(const Bytes& before, const Bytes& after) const {
        // Counts the differing bytes but remembers only the first offset, so a stray write over a
        // large array gives one failure message instead of thousands. Allowed bytes are skipped
        // entirely: the mask says what may change, not what must, so tests check the new values
        // separately.
        size_t changed = 0;
        size_t first = 0;
        for (size_t i = 0; i < before.size(); ++i) {
            if (!allowed_[i] && before[i] != after[i]) {
                if (changed++ == 0) first = i;
            }
        }
        EXPECT_EQ(changed, 0u) << "first changed byte at offset " << first;
    }

private:
    std::vector<bool> allowed_;
};

// Permits the full declared size of a field, for an array its whole capacity.
#define ALLOW(mask, field) (mask).allow(offsetof(CancellerState, field), sizeof(CancellerState::field))
// Permits only the first count elements of an array. The tail beyond them stays under the check,
// which catches a call that clears or fills to capacity instead of to the length in use.
#define ALLOW_N(mask, field, count) \
    (mask).allow(offsetof(CancellerState, field), (count) * sizeof(CancellerState::field[0]))

// Compares the representation, not the numeric value: the same number written with another
// mantissa and exponent counts as different.
bool pf_equal(PseudoFloat a, PseudoFloat b) { return a.mantissa == b.mantissa && a.exponent == b.exponent; }

// ---- creation --------------------------------------------------------------

TEST(CancellerInit, ValuesFor128By1024) {
    auto st = zero_block();
    qz::canceller_init(st.get(), 128, 1024);
    EXPECT_EQ(st->frame_length, 128);
    // Twice the frame length; the filter is cut into frame-sized blocks, 1024 / 128 = 8.
    EXPECT_EQ(st->window_length, 256);
    EXPECT_EQ(st->block_count, 8);
    EXPECT_EQ(st->mic_count, 1);
    EXPECT_EQ(st->speaker_count, 1);
    EXPECT_EQ(st->sample_rate, 16000);
    // This and the next two values depend on frame length and rate, with the fraction dropped:
    // (128 << 15) / 16000 = 262.1 gives 262, (128 << 16) / 16000 = 524.3 gives 524, and (128 <<
    // 14) / 16000 = 131.07 gives 131.
    EXPECT_EQ(st->spectrum_smoothing, 262);
    EXPECT_EQ(st->beta_base, 524);
    EXPECT_EQ(st->beta_ceiling, 131);
    EXPECT_EQ(st->dc_pole_radius, 32178);
    EXPECT_EQ(st->preemph_coef, 29491);
    EXPECT_EQ(st->playback_fill, 256);
    EXPECT_EQ(st->capture_started, 0);
    EXPECT_EQ(st->leak_ratio, 0);
    EXPECT_TRUE(pf_equal(st->echo_energy, PseudoFloat{16384, -14}));
    EXPECT_TRUE(pf_equal(st->corr_err_echo, PseudoFloat{16384, -14}));
    EXPECT_TRUE(pf_equal(st->diff_var_fast, PseudoFloat{0, 0}));
    EXPECT_TRUE(pf_equal(st->diff_var_slow, PseudoFloat{0, 0}));
    // A frame of 128 has 129 bins, 0 to 128 inclusive, hence the <= here and the 65 entries for a
    // frame of 64 in the next test.
    for (int k = 0; k <= 128; ++k) ASSERT_TRUE(pf_equal(st->inv_far_power[k], PseudoFloat{16384, -14})) << k;
    EXPECT_EQ(st->transform.transform_size, 256);

    // The fixed-point window starts slightly below zero, at -1 where the exact curve has 0.
    // Samples 127 and 128 are equal because the mirror axis lies between them, and sample 255
    // repeats sample 0.
    const int16_t head[] = {-1, 3, 19, 43, 77};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(st->frame_window[i], head[i]) << i;
    EXPECT_EQ(st->frame_window[64], 16389);
    EXPECT_EQ(st->frame_window[127], 32763);
    EXPECT_EQ(st->frame_window[128], 32763);
    EXPECT_EQ(st->frame_window[255], -1);

    // The weights fall by a factor of about 0.74 from block to block and add up to 26210, just
    // under the 26214 that a single block gets.
    const int16_t weights[] = {7480, 5538, 4100, 3036, 2248, 1664, 1232, 912};
    for (int j = 0; j < 8; ++j) EXPECT_EQ(st->block_weights[j], weights[j]) << j;
}

TEST(CancellerInit, WritesOnlyTheFieldsItSets) {
    // L = 64, M = 4: the used extents are shorter than the capacities, so the
    // bytes beyond them are checked too.
    auto st = zero_block();
    // The fill makes the block differ from anything a zeroing init would leave, so both stray zero
    // writes and missing ones are visible. It also shows that init does not rely on being handed a
    // cleared block for the fields checked below.
    fill_bytes(*st, 0xa5);
    const Bytes before = bytes_of(*st);
    qz::canceller_init(st.get(), 64, 256);

    WriteMask mask;
    ALLOW(mask, frame_length);
    ALLOW(mask, window_length);
    ALLOW(mask, block_count);
    ALLOW(mask, frame_counter);
    ALLOW(mask, adapted_flag);
    ALLOW(mask, saturation_hold);
    ALLOW(mask, divergence_count);
    ALLOW(mask, mic_count);
    ALLOW(mask, speaker_count);
    ALLOW(mask, sample_rate);
    ALLOW(mask, spectrum_smoothing);
    ALLOW(mask, beta_base);
    ALLOW(mask, beta_ceiling);
    ALLOW(mask, adaptation_sum);
    ALLOW(mask, leak_ratio);
    // N * M values for one microphone and one speaker: 128 per block times 4 blocks.
    ALLOW_N(mask, adaptive_weights, 128 * 4);
    ALLOW(mask, diff_avg_fast);
    ALLOW(mask, diff_avg_slow);
    ALLOW(mask, diff_var_fast);
    ALLOW(mask, diff_var_slow);
    ALLOW_N(mask, inv_far_power, 65);
    ALLOW(mask, corr_err_echo);
    ALLOW(mask, echo_energy);
    ALLOW_N(mask, frame_window, 128);
    ALLOW_N(mask, block_weights, 4);
    ALLOW(mask, transform);
    ALLOW(mask, preemph_coef);
    ALLOW(mask, dc_pole_radius);
    ALLOW(mask, transform_memory);
    ALLOW(mask, playback_fill);
    ALLOW(mask, capture_started);
    mask.expect_unchanged(before, bytes_of(*st));

    // These fields held 0xa5 bytes before the call, so a zero here proves that init wrote it.
    for (int i = 0; i < 128 * 4; ++i) ASSERT_EQ(st->adaptive_weights[i], 0) << i;
    EXPECT_EQ(st->frame_counter, 0);
    EXPECT_EQ(st->adaptation_sum, 0);
    EXPECT_EQ(st->saturation_hold, 0);
    EXPECT_EQ(st->divergence_count, 0);
    EXPECT_EQ(st->adapted_flag, 0);
    EXPECT_EQ(st->diff_avg_fast, 0);
    EXPECT_EQ(st->diff_avg_slow, 0);
    // Two frames, 2 * 64, as in the 128-sample case where it is 256.
    EXPECT_EQ(st->playback_fill, 128);
}

TEST(CancellerInit, SingleChannelFormIsInitMultiWithOneAndOne) {
    // The same block serves both forms. It is cleared in between, so bytes that neither form
    // writes match, and its address stays the same, so any address stored inside would match too.
    auto st = zero_block();
    qz::canceller_init(st.get(), 80, 640);
    const Bytes single = bytes_of(*st);
    *st = CancellerState{};
    qz::canceller_init_multi(st.get(), 80, 640, 1, 1);
    EXPECT_EQ(bytes_of(*st), single);
}

// The block count is the filter length divided by the frame length, rounded up: 129 taps at 128
// per block need 2 blocks, and a single tap still needs 1. The weights depend on the block count
// alone, which is why 128/129 and 80/81 share a row of values.
TEST(CancellerInit, BlockCountAndBlockWeights) {
    struct Case {
        int32_t frame_length, filter_length, blocks;
        std::vector<int16_t> weights;
    };
    const Case cases[] = {
        {128, 1, 1, {26214}},
        {128, 128, 1, {26214}},
        {128, 129, 2, {20147, 6066}},
        {80, 81, 2, {20147, 6066}},
        {128, 512, 4, {13007, 7138, 3917, 2150}},
        {64, 256, 4, {13007, 7138, 3917, 2150}},
        {128, 1024, 8, {7480, 5538, 4100, 3036, 2248, 1664, 1232, 912}},
        {80, 640, 8, {7480, 5538, 4100, 3036, 2248, 1664, 1232, 912}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "L " << c.frame_length << " filter " << c.filter_length);
        auto st = zero_block();
        qz::canceller_init(st.get(), c.frame_length, c.filter_length);
        ASSERT_EQ(st->block_count, c.blocks);
        EXPECT_EQ(std::vector<int16_t>(st->block_weights, st->block_weights + c.blocks), c.weights);
    }
    for (int32_t m = 1; m <= 8; ++m) {
        auto st = zero_block();
        // For m = 3 this is 65 taps: two full blocks of 32 and one tap more, so rounding down
        // would give 2 instead of 3.
        qz::canceller_init(st.get(), 32, 32 * m - 31);  // one tap into the last block
        ASSERT_EQ(st->block_count, m);
        int sum = 0;
        for (int j = 0; j < m; ++j) {
            if (j > 0) { EXPECT_LT(st->block_weights[j], st->block_weights[j - 1]); }
            sum += st->block_weights[j];
        }
        // The weights share out 26214, and rounding may lose up to one unit per block but must not
        // push the sum above it. With 4 blocks, 13007 + 7138 + 3917 + 2150 = 26212, inside 26210
        // to 26214.
        EXPECT_LE(sum, 26214) << "M " << m;
        EXPECT_GE(sum, 26214 - m) << "M " << m;
    }
}

TEST(CancellerInit, WindowIsSymmetricRaisedCosine) {
    for (int32_t l : {1, 4, 40, 80, 128}) {
        SCOPED_TRACE(testing::Message() << "L " << l);
        auto st = zero_block();
        qz::canceller_init(st.get(), l, l);
        const int n = 2 * l;
        for (int i = 0; i < n / 2; ++i) {
            // The mirror pairs i with n - 1 - i, whereas the ideal curve below, with period n,
            // pairs i with n - i. So only the first half is held against the formula, and the
            // second half is checked as its exact copy.
            ASSERT_EQ(st->frame_window[n - 1 - i], st->frame_window[i]) << i;
            const double ideal = 16384.0 * (1.0 - std::cos(2.0 * M_PI * i / n));
            // The Q13 phase and cosine approximations keep it within 0.1 %.
            ASSERT_NEAR(st->frame_window[i], ideal, 24.0) << i;
        }
        EXPECT_EQ(st->frame_window[0], -1);
    }
}

// ---- sample rate -----------------------------------------------------------

TEST(CancellerControl, SampleRateRecomputesDerivedConstantsOnly) {
    // The smoothing and beta values divide by the narrowed rate, but the radius is picked from the
    // full one: 29491 below 12000, 32178 below 24000, 32506 from there up. So 40000 divides by
    // -25536, giving 4194304 / -25536 = -164, and still gets the highest radius. For rate 3,
    // 4194304 / 3 = 1398101, whose low 16 bits are 21845.
    struct Case {
        int32_t rate;
        int16_t smoothing, beta_base, beta_ceiling, radius;
    };
    // L = 128: L << 15, L << 16 and L << 14 divided by the rate narrowed to 16 bits.
    const Case cases[] = {
        {8000, 524, 1048, 262, 29491},
        {16000, 262, 524, 131, 32178},
        {32000, 131, 262, 65, 32506},
        {11999, 349, 699, 174, 29491},
        {12000, 349, 699, 174, 32178},
        {23999, 174, 349, 87, 32178},
        {24000, 174, 349, 87, 32506},
        {32767, 128, 256, 64, 32506},
        {3, 21845, -21846, -21846, 29491},   // quotients wrap to 16 bits
        {1, 0, 0, 0, 29491},
        {40000, -164, -328, -82, 32506},     // divisor narrows to -25536
        {65537, 0, 0, 0, 32506},             // divisor narrows to 1
        {-1, 0, 0, 0, 29491},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate);
        auto st = zero_block();
        qz::canceller_init(st.get(), 128, 1024);
        // Taken after init, which has already set the constants for 16000, so the comparison shows
        // what the request alone changes.
        const Bytes before = bytes_of(*st);
        qz_test::diag_clear();
        int32_t value = c.rate;
        ASSERT_EQ(qz::canceller_control(st.get(), CANCELLER_SET_SAMPLE_RATE, &value), 0);
        EXPECT_TRUE(qz_test::diag_log().empty());
        EXPECT_EQ(st->sample_rate, c.rate);
        EXPECT_EQ(st->spectrum_smoothing, c.smoothing);
        EXPECT_EQ(st->beta_base, c.beta_base);
        EXPECT_EQ(st->beta_ceiling, c.beta_ceiling);
        EXPECT_EQ(st->dc_pole_radius, c.radius);

        // Only the rate and the four constants derived from it may move. Learned weights, counters
        // and the pre-emphasis coefficient must survive a change of rate.
        WriteMask mask;
        ALLOW(mask, sample_rate);
        ALLOW(mask, spectrum_smoothing);
        ALLOW(mask, beta_base);
        ALLOW(mask, beta_ceiling);
        ALLOW(mask, dc_pole_radius);
        mask.expect_unchanged(before, bytes_of(*st));

        int32_t read = 0;
        ASSERT_EQ(qz::canceller_control(st.get(), CANCELLER_GET_SAMPLE_RATE, &read), 0);
        EXPECT_EQ(read, c.rate);  // as stored, not narrowed
    }
}

TEST(CancellerControl, SampleRateWithZeroLow16BitsIsRefused) {
    // Such a rate would divide the derived constants by zero: the request is
    // reported with the rate and refused, and the block stays as it was.
    for (int32_t rate : {0, 65536, -65536, 131072, 0x7fff0000, INT32_MIN}) {
        SCOPED_TRACE(testing::Message() << "rate " << rate);
        auto st = zero_block();
        qz::canceller_init(st.get(), 128, 1024);
        const Bytes before = bytes_of(*st);
        qz_test::diag_clear();
        int32_t value = rate;
        EXPECT_EQ(qz::canceller_control(st.get(), CANCELLER_SET_SAMPLE_RATE, &value), -1);
        // The caller's value and the whole block must be untouched, so the refusal has to come
        // before the new rate is stored.
        EXPECT_EQ(value, rate);
        EXPECT_EQ(bytes_of(*st), before);
        ASSERT_EQ(qz_test::diag_log().size(), 1u);
        EXPECT_EQ(qz_test::diag_log()[0].kind, qz_test::DiagKind::warning_int);
        EXPECT_EQ(qz_test::diag_log()[0].text, qz::DIAG_UNSUPPORTED_RATE_INT);
        EXPECT_EQ(qz_test::diag_log()[0].value, rate);
    }
}

// ---- read requests ---------------------------------------------------------

TEST(CancellerControl, FrameAndResponseLengths) {
    // The response length is the block count times the frame length, not the filter length asked
    // for: 100 taps in frames of 64 take 2 blocks and report 128. A caller has to size the
    // response buffer from this value.
    struct Case {
        int32_t frame_length, filter_length, response_length;
    } cases[] = {{80, 640, 640}, {128, 1024, 1024}, {64, 100, 128}, {128, 1, 128}};
    for (const Case& c : cases) {
        auto st = zero_block();
        qz::canceller_init(st.get(), c.frame_length, c.filter_length);
        const Bytes before = bytes_of(*st);
        // The second element is a guard: each of these requests may write one 32-bit value and no
        // more.
        int32_t value[2] = {-7, -7};
        ASSERT_EQ(qz::canceller_control(st.get(), CANCELLER_GET_FRAME_LENGTH, value), 0);
        EXPECT_EQ(value[0], c.frame_length);
        ASSERT_EQ(qz::canceller_control(st.get(), CANCELLER_GET_RESPONSE_LENGTH, value), 0);
        EXPECT_EQ(value[0], c.response_length);
        EXPECT_EQ(value[1], -7);
        EXPECT_EQ(bytes_of(*st), before);
    }
}

// What the impulse-response request may write: its two working arrays and
// the transform's working memory.
WriteMask response_mask() {
    // Reading the response is therefore not a read-only operation on the block, although the
    // weights and all other state must come through unchanged.
    WriteMask mask;
    ALLOW(mask, scratch_a);
    ALLOW(mask, scratch_b);
    ALLOW(mask, transform_memory);
    return mask;
}

TEST(CancellerControl, ResponseOfFreshAndResetCancellerIsZero) {
    auto st = zero_block();
    qz::canceller_init(st.get(), 80, 640);
    // The first pass reads the state left by init, the second the state left by reset. The
    // snapshot is taken anew in each pass, because the first request may already have changed the
    // working arrays.
    for (int pass = 0; pass < 2; ++pass) {
        const Bytes before = bytes_of(*st);
        // One element more than the 640 taps, to catch a write past the end. The fill of 55 also
        // shows that the zeros are really written, not just left in place.
        std::vector<int32_t> value(80 * 8 + 1, 55);
        ASSERT_EQ(qz::canceller_control(st.get(), CANCELLER_GET_RESPONSE, value.data()), 0);
        for (int i = 0; i < 80 * 8; ++i) ASSERT_EQ(value[i], 0) << i;
        EXPECT_EQ(value[80 * 8], 55);
        response_mask().expect_unchanged(before, bytes_of(*st));
        qz::canceller_reset(st.get());
    }
}

TEST(CancellerControl, ResponseIsInverseTransformOfEachBlock) {
    // A block whose spectrum has only a DC value D (weights D in Q6 above 21
    // fraction bits) is the constant D in time: each tap reads
    // shr_round(D * 32767, 6). The rounding from Q27 goes halves upward.
    auto st = zero_block();
    qz::canceller_init(st.get(), 32, 128);  // N = 64, M = 4
    const int32_t dc[4] = {100, -250, 0, 7};
    // The DC value of each block sits at the start of its N weights, so the four blocks begin at
    // 0, 64, 128 and 192. The added part is one unit short of half of 1 << 21.
    st->adaptive_weights[0] = (100 << 21) + (1 << 20) - 1;  // rounds down to 100
    // Exactly -250.5 in units of 1 << 21, a true tie, which tells rounding halves upward (-250)
    // from rounding them away from zero (-251).
    st->adaptive_weights[64] = -251 * (1 << 21) + (1 << 20);  // rounds up to -250
    // One unit above -0.5, so it rounds to 0 and the whole block must read out as zero.
    st->adaptive_weights[128] = -(1 << 20) + 1;               // rounds to 0
    st->adaptive_weights[192] = 7 << 21;
    // Beyond the first pair's blocks nothing is read.
    for (int i = 256; i < 2048; ++i) st->adaptive_weights[i] = 123456789;
    const Bytes before = bytes_of(*st);

    std::vector<int32_t> value(32 * 4);
    ASSERT_EQ(qz::canceller_control(st.get(), CANCELLER_GET_RESPONSE, value.data()), 0);
    for (int block = 0; block < 4; ++block) {
        // For D = 100 this is 3276700 / 64 = 51198.4, read as 51198; for D = 7 it is 229369 / 64 =
        // 3583.9, read as 3584. Each block yields 32 taps, half of its 64 time samples.
        const int32_t tap = qz::shr_round(dc[block] * 32767, 6);
        for (int j = 0; j < 32; ++j) ASSERT_EQ(value[32 * block + j], tap) << block << " " << j;
    }
    response_mask().expect_unchanged(before, bytes_of(*st));
}

TEST(CancellerControl, ResponseRecoversAnImpulse) {
    // Block 1 holds the spectrum of an impulse at tap 32 (a quarter of N):
    // bin k is 50 e^(-i pi k / 2) in the Q6 spectrum, weights 50 << 21. Its
    // inverse is 50 N = 6400 at that tap, read out as 6400 * 32767 / 64, and
    // nothing elsewhere, within the transform's rounding.
    auto st = zero_block();
    qz::canceller_init(st.get(), 64, 256);  // N = 128, M = 4
    const int n = 128;
    // Weights are stored N per block but taps are read out N / 2 per block, so block 1 starts at
    // weight 128 and at tap 64.
    int32_t* block = st->adaptive_weights + n;
    const int32_t unit = 50 * (1 << 21);
    // The spectrum is packed into N reals: bin 0 first, then real and imaginary parts of bins 1 to
    // 63 in pairs, and bin 64 last. The two end bins are purely real and take one slot each.
    block[0] = unit;
    block[n - 1] = unit;  // e^(-i pi 64 / 2) = 1
    // The factor e^(-i pi k / 2) repeats every four bins as 1, -i, -1, i; the two tables hold its
    // real and imaginary parts. Bin 5, for example, uses entry 1 and gets real 0 and imaginary
    // -unit.
    const int32_t re[4] = {unit, 0, -unit, 0}, im[4] = {0, -unit, 0, unit};
    for (int k = 1; k < n / 2; ++k) {
        block[2 * k - 1] = re[k % 4];
        block[2 * k] = im[k % 4];
    }
    std::vector<int32_t> value(64 * 4);
    ASSERT_EQ(qz::canceller_control(st.get(), CANCELLER_GET_RESPONSE, value.data()), 0);
    // A unit of the transform's output becomes 32767 / 64, about 512, in the result, so the bound
    // below accepts an error of two such units. The impulse itself reads 3276700.
    const int32_t step = 512;  // one unit of the inverse transform, read out
    for (int i = 0; i < 64 * 4; ++i) {
        // Tap 32 within block 1, whose taps start at 64, so the impulse has to appear at index 96.
        const int32_t expected = (i == 64 + 32) ? qz::shr_round(6400 * 32767, 6) : 0;
        ASSERT_NEAR(value[i], expected, 2 * step) << "tap " << i;
    }
}

// ---- unknown requests, destroy ---------------------------------------------

TEST(CancellerControl, UnknownRequestsAreReportedAndChangeNothing) {
    auto st = zero_block();
    qz::canceller_init(st.get(), 128, 1024);
    qz::canceller_reset(st.get());
    const Bytes before = bytes_of(*st);
    // Codes on both sides of the accepted range and the extremes of the type; the loop below adds
    // the gaps between the known codes.
    std::vector<int32_t> codes = {-1, 30, 31, 32, 100, INT32_MIN, INT32_MAX};
    for (int32_t code = 0; code < 30; ++code) {
        // 3, 24, 25, 27 and 29 are the requests taken as known. A new request code has to be added
        // here, or this test will expect it to be refused.
        if (code != 3 && code != 24 && code != 25 && code != 27 && code != 29) codes.push_back(code);
    }
    for (int32_t code : codes) {
        SCOPED_TRACE(testing::Message() << "request " << code);
        // The log is emptied for every code, so the count of one below belongs to this request
        // alone.
        qz_test::diag_clear();
        int32_t value[4] = {11, 22, 33, 44};
        EXPECT_EQ(qz::canceller_control(st.get(), code, value), -1);
        EXPECT_EQ(value[0], 11);
        EXPECT_EQ(value[3], 44);
        ASSERT_EQ(qz_test::diag_log().size(), 1u);
        EXPECT_EQ(qz_test::diag_log()[0].kind, qz_test::DiagKind::warning_int);
        EXPECT_EQ(qz_test::diag_log()[0].text, qz::DIAG_UNKNOWN_CANCELLER_REQUEST_INT);
        EXPECT_EQ(qz_test::diag_log()[0].value, code);
        ASSERT_EQ(bytes_of(*st), before);
    }
}

TEST(CancellerDestroy, LeavesBlockUnchangedAndUsable) {
    auto st = zero_block();
    qz::canceller_init(st.get(), 64, 512);
    // The second init must give a usable canceller whatever is in the block, with no destroy
    // needed in between.
    fill_bytes(*st, 0x3c);  // whatever the block holds
    qz::canceller_init(st.get(), 64, 512);
    const Bytes before = bytes_of(*st);
    // Destroying neither clears nor frees the block; its storage belongs to st here, and the
    // request after it still reads 8 blocks * 64 = 512.
    qz::canceller_destroy(st.get());
    EXPECT_EQ(bytes_of(*st), before);
    int32_t value = 0;
    EXPECT_EQ(qz::canceller_control(st.get(), CANCELLER_GET_RESPONSE_LENGTH, &value), 0);
    EXPECT_EQ(value, 512);
}

// ---- reset -----------------------------------------------------------------

template <typename T>
void set_all(T* array, int count, T value) {
    for (int i = 0; i < count; ++i) array[i] = value;
}

TEST(CancellerReset, ClearsAdaptiveStateAndKeepsTheRest) {
    // L = 64, M = 4 (N = 128), so the cleared extents end inside the arrays.
    auto st = zero_block();
    qz::canceller_init(st.get(), 64, 256);
    const int l = 64, n = 128, m = 4;

    // Scribble over everything but the layout (L, N, M, C, K) and the
    // transform with its plans.
    std::mt19937 rng(9);
    // Random bytes in every other field make a forgotten clear visible, and the fixed seed repeats
    // the same pattern in each run. Reset gets only the block pointer, so the lengths and counts
    // it works from must stay valid.
    auto* p = reinterpret_cast<unsigned char*>(st.get());
    auto inside = [](size_t i, size_t offset, size_t bytes) { return i >= offset && i < offset + bytes; };
    for (size_t i = offsetof(CancellerState, frame_counter); i < sizeof(CancellerState); ++i) {
        // Covers mic_count and speaker_count in one range, which relies on the two being
        // neighbours in the structure.
        if (inside(i, offsetof(CancellerState, mic_count), 2 * sizeof(int32_t)) ||
            inside(i, offsetof(CancellerState, transform), sizeof(ScaledFft)) ||
            inside(i, offsetof(CancellerState, transform_memory), sizeof(st->transform_memory))) {
            continue;
        }
        p[i] = static_cast<unsigned char>(rng());
    }
    // Read after the scribble, so these are random values rather than the ones init computed; a
    // reset that recomputed the weights would be caught.
    const int16_t kept_weights[4] = {st->block_weights[0], st->block_weights[1], st->block_weights[2],
                                     st->block_weights[3]};
    const int16_t kept_leak = st->leak_ratio;
    // Lies past the first L samples, which are all that reset clears in this array.
    const int16_t kept_echo = st->last_echo_time[l + 17];

    // The reset as a list of assignments, applied to a copy.
    auto expected = std::make_unique<CancellerState>(*st);
    CancellerState& e = *expected;
    e.frame_counter = 0;
    e.divergence_count = 0;
    // Both arguments must give the same T, so the zero is spelled in the element's own type; a
    // plain 0 would not compile for the 16-bit arrays.
    set_all(e.adaptive_weights, n * m, int32_t{0});
    set_all(e.fixed_weights, n * m, int16_t{0});
    // One block more than the weights have: 128 * 5 values here, against 128 * 4.
    set_all(e.far_spectra, n * (m + 1), int16_t{0});
    set_all(e.far_power, l + 1, int32_t{0});
    set_all(e.inv_far_power, l + 1, PseudoFloat{16384, -14});
    set_all(e.err_psd_smooth, l + 1, int32_t{0});
    set_all(e.echo_psd_smooth, l + 1, int32_t{0});
    set_all(e.last_echo_time, l, int16_t{0});
    set_all(e.error_spectrum, n, int16_t{0});
    set_all(e.far_time, n, int16_t{0});
    set_all(e.dc_filter_state, 2, int32_t{0});
    // Only the first entry of each filter memory is cleared, since there is one microphone and one
    // speaker. Any further entries keep their scribbled bytes.
    e.near_preemph_mem[0] = 0;
    e.err_deemph_mem[0] = 0;
    e.far_preemph_mem[0] = 0;
    e.saturation_hold = 0;
    e.adapted_flag = 0;
    e.adaptation_sum = 0;
    e.echo_energy = PseudoFloat{16384, -14};
    e.corr_err_echo = PseudoFloat{16384, -14};
    e.diff_avg_fast = 0;
    e.diff_avg_slow = 0;
    e.diff_var_fast = PseudoFloat{0, 0};
    e.diff_var_slow = PseudoFloat{0, 0};
    set_all(e.playback_queue, 3 * l, int16_t{0});
    // The queue is cleared over three frames but counts as filled with two, so it restarts with
    // two frames of silence, the same fill that init sets.
    e.playback_fill = 2 * l;
    e.capture_started = 0;

    qz::canceller_reset(st.get());
    // Checks both directions at once: every listed field has its reset value, and every byte not
    // listed still holds what the scribble left there.
    EXPECT_EQ(bytes_of(*st), bytes_of(e));

    for (int j = 0; j < 4; ++j) EXPECT_EQ(st->block_weights[j], kept_weights[j]);
    // Unlike init, which sets the leak ratio to 0, reset leaves it alone.
    EXPECT_EQ(st->leak_ratio, kept_leak);
    EXPECT_EQ(st->last_echo_time[l + 17], kept_echo);
    EXPECT_EQ(st->playback_fill, 128);
}

}  // namespace
