/*
 * Takes two mono sources, microphone and speaker, through the echo-cancelling stream processor and
 * gathers the figures for the report. The sources deliver floats, converted to another rate where
 * needed; a first pass over both can measure delay and drift, then rewinds them so that the main
 * run starts from the beginning. That run reads equal blocks from both, one block per time-line
 * window, and hands on the output as 16-bit samples. Echo reduction and talk classes are worked
 * out afterwards from the energies kept per window. Announced lengths set only the window size and
 * progress bar; the samples read decide the output's length.
 */
#include "session.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <cstdio>

#include "qzaec/delay_line.hpp"

namespace qz_tool {

namespace {

// A fourth-order Butterworth high-pass (two biquads), for the band above
// the processing rate's Nyquist frequency.
class HighPass {
public:
    // Bilinear transform with the cutoff pre-warped by the tangent, which puts the -3 dB point on
    // cutoff_hz itself. The cutoff must stay below rate / 2, where the tangent has its pole and
    // the coefficients lose their meaning.
    HighPass(double cutoff_hz, double rate) {
        const double w = std::tan(3.14159265358979323846 * cutoff_hz / rate);
        for (int s = 0; s < 2; ++s) {
            const double q = s == 0 ? 0.54119610 : 1.30656296;  // 1 / (2 cos(pi/8)), 1 / (2 cos(3 pi/8))
            const double n = 1.0 / (1.0 + w / q + w * w);
            // One number serves the whole numerator, n * (1, -2, 1): a double zero at 0 Hz, and a
            // gain of exactly 1 at the Nyquist frequency.
            b_[s] = n;
            a1_[s] = 2.0 * (w * w - 1.0) * n;
            a2_[s] = (1.0 - w / q + w * w) * n;
        }
    }
    // The state carries over from call to call, so each signal needs its own object and must pass
    // through it in order, without gaps.
    double operator()(double x) {
        for (int s = 0; s < 2; ++s) {
            const double y = b_[s] * (x - 2.0 * x1_[s] + x2_[s]) - a1_[s] * y1_[s] - a2_[s] * y2_[s];
            // The older value is saved before the newer one overwrites it; swapping these
            // assignments would lose a sample of history.
            x2_[s] = x1_[s], x1_[s] = x, y2_[s] = y1_[s], y1_[s] = y;
            x = y;
        }
        return x;
    }

private:
    double b_[2], a1_[2], a2_[2], x1_[2] = {}, x2_[2] = {}, y1_[2] = {}, y2_[2] = {};
};

// Long-term power spectrum: Hann frames of kSpectrumLength samples, one
// at a time as the signal passes, summed bin by bin (a plain transform:
// a few frames a second).
constexpr std::size_t kSpectrumLength = 512;

// The sums are not divided by the number of frames, so their scale grows with the signal's length;
// a last frame that never fills is left out.
class SpectrumSum {
public:
    SpectrumSum() : frame_(kSpectrumLength), window_(kSpectrumLength), cos_(kSpectrumLength), sin_(kSpectrumLength),
                    sum_(kSpectrumLength / 2 + 1, 0.0) {
        const double pi = 3.14159265358979323846;
        for (std::size_t i = 0; i < kSpectrumLength; ++i) {
            const double a = 2 * pi * double(i) / kSpectrumLength;
            window_[i] = 0.5 - 0.5 * std::cos(a);
            cos_[i] = std::cos(a);
            sin_[i] = std::sin(a);
        }
    }
    // Samples in; every kSpectrumLength * skip of them one frame is taken.
    void add(float x, std::size_t skip) {
        // With skip 23, the first 512 of every 11776 samples are kept and the rest passed over. A
        // frame fills exactly when its 512 samples end, so fill_ and count_ stay in step.
        if (count_++ % (kSpectrumLength * skip) >= kSpectrumLength) return;
        frame_[fill_++] = x;
        if (fill_ < kSpectrumLength) return;
        fill_ = 0;
        // Windowing in place is harmless, as the next frame overwrites every element.
        for (std::size_t i = 0; i < kSpectrumLength; ++i) frame_[i] *= window_[i];
        for (std::size_t k = 0; k < sum_.size(); ++k) {
            double re = 0.0, im = 0.0;
            for (std::size_t i = 0; i < kSpectrumLength; ++i) {
                // The phase repeats every kSpectrumLength steps, so one period of the tables
                // serves every bin: k = 200, i = 5 gives 1000, which reads entry 488.
                const std::size_t a = k * i % kSpectrumLength;
                re += frame_[i] * cos_[a];
                im -= frame_[i] * sin_[a];
            }
            sum_[k] += re * re + im * im;
        }
    }
    const std::vector<double>& sum() const { return sum_; }

private:
    std::vector<double> frame_, window_, cos_, sin_, sum_;
    std::size_t fill_ = 0, count_ = 0;
};

}  // namespace

// Gives a short count at the end of the data and 0 from then on. The vector is held by reference
// and must outlive the source.
std::size_t VectorSource::read(std::span<float> out) {
    const std::size_t n = std::min(out.size(), samples_.size() - at_);
    for (std::size_t i = 0; i < n; ++i) out[i] = float(samples_[at_ + i]) * (1.0f / 32768.0f);
    at_ += n;
    return n;
}

ResampledSource::ResampledSource(Source& inner, int rate, qzaec::ResamplerQuality quality)
    : inner_(inner), rate_(rate), resampler_(inner.rate(), rate, quality), in_(4096) {
    // Room for one whole input block converted, plus what the resampler held back, because read()
    // stores the output of a full block before it delivers any of it.
    out_.resize(static_cast<std::size_t>(std::ceil(4096.0 * resampler_.ratio())) + resampler_.held_back() + 64);
}

std::int64_t ResampledSource::frames() const {
    // A negative length from the inner source is passed on as -1 rather than scaled.
    return inner_.frames() < 0 ? -1 : static_cast<std::int64_t>(std::llround(double(inner_.frames()) * resampler_.ratio()));
}

// The resampler's history and both counters must go back together with the inner source; a
// leftover ended_ or delivered_ would cut the second pass short.
void ResampledSource::rewind() {
    inner_.rewind();
    resampler_.reset();
    out_at_ = out_end_ = 0;
    delivered_ = inner_read_ = 0;
    ended_ = false;
}

// Fills out completely unless the signal ends, drawing on out_ and refilling it from the inner
// source when it runs empty. Callers rely on this, since run() takes a short read of the speaker
// for its end.
std::size_t ResampledSource::read(std::span<float> out) {
    std::size_t made = 0;
    // What the samples read convert to, once the inner source has ended (its header only hints at it).
    const auto total = [&] {
        // There is no limit until the end is known; then 44100 samples read at 44.1 kHz allow
        // exactly 48000 at 48 kHz, and the flush's surplus is cut.
        return ended_ ? static_cast<std::int64_t>(std::llround(double(inner_read_) * resampler_.ratio()))
                      : std::numeric_limits<std::int64_t>::max();
    };
    while (made < out.size() && delivered_ < total()) {
        if (out_at_ == out_end_) {
            if (ended_) break;
            out_at_ = out_end_ = 0;
            const std::size_t n = inner_.read(in_);
            inner_read_ += static_cast<std::int64_t>(n);
            if (n == 0) {
                out_end_ = resampler_.flush(out_);
                ended_ = true;
            } else {
                // The resampler may take a block in several steps, so input and output positions
                // advance separately until all n samples are used.
                for (std::size_t at = 0; at < n;) {
                    const auto step = resampler_.process(std::span<const float>(in_).subspan(at, n - at),
                                                         std::span<float>(out_).subspan(out_end_));
                    at += step.consumed;
                    out_end_ += step.produced;
                }
            }
            // Back to the loop's condition before copying: the flush may just have made total()
            // finite, and total() - delivered_ must be positive below.
            continue;
        }
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(
            {static_cast<std::int64_t>(out.size() - made), static_cast<std::int64_t>(out_end_ - out_at_), total() - delivered_}));
        std::copy_n(out_.begin() + static_cast<std::ptrdiff_t>(out_at_), n, out.begin() + static_cast<std::ptrdiff_t>(made));
        out_at_ += n;
        made += n;
        delivered_ += static_cast<std::int64_t>(n);
    }
    return made;
}

namespace {

// Both sources whole to push(mic, far) (the speaker padded with silence),
// then rewound; the microphone's length as read.
template <typename Push>
std::int64_t read_through(Source& mic, Source& far, Push push) {
    std::int64_t read = 0;
    std::vector<float> m(8192), f(8192);
    for (;;) {
        const std::size_t n = mic.read(m);
        if (n == 0) break;
        read += static_cast<std::int64_t>(n);
        const std::size_t got = far.read(std::span<float>(f).first(n));
        std::fill(f.begin() + static_cast<std::ptrdiff_t>(got), f.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
        push(std::span<const float>(m).first(n), std::span<const float>(f).first(n));
    }
    // Rewinding here lets the same sources be read again by run().
    mic.rewind();
    far.rewind();
    return read;
}

}  // namespace

// The flush comes before the estimate so that samples still waiting in the estimator count too.
qzaec::DelayEstimate estimate_whole(Source& mic, Source& far, double max_delay_ms, std::int64_t* mic_samples) {
    qzaec::DelayEstimator estimator({mic.rate(), max_delay_ms, 0.0, 0.3});
    const std::int64_t read =
        read_through(mic, far, [&](std::span<const float> m, std::span<const float> f) { estimator.push(m, f); });
    estimator.flush();
    if (mic_samples) *mic_samples = read;
    return estimator.estimate();
}

qzaec::DelayTrend scan_whole(Source& mic, Source& far, double max_delay_ms) {
    qzaec::DelayScan scan({mic.rate(), max_delay_ms, 0.0, 0.3});
    read_through(mic, far, [&](std::span<const float> m, std::span<const float> f) { scan.push(m, f); });
    return scan.finish();
}

namespace {

// The upper bound is 32767 because +1.0 scales to 32768, one more than int16_t holds; -1.0 fits
// exactly as -32768.
int16_t to_int16(float x) {
    return static_cast<int16_t>(std::lrint(std::clamp(x * 32768.0f, -32768.0f, 32767.0f)));
}

class Progress {
public:
    // Draws only on a terminal and for signals announced as longer than five seconds; an unknown
    // length (zero or negative) therefore turns the bar off.
    Progress(bool on, std::int64_t total, int rate) : on_(on && ::isatty(2) && total > 5 * std::int64_t(rate)),
                                                       total_(total), rate_(rate) {}
    void update(std::int64_t done) {
        if (!on_) return;
        const auto now = std::chrono::steady_clock::now();
        // At most five redraws a second, however small the blocks are.
        if (now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        const double share = double(done) / double(std::max<std::int64_t>(1, total_));
        const int bar = static_cast<int>(share * 30.0);
        // The precisions cut both strings to length: halfway through, 15 hash signs and 15 dots.
        std::fprintf(stderr, "\r  [%.*s%.*s] %3d%%  %.1f of %.1f s", bar, "##############################", 30 - bar,
                     "..............................", static_cast<int>(share * 100.0), double(done) / rate_,
                     double(total_) / rate_);
        std::fflush(stderr);
        shown_ = true;
    }
    // Wipes the bar when run() is left, also by an exception, and prints nothing if none was
    // drawn.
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

// The same number of samples is taken from both sources for each block, so far must already be at
// the microphone's rate. Both are expected at their start, and the automatic choice needs them to
// rewind.
RunResult run(Source& mic, Source& far, const RunOptions& options,
              const std::function<void(std::span<const int16_t>)>& write) {
    const auto started = std::chrono::steady_clock::now();
    RunResult r;
    qzaec::StreamConfig sc = options.stream;
    sc.stream_rate = mic.rate();
    if (options.delay == DelayChoice::automatic) {
        // The delay and drift over the whole file start the tracker, which follows them from there.
        r.trend = scan_whole(mic, far, sc.max_delay_ms);
        sc.delay_mode = qzaec::DelayMode::track;
        // A measured delay is held to the configured maximum; -1 is passed when the scan found
        // none.
        sc.echo_delay_ms = r.trend.found ? std::min(r.trend.echo_delay_ms, sc.max_delay_ms) : -1.0;
        sc.drift_ppm = r.trend.drift_ppm;
    } else if (options.delay == DelayChoice::track) {
        sc.delay_mode = qzaec::DelayMode::track;
    } else {
        sc.delay_mode = qzaec::DelayMode::fixed;
    }
    qzaec::StreamProcessor p(sc);
    r.latency = p.latency();
    r.frame_length = p.frame_length();
    r.filter_length = p.filter_length();
    r.resampled = p.resampling();

    const int rate = mic.rate();
    // The header's length, a hint only: the time lines' resolution (up to
    // 1200 windows, at most 5 s each) and the progress bar; the samples read
    // are what counts.
    const std::int64_t total = mic.frames();
    Timeline& t = r.timeline;
    // Ten minutes at 48 kHz are 28800000 samples, giving windows of 24001, about half a second.
    // Short or unknown lengths fall to the lower bound of a tenth of a second.
    t.window = static_cast<std::size_t>(std::clamp<std::int64_t>(std::max<std::int64_t>(total, 0) / 1200 + 1, rate / 10,
                                                                 std::max(5 * std::int64_t{rate}, std::int64_t{1})));
    std::vector<float> m(t.window), f(t.window), o(t.window);
    std::vector<int16_t> out16(t.window);
    std::size_t skip = r.latency;
    std::int64_t written = 0;
    Progress progress(options.progress, total, rate);
    // Above the processing rate: the upper band's energy, and the spectra to the stream's Nyquist frequency.
    const bool upper = rate > sc.processing_rate;
    // Built in any case but fed only when upper is set, as the cutoff is below the stream's
    // Nyquist frequency only then.
    HighPass mic_high(sc.processing_rate / 2.0, rate), out_high(sc.processing_rate / 2.0, rate);
    SpectrumSum mic_spectrum, out_spectrum;
    const std::size_t spectrum_skip = std::max<std::size_t>(1, static_cast<std::size_t>(rate) / 4 / kSpectrumLength);

    // Output samples line up with the microphone: the first latency() are dropped.
    auto emit = [&](std::size_t n) {
        // With a latency of 300 and blocks of 4800, the first call drops 300 and keeps 4500; the
        // next one's first 300 complete window 0 and the rest go to window 1.
        std::size_t from = std::min(skip, n);
        skip -= from;
        // Never more output than microphone samples read, which trims the silence flushed at the
        // end. r.samples must therefore be raised before each call.
        const auto keep =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n - from), r.samples - written));
        for (std::size_t i = 0; i < keep; ++i) {
            out16[i] = to_int16(o[from + i]);
            // Finding the window by division relies on every block but the last being t.window
            // samples long.
            const auto w = static_cast<std::size_t>(written + static_cast<std::int64_t>(i)) / t.window;
            if (w < t.out_energy.size()) {
                // Levels are taken from the rounded and clipped value, the one that is written.
                const float v = float(out16[i]) / 32768.0f;
                t.out_energy[w] += double(v) * v;
                t.out_min[w] = std::min(t.out_min[w], v);
                t.out_max[w] = std::max(t.out_max[w], v);
                if (upper) {
                    const double h = out_high(v);
                    t.out_upper[w] += h * h;
                }
            }
            out_spectrum.add(float(out16[i]) / 32768.0f, spectrum_skip);
        }
        if (keep) write(std::span<const int16_t>(out16).first(keep));
        written += static_cast<std::int64_t>(keep);
    };

    std::uint64_t frames_before = 0, speech_before = 0;
    bool far_ended = false;
    for (;;) {
        const std::size_t n = mic.read(m);
        if (n == 0) break;
        if (options.on_mic) options.on_mic(std::span<const float>(m).first(n));
        std::size_t got = far_ended ? 0 : far.read(std::span<float>(f).first(n));
        // A short read counts as the end; from here on the speaker is silence and is not asked
        // again.
        if (got < n) far_ended = true;
        r.far_samples += static_cast<std::int64_t>(got);
        std::fill(f.begin() + static_cast<std::ptrdiff_t>(got), f.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
        p.process(std::span<const float>(m).first(n), std::span<const float>(f).first(n), std::span<float>(o).first(n));

        double me = 0.0, fe = 0.0, mu = 0.0;
        float lo = 0.0f, hi = 0.0f, far_lo = 0.0f, far_hi = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            if (upper) {
                const double h = mic_high(m[i]);
                mu += h * h;
            }
            mic_spectrum.add(m[i], spectrum_skip);
            me += double(m[i]) * m[i];
            fe += double(f[i]) * f[i];
            lo = std::min(lo, m[i]);
            hi = std::max(hi, m[i]);
            far_lo = std::min(far_lo, f[i]);
            far_hi = std::max(far_hi, f[i]);
        }
        t.mic_energy.push_back(me);
        t.mic_upper.push_back(mu);
        // The output's entries start empty and must exist before emit(), which adds to them in
        // this block and, because of the latency, in the next.
        t.out_upper.push_back(0.0);
        t.far_energy.push_back(fe);
        t.mic_min.push_back(lo);
        t.mic_max.push_back(hi);
        t.far_min.push_back(far_lo);
        t.far_max.push_back(far_hi);
        t.out_energy.push_back(0.0);
        t.out_min.push_back(0.0f);
        t.out_max.push_back(0.0f);
        t.delay_ms.push_back(float(p.delay_ms()));
        const std::uint64_t df = p.frames() - frames_before;
        // The processor's counters are cumulative, so the window's share comes from differences; a
        // block that completes no frame gets 0.
        t.speech.push_back(df ? float(p.speech_frames() - speech_before) / float(df) : 0.0f);
        frames_before = p.frames();
        speech_before = p.speech_frames();

        r.samples += static_cast<std::int64_t>(n);
        emit(n);
        progress.update(r.samples);
    }
    // The noise estimate as the recording left it (the silence below would lower it).
    r.noise_spectrum = p.noise_spectrum();
    // The speaker's samples after the microphone's end, counted (its header may not say).
    while (!far_ended) {
        const std::size_t got = far.read(f);
        r.far_left += static_cast<std::int64_t>(got);
        far_ended = got == 0;
    }
    // Flush the latency with silence so that the last samples come out too.
    std::fill(m.begin(), m.end(), 0.0f);
    std::fill(f.begin(), f.end(), 0.0f);
    // Silence pushes out the delayed tail until the output is as long as the microphone signal;
    // emit() drops what exceeds it.
    while (written < r.samples) {
        const std::size_t n = std::min<std::size_t>(t.window, r.latency + t.window);
        p.process(std::span<const float>(m).first(n), std::span<const float>(f).first(n), std::span<float>(o).first(n));
        emit(n);
    }

    r.seconds = double(r.samples) / rate;
    r.delay_ms = p.delay_ms();
    r.echo_delay_ms = p.echo_delay_ms();
    r.mic_delay_ms = p.mic_delay_ms();
    r.moves.assign(p.delay_moves().begin(), p.delay_moves().end());
    r.drift_ppm = p.drift_ppm();
    // Read after the flush, so these totals are not limited to the frames behind t.speech.
    r.frames = p.frames();
    r.speech_frames = p.speech_frames();
    r.impulse_response = p.impulse_response();

    // Where the speaker plays: windows within 30 dB of its loudest, above -60 dBFS.
    double loudest = 0.0;
    for (std::size_t w = 0; w < t.far_energy.size(); ++w) loudest = std::max(loudest, t.far_energy[w]);
    double mic_sum = 0.0, out_sum = 0.0, mic_high_sum = 0.0, out_high_sum = 0.0;
    std::size_t active = 0;
    // Energies are sums over a window, so the -60 dBFS limit (1e-6 per sample) is multiplied by
    // its length: 0.0048 for 4800 samples. It also keeps an all-silent speaker from counting as
    // active.
    const double floor = std::max(loudest * 1e-3, double(t.window) * 1e-6);
    for (std::size_t w = 0; w < t.far_energy.size(); ++w) {
        if (t.far_energy[w] <= floor) continue;
        mic_sum += t.mic_energy[w];
        out_sum += t.out_energy[w];
        mic_high_sum += t.mic_upper[w];
        out_high_sum += t.out_upper[w];
        ++active;
    }
    r.active_seconds = double(active * t.window) / rate;
    // Both sides are held above zero, as a silent band, or a difference rounded below zero, would
    // have no logarithm. An energy of 1 reduced to 0.01 gives 20 dB.
    const auto reduction = [&](double in, double left) { return 10.0 * std::log10(std::max(in, 1e-30) / std::max(left, 1e-30)); };
    if (upper && active) {
        r.lower_echo_reduction_db = reduction(mic_sum - mic_high_sum, out_sum - out_high_sum);
        r.upper_echo_reduction_db = reduction(mic_high_sum, out_high_sum);
    }
    r.mic_spectrum = mic_spectrum.sum();
    r.out_spectrum = out_spectrum.sum();

    // Who talks where (Talk): the output's floor is its 10th percentile window.
    std::vector<double> levels(t.out_energy);
    double out_floor = double(t.window) * 1e-7;  // -70 dBFS at the least
    if (!levels.empty()) {
        // Of 600 windows this is the 61st quietest; with fewer than ten it is the quietest.
        const auto tenth = levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 10);
        std::nth_element(levels.begin(), tenth, levels.end());
        out_floor = std::max(out_floor, *tenth);
    }
    t.talk.resize(t.far_energy.size());
    std::size_t far_only = 0, near_only = 0, both = 0;
    double far_only_mic = 0.0, far_only_out = 0.0;
    for (std::size_t w = 0; w < t.far_energy.size(); ++w) {
        const bool far_on = t.far_energy[w] > floor;
        // While the speaker plays, a microphone energy of 1 with 0.05 left in the output is taken
        // as residue (0.5 is below 1), whereas 0.2 left counts as speech. The output must also
        // clear its floor in both cases.
        const bool near_on = t.out_energy[w] > 10.0 * out_floor && (!far_on || 10.0 * t.out_energy[w] > t.mic_energy[w]);
        t.talk[w] = far_on ? (near_on ? Talk::both : Talk::far_only) : (near_on ? Talk::near_only : Talk::none);
        if (t.talk[w] == Talk::far_only) far_only_mic += t.mic_energy[w], far_only_out += t.out_energy[w];
        far_only += t.talk[w] == Talk::far_only;
        near_only += t.talk[w] == Talk::near_only;
        both += t.talk[w] == Talk::both;
    }
    // Windows hold window samples but the last, which holds what was left.
    const double per = double(t.window) / rate;
    // The last window counts as a full one, so 10.03 s in windows of 0.1 s could add up to 10.1 s;
    // the minimum corrects that.
    r.far_only_seconds = std::min(r.seconds, double(far_only) * per);
    r.near_only_seconds = std::min(r.seconds, double(near_only) * per);
    r.double_talk_seconds = std::min(r.seconds, double(both) * per);
    // 99 stands for an output entirely silent while the speaker plays, 0 for a speaker that never
    // plays.
    r.echo_reduction_db = active && out_sum > 0.0 ? 10.0 * std::log10(mic_sum / out_sum) : (active ? 99.0 : 0.0);
    r.far_only_echo_reduction_db = far_only ? reduction(far_only_mic, far_only_out) : std::numeric_limits<double>::quiet_NaN();
    // Includes the automatic choice's scan, since the clock started before it.
    r.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return r;
}

}  // namespace qz_tool
