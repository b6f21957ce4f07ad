// libspa-aec-qzaec loaded as module-echo-cancel loads it (spa_host.h): the
// factory and interface, the standard synthetic call through init/run at 16
// and 48 kHz in the server's quanta and in the blocks the plugin names,
// against the C library's own result on the same call; refusals with their
// log lines; settings changed while running.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "calls.h"
#include "measure.h"
#include "qzaec/qzaec.hpp"
#include "signals.h"
#include "spa_host.h"

namespace {

using qz_spa_test::Aec;
using qz_spa_test::Library;
using qz_spa_test::RecordingLog;

// The plugin of this build tree, or the one QZ_SPA_PLUGIN_PATH names (an
// installed copy).
const Library& plugin() {
    static const Library library(std::getenv("QZ_SPA_PLUGIN_PATH") ? std::getenv("QZ_SPA_PLUGIN_PATH")
                                                                    : QZ_SPA_PLUGIN);
    return library;
}

const spa_handle_factory* aec_factory() { return plugin().factory(SPA_NAME_AEC); }

std::vector<float> to_float(const std::vector<int16_t>& x) {
    std::vector<float> y(x.size());
    std::transform(x.begin(), x.end(), y.begin(), [](int16_t v) { return v / 32768.0f; });
    return y;
}

// The standard synthetic call at a rate: far-end speech through a room
// (30 ms from loudspeaker to microphone, early reflections and a diffuse
// tail), near-end hiss, and near-end speech over the far end in the last
// quarter. int16 samples, as a device delivers them.
struct Call {
    int rate;
    std::vector<int16_t> mic, far, near;
    std::size_t double_talk;
};

Call make_call(int rate, double seconds, uint32_t seed) {
    const auto n = static_cast<std::size_t>(rate * seconds);
    const std::vector<double> far = qz_signals::speech_like(rate, n, seed, 120.0);
    const std::vector<double> near = qz_signals::speech_like(rate, n, seed + 1, 210.0);
    const std::vector<double> echo = qz_signals::through(qz_signals::make_room(rate, 30.0, seed + 2), far);
    Call c{rate, std::vector<int16_t>(n), std::vector<int16_t>(n), std::vector<int16_t>(n), n * 3 / 4};
    uint32_t noise = seed;
    const auto clamp16 = [](double v) { return static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0))); };
    for (std::size_t i = 0; i < n; ++i) {
        noise = noise * 1103515245u + 12345u;
        const double hiss = 60.0 * (static_cast<double>(noise >> 16) / 32768.0 - 1.0);
        c.near[i] = clamp16(i >= c.double_talk ? 0.5 * near[i] : 0.0);
        c.far[i] = clamp16(far[i]);
        c.mic[i] = clamp16(echo[i] + c.near[i] + hiss);
    }
    return c;
}

// What the tests measure on a call, the output lagging the input by lag
// samples: the echo removed while only the far end talks (the second and
// third quarter, after a quarter to adapt), and the near-end speech kept
// in the double talk of the last quarter (the output's projection on it).
struct Result {
    double echo_reduction_db;
    double near_gain_db;
};

double energy(std::span<const float> x) {
    double s = 0.0;
    for (float v : x) s += double(v) * v;
    return s;
}

double correlation(const std::vector<float>& out, const std::vector<float>& near, std::size_t from,
                   std::size_t to, std::size_t lag) {
    double s = 0.0;
    for (std::size_t i = from; i < to && i + lag < out.size(); ++i) s += double(out[i + lag]) * near[i];
    return s;
}

Result measure(const Call& call, const std::vector<float>& out, std::size_t lag) {
    const std::vector<float> mic = to_float(call.mic), near = to_float(call.near);
    const std::size_t n = mic.size(), q = n / 4, far_to = call.double_talk;
    const double in = energy(std::span(mic).subspan(q, far_to - q));
    const double left = energy(std::span(out).subspan(q + lag, far_to - q));
    const std::size_t talk_from = call.double_talk + static_cast<std::size_t>(call.rate) / 4, talk_to = n - lag;
    const double projection = correlation(out, near, talk_from, talk_to, lag) /
                              energy(std::span(near).subspan(talk_from, talk_to - talk_from));
    return {10.0 * std::log10(in / left), 20.0 * std::log10(projection)};
}

// The C library on the 16 kHz call, frame by frame through the checked API:
// the chain the plugin runs, at the plugin's default settings.
Result c_library_result(const Call& call) {
    qzaec::SuppressorConfig sc;
    sc.speech_detection = true;
    qzaec::Chain chain(qzaec::CancellerConfig{.sample_rate = 16000, .frame_ms = 8, .tail_ms = 64}, sc);
    const std::size_t l = 128;
    std::vector<int16_t> out(call.mic.size(), 0);
    for (std::size_t at = 0; at + l <= out.size(); at += l) {
        chain.process(std::span(call.mic).subspan(at, l), std::span(call.far).subspan(at, l),
                      std::span(out).subspan(at, l));
    }
    return measure(call, to_float(out), l);
}

TEST(SpaAecPlugin, LoadsAsPipeWireLoadsIt) {
    const spa_handle_factory* factory = aec_factory();
    ASSERT_NE(factory, nullptr) << "no " SPA_NAME_AEC " factory";
    EXPECT_EQ(plugin().factory("audio.aec.other"), nullptr);
    const spa_interface_info* info = nullptr;
    uint32_t index = 0;
    ASSERT_EQ(spa_handle_factory_enum_interface_info(factory, &info, &index), 1);
    EXPECT_STREQ(info->type, SPA_TYPE_INTERFACE_AUDIO_AEC);
    EXPECT_EQ(spa_handle_factory_enum_interface_info(factory, &info, &index), 0);

    Aec aec(factory);  // empty support list: no log
    void* other = nullptr;
    EXPECT_EQ(spa_handle_get_interface(aec.handle(), SPA_TYPE_INTERFACE_Log, &other), -ENOENT);
    EXPECT_STREQ(aec.aec()->name, "qzaec");
    std::vector<float> block(256, 0.0f);
    EXPECT_EQ(aec.run(block.data(), block.data(), block.data(), 256), -EIO) << "run before init";
    // The block the module is to hand run(): 1024 samples by default, named
    // as a latency at the graph's rate; none in the quantum mode.
    ASSERT_EQ(aec.init({{"qzaec.blocks", "quantum"}}, 48000), 0);
    EXPECT_EQ(aec.aec()->latency, nullptr);
    ASSERT_EQ(aec.init({}, 48000), 0);
    ASSERT_NE(aec.aec()->latency, nullptr);
    EXPECT_STREQ(aec.aec()->latency, "1024/48000");
    ASSERT_EQ(aec.init({{"qzaec.block_length", "2048"}}, 44100), 0);
    EXPECT_STREQ(aec.aec()->latency, "2048/44100");
    ASSERT_EQ(aec.init({}, 48000), 0);
    EXPECT_EQ(spa_audio_aec_activate(aec.aec()), 0);
    EXPECT_EQ(aec.run(block.data(), block.data(), block.data(), 256), 0);
    EXPECT_EQ(spa_audio_aec_deactivate(aec.aec()), 0);
    EXPECT_EQ(spa_audio_aec_enum_props(aec.aec(), 0, nullptr), -ENOTSUP) << "version-1 methods only";
}

struct CallCase {
    uint32_t rate;
    uint32_t quantum;  // 0: blocks of the latency the plugin names
};

class SpaAecCall : public testing::TestWithParam<CallCase> {};

TEST_P(SpaAecCall, RemovesTheEchoAndKeepsTheNearEnd) {
    const CallCase c = GetParam();
    static const Result reference = c_library_result(make_call(16000, 8.0, 13));
    const Call call = make_call(static_cast<int>(c.rate), 8.0, 13);
    const std::vector<float> mic = to_float(call.mic), far = to_float(call.far);

    RecordingLog log;
    Aec aec(aec_factory(), {log.support()});
    ASSERT_EQ(aec.init({{"qzaec.blocks", c.quantum ? "quantum" : "fixed"}}, c.rate), 0) << log.all();
    unsigned named = 0, denom = 0;
    if (c.quantum) {
        EXPECT_EQ(aec.aec()->latency, nullptr);
    } else {
        ASSERT_EQ(std::sscanf(aec.aec()->latency, "%u/%u", &named, &denom), 2);
        EXPECT_EQ(denom, c.rate);
    }
    const std::size_t block = c.quantum ? c.quantum : named;
    std::vector<float> out(mic.size(), 1.0f);
    for (std::size_t at = 0; at < mic.size(); at += block) {
        const auto n = static_cast<uint32_t>(std::min(block, mic.size() - at));
        ASSERT_EQ(aec.run(mic.data() + at, far.data() + at, out.data() + at, n), 0);
    }
    // The plugin's latency: log line, and where the near-end speech comes out.
    std::size_t latency = 0;
    for (const auto& line : log.lines()) {
        if (auto p = line.find("output "); p != std::string::npos) latency = std::stoul(line.substr(p + 7));
    }
    ASSERT_GT(latency, 0u) << log.all();
    if (!c.quantum) EXPECT_EQ(named, std::min(1024u, c.rate / 20));
    const std::vector<float> near = to_float(call.near);
    const std::size_t talk = call.double_talk;
    std::size_t best = 0;
    for (std::size_t lag = latency - 8; lag <= latency + 8; ++lag) {
        if (correlation(out, near, talk, mic.size() - 16, lag) > correlation(out, near, talk, mic.size() - 16, best)) {
            best = lag;
        }
    }
    EXPECT_NEAR(double(best), double(latency), 2.0);  // the peak of low-pass speech is broad

    const Result r = measure(call, out, latency);
    std::printf("  %u Hz, blocks of %zu: echo reduced by %.1f dB (C library %.1f), near end %+.2f dB (C library %+.2f)\n",
                c.rate, block, r.echo_reduction_db, reference.echo_reduction_db, r.near_gain_db, reference.near_gain_db);
    EXPECT_GT(r.echo_reduction_db, reference.echo_reduction_db - 6.0);
    EXPECT_GT(r.near_gain_db, reference.near_gain_db - 1.0);
    EXPECT_LT(r.near_gain_db, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Quanta, SpaAecCall,
                         testing::Values(CallCase{16000, 128}, CallCase{16000, 256}, CallCase{16000, 1024},
                                         CallCase{16000, 0}, CallCase{48000, 128}, CallCase{48000, 256},
                                         CallCase{48000, 1024}, CallCase{48000, 0}),
                         [](const auto& info) {
                             return std::to_string(info.param.rate) + "Hz_" +
                                    (info.param.quantum ? std::to_string(info.param.quantum) : std::string("named"));
                         });

TEST(SpaAecPlugin, RefusesWithALogLine) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> args;
        uint32_t rate, channels;
        int result;
        const char* line;
    } cases[] = {
        {"stereo", {}, 48000, 2, -ENOTSUP, "set audio.channels = 1"},
        {"no rate", {}, 0, 1, -EINVAL, "no sample rate"},
        {"10 ms frames at 16 kHz", {{"qzaec.frame_ms", "10"}}, 48000, 1, -EINVAL,
         "frame_ms 10 (160 samples at 16000 Hz) is outside"},
        {"a typing error", {{"qzaec.tial_ms", "64"}}, 48000, 1, -EINVAL, "qzaec.tial_ms = \"64\": unknown setting"},
        {"not a number", {{"qzaec.tail_ms", "long"}}, 48000, 1, -EINVAL, "qzaec.tail_ms = \"long\": not a number"},
        {"attenuation above 0 dB", {{"qzaec.noise_attenuation_db", "15"}}, 48000, 1, -EINVAL,
         "qzaec.noise_attenuation_db = \"15\": outside -60 ... 0 dB"},
        // Each would have hung run() or cost it its quantum (the interval
        // converted to a sample count of 0, or of 1).
        {"interval 1e300 s", {{"qzaec.track_interval_s", "1e300"}}, 48000, 1, -EINVAL,
         "qzaec.track_interval_s = \"1e300\": outside 0.1 ... 60 s"},
        {"interval 2e15 s", {{"qzaec.track_interval_s", "2e15"}}, 48000, 1, -EINVAL, "outside 0.1 ... 60 s"},
        {"interval 1e-9 s", {{"qzaec.track_interval_s", "1e-9"}}, 48000, 1, -EINVAL, "outside 0.1 ... 60 s"},
        {"interval inf", {{"qzaec.track_interval_s", "inf"}}, 48000, 1, -EINVAL, "not a finite number"},
        {"interval nan", {{"qzaec.track_interval_s", "nan"}}, 48000, 1, -EINVAL, "not a finite number"},
        {"delay line of 1e12 ms", {{"qzaec.max_delay_ms", "1e12"}}, 48000, 1, -EINVAL, "outside 0 ... 2000 ms"},
        {"delay beyond the line", {{"qzaec.echo_delay_ms", "900"}}, 48000, 1, -EINVAL,
         "echo_delay_ms 900 is outside 0 ... 500 ms (max_delay_ms), or -1 (not known)"},
        {"the old delay key", {{"qzaec.delay_ms", "40"}}, 48000, 1, -EINVAL,
         "qzaec.delay_ms = \"40\": delay_ms is no longer a setting: echo_delay_ms is how late the echo arrives"},
        {"a fractional rate", {{"qzaec.rate", "44100.7"}}, 48000, 1, -EINVAL,
         "qzaec.rate = \"44100.7\": not a whole number (allowed 1000 ... 32767 Hz)"},
        {"a rate beyond int", {{"qzaec.rate", "1e10"}}, 48000, 1, -EINVAL, "outside 1000 ... 32767 Hz"},
        {"a fractional frame", {{"qzaec.frame_length", "12.5"}}, 48000, 1, -EINVAL, "not a whole number"},
        {"a fractional attenuation", {{"qzaec.echo_attenuation_db", "-15.5"}}, 48000, 1, -EINVAL, "not a whole number"},
        {"trailing space", {{"qzaec.tail_ms", "64 "}}, 48000, 1, -EINVAL, "not a number"},
        {"empty", {{"qzaec.tail_ms", ""}}, 48000, 1, -EINVAL, "qzaec.tail_ms = \"\": not a number"},
        {"a flag as a word", {{"qzaec.suppress", "yes"}}, 48000, 1, -EINVAL, "not true or false"},
        {"a mode", {{"qzaec.delay", "auto"}}, 48000, 1, -EINVAL, "qzaec.delay = \"auto\": not one of track, fixed"},
        {"a block mode", {{"qzaec.blocks", "2"}}, 48000, 1, -EINVAL, "not one of quantum, fixed"},
        {"the graph's rate as a setting", {{"qzaec.stream_rate", "8000"}}, 48000, 1, -EINVAL, "unknown setting"},
        {"a block the module's 100 ms rings cannot take with a quantum", {{"qzaec.block_length", "2401"}}, 48000, 1,
         -EINVAL, "qzaec.block_length = 2401: expected 1 ... 2400 samples"},
        {"a negative block", {{"qzaec.block_length", "-1"}}, 16000, 1, -EINVAL,
         "qzaec.block_length = -1: expected 1 ... 800 samples"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingLog log;
        Aec aec(aec_factory(), {log.support()});
        EXPECT_EQ(aec.init(c.args, c.rate, c.channels), c.result);
        ASSERT_EQ(log.lines().size(), 1u) << log.all();
        EXPECT_NE(log.lines()[0].find(c.line), std::string::npos) << log.lines()[0];
    }
    // At the edges, and the graph's rate at the ends of the range, the plugin runs.
    const std::map<std::string, std::string> edges[] = {
        {{"qzaec.track_interval_s", "0.1"}},
        {{"qzaec.track_interval_s", "60"}},
        {{"qzaec.max_delay_ms", "2000"}, {"qzaec.echo_delay_ms", "2000"}},
        {{"qzaec.rate", "1000"}, {"qzaec.noise_attenuation_db", "-60"}, {"qzaec.echo_attenuation_db", "0"}},
        {{"qzaec.processing_rate", "32000"}, {"qzaec.frame_length", "128"}, {"qzaec.filter_length", "1024"}},
    };
    for (const auto& args : edges) {
        SCOPED_TRACE(args.begin()->first + " = " + args.begin()->second);
        Aec aec(aec_factory());
        ASSERT_EQ(aec.init(args, 48000), 0);
        std::vector<float> mic(1024, 0.1f), far(1024, 0.1f), out(1024);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(aec.run(mic.data(), far.data(), out.data(), 1024), 0);
    }
    // Settings of other families (a peer's, say) are left alone.
    Aec aec(aec_factory());
    EXPECT_EQ(aec.init({{"webrtc.gain_control", "true"}}, 48000), 0);
}

TEST(SpaAecPlugin, SetPropsTakesEffectAtTheNextRun) {
    const Call call = make_call(48000, 2.0, 5);
    const std::vector<float> mic = to_float(call.mic), far = to_float(call.far);
    const auto through = [&](Aec& aec) {
        std::vector<float> out(mic.size());
        for (std::size_t at = 0; at + 480 <= mic.size(); at += 480) {
            EXPECT_EQ(aec.run(mic.data() + at, far.data() + at, out.data() + at, 480), 0);
        }
        return out;
    };
    Aec plain(aec_factory()), changed(aec_factory());
    ASSERT_EQ(plain.init({{"qzaec.suppress", "false"}, {"qzaec.delay", "fixed"}}, 48000), 0);
    ASSERT_EQ(changed.init({{"qzaec.delay", "fixed"}}, 48000), 0);
    EXPECT_EQ(changed.set_props({{"qzaec.frame_ms", "10"}}), -EINVAL);  // refused: no change
    ASSERT_EQ(changed.set_props({{"qzaec.suppress", "false"}}), 0);
    EXPECT_EQ(through(changed), through(plain));
    // A stream that starts again starts afresh.
    ASSERT_EQ(spa_audio_aec_activate(changed.aec()), 0);
    ASSERT_EQ(spa_audio_aec_activate(plain.aec()), 0);
    EXPECT_EQ(through(changed), through(plain));
}

TEST(SpaAecPlugin, WithoutALoudspeakerSignalRunsOnSilence) {
    Aec with(aec_factory()), without(aec_factory());
    ASSERT_EQ(with.init({}, 48000), 0);
    ASSERT_EQ(without.init({}, 48000), 0);
    const std::vector<float> mic = to_float(make_call(48000, 1.0, 9).mic), silence(mic.size(), 0.0f);
    std::vector<float> a(mic.size()), b(mic.size());
    ASSERT_EQ(with.run(mic.data(), silence.data(), a.data(), static_cast<uint32_t>(mic.size())), 0);
    const float* rec[1] = {mic.data()};
    float* outs[1] = {b.data()};
    ASSERT_EQ(spa_audio_aec_run(without.aec(), rec, nullptr, outs, static_cast<uint32_t>(mic.size())), 0);
    EXPECT_EQ(a, b);
}

// At 48 kHz the near end's band above 8 kHz comes through (the band split),
// and goes with qzaec.band = lower; the far end's echo there is removed
// with the defaults.
TEST(SpaAecPlugin, KeepsTheUpperBandAt48kHzAndRemovesItsEcho) {
    const int rate = 48000;
    const auto n = static_cast<std::size_t>(rate * 4);
    const std::vector<double> talk = qz_signals::spoken(rate, n, 21, 210.0, true, {});
    const std::vector<double> played = qz_signals::spoken(rate, n, 23, 120.0, true, {});
    const std::vector<double> echo = qz_signals::through(qz_signals::make_room(rate, 20.0, 24), played);
    std::vector<float> near(n), far(n), echoed(n), silence(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        near[i] = float(0.05 * talk[i]);
        far[i] = float(0.05 * played[i]);
        echoed[i] = float(0.05 * echo[i]);
    }
    const auto upper_db = [&](const char* band, const std::vector<float>& mic, const std::vector<float>& spk) {
        RecordingLog log;
        Aec aec(aec_factory(), {log.support()});
        EXPECT_EQ(aec.init({{"qzaec.band", band}}, rate), 0);
        std::size_t latency = 0;  // the processor's, from its log line
        for (const auto& line : log.lines()) {
            if (auto p = line.find("output "); p != std::string::npos) latency = std::stoul(line.substr(p + 7));
        }
        EXPECT_LE(latency, 891u + 96u) << "at most 2 ms more than the lower band alone";
        std::vector<float> out(n);
        for (std::size_t at = 0; at < n; at += 1024) {
            const auto l = static_cast<uint32_t>(std::min<std::size_t>(1024, n - at));
            EXPECT_EQ(aec.run(mic.data() + at, spk.data() + at, out.data() + at, l), 0);
        }
        const std::vector<double> in(mic.begin(), mic.end() - latency), made(out.begin() + latency, out.end());
        const auto upper = [&](const std::vector<double>& x) {
            const std::vector<double> u = qz_signals::band_limited(x, rate, 8000.0, 20000.0);
            double e = 1e-20;
            for (std::size_t i = n / 2; i < u.size(); ++i) e += u[i] * u[i];
            return e;
        };
        return 10.0 * std::log10(upper(made) / upper(in));
    };
    const double full = upper_db("full", near, silence), lower = upper_db("lower", near, silence);
    const double echo_left = upper_db("full", echoed, far);
    std::printf("  near end alone, 8 ... 20 kHz: %.1f dB (qzaec.band = lower: %.1f dB); far end alone: %.1f dB\n", full,
                lower, echo_left);
    EXPECT_GT(full, -3.0);
    EXPECT_LT(lower, -30.0);
    EXPECT_LT(echo_left, -25.0);
}

// A synthetic call (signals/calls.h) through the plugin at the call's rate
// in blocks of 1024, as PipeWire's module hands them: the output as int16
// and the plugin's latency, from its log line.
std::vector<int16_t> through_plugin(const std::map<std::string, std::string>& args, const qz_signals::Call& call,
                                    std::size_t* latency) {
    const std::size_t n = call.size();
    std::vector<float> mic(n), far(n), out(n);
    for (std::size_t i = 0; i < n; ++i) {
        mic[i] = float(call.mic[i]) / 32768.0f;
        far[i] = float(call.speaker[i]) / 32768.0f;
    }
    RecordingLog log;
    Aec aec(aec_factory(), {log.support()});
    EXPECT_EQ(aec.init(args, static_cast<uint32_t>(call.setup.sample_rate)), 0) << log.all();
    *latency = 0;
    for (const auto& line : log.lines()) {
        if (auto p = line.find("output "); p != std::string::npos) *latency = std::stoul(line.substr(p + 7));
    }
    for (std::size_t at = 0; at < n; at += 1024) {
        const auto l = static_cast<uint32_t>(std::min<std::size_t>(1024, n - at));
        EXPECT_EQ(aec.run(mic.data() + at, far.data() + at, out.data() + at, l), 0);
    }
    std::vector<int16_t> made(n);
    for (std::size_t i = 0; i < n; ++i) made[i] = static_cast<int16_t>(std::lrint(std::clamp(out[i] * 32768.0f, -32768.0f, 32767.0f)));
    return made;
}

// qzaec.residual_echo = true: a saturating loudspeaker's echo, which the
// canceller leaves, removed by the post-filter.
TEST(SpaAecPlugin, ResidualEchoKeyRemovesTheDistortedEcho) {
    qz_signals::CallSetup setup;
    setup.seconds = 6.0;
    setup.late_ms = 8.0;
    setup.saturation = 6.0;
    setup.far_talk = {{0.0, 6.0}};
    setup.near_talk = {{0.0, 0.0}};
    const qz_signals::Call call = qz_signals::make_call(setup);
    const auto reduction_db = [&](const char* on) {
        std::size_t latency = 0;
        const std::vector<int16_t> made =
            through_plugin({{"qzaec.residual_echo", on}, {"qzaec.delay", "fixed"}, {"qzaec.echo_delay_ms", "8"}}, call, &latency);
        return qz_signals::Meter(call, made, latency).echo_reduction_db({2.0, 6.0});
    };
    const double off = reduction_db("false"), on = reduction_db("true");
    std::printf("  echo removed, loudspeaker saturating: %.1f dB, with qzaec.residual_echo: %.1f dB\n", off, on);
    EXPECT_GT(on, off + 25.0);
}

// With its defaults (the delay followed from nothing) the plugin follows a
// call on two clocks: the echo 137 ms late and growing 300 ppm later, from
// 2 s of far-end speech on, is removed far better than with the delay held
// where the call starts (as a line that does not follow the drift holds it),
// and about as well as on one clock.
TEST(SpaAecPlugin, DefaultsFollowACallOnTwoClocks) {
    const auto reduction_db = [](double ppm, const std::map<std::string, std::string>& args) {
        qz_signals::CallSetup setup;
        setup.seconds = 12.0;
        setup.late_ms = 137.0;
        setup.drift_ppm = ppm;
        setup.far_talk = {{0.0, 12.0}};
        setup.near_talk = {{0.0, 0.0}};
        const qz_signals::Call call = qz_signals::make_call(setup);
        std::size_t latency = 0;
        const std::vector<int16_t> made = through_plugin(args, call, &latency);
        return qz_signals::Meter(call, made, latency).echo_reduction_db({2.0, 12.0});
    };
    const double one_clock = reduction_db(0.0, {}), two_clocks = reduction_db(300.0, {});
    const double held = reduction_db(300.0, {{"qzaec.delay", "fixed"}, {"qzaec.echo_delay_ms", "137"}});
    std::printf("  echo removed after 2 s: one clock %.1f dB; playback 300 ppm fast %.1f dB, the delay held %.1f dB\n",
                one_clock, two_clocks, held);
    EXPECT_GT(two_clocks, held + 6.0);
    EXPECT_GT(two_clocks, one_clock - 10.0);
    EXPECT_GT(two_clocks, 20.0);
}

}  // namespace
