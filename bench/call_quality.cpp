// Call quality: the stream processor (and the peer library, where it is
// built) over synthetic calls (signals/calls.h), measured by the quality
// measures (signals/measure.h), printed as tables.
//
//   call_quality --table drift          one table (see --list)
//   call_quality --table drift --quick  a few short rows, for a quick look
//   call_quality --jobs 4               rows in parallel
//   call_quality --seed 9               other calls (the residual table's speech)
//
// A table is one function of the options that prints itself; add yours to
// kTables. The helpers below run one call through the processor (any
// configuration, the tool's defaults, or given the true delay and drift)
// or through the peer. A benchmark, not a test: nothing here asserts.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "calls.h"
#include "measure.h"
#include "qzaec/delay_estimator.hpp"
#include "qzaec/delay_line.hpp"
#include "qzaec/resampler.hpp"
#include "qzaec/stream.hpp"
#ifdef QZ_HAVE_PEER
#include "peer.h"
#endif

namespace {

using qz_signals::Call;
using qz_signals::CallSetup;
using qz_signals::Interval;
using qz_signals::Meter;
using qz_signals::Talk;

struct Options {
    std::string table = "drift";
    bool quick = false;
    int jobs = 4;
    int seed = 0;  // the calls' seed, 0: each table's own
};

// What a run made of a call.
struct Run {
    std::vector<int16_t> out;  // out[i + latency] stands for mic[i]
    std::size_t latency = 0;
    double drift_ppm = 0.0;    // the drift the processor reports at the end
    double delay_ms = 0.0;     // its delay line at the end
};

Run run_stream(const Call& call, qzaec::StreamConfig config) {
    config.stream_rate = call.setup.sample_rate;
    qzaec::StreamProcessor p(config);
    Run r;
    r.latency = p.latency();
    const std::size_t n = call.size();
    std::vector<int16_t> mic(call.mic), far(call.speaker);
    mic.resize(n + r.latency, 0);
    far.resize(n + r.latency, 0);
    r.out.resize(n + r.latency);
    // Blocks of 10 ms, as a sound server would pass them.
    const auto block = static_cast<std::size_t>(call.setup.sample_rate / 100);
    for (std::size_t at = 0; at < mic.size(); at += block) {
        const std::size_t m = std::min(block, mic.size() - at);
        p.process(std::span<const int16_t>(mic).subspan(at, m), std::span<const int16_t>(far).subspan(at, m),
                  std::span<int16_t>(r.out).subspan(at, m));
    }
    r.drift_ppm = p.drift_ppm();
    r.delay_ms = p.delay_ms();
    return r;
}

// The processing rate the tool picks: the input's at 8 and 16 kHz, else 16 kHz.
int tool_rate(int rate) { return rate == 8000 || rate == 16000 ? rate : 16000; }

qzaec::StreamConfig base_config(const Call& call) {
    qzaec::StreamConfig c;
    c.processing_rate = tool_rate(call.setup.sample_rate);
    return c;
}

// qzaec process with its defaults (--delay auto): the delay and drift
// scanned over the whole call start the tracker.
Run run_tool_defaults(const Call& call) {
    qzaec::StreamConfig c = base_config(call);
    qzaec::DelayScan scan({call.setup.sample_rate, c.max_delay_ms, 0.0, 0.3});
    scan.push(std::span<const int16_t>(call.mic), std::span<const int16_t>(call.speaker));
    const qzaec::DelayTrend trend = scan.finish();
    c.delay_mode = qzaec::DelayMode::track;
    c.echo_delay_ms = trend.found ? std::min(trend.echo_delay_ms, c.max_delay_ms) : -1.0;
    c.drift_ppm = trend.drift_ppm;
    return run_stream(call, c);
}

// qzaec process --delay track: followed from nothing, as a live stream is.
Run run_track(const Call& call) {
    qzaec::StreamConfig c = base_config(call);
    c.delay_mode = qzaec::DelayMode::track;
    return run_stream(call, c);
}

// Given the truth: the echo's delay and drift, fixed.
Run run_true(const Call& call) {
    qzaec::StreamConfig c = base_config(call);
    c.delay_mode = qzaec::DelayMode::fixed;
    c.echo_delay_ms = call.setup.late_ms;
    c.drift_ppm = call.setup.drift_ppm;
    return run_stream(call, c);
}

#ifdef QZ_HAVE_PEER
// The peer (echo canceller and noise suppressor), told the true delay.
Run run_peer(const Call& call) {
    qzbench::Peer peer(qzbench::PeerMode::aec_ns, call.setup.sample_rate,
                       static_cast<int>(std::lround(call.setup.late_ms)));
    Run r;
    r.out.assign(call.size(), 0);
    const auto frame = static_cast<std::size_t>(peer.frame_length());
    for (std::size_t at = 0; at + frame <= call.size(); at += frame) {
        peer.process(call.speaker.data() + at, call.mic.data() + at, r.out.data() + at);
    }
    return r;
}
constexpr bool kPeer = true;
#else
Run run_peer(const Call&) { return {}; }
constexpr bool kPeer = false;
#endif

// Runs body(i) for i in [0, count) on opts.jobs threads.
void parallel(const Options& opts, std::size_t count, const std::function<void(std::size_t)>& body) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < std::max(1, opts.jobs); ++t) {
        threads.emplace_back([&] {
            for (std::size_t i; (i = next++) < count;) body(i);
        });
    }
    for (auto& t : threads) t.join();
}

std::string cell(double db) {
    char text[32];
    if (std::isnan(db)) {
        std::snprintf(text, sizeof text, "%6s", "-");
    } else {
        std::snprintf(text, sizeof text, "%6.1f", db);
    }
    return text;
}

// ---------------------------------------------------------------------------
// drift: delay and drift on two clocks. Echo reduction far end alone (whole
// call, and the first 2 s of far-end speech) by the tool's defaults, by
// --delay track and given the true delay and drift, beside the peer given
// the true delay; and the early arrivals (0 ... 8 ms late, no drift).

struct DriftRow {
    int rate;
    double room_ms;
    double late_ms;
    double ppm;
    int calls = 1;  // calls (talkers and rooms) the row's figures are the mean of
};

void drift_table(const Options& opts) {
    std::vector<DriftRow> rows;
    const double seconds = opts.quick ? 8.0 : 20.0;
    if (opts.quick) {
        rows = {{16000, 60, 137, 0}, {16000, 60, 137, 300}};
    } else {
        for (int rate : {8000, 16000}) {
            for (double room : {40.0, 70.0, 150.0}) {
                for (double late : {40.0, 137.0, 480.0}) {
                    for (double ppm : {0.0, 100.0, 300.0}) rows.push_back({rate, room, late, ppm});
                }
            }
            // Early arrivals: differences of a dB or two, so the mean of four calls.
            for (double late : {0.0, 1.0, 2.0, 3.0, 5.0, 8.0}) rows.push_back({rate, 70.0, late, 0.0, 4});
        }
    }
    struct Cells {
        double def, def2, trk, trk2, tru, tru2, peer, near_dt, def_ppm;
    };
    std::vector<std::pair<std::size_t, int>> jobs;  // (row, call)
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (int k = 0; k < rows[i].calls; ++k) jobs.emplace_back(i, k);
    }
    std::vector<Cells> job_cells(jobs.size());
    parallel(opts, jobs.size(), [&](std::size_t j) {
        const DriftRow& row = rows[jobs[j].first];
        const auto k = static_cast<uint32_t>(jobs[j].second);
        CallSetup setup;
        setup.sample_rate = row.rate;
        setup.seconds = seconds;
        setup.seed = 7 + 10 * k;
        setup.room_ms = row.room_ms;
        setup.room_seed = 11 + static_cast<uint32_t>(row.room_ms) + 100 * k;
        setup.late_ms = row.late_ms;
        setup.drift_ppm = row.ppm;
        setup.change_s = 0.7 * seconds;
        qz_signals::standard_layout(setup);
        const Call call = qz_signals::make_call(setup);
        const double first = double(call.first_far_only()) / row.rate;
        const Interval opening{first, first + 2.0}, after{first + 2.0, 1e30};
        auto measure = [&](const Run& r, double* whole, double* opening_db) {
            const Meter m(call, r.out, r.latency);
            *whole = m.echo_reduction_db(after);
            if (opening_db) *opening_db = m.echo_reduction_db(opening);
        };
        Cells& c = job_cells[j];
        const Run def = run_tool_defaults(call);
        measure(def, &c.def, &c.def2);
        c.near_dt = Meter(call, def.out, def.latency).near_kept_db(Talk::double_talk);
        c.def_ppm = def.drift_ppm;
        measure(run_track(call), &c.trk, &c.trk2);
        measure(run_true(call), &c.tru, &c.tru2);
        c.peer = NAN;
        if (kPeer) measure(run_peer(call), &c.peer, nullptr);
    });
    std::vector<Cells> cells(rows.size(), Cells{});
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        Cells& c = cells[jobs[j].first];
        const Cells& x = job_cells[j];
        const double w = 1.0 / rows[jobs[j].first].calls;
        for (auto [to, from] : {std::pair{&c.def, x.def}, {&c.def2, x.def2}, {&c.trk, x.trk}, {&c.trk2, x.trk2},
                                {&c.tru, x.tru}, {&c.tru2, x.tru2}, {&c.peer, x.peer}, {&c.near_dt, x.near_dt},
                                {&c.def_ppm, x.def_ppm}}) {
            *to += w * from;
        }
    }
    std::printf("drift: echo reduction far end alone, dB, over a call of %.0f s (far alone, near alone, double talk\n"
                "with a path change, far alone): after the first 2 s of far-end speech, and in them (2 s); by the\n"
                "tool's defaults, by --delay track, and given the true delay and drift; the peer (AEC + NS) given\n"
                "the true delay. near dt: near end kept in double talk (defaults); drift shown: what the defaults report.\n"
                "The rows of early arrivals (room 70 ms, 0 ... 8 ms late) are the mean of four calls each.\n\n",
                seconds);
    std::printf("  rate  room  late   ppm | default  2 s | track   2 s |  true   2 s |  peer | near dt | drift shown\n");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const DriftRow& r = rows[i];
        const Cells& c = cells[i];
        std::printf("%6d %5.0f %5.0f %5.0f | %s %s | %s %s | %s %s | %s | %s  | %6.0f\n", r.rate, r.room_ms, r.late_ms,
                    r.ppm, cell(c.def).c_str(), cell(c.def2).c_str(), cell(c.trk).c_str(), cell(c.trk2).c_str(),
                    cell(c.tru).c_str(), cell(c.tru2).c_str(), cell(c.peer).c_str(), cell(c.near_dt).c_str(), c.def_ppm);
    }
    // The mean of the rows of one rate and drift (rooms and lateness), and
    // the worst row against its twin without drift (default, track).
    std::printf("\nmeans over rooms and lateness (the early arrivals left out); worst: the row furthest below its\n"
                "twin without drift\n");
    std::printf("  rate   ppm | default  2 s | track   2 s |  true   2 s |  peer | worst: default  track\n");
    for (int rate : {8000, 16000}) {
        for (double ppm : {0.0, 100.0, 300.0}) {
            Cells m{};
            double worst_def = 0.0, worst_trk = 0.0;
            int count = 0;
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const DriftRow& r = rows[i];
                if (r.rate != rate || r.ppm != ppm || r.calls != 1) continue;
                const Cells& c = cells[i];
                for (auto [to, from] : {std::pair{&m.def, c.def}, {&m.def2, c.def2}, {&m.trk, c.trk}, {&m.trk2, c.trk2},
                                        {&m.tru, c.tru}, {&m.tru2, c.tru2}, {&m.peer, c.peer}}) {
                    *to += from;
                }
                ++count;
                for (std::size_t j = 0; j < rows.size(); ++j) {
                    const DriftRow& z = rows[j];
                    if (z.rate == rate && z.ppm == 0.0 && z.room_ms == r.room_ms && z.late_ms == r.late_ms && z.calls == 1) {
                        worst_def = std::min(worst_def, c.def - cells[j].def);
                        worst_trk = std::min(worst_trk, c.trk - cells[j].trk);
                    }
                }
            }
            if (count == 0) continue;
            const double k = 1.0 / count;
            std::printf("%6d %5.0f | %s %s | %s %s | %s %s | %s |        %s %s\n", rate, ppm, cell(k * m.def).c_str(),
                        cell(k * m.def2).c_str(), cell(k * m.trk).c_str(), cell(k * m.trk2).c_str(),
                        cell(k * m.tru).c_str(), cell(k * m.tru2).c_str(), cell(k * m.peer).c_str(),
                        cell(worst_def).c_str(), cell(worst_trk).c_str());
        }
    }
}

// ---------------------------------------------------------------------------
// fullband: 44.1 and 48 kHz calls with full-band speech, by the tool's
// defaults with the whole band (the default) and with --band lower (the
// lower band alone, converted by libsamplerate: what there was before the
// band split), beside 16 kHz and the peer. Near end alone: 8 ... 20 kHz and
// 0.2 ... 7 kHz kept; far end alone: echo reduction over the whole band and
// 8 ... 20 kHz; double talk: the near end's lower band kept; cost: CPU ms
// per second of audio (median of 3 runs, this thread's CPU time).

double thread_cpu_s() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// The call at another rate: every component converted (libsamplerate's
// best), the labels taken at the nearest earlier sample. What a path at
// that rate does with the same material.
Call converted_call(const Call& call, int rate) {
    Call c;
    c.setup = call.setup;
    c.setup.sample_rate = rate;
    const double ratio = double(rate) / call.setup.sample_rate;
    auto convert = [&](const std::vector<int16_t>& x) {
        const std::vector<float> in(x.begin(), x.end());
        const std::vector<float> y = qzaec::resample(in, ratio, qzaec::ResamplerQuality::best);
        std::vector<int16_t> o(y.size());
        for (std::size_t i = 0; i < y.size(); ++i) o[i] = static_cast<int16_t>(std::clamp(std::lrint(y[i]), -32768L, 32767L));
        return o;
    };
    c.mic = convert(call.mic);
    c.speaker = convert(call.speaker);
    c.echo = convert(call.echo);
    c.near = convert(call.near);
    c.noise = convert(call.noise);
    const std::size_t n = std::min({c.mic.size(), c.speaker.size(), c.echo.size(), c.near.size(), c.noise.size()});
    for (auto* v : {&c.mic, &c.speaker, &c.echo, &c.near, &c.noise}) v->resize(n);
    c.labels.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        c.labels[i] = call.labels[std::min(call.size() - 1, static_cast<std::size_t>(double(i) / ratio))];
    }
    return c;
}

void fullband_table(const Options& opts) {
    struct Row {
        int rate;
        const char* who;  // "full", "full+re", "lower", "16k" or "peer"
    };
    std::vector<Row> rows;
    for (int rate : {16000, 44100, 48000}) {
        for (const char* who : {"full", "full+re", "lower", "16k", "peer"}) {
            const bool upper = rate > 16000;
            if (!upper && (std::strcmp(who, "lower") == 0 || std::strcmp(who, "16k") == 0)) continue;
            if (std::strcmp(who, "peer") == 0 && !kPeer) continue;
            rows.push_back({rate, who});
        }
    }
    const double seconds = opts.quick ? 10.0 : 20.0;
    // The table's call first (its figures and cost), then more talkers and
    // rooms for the means.
    struct CallId {
        uint32_t seed, room_seed;
        double room_ms;
    };
    std::vector<CallId> calls = {{5, 1, 60}, {6, 18, 60}, {7, 21, 100}, {8, 24, 40}, {9, 27, 150}, {10, 30, 80}};
    if (opts.quick) calls.resize(1);
    struct Cells {
        double near_hi = NAN, near_lo = NAN, echo = NAN, echo_hi = NAN, echo_lo = NAN, dt_lo = NAN, cost_ms = NAN;
        std::size_t latency = 0;
    };
    std::vector<Cells> cells(rows.size() * calls.size());
    parallel(opts, cells.size(), [&](std::size_t j) {
        const Row& row = rows[j / calls.size()];
        const CallId& id = calls[j % calls.size()];
        CallSetup setup;
        setup.sample_rate = row.rate;
        setup.seconds = seconds;
        setup.seed = id.seed;
        setup.full_band = true;
        setup.room_ms = id.room_ms;
        setup.room_seed = id.room_seed;
        setup.late_ms = 120.0;
        qz_signals::standard_layout(setup);
        Call call = qz_signals::make_call(setup);
        if (std::strcmp(row.who, "16k") == 0) call = converted_call(call, 16000);
        const bool peer = std::strcmp(row.who, "peer") == 0;
        std::vector<double> costs;
        Run r;
        for (int k = 0; k < (j % calls.size() == 0 ? 3 : 1); ++k) {
            const double t0 = thread_cpu_s();
            try {
                if (peer) {
                    r = run_peer(call);
                } else {
                    qzaec::StreamConfig c = base_config(call);
                    c.band = std::strcmp(row.who, "lower") == 0 ? qzaec::Band::lower : qzaec::Band::full;
                    c.residual_echo = std::strcmp(row.who, "full+re") == 0;
                    c.delay_mode = qzaec::DelayMode::fixed;
                    c.echo_delay_ms = call.setup.late_ms;
                    r = run_stream(call, c);
                }
            } catch (const std::exception&) {
                return;  // the peer refuses some rates
            }
            costs.push_back(1000.0 * (thread_cpu_s() - t0) / seconds);
        }
        std::sort(costs.begin(), costs.end());
        Cells& c = cells[j];
        c.cost_ms = costs[costs.size() / 2];
        c.latency = r.latency;
        const int rate = call.setup.sample_rate;
        const double first = double(call.first_far_only()) / rate;
        const Interval after{first + 2.0, 1e30};
        const qz_signals::Band whole{}, upper{8000, 20000}, lower{200, 7000};
        if (rate > 16000) {  // an upper band to measure
            c.near_hi = Meter(call, r.out, r.latency, upper).level_db(Talk::near_only);
            c.echo_hi = Meter(call, r.out, r.latency, upper).echo_reduction_db(after);
        }
        c.near_lo = Meter(call, r.out, r.latency, lower).near_kept_db(Talk::near_only);
        c.echo = Meter(call, r.out, r.latency, whole).echo_reduction_db(after);
        c.echo_lo = Meter(call, r.out, r.latency, lower).echo_reduction_db(after);
        c.dt_lo = Meter(call, r.out, r.latency, lower).near_kept_db(Talk::double_talk);
    });
    std::printf("fullband: calls of %.0f s with full-band speech (far alone, near alone, double talk, far alone),\n"
                "the speaker delayed by the true delay less the lead. full: the default (band split); full+re: with\n"
                "the residual-echo post-filter; lower: --band lower (the lower band alone, as before the band\n"
                "split); 16k: the same call converted to 16 kHz (libsamplerate's best) and processed there, today's\n"
                "16 kHz path on the same material; peer: AEC + NS given the delay.\n"
                "near alone: 8-20k the output's level over the microphone's, 0.2-7k the near end's speech kept\n"
                "(0: all), dB; echo removed far end alone, dB (0.2-7k: the band the 16k run has, so that full\n"
                "and 16k compare the lower band like for like); dt: the near end's speech kept in double talk;\n"
                "cost: CPU ms per second of audio (median of 3), and against our 16 kHz run at the same settings\n"
                "(full+re against 16 kHz full+re).\n"
                "mean of %zu: the same over %zu calls (talkers and rooms of 40 ... 150 ms; the first is the table's).\n\n",
                seconds, calls.size(), calls.size());
    std::printf("  rate     run | near alone 8-20k 0.2-7k | echo removed whole 8-20k 0.2-7k | dt 0.2-7k | cost ms  x16k |"
                " latency | mean of %zu: near 8-20k  echo whole 8-20k 0.2-7k\n", calls.size());
    // Our 16 kHz run at the same settings.
    auto cost16 = [&](const char* who) {
        const char* same = std::strcmp(who, "full+re") == 0 ? "full+re" : "full";
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].rate == 16000 && std::strcmp(rows[i].who, same) == 0) return cells[i * calls.size()].cost_ms;
        }
        return double(NAN);
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Cells& c = cells[i * calls.size()];
        double mean[4] = {0.0, 0.0, 0.0, 0.0};
        for (std::size_t k = 0; k < calls.size(); ++k) {
            const Cells& m = cells[i * calls.size() + k];
            mean[0] += m.near_hi / double(calls.size());
            mean[1] += m.echo / double(calls.size());
            mean[2] += m.echo_hi / double(calls.size());
            mean[3] += m.echo_lo / double(calls.size());
        }
        std::printf("%6d %7s |            %s %s |             %s %s %s |    %s | %6.2f %5.2f | %7zu |              %s  %s %s %s\n",
                    rows[i].rate, rows[i].who, cell(c.near_hi).c_str(), cell(c.near_lo).c_str(), cell(c.echo).c_str(),
                    cell(c.echo_hi).c_str(), cell(c.echo_lo).c_str(), cell(c.dt_lo).c_str(), c.cost_ms,
                    c.cost_ms / cost16(rows[i].who), c.latency, cell(mean[0]).c_str(), cell(mean[1]).c_str(),
                    cell(mean[2]).c_str(), cell(mean[3]).c_str());
    }
}

// ---------------------------------------------------------------------------
// residual: the residual-echo post-filter (StreamConfig::residual_echo) on
// calls through a saturating loudspeaker (tanh(d x) / d), rooms of 30 to
// 150 ms, 8 and 16 kHz, given the true delay: ours without and with the
// stage, beside the peer (AEC + NS) given the true delay. One call per row:
// far alone 0 ... 8 s, the room changes at 8 s (far alone to 10 s), near
// alone 10 ... 12 s, double talk 12 ... 16 s, far alone 16 ... 18 s.

// Musical flicker: isolated blips per second in the output over the
// far-alone stretches: time-frequency cells (16 ms Hann frames every 8 ms,
// 200 Hz to 0.45 of the rate) that stand 10 dB or more above the same bin
// in the frames before and after, and within 60 dB of the microphone's
// loudest cell over the stretch (quieter ones are inaudible beside it).
double flicker_per_second(const Call& call, const Run& r, Interval interval) {
    const int rate = call.setup.sample_rate;
    const std::size_t n = static_cast<std::size_t>(rate / 1000 * 16), hop = n / 2, bins = n / 2 + 1;
    const std::size_t lo = static_cast<std::size_t>(200.0 * double(n) / rate);
    const std::size_t hi = static_cast<std::size_t>(0.45 * double(n));
    const auto begin = static_cast<std::size_t>(interval.begin_s * rate);
    const auto end = std::min(call.size(), static_cast<std::size_t>(interval.end_s * rate));
    std::vector<double> window(n), cosine(n), sine(n);
    for (std::size_t i = 0; i < n; ++i) {
        window[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(n));
        cosine[i] = std::cos(2.0 * M_PI * double(i) / double(n));
        sine[i] = std::sin(2.0 * M_PI * double(i) / double(n));
    }
    // A plain DFT of the frame at `at` of x (shifted by lag): short frames, few of them.
    auto spectrum = [&](const std::vector<int16_t>& x, std::size_t at, std::size_t lag) {
        std::vector<double> p(bins, 0.0);
        for (std::size_t k = lo; k <= hi; ++k) {
            double re = 0.0, im = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t j = at + i + lag;
                const double v = j < x.size() ? window[i] * x[j] : 0.0;
                re += v * cosine[k * i % n];
                im -= v * sine[k * i % n];
            }
            p[k] = re * re + im * im;
        }
        return p;
    };
    std::size_t blips = 0, frames = 0;
    double loudest = 0.0;
    std::vector<std::vector<double>> out_frames;
    std::vector<bool> follows;  // frame continues the one before
    bool last_far = false;
    for (std::size_t at = begin; at + n <= end; at += hop) {
        bool far = true;
        for (std::size_t i = at; i < at + n; ++i) far = far && call.labels[i] == Talk::far_only;
        if (far) {
            const std::vector<double> m = spectrum(call.mic, at, 0);
            loudest = std::max(loudest, *std::max_element(m.begin(), m.end()));
            out_frames.push_back(spectrum(r.out, at, r.latency));
            follows.push_back(last_far);
            ++frames;
        }
        last_far = far;
    }
    const double audible = loudest * 1e-6;
    for (std::size_t t = 1; t + 1 < out_frames.size(); ++t) {
        if (!follows[t] || !follows[t + 1]) continue;
        for (std::size_t k = lo; k <= hi; ++k) {
            const double v = out_frames[t][k];
            if (v > audible && v > 10.0 * out_frames[t - 1][k] && v > 10.0 * out_frames[t + 1][k]) ++blips;
        }
    }
    return frames ? double(blips) / (double(frames * hop) / rate) : NAN;
}

struct ResidualRow {
    int rate;
    double d;
    double room_ms;
    double near_db = 0.0;  // the near end's level against the default (-26 dBFS), dB
};

void residual_table(const Options& opts) {
    std::vector<ResidualRow> rows;
    if (opts.quick) {
        rows = {{16000, 6, 60}, {8000, 10, 150}};
    } else {
        for (int rate : {8000, 16000}) {
            for (double d : {0.0, 3.0, 6.0, 10.0}) {
                for (double room : {30.0, 70.0, 150.0}) rows.push_back({rate, d, room});
            }
        }
    }
    // A quiet near end, about 10 dB below the echo at the microphone (the
    // default near end is 4 to 7 dB above it; saturation lowers the echo).
    for (int rate : {8000, 16000}) {
        rows.push_back({rate, 0.0, 70.0, -12.0});
        rows.push_back({rate, 6.0, 70.0, -15.0});
    }
    struct Side {
        double echo, worst, alone, dt, flicker, cpu;
    };
    struct Cells {
        Side off, on, peer;
        double near_vs_echo = NAN;  // the near end against the echo at the microphone, dB (double talk)
    };
    std::vector<Cells> cells(rows.size());
    parallel(opts, rows.size(), [&](std::size_t i) {
        const ResidualRow& row = rows[i];
        CallSetup setup;
        setup.sample_rate = row.rate;
        setup.seconds = 18.0;
        setup.seed = opts.seed ? static_cast<uint32_t>(opts.seed) : 5;
        setup.room_ms = row.room_ms;
        setup.room_seed = 21 + static_cast<uint32_t>(row.room_ms);
        setup.late_ms = 8.0;
        setup.saturation = row.d;
        setup.change_s = 8.0;
        setup.far_talk = {{0.0, 10.0}, {12.0, 18.0}};
        setup.near_talk = {{10.0, 16.0}};
        setup.near_dbfs += row.near_db;
        const Call call = qz_signals::make_call(setup);
        const double first = double(call.first_far_only()) / row.rate;
        double near_energy = 0.0, echo_energy = 0.0;
        for (std::size_t k = 0; k < call.size(); ++k) {
            if (call.labels[k] != Talk::double_talk) continue;
            near_energy += double(call.near[k]) * call.near[k];
            echo_energy += double(call.echo[k]) * call.echo[k];
        }
        cells[i].near_vs_echo = 10.0 * std::log10(near_energy / echo_energy);
        auto measure = [&](const Run& r, double cpu) {
            const Meter m(call, r.out, r.latency);
            Side s;
            s.echo = m.echo_reduction_db({first + 2.0, 8.0});
            s.worst = m.worst_echo_reduction_db(0.5, {8.0, 10.0});
            s.alone = m.near_kept_db(Talk::near_only);
            s.dt = m.near_kept_db(Talk::double_talk);
            s.flicker = flicker_per_second(call, r, {first + 2.0, 8.0});
            s.cpu = 1000.0 * cpu / setup.seconds;
            return s;
        };
        for (bool stage : {false, true}) {
            qzaec::StreamConfig c = base_config(call);
            c.delay_mode = qzaec::DelayMode::fixed;
            c.echo_delay_ms = setup.late_ms;
            c.residual_echo = stage;
            const double t0 = thread_cpu_s();
            const Run r = run_stream(call, c);
            (stage ? cells[i].on : cells[i].off) = measure(r, thread_cpu_s() - t0);
        }
        cells[i].peer = Side{NAN, NAN, NAN, NAN, NAN, NAN};
        if (kPeer) {
            const double t0 = thread_cpu_s();
            const Run r = run_peer(call);
            cells[i].peer = measure(r, thread_cpu_s() - t0);
        }
    });
    std::printf("residual: the residual-echo post-filter, ours without (off) and with (on) it, given the true delay,\n"
                "beside the peer (AEC + NS) given the true delay. Calls of 18 s through a loudspeaker saturating as\n"
                "tanh(d x) / d, echo 8 ms late: far alone to 10 s with the room changing at 8 s, near alone 10 ... 12 s,\n"
                "double talk 12 ... 16 s, far alone to 18 s.\n"
                "  echo: echo reduction far end alone, dB (2 s ... 8 s); change: the worst 0.5 s window of the 2 s\n"
                "  after the path change, dB; alone, dt: near end kept alone and in double talk, dB (projection);\n"
                "  flicker: isolated blips per second over the far-alone stretch (2 s ... 8 s): time-frequency cells\n"
                "  (16 ms frames every 8 ms, 200 Hz ... 0.45 of the rate) 10 dB above the same bin in the frames before\n"
                "  and after and within 60 dB of the microphone's loudest; cpu: ms of CPU per s of audio, the whole chain;\n"
                "  near: the near end against the echo at the microphone in double talk, dB (the last rows: a quiet\n"
                "  near end).\n\n");
    std::printf("  rate   d  room  near |  echo: off    on  peer | change: off    on  peer |   alone: off    on |"
                "  dt: off    on  peer | flicker: off    on  peer |  cpu: off    on\n");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ResidualRow& r = rows[i];
        const Cells& c = cells[i];
        std::printf("%6d %3.0f %5.0f %5.1f |      %s%s%s |        %s%s%s |        %s%s |     %s%s%s |         %s%s%s |"
                    "     %5.2f %5.2f\n",
                    r.rate, r.d, r.room_ms, c.near_vs_echo, cell(c.off.echo).c_str(), cell(c.on.echo).c_str(),
                    cell(c.peer.echo).c_str(), cell(c.off.worst).c_str(), cell(c.on.worst).c_str(),
                    cell(c.peer.worst).c_str(), cell(c.off.alone).c_str(), cell(c.on.alone).c_str(),
                    cell(c.off.dt).c_str(), cell(c.on.dt).c_str(), cell(c.peer.dt).c_str(),
                    cell(c.off.flicker).c_str(), cell(c.on.flicker).c_str(), cell(c.peer.flicker).c_str(), c.off.cpu,
                    c.on.cpu);
    }
}

// ---------------------------------------------------------------------------

struct Table {
    const char* name;
    const char* what;
    void (*run)(const Options&);
};

const Table kTables[] = {
    {"drift", "delay and drift on two clocks, early arrivals", drift_table},
    {"fullband", "44.1 and 48 kHz: the upper band kept and its echo removed, the band split's cost", fullband_table},
    {"residual", "the residual-echo post-filter: saturation, rooms, path change, double talk, flicker, cost", residual_table},
};

int usage(const char* why) {
    if (why) std::fprintf(stderr, "call_quality: %s\n", why);
    std::fprintf(stderr, "usage: call_quality [--table NAME] [--quick] [--jobs N] [--seed N] [--list]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options opts;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--table" && i + 1 < argc) {
            opts.table = argv[++i];
        } else if (a == "--quick") {
            opts.quick = true;
        } else if (a == "--jobs" && i + 1 < argc) {
            opts.jobs = std::atoi(argv[++i]);
        } else if (a == "--seed" && i + 1 < argc) {
            opts.seed = std::atoi(argv[++i]);
        } else if (a == "--list") {
            for (const Table& t : kTables) std::printf("%-10s %s\n", t.name, t.what);
            return 0;
        } else {
            return usage(("unknown argument " + a).c_str());
        }
    }
    for (const Table& t : kTables) {
        if (opts.table == t.name) {
            t.run(opts);
            return 0;
        }
    }
    return usage(("no table " + opts.table + " (--list)").c_str());
}
