// Suppressor creation, destruction and control requests.
#include <stdint.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diag_recorder.h"
#include "diag_texts.h"
#include "suppressor/analysis.h"
#include "suppressor/band_bank.h"
#include "suppressor/suppressor.h"

namespace {

using qz::analysis_window_build;
using qz::suppressor_control;
using qz::suppressor_destroy;
using qz::suppressor_init;

// Number of bands the tests expect creation to choose. Arrays such as noise_power hold the frame's
// N bins first and these 24 band values straight after, so N + BANDS is the part in use: 152
// entries for N = 128 and 104 for N = 80.
constexpr int32_t BANDS = 24;

// Snapshot of the whole block as raw bytes, padding included. Comparing two snapshots catches a
// write to any field, even one the test does not name. The copy is for comparison only and is not
// a usable state, because the block holds pointers into itself.
std::vector<unsigned char> bytes_of(const SuppressorState& state) {
    const auto* p = reinterpret_cast<const unsigned char*>(&state);
    return std::vector<unsigned char>(p, p + sizeof state);
}

// A suppressor created on a zero-filled block.
class SuppressorControl : public ::testing::Test {
protected:
    // Frame length for the fixture's tests; the spectrum read-backs therefore fill 128 entries.
    static constexpr int32_t N = 128;
    void SetUp() override {
        suppressor_init(state.get(), N, 16000);
        // Cleared after creation, so that the log holds just what the test's own requests report
        // and the checks for an empty log or an exact count hold.
        qz_test::diag_clear();
    }
    int32_t get(int32_t request) {
        // An unlikely start value: a request that returned 0 without writing its result would show
        // up as -12345 in the caller's comparison.
        int32_t value = -12345;
        // EXPECT rather than ASSERT, since gtest's fatal assertions can only be used in functions
        // that return void.
        EXPECT_EQ(suppressor_control(state.get(), request, &value), 0) << "request " << request;
        return value;
    }
    // make_unique value-initialises the block, which gives the zero fill. Gtest builds a new
    // fixture for each test, so no setting leaks from one test to the next.
    std::unique_ptr<SuppressorState> state = std::make_unique<SuppressorState>();
};

// The attenuations read back as negative decibels although callers may set them with either sign.
// Both lengths equal the frame length, which is how a caller learns the buffer size for the
// spectrum requests.
TEST_F(SuppressorControl, DefaultsAfterCreation) {
    const struct {
        int32_t request, value;
    } defaults[] = {
        {SUPPRESSOR_GET_ONSET_PROBABILITY, 35},    {SUPPRESSOR_GET_HOLD_PROBABILITY, 20},
        {SUPPRESSOR_GET_NOISE_ATTENUATION, -15},   {SUPPRESSOR_GET_ECHO_ATTENUATION, -40},
        {SUPPRESSOR_GET_ECHO_ATTENUATION_TALK, -15}, {SUPPRESSOR_GET_NOISE_REDUCTION, 1},
        {SUPPRESSOR_GET_SPEECH_DETECTION, 0},      {SUPPRESSOR_GET_REVERB_REDUCTION, 0},
        {SUPPRESSOR_GET_POWER_LENGTH, N},          {SUPPRESSOR_GET_NOISE_LENGTH, N},
    };
    for (const auto& d : defaults) EXPECT_EQ(get(d.request), d.value) << "request " << d.request;

    // Starting from a valid non-null pointer proves that the request really writes null. This
    // request takes the address of a pointer, whereas SUPPRESSOR_LINK_CANCELLER takes the
    // canceller pointer itself.
    auto sentinel = std::make_unique<CancellerState>();
    CancellerState* linked = sentinel.get();
    EXPECT_EQ(suppressor_control(state.get(), SUPPRESSOR_GET_LINKED_CANCELLER, &linked), 0);
    EXPECT_EQ(linked, nullptr);

    // The noise estimate starts at 128 in the suppressor's units: 1 per bin.
    std::vector<int32_t> noise(N + 1, -3);
    EXPECT_EQ(suppressor_control(state.get(), SUPPRESSOR_GET_NOISE_SPECTRUM, noise.data()), 0);
    for (int32_t i = 0; i < N; ++i) EXPECT_EQ(noise[static_cast<size_t>(i)], 1) << i;
    // The extra last entry is a guard: it keeps its -3 only if the request stops after N values
    // and does not go on into the band values.
    EXPECT_EQ(noise[N], -3);
    EXPECT_TRUE(qz_test::diag_log().empty());
}

// The second creation runs on a block already in use and with another frame length and rate, so it
// must overwrite each changed setting, drop the link and take the new length instead of relying on
// a zeroed block.
TEST_F(SuppressorControl, CreatingAgainRestoresTheDefaults) {
    int32_t v = 70;
    suppressor_control(state.get(), SUPPRESSOR_SET_ONSET_PROBABILITY, &v);
    v = 3;
    suppressor_control(state.get(), SUPPRESSOR_SET_NOISE_ATTENUATION, &v);
    v = 0;
    suppressor_control(state.get(), SUPPRESSOR_SET_NOISE_REDUCTION, &v);
    auto canceller = std::make_unique<CancellerState>();
    suppressor_control(state.get(), SUPPRESSOR_LINK_CANCELLER, canceller.get());
    suppressor_init(state.get(), 64, 8000);
    EXPECT_EQ(get(SUPPRESSOR_GET_ONSET_PROBABILITY), 35);
    EXPECT_EQ(get(SUPPRESSOR_GET_NOISE_ATTENUATION), -15);
    EXPECT_EQ(get(SUPPRESSOR_GET_NOISE_REDUCTION), 1);
    EXPECT_EQ(get(SUPPRESSOR_GET_POWER_LENGTH), 64);
    EXPECT_EQ(state->linked_canceller, nullptr);
}

// Percent -> Q15 truncates, Q15 -> percent shifts: neither is a round trip.
// Out-of-range percentages are clamped and the clamp is written back.
TEST_F(SuppressorControl, ProbabilityPercentages) {
    // Worked through for 35: 35 * 32767 / 100 = 11468.45 is stored as 11468, and 11468 * 100 >> 15
    // gives 34. The default reads back as 35 because creation stores 11469, one step higher. By
    // the same route 100 becomes 32767 and reads 99, and 1 becomes 327 and reads 0.
    const struct {
        int32_t given, written_back;
        int16_t stored_q15;
        int32_t read_back;
    } cases[] = {
        {35, 35, 11468, 34}, {100, 100, 32767, 99}, {-5, 0, 0, 0},   {250, 100, 32767, 99},
        {0, 0, 0, 0},        {50, 50, 16383, 49},   {1, 1, 327, 0},  {INT32_MIN, 0, 0, 0},
    };
    for (const auto& c : cases) {
        int32_t v = c.given;
        EXPECT_EQ(suppressor_control(state.get(), SUPPRESSOR_SET_ONSET_PROBABILITY, &v), 0);
        // The caller's variable changes when the percentage is out of range: 250 comes back as 100
        // and -5 as 0. A caller that reuses the variable gets the clamped value.
        EXPECT_EQ(v, c.written_back) << c.given;
        EXPECT_EQ(state->onset_probability, c.stored_q15) << c.given;
        EXPECT_EQ(get(SUPPRESSOR_GET_ONSET_PROBABILITY), c.read_back) << c.given;

        v = c.given;
        EXPECT_EQ(suppressor_control(state.get(), SUPPRESSOR_SET_HOLD_PROBABILITY, &v), 0);
        EXPECT_EQ(v, c.written_back) << c.given;
        EXPECT_EQ(state->hold_probability, c.stored_q15) << c.given;
        EXPECT_EQ(get(SUPPRESSOR_GET_HOLD_PROBABILITY), c.read_back) << c.given;
    }
    EXPECT_EQ(state->onset_probability, 0);  // the last case: hold does not touch onset
}

TEST_F(SuppressorControl, AttenuationsAreStoredAsNegativeMagnitudes) {
    const struct {
        int32_t set, get;
        // A pointer to member lets one loop check the stored field directly as well as through the
        // matching read request, so a set and a get that were wrong in the same way could not hide
        // each other.
        int32_t SuppressorState::*field;
    } requests[] = {
        {SUPPRESSOR_SET_NOISE_ATTENUATION, SUPPRESSOR_GET_NOISE_ATTENUATION, &SuppressorState::noise_attenuation_db},
        {SUPPRESSOR_SET_ECHO_ATTENUATION, SUPPRESSOR_GET_ECHO_ATTENUATION, &SuppressorState::echo_attenuation_db},
        {SUPPRESSOR_SET_ECHO_ATTENUATION_TALK, SUPPRESSOR_GET_ECHO_ATTENUATION_TALK,
         &SuppressorState::echo_attenuation_talk_db},
    };
    // The sign of the argument is ignored: 20 and -20 both store -20. Keeping the negative
    // magnitude makes every input representable, since INT32_MIN has no positive counterpart in 32
    // bits and stays as it is.
    const struct {
        int32_t given, stored;
    } values[] = {{20, -20}, {-20, -20}, {0, 0}, {INT32_MAX, -INT32_MAX}, {INT32_MIN, INT32_MIN}};
    for (const auto& r : requests) {
        for (const auto& v : values) {
            int32_t given = v.given;
            EXPECT_EQ(suppressor_control(state.get(), r.set, &given), 0);
            EXPECT_EQ(given, v.given) << "the argument is only read";
            EXPECT_EQ((*state).*r.field, v.stored) << "request " << r.set << " with " << v.given;
            EXPECT_EQ(get(r.get), v.stored);
        }
    }
}

TEST_F(SuppressorControl, SwitchesStoreTheirValue) {
    const struct {
        int32_t set, get;
    } switches[] = {
        {SUPPRESSOR_SET_NOISE_REDUCTION, SUPPRESSOR_GET_NOISE_REDUCTION},
        {SUPPRESSOR_SET_SPEECH_DETECTION, SUPPRESSOR_GET_SPEECH_DETECTION},
        {SUPPRESSOR_SET_REVERB_REDUCTION, SUPPRESSOR_GET_REVERB_REDUCTION},
    };
    for (const auto& s : switches) {
        // The value is kept as given and not reduced to 0 or 1, so 7 and -1 must read back
        // unchanged.
        for (int32_t value : {0, 1, 7, -1}) {
            int32_t v = value;
            EXPECT_EQ(suppressor_control(state.get(), s.set, &v), 0);
            EXPECT_EQ(get(s.get), value) << "request " << s.set;
        }
    }
}

// Setting speech detection reports, every time and whatever the value;
// reading it never does.
TEST_F(SuppressorControl, SpeechDetectionReportsOnEverySet) {
    // Covers switching on, setting the same value again and switching off; each must add one
    // record, which gives the three expected below.
    for (int32_t value : {1, 1, 0}) {
        int32_t v = value;
        suppressor_control(state.get(), SUPPRESSOR_SET_SPEECH_DETECTION, &v);
    }
    ASSERT_EQ(qz_test::diag_log().size(), 3u);
    for (const auto& record : qz_test::diag_log()) {
        EXPECT_EQ(record.kind, qz_test::DiagKind::warning);
        EXPECT_EQ(record.text, qz::DIAG_SPEECH_DETECTION_SET);
    }
    qz_test::diag_clear();
    // The value is 0 because that was the last one set above. The log was emptied first, so a
    // single record here would have to come from a read.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(get(SUPPRESSOR_GET_SPEECH_DETECTION), 0);
    EXPECT_TRUE(qz_test::diag_log().empty());
}

TEST_F(SuppressorControl, LinkUnlinkAndReadBack) {
    auto canceller = std::make_unique<CancellerState>();
    // The canceller is never initialised, just filled with a pattern. Linking has to store the
    // pointer without reading meaning into the block or writing to it.
    std::memset(canceller.get(), 0x3c, sizeof(CancellerState));
    const auto* raw = reinterpret_cast<const unsigned char*>(canceller.get());
    // A copy taken before linking; raw still points at the live block, so the later memcmp
    // compares old bytes with current ones.
    const std::vector<unsigned char> before(raw, raw + sizeof(CancellerState));

    EXPECT_EQ(suppressor_control(state.get(), SUPPRESSOR_LINK_CANCELLER, canceller.get()), 0);
    CancellerState* linked = nullptr;
    EXPECT_EQ(suppressor_control(state.get(), SUPPRESSOR_GET_LINKED_CANCELLER, &linked), 0);
    EXPECT_EQ(linked, canceller.get());
    EXPECT_EQ(std::memcmp(before.data(), raw, before.size()), 0) << "linking touches the canceller";

    // A null argument is the way to unlink. The variable linked still holds the canceller's
    // address at this point, so finding null in it afterwards shows that the read request wrote
    // it.
    EXPECT_EQ(suppressor_control(state.get(), SUPPRESSOR_LINK_CANCELLER, nullptr), 0);
    EXPECT_EQ(suppressor_control(state.get(), SUPPRESSOR_GET_LINKED_CANCELLER, &linked), 0);
    EXPECT_EQ(linked, nullptr);
}

TEST_F(SuppressorControl, UnknownRequestsChangeNothing) {
    int32_t v = 33;
    // Moves one setting off its default, so that an unknown request which restored defaults would
    // change the snapshot.
    suppressor_control(state.get(), SUPPRESSOR_SET_NOISE_ATTENUATION, &v);
    const std::vector<unsigned char> before = bytes_of(*state);
    for (int32_t request : {2, 3, 6, 7, 26, 27, 30, 36, 38, 40, 42, 44, 46, 47, 100, 0x10000, INT32_MAX, -1, -46,
                            INT32_MIN}) {
        // Emptied on each pass, so the size of 1 checked below counts the report of this request
        // alone.
        qz_test::diag_clear();
        // Non-zero contents make a stray write to the argument visible, whether it stores a result
        // or clears it.
        int32_t argument[4] = {11, 22, 33, 44};
        EXPECT_EQ(suppressor_control(state.get(), request, argument), -1) << request;
        EXPECT_EQ(argument[0], 11);
        EXPECT_EQ(argument[1], 22);
        EXPECT_TRUE(bytes_of(*state) == before) << "request " << request << " changed the block";
        ASSERT_EQ(qz_test::diag_log().size(), 1u);
        EXPECT_EQ(qz_test::diag_log()[0].kind, qz_test::DiagKind::warning_int);
        EXPECT_EQ(qz_test::diag_log()[0].text, qz::DIAG_UNKNOWN_SUPPRESSOR_REQUEST_INT);
        // The report carries the request number unchanged, negative and extreme values included.
        EXPECT_EQ(qz_test::diag_log()[0].value, request);
    }
}

TEST_F(SuppressorControl, AcceptedRequestsTouchNothing) {
    const std::vector<unsigned char> before = bytes_of(*state);
    // These requests succeed but have no effect: unlike an unknown request they return 0 and log
    // nothing, and the argument is neither read into the block nor written.
    for (int32_t request : {10, 11, 12, 13}) {
        int32_t argument = 4321;
        EXPECT_EQ(suppressor_control(state.get(), request, &argument), 0) << request;
        EXPECT_EQ(argument, 4321) << request;
    }
    EXPECT_TRUE(bytes_of(*state) == before);
    EXPECT_TRUE(qz_test::diag_log().empty());
}

// The spectrum read-backs copy N bins and no more; the noise estimate is
// rounded down from its 128-times scale, the probability shifted to percent.
TEST_F(SuppressorControl, SpectraAndProbabilityReadBack) {
    for (int32_t i = 0; i < N + BANDS; ++i) {
        state->frame_power[i] = 1000 * i - 5;
        // The read-back adds half a unit and shifts: (v + 64) >> 7. An even i gives 128 * i + 127,
        // which shifts down to i; an odd i gives 128 * (i + 1), which becomes i + 1. The two cases
        // sit on either side of the rounding point.
        state->noise_power[i] = 128 * i + 63 + (i % 2);  // i at an odd index rounds up
    }
    std::vector<int32_t> out(N + 1, -77);
    EXPECT_EQ(suppressor_control(state.get(), SUPPRESSOR_GET_POWER_SPECTRUM, out.data()), 0);
    for (int32_t i = 0; i < N; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], 1000 * i - 5);
    EXPECT_EQ(out[N], -77);
    EXPECT_EQ(suppressor_control(state.get(), SUPPRESSOR_GET_NOISE_SPECTRUM, out.data()), 0);
    for (int32_t i = 0; i < N; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], i + (i % 2));
    EXPECT_EQ(out[N], -77);

    state->noise_power[0] = INT32_MAX;  // the rounding wraps rather than overflows
    EXPECT_EQ(suppressor_control(state.get(), SUPPRESSOR_GET_NOISE_SPECTRUM, out.data()), 0);
    // INT32_MAX + 64 wraps to INT32_MIN + 63, and the arithmetic shift by 7 rounds that down to
    // -16777216, the same as INT32_MIN >> 7.
    EXPECT_EQ(out[0], INT32_MIN >> 7);

    const struct {
        int16_t q15;
        int32_t percent;
    } probabilities[] = {{0, 0}, {16384, 50}, {32767, 99}, {11469, 35}, {-32768, -100}};
    for (const auto& p : probabilities) {
        state->speech_probability = p.q15;
        EXPECT_EQ(get(SUPPRESSOR_GET_SPEECH_PROBABILITY), p.percent) << p.q15;
    }
}

// Destruction neither frees nor clears the block: the memory stays with the caller, here the
// unique_ptr, and the settings can still be read afterwards.
TEST(SuppressorDestroy, LeavesTheBlockUnchanged) {
    auto state = std::make_unique<SuppressorState>();
    suppressor_init(state.get(), 80, 8000);
    int32_t v = 1;
    suppressor_control(state.get(), SUPPRESSOR_SET_SPEECH_DETECTION, &v);
    const std::vector<unsigned char> before = bytes_of(*state);
    suppressor_destroy(state.get());
    EXPECT_TRUE(bytes_of(*state) == before);
    EXPECT_EQ(suppressor_control(state.get(), SUPPRESSOR_GET_SPEECH_DETECTION, &v), 0);
    EXPECT_EQ(v, 1);
}

// Creation sets what it owns and leaves the per-frame fields as the block
// holds them.
TEST(SuppressorInit, SetsItsFieldsAndLeavesTheRest) {
    constexpr int32_t N = 80;
    constexpr unsigned char FILL = 0x5a;
    auto state = std::make_unique<SuppressorState>();
    // A non-zero fill separates fields that creation writes from those it skips; on a zeroed
    // block, a field set to 0 would look the same as one left alone.
    std::memset(state.get(), FILL, sizeof(SuppressorState));
    // True while each byte of the range still holds the fill. It works on bytes, so it serves
    // scalars and whole arrays of any element type.
    auto untouched = [&](const void* field, size_t bytes) {
        const auto* p = static_cast<const unsigned char*>(field);
        for (size_t k = 0; k < bytes; ++k) {
            if (p[k] != FILL) return false;
        }
        return true;
    };
    suppressor_init(state.get(), N, 8000);

    EXPECT_EQ(state->frame_length, N);
    EXPECT_EQ(state->bin_count, N);
    EXPECT_EQ(state->sample_rate, 8000);
    EXPECT_EQ(state->band_count, BANDS);
    // The defaults are rounded to the nearest Q15 value, 0.35 * 32768 = 11468.8 to 11469 and 0.2 *
    // 32768 = 6553.6 to 6554, while the set requests truncate. Setting 35 explicitly therefore
    // stores 11468, not this value.
    EXPECT_EQ(state->onset_probability, 11469);
    EXPECT_EQ(state->hold_probability, 6554);
    EXPECT_EQ(state->adapt_count, 0);
    EXPECT_EQ(state->minimum_age, 0);
    EXPECT_EQ(state->last_speech_flag, 0);
    // These arrays are filled for the 80 bins and the 24 bands after them, whereas the arrays in
    // the next loop are set for the bins alone.
    for (int32_t i = 0; i < N + BANDS; ++i) {
        ASSERT_EQ(state->noise_power[i], 128);
        ASSERT_EQ(state->prev_clean_power[i], 1);
        ASSERT_EQ(state->speech_gain[i], 32767);
        ASSERT_EQ(state->prior_snr[i], 256);
        ASSERT_EQ(state->post_snr[i], 256);
    }
    for (int32_t i = 0; i < N; ++i) {
        ASSERT_EQ(state->speech_presence[i], 1);
        ASSERT_EQ(state->analysis_history[i], 0);
        ASSERT_EQ(state->synthesis_overlap[i], 0);
    }
    // The first entry past each initialised range must keep the fill, so creation has to stop at
    // the current frame length and may not clear the arrays to their full capacity.
    EXPECT_TRUE(untouched(&state->noise_power[N + BANDS], sizeof(int32_t)));
    EXPECT_TRUE(untouched(&state->speech_presence[N], sizeof(int32_t)));
    EXPECT_TRUE(untouched(&state->analysis_history[N], sizeof(int16_t)));

    CriticalBandBank bank{};
    // A reference bank built from the same band count, rate and bin count; creation must give the
    // block an equal one. The comparison stops at N bins, so it does not depend on what lies
    // beyond them.
    qz::band_bank_create(&bank, BANDS, 8000, N);
    for (int32_t i = 0; i < N; ++i) {
        ASSERT_EQ(state->bands.lower_band[i], bank.lower_band[i]);
        ASSERT_EQ(state->bands.upper_weight[i], bank.upper_weight[i]);
        ASSERT_EQ(state->bands.lower_weight[i], bank.lower_weight[i]);
    }
    EXPECT_EQ(state->bands.band_count, BANDS);
    EXPECT_EQ(state->bands.bin_count, N);

    int16_t window[2 * SUPPRESSOR_MAX_FRAME_LENGTH];
    // The window spans two frames, 160 samples here. The local buffer has room for the longest
    // frame, but only the first 2 * N entries are built and compared.
    analysis_window_build(window, 2 * N);
    EXPECT_EQ(std::memcmp(window, state->analysis_window, sizeof(int16_t) * 2 * N), 0);

    // Both plans in the block's own transform memory, one 2048-byte slot each.
    EXPECT_EQ(state->transform.transform_size, 2 * N);
    // The plans are pointers into this same block. A byte-wise copy of the block would still point
    // at the original's transform memory, so a state has to stay where it was created.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(state->transform.forward_plan), state->transform_memory);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(state->transform.inverse_plan),
              state->transform_memory + QZAEC_PLAN_SLOT_BYTES);

    // Creation leaves the working arrays from here on with whatever the block held before, over
    // their full size. Code that reads one of them before a frame has written it sees the old
    // contents, zero only if the caller zeroed the block.
    EXPECT_TRUE(untouched(state->work_frame, sizeof state->work_frame));
    EXPECT_TRUE(untouched(state->work_spectrum, sizeof state->work_spectrum));
    EXPECT_TRUE(untouched(state->frame_power, sizeof state->frame_power));
    EXPECT_TRUE(untouched(state->applied_gain, sizeof state->applied_gain));
    EXPECT_TRUE(untouched(state->floor_gain, sizeof state->floor_gain));
    EXPECT_TRUE(untouched(state->smooth_power, sizeof state->smooth_power));
    EXPECT_TRUE(untouched(state->power_minimum, sizeof state->power_minimum));
    EXPECT_TRUE(untouched(state->minimum_candidate, sizeof state->minimum_candidate));
    EXPECT_TRUE(untouched(state->smooth_prior_snr, sizeof state->smooth_prior_snr));
    EXPECT_TRUE(untouched(state->echo_power, sizeof state->echo_power));
    EXPECT_TRUE(untouched(state->echo_residual, sizeof state->echo_residual));
    // The same holds for these scalars: a speech probability requested before any frame has run
    // reports what was left in the memory.
    EXPECT_TRUE(untouched(&state->speech_probability, sizeof state->speech_probability));
    EXPECT_TRUE(untouched(&state->normalise_shift, sizeof state->normalise_shift));
}

}  // namespace
