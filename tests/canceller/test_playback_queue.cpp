// Buffered playback/capture and the residual-echo estimate.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "canceller/canceller.h"
#include "canceller/kernels.h"
#include "diag_recorder.h"
#include "diag_texts.h"
#include "fft/scaled_fft.h"
#include "fixed/primitives.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Frame = std::vector<int16_t>;


// Copies the whole object representation, padding included, so comparing two copies reveals a
// change in any field without naming the fields. Memory reached through a pointer would not be
// part of it.
Bytes bytes_of(const CancellerState& st) {
    const auto* p = reinterpret_cast<const unsigned char*>(&st);
    return Bytes(p, p + sizeof st);
}

// Writes a copy from bytes_of back into a state. The loop runs over the length of the copy, so the
// bytes must come from a CancellerState and not from anything longer.
void restore(CancellerState& st, const Bytes& bytes) {
    auto* p = reinterpret_cast<unsigned char*>(&st);
    for (size_t i = 0; i < bytes.size(); ++i) p[i] = bytes[i];
}

// Init comes first because it sets the sizes; reset then leaves the state the tests start from,
// with two frames of silence already queued.
std::unique_ptr<CancellerState> new_canceller(int32_t frame_length, int32_t filter_length) {
    auto st = std::make_unique<CancellerState>();
    qz::canceller_init(st.get(), frame_length, filter_length);
    qz::canceller_reset(st.get());
    return st;
}

// Gives the texts in log order and drops the kind of each report. The log accumulates, so tests
// call diag_clear just before the call they want to check.
std::vector<std::string> reports() {
    std::vector<std::string> texts;
    for (const auto& r : qz_test::diag_log()) texts.push_back(r.text);
    return texts;
}

// The fill counts samples, not frames: with a frame length of 4, a fill of 8 means two queued
// frames. Samples past the fill are left out.
Frame queue_of(const CancellerState& st) {
    return Frame(st.playback_queue, st.playback_queue + st.playback_fill);
}

Frame concat(std::initializer_list<Frame> frames) {
    Frame all;
    for (const Frame& f : frames) all.insert(all.end(), f.begin(), f.end());
    return all;
}

// ---- queue -----------------------------------------------------------------

class QueueL4 : public testing::Test {
protected:
    std::unique_ptr<CancellerState> st = new_canceller(4, 4);
    const Frame mic = {1200, -300, 45, 9000};
    // The frames differ from each other, so a queue that mixes up order or repeats the wrong frame
    // cannot compare equal.
    const Frame a = {1, 2, 3, 4}, b = {-5, 6, -7, 8}, c = {900, -900, 901, -901}, d = {42, 42, 42, 42};

    // A capture runs the frame procedure on exactly the oldest queued frame:
    // the block ends as the frame procedure leaves it with that frame, apart
    // from the queue, which then holds expected_queue.
    void expect_capture_of(const Frame& oldest, const Frame& expected_queue) {
        // Kept so that the same starting state can be replayed through canceller_process after the
        // capture has changed it.
        const Bytes before = bytes_of(*st);
        Frame out(4, 0);
        qz_test::diag_clear();
        qz::canceller_capture(st.get(), mic.data(), out.data());
        EXPECT_TRUE(reports().empty());
        EXPECT_EQ(queue_of(*st), expected_queue);
        const Bytes after = bytes_of(*st);

        restore(*st, before);
        // Set by hand because the replay calls canceller_process directly, while the capture path
        // marks the start itself; without it the byte comparison could differ in this field.
        st->capture_started = 1;
        Frame reference(4, 0);
        qz::canceller_process(st.get(), mic.data(), oldest.data(), reference.data());
        // Only the samples within the new fill are written. When {b, b, c} shrinks to {b, c}, 8
        // samples are set and the last 4 keep what they held.
        for (size_t i = 0; i < expected_queue.size(); ++i) st->playback_queue[i] = expected_queue[i];
        st->playback_fill = static_cast<int32_t>(expected_queue.size());
        EXPECT_EQ(out, reference);
        EXPECT_EQ(bytes_of(*st), after);
    }
};

TEST_F(QueueL4, SequenceAfterReset) {
    const Frame zeros(4, 0);

    // Playback before any capture is dropped.
    qz_test::diag_clear();
    qz::canceller_playback(st.get(), a.data());
    EXPECT_EQ(reports(), std::vector<std::string>{qz::DIAG_FIRST_PLAYBACK_DISCARDED});
    // The discarded frame leaves the fill at the 8 samples, two frames of 4, that reset put there.
    EXPECT_EQ(st->playback_fill, 8);
    EXPECT_EQ(queue_of(*st), concat({zeros, zeros}));

    // Two captures process the two frames of silence the queue starts with.
    expect_capture_of(zeros, zeros);
    EXPECT_EQ(st->playback_fill, 4);
    expect_capture_of(zeros, {});
    EXPECT_EQ(st->playback_fill, 0);

    // An empty queue passes the microphone through and touches nothing else.
    {
        const Bytes before = bytes_of(*st);
        Frame out(4, 0);
        qz_test::diag_clear();
        qz::canceller_capture(st.get(), mic.data(), out.data());
        EXPECT_EQ(reports(), std::vector<std::string>{qz::DIAG_NO_PLAYBACK_FRAME});
        EXPECT_EQ(out, mic);
        EXPECT_EQ(bytes_of(*st), before);
    }

    // The next playback queues its frame twice.
    qz_test::diag_clear();
    // The queue is empty here but captures have already begun, so this playback is not discarded.
    // Queuing b twice brings the fill from 0 to 8, the same two-frame delay as after reset.
    qz::canceller_playback(st.get(), b.data());
    EXPECT_EQ(reports(), std::vector<std::string>{qz::DIAG_PLAYBACK_AUTO_FILL});
    EXPECT_EQ(st->playback_fill, 8);
    EXPECT_EQ(queue_of(*st), concat({b, b}));

    // 2L is accepted, 3L is full.
    qz_test::diag_clear();
    qz::canceller_playback(st.get(), c.data());
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(queue_of(*st), concat({b, b, c}));
    {
        const Bytes before = bytes_of(*st);
        qz_test::diag_clear();
        // The fill is 12, three frames of 4, so d is refused as a whole and not even a counter in
        // the state may move.
        qz::canceller_playback(st.get(), d.data());
        EXPECT_EQ(reports(), std::vector<std::string>{qz::DIAG_PLAYBACK_QUEUE_FULL});
        EXPECT_EQ(bytes_of(*st), before);
    }

    // Captures take the oldest frame and move the rest to the front.
    expect_capture_of(b, concat({b, c}));
    expect_capture_of(b, c);
    expect_capture_of(c, {});
}

// Each round takes one frame and adds one, so the queue stays at two frames and capture f sees far
// frame f - 2. Capture must come first, since a playback before the first capture would be
// dropped.
TEST(PlaybackQueue, StrictAlternationEqualsProcessWithTwoFramesDelay) {
    // A noise-like far end through a fixed echo path, some near-end noise.
    constexpr int l = 64, frames = 400;
    std::mt19937 rng(21);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<int16_t> far(l * frames);
    // Clamped before the cast, as a rare large draw would not fit in 16 bits.
    for (auto& x : far) x = static_cast<int16_t>(std::lround(std::clamp(3000.0 * noise(rng), -32000.0, 32000.0)));
    std::vector<double> path(200);
    for (size_t k = 0; k < path.size(); ++k) path[k] = 0.4 * std::exp(-0.03 * static_cast<double>(k)) * noise(rng);
    std::vector<int16_t> mic(far.size());
    for (size_t i = 0; i < mic.size(); ++i) {
        double echo = 0;
        // The test k <= i stops the convolution at the start of the signal, where no earlier far
        // samples exist.
        for (size_t k = 0; k < path.size() && k <= i; ++k) echo += path[k] * far[i - k];
        mic[i] = static_cast<int16_t>(std::lround(std::clamp(echo + 30.0 * noise(rng), -32768.0, 32767.0)));
    }

    auto buffered = new_canceller(l, 256);
    auto direct = new_canceller(l, 256);
    const Frame silence(l, 0);
    int differing = 0;
    for (int f = 0; f < frames; ++f) {
        // capture, then playback of the frame played meanwhile.
        Frame out_buffered(l), out_direct(l);
        qz::canceller_capture(buffered.get(), &mic[f * l], out_buffered.data());
        qz::canceller_playback(buffered.get(), &far[f * l]);
        // Frames 0 and 1 get the silence queued by reset; frame 2 is the first to get real
        // playback, far frame 0.
        const int16_t* delayed = f >= 2 ? &far[(f - 2) * l] : silence.data();
        qz::canceller_process(direct.get(), &mic[f * l], delayed, out_direct.data());
        ASSERT_EQ(out_buffered, out_direct) << "frame " << f;
        ASSERT_EQ(buffered->playback_fill, 2 * l);
        // Counts samples the canceller altered. Two instances that both passed the microphone
        // through would also agree, so more than 12800 of the 25600 samples must differ.
        for (int i = 0; i < l; ++i) differing += out_direct[i] != mic[f * l + i];
    }
    EXPECT_GT(differing, frames * l / 2);  // the canceller did work on these frames
}

// ---- residual echo ---------------------------------------------------------

class ResidualEcho : public testing::Test {
protected:
    static constexpr int l = 64, n = 128;
    std::unique_ptr<CancellerState> st = new_canceller(l, 256);

    // Writes the removed echo straight into the state, so no frames need to be run. A fractional
    // bins value places the tone between two transform bins, and an amplitude of 0 clears the
    // echo.
    void set_echo_tone(double bins, double amplitude) {
        for (int i = 0; i < n; ++i) {
            st->last_echo_time[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * bins * i / n)));
        }
    }
    std::vector<int32_t> residual(int32_t length = 0) {
        // One slot more than the 65 expected values, filled with a marker that shows a write past
        // the end.
        std::vector<int32_t> r(l + 2, -77);
        qz::canceller_residual_echo(st.get(), r.data(), length);
        EXPECT_EQ(r[l + 1], -77);  // exactly L + 1 values
        r.pop_back();
        return r;
    }
    // The bin powers of the windowed removed echo, before the leak gain.
    std::vector<int32_t> windowed_power() {
        // Repeats the expected steps with the library's own kernels: window in Q15, forward
        // transform, then power per bin. Results can therefore be compared exactly, without a
        // tolerance.
        int16_t time[n], spectrum[n];
        for (int i = 0; i < n; ++i) {
            time[i] = qz::narrow16(qz::mul16_q15(st->last_echo_time[i], st->frame_window[i]));
        }
        qz::scaled_fft_forward(&st->transform, time, spectrum);
        std::vector<int32_t> power(l + 1);
        qz::packed_power_spectrum(spectrum, power.data(), n);
        return power;
    }
};

TEST_F(ResidualEcho, ZeroLeakOrZeroEchoGivesZeros) {
    set_echo_tone(10.5, 12000);
    st->leak_ratio = 0;
    EXPECT_EQ(residual(), std::vector<int32_t>(l + 1, 0));
    set_echo_tone(0, 0);
    st->leak_ratio = 32767;
    EXPECT_EQ(residual(), std::vector<int32_t>(l + 1, 0));
}

TEST_F(ResidualEcho, LeakGainDoublesUpToOne) {
    set_echo_tone(7.25, 9000);
    // Computed once for all cases, because the leak ratio does not enter before the gain.
    const std::vector<int32_t> power = windowed_power();
    struct Case {
        // The gain is twice the leak, limited to the 16-bit maximum: 16383 gives 32766, but 16384
        // would give 32768 and so becomes 32767.
        int16_t leak, gain;
    } cases[] = {{1, 2}, {8000, 16000}, {16383, 32766}, {16384, 32767}, {32767, 32767}};
    for (const Case& c : cases) {
        st->leak_ratio = c.leak;
        const std::vector<int32_t> r = residual();
        for (int k = 0; k <= l; ++k) ASSERT_EQ(r[k], qz::mul16x32_q15(c.gain, power[k])) << c.leak << " bin " << k;
    }
    // The length argument is not read.
    EXPECT_EQ(residual(0), residual(1000));
}

TEST_F(ResidualEcho, WindowedSpectrumOfAToneIsConcentratedAtItsBin) {
    // A tone between bins: without the window its power would leak into
    // every bin; with it, bins four or more away hold almost nothing.
    set_echo_tone(20.5, 16000);
    st->leak_ratio = 16384;
    const std::vector<int32_t> r = residual();
    const int32_t peak = std::max(r[20], r[21]);
    // Also keeps the limit below meaningful: with a peak above 1000000, peak / 1000 is at least
    // 1000 and not a rounded-down zero.
    EXPECT_GT(peak, 1000000);
    for (int k = 0; k <= l; ++k) {
        if (k < 17 || k > 24) { ASSERT_LT(r[k], peak / 1000) << "bin " << k; }
    }
}

TEST_F(ResidualEcho, DoesNotChangeTheNextOutput) {
    auto plain = new_canceller(l, 256);
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> dist(-6000, 6000);
    Frame far(l), mic(l), out_plain(l), out_queried(l);
    std::vector<int32_t> r(l + 1);
    for (int f = 0; f < 150; ++f) {
        for (int i = 0; i < l; ++i) {
            far[i] = static_cast<int16_t>(dist(rng));
            // Far and mic must be filled in the same loop. At i = 0 the index is 61, which still
            // holds the previous frame's sample, so the echo is a true delay of 3 samples across
            // frame borders.
            mic[i] = static_cast<int16_t>(far[(i + l - 3) % l] / 2 + dist(rng) / 50);
        }
        qz::canceller_process(plain.get(), mic.data(), far.data(), out_plain.data());
        qz::canceller_process(st.get(), mic.data(), far.data(), out_queried.data());
        ASSERT_EQ(out_queried, out_plain) << "frame " << f;
        // Queried on one instance only and after the comparison, so any state it disturbed would
        // show up in the next frame's output.
        qz::canceller_residual_echo(st.get(), r.data(), l);
    }
}

}  // namespace
