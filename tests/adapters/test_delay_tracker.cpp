// The delay tracker's closed loop on synthetic calls (signals/calls.h):
// clocks drifting both ways, a delay that jumps mid-call, an echo path that
// flips its polarity, silence before the far end speaks. After lock the
// echo stays put behind the line (its residual delay still to a fraction of
// a sample), the lock comes within a bounded time, and the line never jumps
// but where a move is logged (a glide starts where the line stands).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "calls.h"
#include "qzaec/delay_line.hpp"
#include "qzaec/stream.hpp"

namespace {

using qz_signals::Call;
using qz_signals::CallSetup;

struct Case {
    const char* name;
    int rate;
    double late_ms;
    double ppm;
    double speech_from_s;  // the far end silent before
    bool flip;             // the echo path's polarity flips at 8 s
    double jump_to_ms;     // the delay jumps at 10 s (0: never)
};

// What the tracker did, block by block.
struct Trace {
    std::vector<double> t, line_ms, late_ms;  // at each block's end
    std::vector<qzaec::DelayMove> moves;
    double drift_ppm = 0.0;
};

Call make(const Case& c, double seconds) {
    CallSetup setup;
    setup.sample_rate = c.rate;
    setup.seconds = seconds;
    setup.seed = 3;
    setup.late_ms = c.late_ms;
    setup.drift_ppm = c.ppm;
    setup.room_ms = 60.0;
    setup.noise_dbfs = -65.0;
    if (c.speech_from_s > 0.0) setup.far_talk = {{c.speech_from_s, seconds}};
    if (c.flip) setup.change_s = 8.0, setup.change_flips = true;
    Call call = qz_signals::make_call(setup);
    if (c.jump_to_ms > 0.0) {
        // From 10 s on, the same far end heard through a path jump_to_ms late.
        setup.late_ms = c.jump_to_ms;
        const Call later = qz_signals::make_call(setup);
        const auto from = static_cast<std::size_t>(10 * c.rate);
        std::copy(later.mic.begin() + static_cast<std::ptrdiff_t>(from), later.mic.end(),
                  call.mic.begin() + static_cast<std::ptrdiff_t>(from));
    }
    return call;
}

double late_at(const Case& c, const Call& call, std::size_t i) {
    const double jump = c.jump_to_ms > 0.0 && i >= static_cast<std::size_t>(10 * c.rate) ? c.jump_to_ms - c.late_ms : 0.0;
    return call.late_ms_at(i) + jump;
}

// The tracker alone (decisions from its estimators), or in the stream
// processor with the canceller's filter (no suppressor: only the filter counts).
template <typename Tracker>
Trace trace_of(Tracker& tracker, const Case& c, const Call& call, std::size_t block) {
    Trace trace;
    std::vector<int16_t> out(block);
    for (std::size_t at = 0; at + block <= call.size(); at += block) {
        tracker.process(std::span<const int16_t>(call.mic).subspan(at, block),
                        std::span<const int16_t>(call.speaker).subspan(at, block), out);
        trace.t.push_back(double(at + block) / c.rate);
        trace.line_ms.push_back(tracker.delay_ms());
        trace.late_ms.push_back(late_at(c, call, at + block));
    }
    trace.drift_ppm = tracker.drift_ppm();
    return trace;
}

Trace run(const Case& c, const Call& call, std::size_t block, bool with_canceller = false) {
    if (with_canceller) {
        qzaec::StreamConfig config;
        config.stream_rate = config.processing_rate = c.rate;
        config.suppress = false;
        qzaec::StreamProcessor p(config);
        Trace trace = trace_of(p, c, call, block);
        trace.moves.assign(p.delay_moves().begin(), p.delay_moves().end());
        return trace;
    }
    qzaec::DelayTrackerConfig config;
    config.sample_rate = c.rate;
    qzaec::DelayTracker tracker(config);
    Trace trace = trace_of(tracker, c, call, block);
    trace.moves.assign(tracker.moves().begin(), tracker.moves().end());
    return trace;
}

TEST(DelayTracker, HoldsTheEchoStillBehindTheLine) {
    const Case cases[] = {
        {"no drift, 16 kHz", 16000, 137.0, 0.0, 0.0, false, 0.0},
        {"+100 ppm, 8 kHz", 8000, 137.0, 100.0, 0.0, false, 0.0},
        {"-100 ppm, 16 kHz", 16000, 240.0, -100.0, 0.0, false, 0.0},
        {"+300 ppm, 16 kHz", 16000, 60.0, 300.0, 0.0, false, 0.0},
        {"-300 ppm, 8 kHz", 8000, 300.0, -300.0, 0.0, false, 0.0},
        {"polarity flip at 8 s", 16000, 137.0, 100.0, 0.0, true, 0.0},
        {"silence for 4 s", 8000, 90.0, 100.0, 4.0, false, 0.0},
        {"delay jumps 137 -> 260 ms at 10 s", 16000, 137.0, 0.0, 0.0, false, 260.0},
    };
    const double seconds = 22.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Call call = make(c, seconds);
        const std::size_t block = static_cast<std::size_t>(c.rate / 100);
        const Trace trace = run(c, call, block, true);
        const double sample_ms = 1000.0 / c.rate;

        // Locked within 1 s of the far end's first speech: the first move.
        ASSERT_FALSE(trace.moves.empty());
        const double lock_s = double(trace.moves.front().sample) / c.rate;
        EXPECT_LT(lock_s, c.speech_from_s + 1.0);

        // The line never jumps but where a move is logged (a glide starts smoothly).
        for (std::size_t k = 1; k < trace.t.size(); ++k) {
            const auto at = static_cast<std::uint64_t>(std::lround(trace.t[k] * c.rate));
            const bool logged = std::any_of(trace.moves.begin(), trace.moves.end(), [&](const qzaec::DelayMove& m) {
                return m.sample + block >= at && m.sample <= at;
            });
            if (!logged) ASSERT_LT(std::fabs(trace.line_ms[k] - trace.line_ms[k - 1]), 0.01) << "at " << trace.t[k] << " s";
        }

        // From 6 s after lock (after the jump, 8 s after it), the echo's place
        // behind the line stays within a fraction of a sample.
        const double settled = c.jump_to_ms > 0.0 ? 18.0 : lock_s + 6.0;
        double lo = 1e9, hi = -1e9;
        for (std::size_t k = 0; k < trace.t.size(); ++k) {
            if (trace.t[k] < settled) continue;
            const double residual = trace.late_ms[k] - trace.line_ms[k];
            lo = std::min(lo, residual);
            hi = std::max(hi, residual);
        }
        std::printf("  %-34s lock %.2f s, %zu move(s), drift %+6.1f ppm, residual %.3f ... %.3f ms (%.2f samples)\n",
                    c.name, lock_s, trace.moves.size(), trace.drift_ppm, lo, hi, (hi - lo) / sample_ms);
        EXPECT_LT((hi - lo) / sample_ms, 1.0);
        // Where the filter wants it: the lead, give or take what the drift moved before the glide.
        EXPECT_NEAR(0.5 * (lo + hi), 8.0, 1.5);
        EXPECT_NEAR(trace.drift_ppm, c.ppm, 8.0);
        EXPECT_EQ(trace.moves.size(), c.jump_to_ms > 0.0 ? 2u : 1u);
    }
}

// The same decisions whatever the blocks, with and without the canceller's filter.
TEST(DelayTracker, SameLineWhateverTheBlocks) {
    const Case c{"", 16000, 137.0, 300.0, 0.0, false, 0.0};
    const Call call = make(c, 8.0);
    const Trace a = run(c, call, 160), b = run(c, call, 441);
    ASSERT_EQ(a.moves.size(), b.moves.size());
    for (std::size_t k = 0; k < a.moves.size(); ++k) EXPECT_EQ(a.moves[k].sample, b.moves[k].sample);
    EXPECT_EQ(a.drift_ppm, b.drift_ppm);

    qzaec::StreamConfig config;
    config.stream_rate = config.processing_rate = 16000;
    auto stream = [&](std::size_t block) {
        qzaec::StreamProcessor p(config);
        std::vector<int16_t> out(call.size());
        for (std::size_t at = 0; at < call.size(); at += block) {
            const std::size_t n = std::min(block, call.size() - at);
            p.process(std::span<const int16_t>(call.mic).subspan(at, n), std::span<const int16_t>(call.speaker).subspan(at, n),
                      std::span<int16_t>(out).subspan(at, n));
        }
        return out;
    };
    EXPECT_EQ(stream(160), stream(333));
}

TEST(DelayTracker, RefusesSettingsOutOfRange) {
    const auto refused = [](auto edit) {
        qzaec::DelayTrackerConfig c;
        edit(c);
        EXPECT_THROW(qzaec::DelayTracker{c}, std::invalid_argument);
    };
    refused([](qzaec::DelayTrackerConfig& c) { c.interval_s = 1e300; });
    refused([](qzaec::DelayTrackerConfig& c) { c.interval_s = 0.0; });
    refused([](qzaec::DelayTrackerConfig& c) { c.interval_s = NAN; });
    refused([](qzaec::DelayTrackerConfig& c) { c.memory_s = INFINITY; });
    refused([](qzaec::DelayTrackerConfig& c) { c.echo_delay_ms = -1.0; });
    refused([](qzaec::DelayTrackerConfig& c) { c.drift_ppm = 1e9; });
    refused([](qzaec::DelayTrackerConfig& c) { c.max_delay_ms = 1e300; });
    refused([](qzaec::DelayTrackerConfig& c) { c.filter_length = std::size_t{1} << 40; });
    // The longest interval accepted makes a tracker that works.
    qzaec::DelayTrackerConfig longest;
    longest.interval_s = 3600.0;
    qzaec::DelayTracker t(longest);
    std::vector<int16_t> x(1000, 0);
    t.process(x, x, x);
    EXPECT_EQ(t.samples(), 1000u);
}

}  // namespace
