// The canceller's adaptation control: divergence count and reset, filter
// selection, the first steps while unadapted, the adapted state and the leak
// estimate, each on a state set up by hand, and the frames that reach them.
#include <gtest/gtest.h>

#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "canceller/adaptation.h"
#include "canceller/canceller.h"
#include "diag_recorder.h"
#include "fixed/power_lanes.h"
#include "fixed/primitives.h"
#include "fixed/pseudo_float.h"
#include "frame_fixture.h"
#include "lane_values.h"

namespace {

using qz::FrameEnergies;

// The tests look this text up with diag_count, so it has to match the message the reset reports
// character for character.
const std::string RESET_TEXT =
    "The echo canceller started acting funny and got slapped (reset). It swears it will behave now.";

using qz_test::make_canceller;
using qz_test::Noise;

// Stops at the first element that differs. A count of zero or less gives true, and the caller must
// make sure that count elements can be read.
bool all_equal(const int16_t* x, int32_t count, int16_t value) {
    for (int32_t i = 0; i < count; ++i) {
        if (x[i] != value) return false;
    }
    return true;
}

// Compares the two fields, not the value they stand for: {16384, 1} and {8192, 2} are the same
// number but unequal here. That makes the checks bit-exact, normalisation included.
bool pf_equal(PseudoFloat a, PseudoFloat b) { return a.mantissa == b.mantissa && a.exponent == b.exponent; }

// ---- divergence ------------------------------------------------------------

TEST(Divergence, FiftyConsecutiveSuspiciousFramesReset) {
    // The diagnostic log outlives a single test. It is emptied first because the size check
    // further down counts all messages, not just resets.
    qz_test::diag_clear();
    auto state = make_canceller(128, 1024);
    // N = 256: suspicious when a quarter of the foreground error energy
    // exceeds the microphone energy by more than 40000.
    FrameEnergies bad{};
    // With a microphone energy of 1000, the quarter of 4 * 41001 is 41001 and exceeds it by 40001,
    // just over the limit. The other energies stay positive, because a negative one can reset at
    // once by a different route.
    bad.near_energy = 1000;
    bad.far_energy = 5000;
    bad.bg_echo_energy = 5000;
    bad.bg_error_energy = 5000;
    bad.fg_error_energy = 4 * 41001;
    FrameEnergies good = bad;
    // The quarter of 164003 is 41000 once the remainder is dropped, and 41000 - 1000 is exactly
    // 40000. The limit itself must not count as suspicious, so this is the largest foreground
    // error that passes.
    good.fg_error_energy = 4 * 41000 + 3;
    // 77 is a marker: any write to the output by check_divergence would show up against it.
    std::vector<int16_t> out(128, 77);

    for (int i = 1; i <= 49; ++i) {
        ASSERT_EQ(qz::check_divergence(state.get(), &bad, out.data()), 0);
        ASSERT_EQ(state->divergence_count, i);
    }
    // One good frame must clear the whole count, not merely lower it. The 49 bad frames that
    // follow bring the total to 98 without a reset, which shows that only consecutive frames add
    // up.
    ASSERT_EQ(qz::check_divergence(state.get(), &good, out.data()), 0);
    EXPECT_EQ(state->divergence_count, 0);
    for (int i = 1; i <= 49; ++i) ASSERT_EQ(qz::check_divergence(state.get(), &bad, out.data()), 0);
    EXPECT_EQ(qz_test::diag_count(RESET_TEXT), 0);

    // The count stands at 49 here, so the next bad frame is the fiftieth. These fields get
    // non-zero values first, since otherwise their being zero afterwards would prove nothing about
    // the reset.
    state->frame_counter = 99;
    state->adapted_flag = 1;
    state->adaptive_weights[5] = 12345;
    EXPECT_EQ(qz::check_divergence(state.get(), &bad, out.data()), 1);
    EXPECT_EQ(qz_test::diag_count(RESET_TEXT), 1);
    // Together with the line above, this shows that the reset message is the only one logged.
    EXPECT_EQ(qz_test::diag_log().size(), 1u);
    EXPECT_EQ(state->divergence_count, 0);
    EXPECT_EQ(state->frame_counter, 0);
    EXPECT_EQ(state->adapted_flag, 0);
    EXPECT_EQ(state->adaptive_weights[5], 0);
    EXPECT_TRUE(all_equal(out.data(), 128, 77)) << "a counted reset leaves the output as it was";
}

TEST(Divergence, NegativeEnergyResetsAtOnceWithAZeroFrame) {
    struct Row {
        const char* name;
        // A pointer to member lets each row name the energy that it makes negative, so that one
        // loop body serves all four cases.
        int32_t FrameEnergies::*field;
        bool resets;
    };
    const Row rows[] = {{"far", &FrameEnergies::far_energy, true},
                        {"background echo", &FrameEnergies::bg_echo_energy, true},
                        {"background error", &FrameEnergies::bg_error_energy, true},
                        {"foreground error", &FrameEnergies::fg_error_energy, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qz_test::diag_clear();
        auto state = make_canceller(80, 640);
        state->frame_counter = 7;
        // All the values start positive, so the -1 written next is the only possible cause of a
        // reset.
        FrameEnergies energies{5000, 5000, 5000, 5000, 100, 5000, 5000};
        energies.*row.field = -1;
        std::vector<int16_t> out(80, 77);
        EXPECT_EQ(qz::check_divergence(state.get(), &energies, out.data()), row.resets ? 1 : 0);
        EXPECT_TRUE(all_equal(out.data(), 80, row.resets ? 0 : 77));
        EXPECT_EQ(qz_test::diag_count(RESET_TEXT), row.resets ? 1 : 0);
        EXPECT_EQ(state->frame_counter, row.resets ? 0 : 7);
        // Zero in all four rows: an immediate reset does not go through the count of suspicious
        // frames, and the foreground row leaves it untouched.
        EXPECT_EQ(state->divergence_count, 0);
    }
}

TEST(Divergence, FrameWhoseEchoEstimateOverflowsEndsInAReset) {
    // A history block holding a DC of -32768 and a background weight of one
    // at its DC make the background echo estimate -32768 throughout, whose
    // energy wraps negative. The microphone is silent, so the cross-faded
    // foreground estimate would otherwise reach the output.
    qz_test::diag_clear();
    auto state = make_canceller(64, 192);
    // 192 / 64 gives three blocks. The offsets below rely on this, as index n is the DC bin of
    // block 1 and must lie inside the weights.
    ASSERT_EQ(state->block_count, 3);
    const int32_t n = state->window_length;
    state->far_spectra[0] = -32768;                  // becomes block 1 this frame
    // 2048 * 65536 is 2^27, which fits an int32_t and puts 2048 in the upper 16 bits, the part
    // that a foreground weight keeps when it is copied.
    state->adaptive_weights[n] = 2048 * 65536;       // block 1, DC
    const std::vector<int16_t> silence(64, 0);
    std::vector<int16_t> out(64, 77);
    qz::canceller_process(state.get(), silence.data(), silence.data(), out.data());

    // The marker 77 must be gone too: this reset writes a zero frame, unlike the counted one,
    // which leaves the output alone.
    EXPECT_TRUE(all_equal(out.data(), 64, 0));
    EXPECT_EQ(qz_test::diag_count(RESET_TEXT), 1);
    EXPECT_EQ(state->frame_counter, 0);
    EXPECT_EQ(state->adaptive_weights[n], 0);
    EXPECT_EQ(state->fixed_weights[n], 0);
    // Four blocks of N values are checked, one more than the filter's three, so that no old
    // far-end block survives to feed the next frame.
    EXPECT_TRUE(all_equal(state->far_spectra, 4 * n, 0));
    EXPECT_EQ(state->err_deemph_mem[0], 0);
}

// ---- filter selection --------------------------------------------------------

TEST(FilterSelection, ChoosesByEnergiesAndTheirSmoothedDifference) {
    struct Row {
        // The first three rows turn on fg - bg alone: 3000 - 1000 = 2000 is enough to copy, while
        // 2000 - 1000 = 1000 is not. In the rows where fg equals bg, the smoothed averages and
        // their variances have to decide.
        int32_t fg, bg, diff;
        int32_t avg_fast, avg_slow;
        PseudoFloat var_fast, var_slow;
        qz::FilterChoice expected;
    };
    // The value is mantissa * 2^exponent, here 2^14 * 2^40 = 2^54. Next to it the square of an
    // average of 1000 is negligible, so giving one average this variance silences it and leaves
    // the choice to the other.
    const PseudoFloat big{16384, 40};
    const Row rows[] = {
        {100000, 1000, 1000, 0, 0, qz::PF_ZERO, qz::PF_ZERO, qz::FILTER_COPY_TO_FOREGROUND},
        {3000, 1000, 1000, 0, 0, qz::PF_ZERO, qz::PF_ZERO, qz::FILTER_COPY_TO_FOREGROUND},
        {2000, 1000, 1000, 0, 0, qz::PF_ZERO, qz::PF_ZERO, qz::FILTER_KEEP},  // d^2 = fg diff
        {1000, 1000, 1000, 1000, 0, qz::PF_ONE, big, qz::FILTER_COPY_TO_FOREGROUND},
        {1000, 1000, 1000, 0, 1000, big, qz::PF_ONE, qz::FILTER_COPY_TO_FOREGROUND},
        {1000, 100000, 1000, 0, 0, qz::PF_ZERO, qz::PF_ZERO, qz::FILTER_RESTORE_BACKGROUND},
        {1000, 1000, 1000, -1000, 0, qz::PF_ONE, big, qz::FILTER_RESTORE_BACKGROUND},
        {1000, 1000, 1000, 0, -1000, big, qz::PF_ONE, qz::FILTER_RESTORE_BACKGROUND},
        {1000, 1000, 1000, 10, -10, big, big, qz::FILTER_KEEP},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "fg " << row.fg << " bg " << row.bg << " avg " << row.avg_fast << "/"
                                        << row.avg_slow);
        auto state = make_canceller(128, 1024);
        // The window is twice the frame length, and 1024 / 128 gives 8 blocks, so each weight
        // array has 2048 entries in use.
        const int32_t n = 256, weights = 8 * n;
        Noise noise{41};
        for (int32_t k = 0; k < weights; ++k) {
            // Within +-2^28 the rounded upper half stays within +-4096, so the random weights
            // never overflow. The edge cases are planted by hand below, and must be written after
            // this loop or it would overwrite them.
            state->adaptive_weights[k] = noise.next(1 << 28);
            state->fixed_weights[k] = static_cast<int16_t>(noise.next(32767));
        }
        state->adaptive_weights[0] = 0x18000;        // 1.5 rounds up to 2
        state->adaptive_weights[1] = -0x18000;       // -1.5 rounds up to -1
        state->adaptive_weights[2] = 0x7fff8000;     // rounds to 32768, kept as -32768
        // The restore scales by 65536, and -32768 * 65536 is exactly -2^31, the lowest int32_t.
        // This checks the one weight that lands on the edge of the range.
        state->fixed_weights[3] = -32768;
        for (int32_t i = 0; i < 128; ++i) {
            state->near_frame[i] = static_cast<int16_t>(noise.next(20000));
            state->error_time[i] = static_cast<int16_t>(noise.next(20000));
            // The second half of error_time carries an echo estimate, while the first half carries
            // the error itself. Equal constants in both estimates make a cross-fade between them
            // show nothing but the window weights and their rounding.
            state->error_time[128 + i] = 10000;      // foreground echo estimate
            state->echo_time[128 + i] = 10000;       // background echo estimate
        }
        // This sample and the next line form the largest possible difference, 65535, to show what
        // the recomputed error does when it leaves the 16-bit range. They replace values written
        // by the loop, so they come after it.
        state->near_frame[5] = 32767;
        state->error_time[128 + 5] = -32768;
        state->diff_avg_fast = row.avg_fast;
        state->diff_avg_slow = row.avg_slow;
        state->diff_var_fast = row.var_fast;
        state->diff_var_slow = row.var_slow;
        // select_filter works in place on the weights and time buffers, so copies taken before the
        // call are the only record of what went in.
        const std::vector<int32_t> adaptive(state->adaptive_weights, state->adaptive_weights + weights);
        const std::vector<int16_t> fixed(state->fixed_weights, state->fixed_weights + weights);
        const std::vector<int16_t> error(state->error_time, state->error_time + n);
        const std::vector<int16_t> echo(state->echo_time, state->echo_time + n);

        FrameEnergies energies{};
        energies.fg_error_energy = row.fg;
        energies.bg_error_energy = row.bg;
        energies.filter_diff_energy = row.diff;
        ASSERT_EQ(qz::select_filter(state.get(), &energies), row.expected);

        // Copying and restoring both make the two filters agree, so the statistics of their old
        // difference no longer apply and start again from zero. When the choice is to keep, they
        // must come through bit for bit.
        const bool changed = row.expected != qz::FILTER_KEEP;
        EXPECT_EQ(state->diff_avg_fast, changed ? 0 : row.avg_fast);
        EXPECT_EQ(state->diff_avg_slow, changed ? 0 : row.avg_slow);
        EXPECT_TRUE(pf_equal(state->diff_var_fast, changed ? qz::PF_ZERO : row.var_fast));
        EXPECT_TRUE(pf_equal(state->diff_var_slow, changed ? qz::PF_ZERO : row.var_slow));

        if (row.expected == qz::FILTER_COPY_TO_FOREGROUND) {
            EXPECT_EQ(state->fixed_weights[0], 2);
            EXPECT_EQ(state->fixed_weights[1], -1);
            EXPECT_EQ(state->fixed_weights[2], -32768);
            for (int32_t k = 0; k < weights; ++k) {
                ASSERT_EQ(state->fixed_weights[k], qz::narrow16(qz::shr_round(adaptive[static_cast<size_t>(k)], 16)));
            }
            // The copy goes one way: the background weights keep their full 32 bits and are not
            // rounded to match the foreground.
            EXPECT_EQ(std::vector<int32_t>(state->adaptive_weights, state->adaptive_weights + weights), adaptive);
            // Window ends: -1 and 32763 weigh 10000 and 10000.
            EXPECT_EQ(state->error_time[128], 9997);
            EXPECT_EQ(state->error_time[255], 9997);
            // Only the second half is faded. The first half, the error samples, must stay as it
            // was.
            EXPECT_EQ(std::vector<int16_t>(state->error_time, state->error_time + 128),
                      std::vector<int16_t>(error.begin(), error.begin() + 128));
            // The background filter did not change, so its error energy still holds. Compare the
            // restore branch, where it is replaced.
            EXPECT_EQ(energies.bg_error_energy, row.bg);
        } else if (row.expected == qz::FILTER_RESTORE_BACKGROUND) {
            EXPECT_EQ(state->adaptive_weights[3], INT32_MIN);
            for (int32_t k = 0; k < weights; ++k) {
                // The int16_t weight is promoted to int before the multiplication, so even -32768
                // gives a product that fits. The lower 16 bits of each restored weight are zero.
                ASSERT_EQ(state->adaptive_weights[k], fixed[static_cast<size_t>(k)] * 65536);
            }
            // With the foreground weights in place, the background echo estimate has to become the
            // foreground's, or the next steps would work with an echo that these weights did not
            // produce.
            EXPECT_EQ(std::vector<int16_t>(state->echo_time + 128, state->echo_time + 256),
                      std::vector<int16_t>(error.begin() + 128, error.end()));
            for (int32_t i = 0; i < 128; ++i) {
                // The error is rebuilt from the microphone frame and the foreground estimate, and
                // wraps to 16 bits instead of saturating.
                ASSERT_EQ(state->error_time[i], qz::narrow16(state->near_frame[i] - error[128 + static_cast<size_t>(i)]));
            }
            EXPECT_EQ(state->error_time[5], -1);  // 32767 - (-32768) wraps
            // The energy follows the weights: the background now makes the foreground's error, so
            // the caller's struct is updated for the steps that read it later in the frame.
            EXPECT_EQ(energies.bg_error_energy, row.fg);
        } else {
            // Keeping must write to none of the four buffers, so each is compared in full.
            EXPECT_EQ(std::vector<int32_t>(state->adaptive_weights, state->adaptive_weights + weights), adaptive);
            EXPECT_EQ(std::vector<int16_t>(state->fixed_weights, state->fixed_weights + weights), fixed);
            EXPECT_EQ(std::vector<int16_t>(state->error_time, state->error_time + n), error);
            EXPECT_EQ(std::vector<int16_t>(state->echo_time, state->echo_time + n), echo);
        }
    }
}

// ---- steps while unadapted ------------------------------------------------------

TEST(StepControl, FirstStepIsAQuarterOfTheEnergyRatioAndNothingWhileTheFarEndIsQuiet) {
    struct Row {
        int32_t far_energy;
        int32_t bg_error_energy;
        int32_t initial_step;
    };
    const Row rows[] = {
        {4000, 0, 0},           // at the quiet threshold of N = 256
        {4001, 0, 8192},        // the error floor 400 caps the ratio at a quarter
        {100000, 100000, 8192},
        {40000, 100000, 3277},  // 0.1
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "far " << row.far_energy << " error " << row.bg_error_energy);
        auto state = make_canceller(128, 1024);
        // A non-zero start tells adding to the sum apart from overwriting it.
        state->adaptation_sum = 1000;
        FrameEnergies energies{};
        energies.far_energy = row.far_energy;
        energies.bg_error_energy = row.bg_error_energy;
        qz::update_step_control(state.get(), &energies);
        // The floor is written back into the caller's struct, so code that runs after
        // update_step_control sees at least 400 and can divide by this energy.
        EXPECT_EQ(energies.bg_error_energy, row.bg_error_energy < 400 ? 400 : row.bg_error_energy);
        EXPECT_EQ(state->adaptation_sum, 1000 + row.initial_step);
        EXPECT_EQ(state->adapted_flag, 0);
        // Far power 1 after one update of a silent history: the step is
        // initial_step / 11 * 2^12.
        const PseudoFloat expected =
            qz::pf_shl(qz::pf_div_int32(row.initial_step, 11), 12);
        // A window of N = 256 has N / 2 + 1 = 129 bins, so the upper limit is inclusive.
        for (int32_t k = 0; k <= 128; ++k) {
            ASSERT_TRUE(pf_equal(state->inv_far_power[k], expected)) << "bin " << k;
        }
        if (row.initial_step == 8192) {
            // 8192 * 4096 / 11 is about 3050403, and 23831 * 2^7 is 3050368, the nearest below it
            // at this exponent. The literal pins the result itself, as the expected value above
            // comes from the same pseudo-float helpers as the code under test.
            EXPECT_TRUE(pf_equal(state->inv_far_power[0], PseudoFloat{23831, 7}));
        }
    }
}

TEST(StepControl, StepSumHoldsAtTheInt32MaximumInsteadOfWrapping) {
    auto state = make_canceller(128, 1024);
    FrameEnergies energies{};
    energies.far_energy = 100000;
    energies.bg_error_energy = 100000;  // a step of 8192 per frame
    // Exactly one step below the maximum, so the first call lands on it without overflowing and
    // the second would go past it. The struct can be used twice because its error energy is above
    // the floor and is not altered.
    state->adaptation_sum = 0x7fffffff - 8192;
    qz::update_step_control(state.get(), &energies);
    EXPECT_EQ(state->adaptation_sum, 0x7fffffff);  // exactly reached
    qz::update_step_control(state.get(), &energies);
    EXPECT_EQ(state->adaptation_sum, 0x7fffffff);  // and held
}

TEST(StepControl, QuietFarEndNeverAdapts) {
    auto state = make_canceller(128, 1024);
    Noise noise{43};
    std::vector<int16_t> far(128), mic(128), out(128);
    for (int f = 0; f < 300; ++f) {
        // Pre-emphasised, +-20 stays below 38: energy at most 2888 < 4000.
        for (int32_t i = 0; i < 128; ++i) {
            far[static_cast<size_t>(i)] = static_cast<int16_t>(noise.next(20));
            // The microphone is loud and carries half the far end as an echo, so there is
            // something to learn. Only the quiet far end may hold adaptation back.
            mic[static_cast<size_t>(i)] = static_cast<int16_t>(noise.next(3000) + far[static_cast<size_t>(i)] / 2);
        }
        qz::canceller_process(state.get(), mic.data(), far.data(), out.data());
        // Checked after each frame, so a failure names the first frame that added a step, not just
        // the end result.
        ASSERT_EQ(state->adaptation_sum, 0) << "frame " << f;
    }
    EXPECT_EQ(state->adapted_flag, 0);
    for (int32_t k = 0; k < 8 * 256; ++k) ASSERT_EQ(state->adaptive_weights[k], 0) << k;
    // A zero mantissa means a zero step whatever the exponent, so the exponent is not compared.
    for (int32_t k = 0; k <= 128; ++k) ASSERT_EQ(state->inv_far_power[k].mantissa, 0) << k;
}

// ---- adapted state and leak estimate --------------------------------------------

TEST(StepControl, AdaptsOnceTheStepsAddUpAndTheLeakExceedsThreePercent) {
    struct Row {
        int32_t adapted, sum;
        int16_t leak;
        int32_t echo;
        int32_t expected;
    };
    const Row rows[] = {
        {0, 8 * 32768, 984, 1000000, 0},      // the sum must exceed M in Q15
        {0, 8 * 32768 + 1, 984, 1000000, 1},
        {0, 8 * 32768 + 1, 983, 1000000, 0},  // 0.03 itself is not enough
        {0, 8 * 32768 + 1, 32767, 0, 0},      // no echo
        {1, 0, 0, 0, 1},                      // only a reset clears it
    };
    for (const Row& row : rows) {
        auto state = make_canceller(128, 1024);
        // The state is set directly instead of by running frames, so each row tests one condition
        // of update_adapted_state on its own.
        state->adapted_flag = row.adapted;
        state->adaptation_sum = row.sum;
        state->leak_ratio = row.leak;
        FrameEnergies energies{};
        energies.bg_echo_energy = row.echo;
        qz::update_adapted_state(state.get(), &energies);
        EXPECT_EQ(state->adapted_flag, row.expected) << "sum " << row.sum << " leak " << row.leak;
    }
}

TEST(StepControl, LeakRatioStaysPositive) {
    auto state = make_canceller(128, 1024);
    Noise noise{47};
    for (int f = 0; f < 200; ++f) {
        for (int32_t k = 0; k <= 128; ++k) {
            state->err_psd[k] = noise.next(1 << 24) + (1 << 24);
            // Every third frame, the first included, has no echo power at all. This drives the
            // smoothed echo terms down, where a ratio could reach zero or lose its divisor.
            state->echo_psd[k] = f % 3 == 0 ? 0 : noise.next(1 << 26) + (1 << 26);
        }
        FrameEnergies energies{};
        energies.bg_echo_energy = noise.next(1 << 20) + (1 << 20);
        // The random part is at least 0, so the added 400 keeps this energy at or above the floor
        // that update_step_control would have applied before.
        energies.bg_error_energy = noise.next(1 << 20) + (1 << 20) + 400;
        qz::update_leak_estimate(state.get(), &energies);
        ASSERT_GT(state->leak_ratio, 0) << "frame " << f;
        // Both bounds are inclusive: the correlation may equal 0.005 times the echo energy or the
        // echo energy itself. Holding it between them is what keeps the ratio above zero and at
        // most one.
        ASSERT_FALSE(qz::pf_lt(state->corr_err_echo, qz::pf_mul(qz::PF_0_005, state->echo_energy)));
        ASSERT_FALSE(qz::pf_gt(state->corr_err_echo, state->echo_energy));
    }
}

// The smoothing of the leak estimate's two power spectra and of the far-end
// power on the build's vector form against the scalar form, for every bin
// count, weight edge and bias.
TEST(StepControl, SpectrumSmoothingMatchesTheScalarForm) {
    // The standard fixes the output of mt19937 for a given seed, so a failing case comes back on
    // the next run.
    std::mt19937 rng(3);
    // Stepping through the counts one by one covers those that do not fill a whole number of
    // vectors, where the remaining bins need separate handling.
    for (int32_t count = 1; count <= CANCELLER_MAX_BINS; ++count) {
        for (int rep = 0; rep < 8; ++rep) {
            std::vector<int32_t> psd(static_cast<size_t>(count)), got(psd.size());
            for (size_t k = 0; k < psd.size(); ++k) {
                psd[k] = qz_test::power_value(rng);
                got[k] = qz_test::power_value(rng);
            }
            // The update works in place, so both forms need their own copy of the same earlier
            // spectrum.
            std::vector<int32_t> want = got;
            const int16_t rate = qz_test::int16_value(rng);
            // Both forms receive this same 16-bit weight, so a difference that does not fit 16
            // bits still gives a fair comparison.
            const int16_t keep = qz::narrow16(qz::ONE_Q15 - rate);
            // Repetitions 0, 2, 4 and 6 use the small biases 0, 1, 2 and 3, and the odd ones a
            // random power.
            const int32_t bias = rep % 2 == 0 ? rep / 2 : qz_test::power_value(rng);
            qz::psd_smooth_update_on<qz::power_lanes::VectorLanes>(keep, rate, bias, psd.data(), got.data(), count);
            qz::psd_smooth_update_on<qz::power_lanes::ScalarLanes>(keep, rate, bias, psd.data(), want.data(), count);
            ASSERT_EQ(got, want) << count << " bins, rate " << rate;
        }
    }
}

// The leak estimate's per-bin terms and smoothed spectra on the build's
// vector form against the scalar form, for every frame length, on random and
// extreme powers (deviations of 0, -2^31 and full scale included).
TEST(StepControl, LeakTermsMatchTheScalarForm) {
    std::mt19937 rng(17);
    // A frame length of L uses L + 1 bins, so the longest length allowed is one below the bin
    // limit.
    for (int32_t length = 1; length <= CANCELLER_MAX_BINS - 1; ++length) {
        auto a = make_canceller(length, 2 * length);
        for (int rep = 0; rep < 6; ++rep) {
            a->spectrum_smoothing = qz_test::int16_value(rng);
            for (int32_t k = 0; k <= length; ++k) {
                a->err_psd[k] = qz_test::power_value(rng);
                a->echo_psd[k] = qz_test::power_value(rng);
                // In about one bin in four the smoothed value equals the new power, which gives
                // the deviation of exactly 0 that random values would hardly ever produce.
                a->err_psd_smooth[k] = rng() % 4 == 0 ? a->err_psd[k] : qz_test::power_value(rng);
                a->echo_psd_smooth[k] = rng() % 4 == 0 ? a->echo_psd[k] : qz_test::power_value(rng);
            }
            // Copied after the set-up and before the first call, because leak_terms_on also
            // updates the smoothed spectra and the scalar form must start from the same ones.
            auto b = std::make_unique<CancellerState>(*a);
            PseudoFloat got[2 * CANCELLER_MAX_BINS], want[2 * CANCELLER_MAX_BINS];
            qz::leak_terms_on<qz::power_lanes::VectorLanes>(a.get(), got);
            qz::leak_terms_on<qz::power_lanes::ScalarLanes>(b.get(), want);
            for (int32_t k = 0; k <= length; ++k) {
                // Each bin yields two terms, stored side by side at 2k and 2k + 1. Only the first
                // 2 * (length + 1) entries are compared, since the arrays start uninitialised.
                ASSERT_TRUE(pf_equal(got[2 * k], want[2 * k])) << length << " bin " << k;
                ASSERT_TRUE(pf_equal(got[2 * k + 1], want[2 * k + 1])) << length << " bin " << k;
                // The smoothed spectra carry over to the next frame, so a mismatch here would
                // spread even if this frame's terms agreed.
                ASSERT_EQ(a->err_psd_smooth[k], b->err_psd_smooth[k]) << length << " bin " << k;
                ASSERT_EQ(a->echo_psd_smooth[k], b->echo_psd_smooth[k]) << length << " bin " << k;
            }
        }
    }
}

// The adapted step table on the build's vector form against the scalar
// form, for every frame length, on random and extreme powers and ratios.
TEST(StepControl, AdaptedStepTableMatchesTheScalarForm) {
    std::mt19937 rng(13);
    // All energies are zero and shared by both calls, so the tables depend only on the state and
    // the ratio drawn below.
    const FrameEnergies energies{};
    for (int32_t length = 1; length <= CANCELLER_MAX_BINS - 1; ++length) {
        auto a = make_canceller(length, 2 * length);
        auto b = make_canceller(length, 2 * length);
        for (int rep = 0; rep < 4; ++rep) {
            // The flag is set before the state is copied to b, so both forms take the path for an
            // adapted canceller.
            a->adapted_flag = 1;
            a->leak_ratio = qz_test::int16_value(rng);
            for (int32_t k = 0; k <= length; ++k) {
                a->err_psd[k] = qz_test::power_value(rng);
                a->echo_psd[k] = qz_test::power_value(rng);
                a->far_power[k] = qz_test::power_value(rng);
            }
            *b = *a;
            const int16_t ratio = qz_test::int16_value(rng);
            qz::write_step_table_on<qz::power_lanes::VectorLanes>(a.get(), &energies, ratio);
            qz::write_step_table_on<qz::power_lanes::ScalarLanes>(b.get(), &energies, ratio);
            for (int32_t k = 0; k <= length; ++k)
                ASSERT_TRUE(pf_equal(a->inv_far_power[k], b->inv_far_power[k])) << length << " bin " << k;
        }
    }
}

}  // namespace
