// The canceller's frame data path: the output of an unadapted canceller, the
// rotating weight constraint, the saturation holds, the output clamp, the
// echo history and the legacy entry point.
#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "canceller/canceller.h"
#include "canceller/kernels.h"
#include "fixed/primitives.h"
#include "frame_fixture.h"

namespace {

// Feeds whole frames to canceller_process and checks the output samples and the state left behind.
// Expected outputs are built from the same primitives the canceller uses, such as the notch run
// separately from zero memory, so the comparisons are exact. Most tests first run a few frames of
// noise with a synthetic echo, then set up one special frame and observe it. Whether the weights
// were updated is read from the gradient buffer, which has to be marked right before the frame in
// question.
struct Config {
    int32_t frame_length;
    int32_t filter_length;
};

// Filters of eight, eight and four blocks, with one frame length that is not a power of two.
constexpr Config CONFIGS[] = {{128, 1024}, {80, 640}, {64, 256}};

using qz_test::make_canceller;
using qz_test::Noise;

// Microphone frame: a two-tap echo of the loudspeaker frame plus noise.
std::vector<int16_t> echo_of(const std::vector<int16_t>& far, Noise& noise) {
    std::vector<int16_t> mic(far.size());
    for (size_t i = 0; i < far.size(); ++i) {
        // The first sample has no predecessor in the frame and uses 0; the tail of the previous
        // frame is not carried over. At an amplitude of 8000 the echo stays below about 4300, so
        // the cast loses nothing.
        const int32_t previous = i > 0 ? far[i - 1] : 0;
        mic[i] = static_cast<int16_t>(far[i] / 3 - previous / 5 + noise.next(20));
    }
    return mic;
}

// Runs frames of noise and its echo to leave the canceller mid-adaptation.
void run_echo_frames(CancellerState* state, Noise& noise, int frames) {
    const int32_t length = state->frame_length;
    std::vector<int16_t> out(static_cast<size_t>(length));
    for (int f = 0; f < frames; ++f) {
        // The far end is drawn before the microphone noise. Two cancellers given generators with
        // equal seeds therefore see identical frames.
        const std::vector<int16_t> far = noise.frame(length, 8000);
        const std::vector<int16_t> mic = echo_of(far, noise);
        qz::canceller_process(state, mic.data(), far.data(), out.data());
    }
}

// ---- an unadapted canceller passes the notched microphone ------------------

TEST(CancelFrame, FirstFrameAfterResetIsTheNotchedMicrophone) {
    for (const Config& config : CONFIGS) {
        SCOPED_TRACE(testing::Message() << "L " << config.frame_length);
        auto state = make_canceller(config.frame_length, config.filter_length);
        Noise noise{7};
        // Leaves learned weights, history and filter memories behind, so the test fails if
        // canceller_reset forgets one that affects the output.
        run_echo_frames(state.get(), noise, 40);
        qz::canceller_reset(state.get());

        // A DC offset and noise on the microphone, with a loud far end.
        const std::vector<int16_t> mic = noise.frame(config.frame_length, 12000, 3000);
        const std::vector<int16_t> far = noise.frame(config.frame_length, 8000);
        std::vector<int16_t> out(mic.size());
        qz::canceller_process(state.get(), mic.data(), far.data(), out.data());

        std::vector<int16_t> notched(mic.size());
        // Zero memory matches the notch of a canceller that has just been reset.
        int32_t memory[2] = {0, 0};
        qz::dc_reject_notch(mic.data(), state->dc_pole_radius, notched.data(), config.frame_length, memory, 1);
        // The filters are empty when the output is formed, so the loud far end adds nothing, and
        // the de-emphasis undoes the pre-emphasis bit for bit.
        EXPECT_EQ(out, notched);
    }
}

TEST(CancelFrame, SilentFarEndPassesTheNotchedMicrophoneOnEveryFrame) {
    // With no far-end signal no filter ever holds anything, so the
    // pre-emphasis and de-emphasis cancel exactly over the whole stream.
    const Config config{80, 640};
    auto state = make_canceller(config.frame_length, config.filter_length);
    Noise noise{11};
    const int frames = 30;
    // One continuous stream cut into frames, 30 * 80 = 2400 samples, so that the frame borders
    // fall inside the signal.
    const std::vector<int16_t> mic = noise.frame(config.frame_length * frames, 14000, -2500);
    const std::vector<int16_t> far(static_cast<size_t>(config.frame_length), 0);
    std::vector<int16_t> out(mic.size());
    for (int f = 0; f < frames; ++f) {
        const size_t at = static_cast<size_t>(f * config.frame_length);
        qz::canceller_process(state.get(), mic.data() + at, far.data(), out.data() + at);
    }
    std::vector<int16_t> notched(mic.size());
    int32_t memory[2] = {0, 0};
    // The reference runs over the whole stream in a single call. Equality therefore also shows
    // that the notch, pre-emphasis and de-emphasis memories carry over correctly between frames.
    qz::dc_reject_notch(mic.data(), state->dc_pole_radius, notched.data(), config.frame_length * frames, memory, 1);
    EXPECT_EQ(out, notched);
}

// ---- weight constraint -------------------------------------------------------

TEST(CancelFrame, ConstraintRotatesOverTheBlocksAfterTheFirst) {
    // With a silent far end and a silent microphone the update, the filters'
    // outputs and the selection change nothing, so the only weights a frame
    // changes are those of the constrained blocks.
    const int32_t frame_length = 64;
    auto state = make_canceller(frame_length, 3 * frame_length);
    ASSERT_EQ(state->block_count, 3);
    const int32_t n = state->window_length;
    Noise noise{3};
    for (int32_t k = 0; k < 3 * n; ++k) {
        // Random spectra do not satisfy the constraint, so applying it visibly alters a block. The
        // largest magnitude, 30000 * 2048, stays well inside int32.
        state->adaptive_weights[k] = static_cast<int32_t>(noise.next(30000)) * 2048;
    }
    const std::vector<int16_t> silence(static_cast<size_t>(frame_length), 0);
    std::vector<int16_t> out(silence.size());

    struct Row {
        int32_t frame_counter;     // after the increment
        bool constrained[3];
    };
    // Block 0 is constrained on each frame and one of the other two in turn. With two blocks to
    // rotate over, an odd counter picks block 2 and an even one block 1.
    const Row rows[] = {{1, {true, false, true}},
                        {2, {true, true, false}},
                        {3, {true, false, true}},
                        {4, {true, true, false}}};
    for (const Row& row : rows) {
        // Taken anew for each frame, because the changes add up over the rows.
        const std::vector<int32_t> before(state->adaptive_weights, state->adaptive_weights + 3 * n);
        qz::canceller_process(state.get(), silence.data(), silence.data(), out.data());
        ASSERT_EQ(state->frame_counter, row.frame_counter);
        for (int32_t j = 0; j < 3; ++j) {
            const std::vector<int32_t> block(state->adaptive_weights + j * n, state->adaptive_weights + (j + 1) * n);
            const std::vector<int32_t> old_block(before.begin() + j * n, before.begin() + (j + 1) * n);
            EXPECT_EQ(block != old_block, row.constrained[j])
                << "frame " << row.frame_counter << " block " << j;
        }
    }
}

// ---- saturation hold ---------------------------------------------------------

// A value the weight update never leaves in the gradient.
constexpr int32_t GRADIENT_SENTINEL = 0x5a5a5a5a;

// Has to be called directly before the frame under test, since an earlier frame that updates the
// weights overwrites the marks.
void mark_gradient(CancellerState* state) {
    for (int32_t k = 0; k < state->window_length; ++k) state->gradient[k] = GRADIENT_SENTINEL;
}

// True when the last frame skipped the weight update.
bool update_was_held(const CancellerState* state) {
    for (int32_t k = 0; k < state->window_length; ++k) {
        // A single overwritten value is enough to show that the update ran; a held update leaves
        // the whole window untouched.
        if (state->gradient[k] != GRADIENT_SENTINEL) return false;
    }
    return true;
}

TEST(CancelFrame, RawMicrophoneBeyond31999HoldsTheNextUpdate) {
    struct Row {
        int16_t peak;
        bool held;
    };
    // Both signs on both sides of the limit: a magnitude of 32000 counts as overload, 31999 does
    // not.
    const Row rows[] = {{32000, true}, {-32000, true}, {31999, false}, {-31999, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "peak " << row.peak);
        auto state = make_canceller(128, 1024);
        Noise noise{5};
        run_echo_frames(state.get(), noise, 3);

        // A quiet microphone around the peak, so that its conditioned value
        // stays within range.
        std::vector<int16_t> far = noise.frame(128, 8000);
        // With neighbours within 200, the pre-emphasis moves the peak by less than 200, to at most
        // about 32200. That keeps the conditioned overload, which would hold this same frame, out
        // of the test.
        std::vector<int16_t> mic = noise.frame(128, 200);
        mic[60] = row.peak;
        std::vector<int16_t> out(mic.size());
        mark_gradient(state.get());
        qz::canceller_process(state.get(), mic.data(), far.data(), out.data());
        EXPECT_FALSE(update_was_held(state.get())) << "the overloaded frame itself adapts";
        // The raw overload is stored as a hold of one frame, which the next call uses up.
        EXPECT_EQ(state->saturation_hold, row.held ? 1 : 0);

        far = noise.frame(128, 8000);
        // An ordinary frame: whether it is held depends only on what the previous one left behind.
        mic = echo_of(far, noise);
        mark_gradient(state.get());
        qz::canceller_process(state.get(), mic.data(), far.data(), out.data());
        EXPECT_EQ(update_was_held(state.get()), row.held);
        EXPECT_EQ(state->saturation_hold, 0);
    }
}

TEST(CancelFrame, ConditionedMicrophoneOverloadHoldsThisFrameOnly) {
    auto state = make_canceller(128, 1024);
    Noise noise{9};
    run_echo_frames(state.get(), noise, 3);
    // Alternating +-31000 stays below the raw threshold, but its
    // pre-emphasis passes 32767.
    std::vector<int16_t> mic(128);
    // Each sample has the opposite sign of the one before, so the pre-emphasis adds the
    // magnitudes: with a coefficient near 0.9 the result is close to 59000.
    for (size_t i = 0; i < mic.size(); ++i) mic[i] = i % 2 ? int16_t{-31000} : int16_t{31000};
    std::vector<int16_t> far = noise.frame(128, 8000);
    std::vector<int16_t> out(mic.size());
    mark_gradient(state.get());
    qz::canceller_process(state.get(), mic.data(), far.data(), out.data());
    // In contrast to the raw overload, the hold takes effect at once, since the clipped samples
    // are already part of this frame's error.
    EXPECT_TRUE(update_was_held(state.get()));
    // No hold is left over, and the following frame adapts again.
    EXPECT_EQ(state->saturation_hold, 0);

    far = noise.frame(128, 8000);
    mic = echo_of(far, noise);
    mark_gradient(state.get());
    qz::canceller_process(state.get(), mic.data(), far.data(), out.data());
    EXPECT_FALSE(update_was_held(state.get()));
}

TEST(CancelFrame, LoudspeakerOverloadHoldsTheUpdateForBlockCountPlusOneFrames) {
    // Three and eight blocks, to show that the length of the hold follows the filter and is not a
    // fixed number.
    for (const Config& config : {Config{64, 192}, Config{128, 1024}}) {
        auto state = make_canceller(config.frame_length, config.filter_length);
        const int32_t blocks = state->block_count;
        SCOPED_TRACE(testing::Message() << "M " << blocks);
        Noise noise{13};
        run_echo_frames(state.get(), noise, 3);

        // 32767 right after -32768 pre-emphasises to about 62258. The raw
        // microphone overload in the same frame does not shorten the hold.
        std::vector<int16_t> far = noise.frame(config.frame_length, 8000);
        far[20] = -32768;
        far[21] = 32767;
        std::vector<int16_t> mic = echo_of(far, noise);
        // On its own this would hold just one frame. It must not overwrite the longer hold set by
        // the loudspeaker.
        mic[30] = 32000;
        std::vector<int16_t> out(mic.size());
        // Frame 0 is the overloaded one. With three blocks, frames 0 to 3 are held while the
        // counter reads 3, 2, 1, 0, and frame 4 adapts again.
        for (int32_t frame = 0; frame <= blocks + 1; ++frame) {
            mark_gradient(state.get());
            qz::canceller_process(state.get(), mic.data(), far.data(), out.data());
            const bool expect_held = frame <= blocks;
            EXPECT_EQ(update_was_held(state.get()), expect_held) << "frame " << frame;
            EXPECT_EQ(state->saturation_hold, expect_held ? blocks - frame : 0) << "frame " << frame;
            // Replaced only after the call, so the overloaded frame is processed exactly once and
            // the remaining passes get normal input.
            far = noise.frame(config.frame_length, 8000);
            mic = echo_of(far, noise);
        }
    }
}

// ---- output ----------------------------------------------------------------

TEST(CancelFrame, OutputClampsWhileTheDeemphasisMemoryKeepsTheLowBits) {
    // An unadapted canceller's output is the de-emphasised conditioned
    // microphone; a de-emphasis memory of -32768 drives the first sample
    // below the int16 range.
    auto state = make_canceller(128, 1024);
    Noise noise{17};
    std::vector<int16_t> mic = noise.frame(128, 300);
    // Same sign as the memory set below, so that the two add up beyond the int16 range.
    mic[0] = -10000;
    const std::vector<int16_t> far = noise.frame(128, 8000);
    std::vector<int16_t> out(mic.size());
    state->err_deemph_mem[0] = -32768;
    qz::canceller_process(state.get(), mic.data(), far.data(), out.data());

    const int16_t coef = state->preemph_coef;
    // near_frame holds the conditioned microphone of the frame just processed, which is what the
    // de-emphasis of an unadapted canceller works on.
    const int32_t first = state->near_frame[0] + qz::mul16_r15(-32768, coef);
    // Guards the setup: without an overflow in the first sample the checks below would not tell
    // clamping from wrapping.
    ASSERT_LT(first, -32768);
    EXPECT_EQ(out[0], -32768);
    // The memory keeps the unclamped sum cut to 16 bits. A first sum of -39000, for example, goes
    // out as -32768 but is remembered as 26536, so the second sample is pushed up instead of down.
    const int32_t second = state->near_frame[1] + qz::mul16_r15(qz::narrow16(first), coef);
    EXPECT_EQ(out[1], qz::sat16(second));
    // Rules out that the clamped output was fed back, which would give a clearly different second
    // sample.
    EXPECT_NE(out[1], qz::sat16(state->near_frame[1] + qz::mul16_r15(-32768, coef)));
}

// ---- echo history ------------------------------------------------------------

TEST(CancelFrame, EchoHistoryKeepsItsSecondHalfUntilAdapted) {
    auto state = make_canceller(128, 1024);
    Noise noise{19};
    // Random values in the second half make it possible to see where they move and whether they
    // are overwritten.
    for (int32_t i = 0; i < 128; ++i) state->last_echo_time[128 + i] = static_cast<int16_t>(noise.next(5000));
    const std::vector<int16_t> kept(state->last_echo_time + 128, state->last_echo_time + 256);
    for (int f = 0; f < 5; ++f) {
        run_echo_frames(state.get(), noise, 1);
        // A precondition of the checks: once adapted, the second half would receive new data.
        ASSERT_EQ(state->adapted_flag, 0);
        // Each frame moves the second half into the first. As the second half is not refilled,
        // both hold the same samples from the first frame on.
        EXPECT_EQ(std::vector<int16_t>(state->last_echo_time, state->last_echo_time + 128), kept);
        EXPECT_EQ(std::vector<int16_t>(state->last_echo_time + 128, state->last_echo_time + 256), kept);
    }
}

TEST(CancelFrame, AdaptedEchoHistoryReadsTheMicrophoneAfterTheOutput) {
    // Two identical adapted cancellers; one writes its output over the
    // microphone frame, so the removed echo it stores is zero.
    auto separate = make_canceller(128, 1024);
    auto in_place = make_canceller(128, 1024);
    for (CancellerState* state : {separate.get(), in_place.get()}) {
        // The generator restarts from the same seed for each canceller, so both reach the same
        // state.
        Noise noise{23};
        run_echo_frames(state, noise, 20);
        // Set by hand, since twenty frames need not be enough to adapt. It turns on the storing of
        // the removed echo.
        state->adapted_flag = 1;
    }
    Noise noise{29};
    for (int f = 0; f < 3; ++f) {
        const std::vector<int16_t> far = noise.frame(128, 8000);
        const std::vector<int16_t> mic = echo_of(far, noise);
        // Read before the call, because the frame shifts this half into the first one.
        const std::vector<int16_t> previous(separate->last_echo_time + 128, separate->last_echo_time + 256);

        std::vector<int16_t> out(mic.size());
        qz::canceller_process(separate.get(), mic.data(), far.data(), out.data());
        std::vector<int16_t> buffer = mic;
        // Input and output share one buffer, so the microphone samples are gone once the output is
        // written.
        qz::canceller_process(in_place.get(), buffer.data(), far.data(), buffer.data());

        EXPECT_EQ(buffer, out);
        std::vector<int16_t> removed(mic.size());
        // The removed echo is the raw microphone minus the final output, reduced to 16 bits with
        // wrapping.
        for (size_t i = 0; i < mic.size(); ++i) removed[i] = qz::narrow16(mic[i] - out[i]);
        EXPECT_EQ(std::vector<int16_t>(separate->last_echo_time, separate->last_echo_time + 128), previous);
        EXPECT_EQ(std::vector<int16_t>(separate->last_echo_time + 128, separate->last_echo_time + 256), removed);
        // The subtraction reads the overwritten microphone frame and so takes the output from
        // itself. Storing the echo before writing the output would break this expectation.
        EXPECT_EQ(std::vector<int16_t>(in_place->last_echo_time + 128, in_place->last_echo_time + 256),
                  std::vector<int16_t>(128, 0));
    }
}

// ---- legacy entry ------------------------------------------------------------

TEST(CancelFrame, LegacyEntryGivesExactlyTheOutputOfProcess) {
    auto direct = make_canceller(80, 640);
    auto legacy = make_canceller(80, 640);
    Noise noise{31};
    std::vector<int16_t> out_direct(80), out_legacy(80);
    // A long run, so that a small difference in state has time to grow into one in the output.
    for (int f = 0; f < 300; ++f) {
        const std::vector<int16_t> far = noise.frame(80, 8000);
        const std::vector<int16_t> mic = echo_of(far, noise);
        qz::canceller_process(direct.get(), mic.data(), far.data(), out_direct.data());
        qz::canceller_cancel_legacy(legacy.get(), mic.data(), far.data(), out_legacy.data());
        ASSERT_EQ(out_direct, out_legacy) << "frame " << f;
    }
    // Eight blocks of 160 values. The weights and the adaptation state are compared too, since
    // equal outputs alone could hide states that are about to drift apart.
    const int32_t weights = direct->block_count * direct->window_length;
    EXPECT_EQ(std::vector<int32_t>(direct->adaptive_weights, direct->adaptive_weights + weights),
              std::vector<int32_t>(legacy->adaptive_weights, legacy->adaptive_weights + weights));
    EXPECT_EQ(direct->adapted_flag, legacy->adapted_flag);
    EXPECT_EQ(direct->leak_ratio, legacy->leak_ratio);
}

}  // namespace
