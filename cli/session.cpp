#include "session.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "qzaec/delay_line.hpp"

namespace qz_tool {

std::size_t VectorSource::read(std::span<float> out) {
    const std::size_t n = std::min(out.size(), samples_.size() - at_);
    for (std::size_t i = 0; i < n; ++i) out[i] = float(samples_[at_ + i]) * (1.0f / 32768.0f);
    at_ += n;
    return n;
}

ResampledSource::ResampledSource(Source& inner, int rate, qzaec::ResamplerQuality quality)
    : inner_(inner), rate_(rate), resampler_(inner.rate(), rate, quality), in_(4096) {
    out_.resize(static_cast<std::size_t>(std::ceil(4096.0 * resampler_.ratio())) + resampler_.held_back() + 64);
}

std::int64_t ResampledSource::frames() const {
    return static_cast<std::int64_t>(std::llround(double(inner_.frames()) * resampler_.ratio()));
}

void ResampledSource::rewind() {
    inner_.rewind();
    resampler_.reset();
    out_at_ = out_end_ = 0;
    delivered_ = 0;
    ended_ = false;
}

std::size_t ResampledSource::read(std::span<float> out) {
    std::size_t made = 0;
    const std::int64_t total = frames();
    while (made < out.size() && delivered_ < total) {
        if (out_at_ == out_end_) {
            if (ended_) break;
            out_at_ = out_end_ = 0;
            const std::size_t n = inner_.read(in_);
            if (n == 0) {
                out_end_ = resampler_.flush(out_);
                ended_ = true;
            } else {
                for (std::size_t at = 0; at < n;) {
                    const auto step = resampler_.process(std::span<const float>(in_).subspan(at, n - at),
                                                         std::span<float>(out_).subspan(out_end_));
                    at += step.consumed;
                    out_end_ += step.produced;
                }
            }
            continue;
        }
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(
            {static_cast<std::int64_t>(out.size() - made), static_cast<std::int64_t>(out_end_ - out_at_), total - delivered_}));
        std::copy_n(out_.begin() + static_cast<std::ptrdiff_t>(out_at_), n, out.begin() + static_cast<std::ptrdiff_t>(made));
        out_at_ += n;
        made += n;
        delivered_ += static_cast<std::int64_t>(n);
    }
    return made;
}

qzaec::DelayEstimate estimate_whole(Source& mic, Source& far, double max_delay_ms) {
    qzaec::DelayEstimator estimator({mic.rate(), max_delay_ms, 0.0, 0.3});
    std::vector<float> m(8192), f(8192);
    for (;;) {
        const std::size_t n = mic.read(m);
        if (n == 0) break;
        const std::size_t got = far.read(std::span<float>(f).first(n));
        std::fill(f.begin() + static_cast<std::ptrdiff_t>(got), f.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
        estimator.push(std::span<const float>(m).first(n), std::span<const float>(f).first(n));
    }
    estimator.flush();
    mic.rewind();
    far.rewind();
    return estimator.estimate();
}

namespace {

int16_t to_int16(float x) {
    return static_cast<int16_t>(std::lrint(std::clamp(x * 32768.0f, -32768.0f, 32767.0f)));
}

class Progress {
public:
    Progress(bool on, std::int64_t total, int rate) : on_(on && ::isatty(2) && total > 5 * std::int64_t(rate)),
                                                       total_(total), rate_(rate) {}
    void update(std::int64_t done) {
        if (!on_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        const double share = double(done) / double(std::max<std::int64_t>(1, total_));
        const int bar = static_cast<int>(share * 30.0);
        std::fprintf(stderr, "\r  [%.*s%.*s] %3d%%  %.1f of %.1f s", bar, "##############################", 30 - bar,
                     "..............................", static_cast<int>(share * 100.0), double(done) / rate_,
                     double(total_) / rate_);
        std::fflush(stderr);
        shown_ = true;
    }
    ~Progress() {
        if (shown_) std::fprintf(stderr, "\r%60s\r", "");
    }

private:
    bool on_;
    std::int64_t total_;
    int rate_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace

RunResult run(Source& mic, Source& far, const RunOptions& options,
              const std::function<void(std::span<const int16_t>)>& write) {
    const auto started = std::chrono::steady_clock::now();
    RunResult r;
    qzaec::StreamConfig sc = options.stream;
    sc.stream_rate = mic.rate();
    const double tail_ms = sc.filter_length > 0 ? 1000.0 * sc.filter_length / sc.processing_rate : sc.tail_ms;
    if (options.delay == DelayChoice::automatic) {
        r.estimate = estimate_whole(mic, far, sc.max_delay_ms);
        sc.delay_ms = r.estimate.confident
                          ? std::clamp(r.estimate.delay_ms - qzaec::lead_ms_for_tail(tail_ms), 0.0, sc.max_delay_ms)
                          : 0.0;
        sc.delay_mode = qzaec::DelayMode::fixed;
    } else if (options.delay == DelayChoice::track) {
        sc.delay_mode = qzaec::DelayMode::track;
    }
    qzaec::StreamProcessor p(sc);
    r.latency = p.latency();
    r.frame_length = p.frame_length();
    r.filter_length = p.filter_length();
    r.resampled = p.resampling();

    const int rate = mic.rate();
    const std::int64_t total = mic.frames();
    Timeline& t = r.timeline;
    t.window = static_cast<std::size_t>(std::max<std::int64_t>(rate / 10, (total + 1199) / 1200));
    std::vector<float> m(t.window), f(t.window), o(t.window);
    std::vector<int16_t> out16(t.window);
    std::size_t skip = r.latency;
    std::int64_t written = 0;
    Progress progress(options.progress, total, rate);

    // Output samples line up with the microphone: the first latency() are dropped.
    auto emit = [&](std::size_t n) {
        std::size_t from = std::min(skip, n);
        skip -= from;
        const auto keep = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n - from), total - written));
        for (std::size_t i = 0; i < keep; ++i) {
            out16[i] = to_int16(o[from + i]);
            const auto w = static_cast<std::size_t>(written + static_cast<std::int64_t>(i)) / t.window;
            if (w < t.out_energy.size()) {
                const float v = float(out16[i]) / 32768.0f;
                t.out_energy[w] += double(v) * v;
                t.out_min[w] = std::min(t.out_min[w], v);
                t.out_max[w] = std::max(t.out_max[w], v);
            }
        }
        if (keep) write(std::span<const int16_t>(out16).first(keep));
        written += static_cast<std::int64_t>(keep);
    };

    std::uint64_t frames_before = 0, speech_before = 0;
    bool far_ended = false;
    for (;;) {
        const std::size_t n = mic.read(m);
        if (n == 0) break;
        std::size_t got = far_ended ? 0 : far.read(std::span<float>(f).first(n));
        if (got < n) far_ended = true;
        r.far_samples += static_cast<std::int64_t>(got);
        std::fill(f.begin() + static_cast<std::ptrdiff_t>(got), f.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
        p.process(std::span<const float>(m).first(n), std::span<const float>(f).first(n), std::span<float>(o).first(n));

        double me = 0.0, fe = 0.0;
        float lo = 0.0f, hi = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            me += double(m[i]) * m[i];
            fe += double(f[i]) * f[i];
            lo = std::min(lo, m[i]);
            hi = std::max(hi, m[i]);
        }
        t.mic_energy.push_back(me);
        t.far_energy.push_back(fe);
        t.mic_min.push_back(lo);
        t.mic_max.push_back(hi);
        t.out_energy.push_back(0.0);
        t.out_min.push_back(0.0f);
        t.out_max.push_back(0.0f);
        t.delay_ms.push_back(float(p.delay_ms()));
        const std::uint64_t df = p.frames() - frames_before;
        t.speech.push_back(df ? float(p.speech_frames() - speech_before) / float(df) : 0.0f);
        frames_before = p.frames();
        speech_before = p.speech_frames();

        r.samples += static_cast<std::int64_t>(n);
        emit(n);
        progress.update(r.samples);
    }
    // Flush the latency with silence so that the last samples come out too.
    std::fill(m.begin(), m.end(), 0.0f);
    std::fill(f.begin(), f.end(), 0.0f);
    while (written < r.samples) {
        const std::size_t n = std::min<std::size_t>(t.window, r.latency + t.window);
        p.process(std::span<const float>(m).first(n), std::span<const float>(f).first(n), std::span<float>(o).first(n));
        emit(n);
    }

    r.seconds = double(r.samples) / rate;
    r.delay_ms = p.delay_ms();
    r.moves.assign(p.delay_moves().begin(), p.delay_moves().end());
    r.drift_ppm = p.drift_ppm();
    r.frames = p.frames();
    r.speech_frames = p.speech_frames();
    r.impulse_response = p.impulse_response();
    r.noise_spectrum = p.noise_spectrum();

    // Where the speaker plays: windows within 30 dB of its loudest, above -60 dBFS.
    double loudest = 0.0;
    for (std::size_t w = 0; w < t.far_energy.size(); ++w) loudest = std::max(loudest, t.far_energy[w]);
    double mic_sum = 0.0, out_sum = 0.0;
    std::size_t active = 0;
    const double floor = std::max(loudest * 1e-3, double(t.window) * 1e-6);
    for (std::size_t w = 0; w < t.far_energy.size(); ++w) {
        if (t.far_energy[w] <= floor) continue;
        mic_sum += t.mic_energy[w];
        out_sum += t.out_energy[w];
        ++active;
    }
    r.active_seconds = double(active * t.window) / rate;
    r.echo_reduction_db = active && out_sum > 0.0 ? 10.0 * std::log10(mic_sum / out_sum) : (active ? 99.0 : 0.0);
    r.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return r;
}

}  // namespace qz_tool
