// The residual-echo post-filter; see adapters/include/qzaec/post_filter.hpp.
//
// Per band k and frame t, with X the reference power, Y the output's and M
// the microphone's:
//
// - The far end's envelope Xr = max(X, decay Xr[t-1]) follows the echo's
//   reverberant tail; the spread envelope Sr does the same for S, the power
//   a distorting loudspeaker moves into bin k: its neighbourhood and the
//   bins a third and a fifth of its frequency (odd harmonics), plus the
//   spectrum's mean (intermodulation).
// - The coupling of each envelope to the output is a regression on the
//   deviations from their means (covariance over variance, over a few
//   hundred milliseconds while the far end plays). Near-end speech does not
//   follow the far end's envelope, so it adds nothing to the covariance on
//   average: the coupling holds in double talk and re-learns by itself after
//   a path change. The linear estimate is the larger of the two products.
// - A canceller that has lost the path leaves the output as loud as the
//   microphone. Where Y reaches M and M is what the learnt microphone
//   coupling of the far end explains, the output is taken as echo.
// - Gain: 1 - strength E / Y on powers smoothed over three bins and a few
//   frames, the lost-path rule's 1 - E' / Y beside it, the smaller one kept,
//   floored; gains fall at once and rise at a limited rate.
#include "qzaec/post_filter.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "fftw_support.hpp"

namespace qzaec {

namespace {

[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument("post-filter: " + what); }

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

// The echo's envelope decays this fast after the far end stops: slower than
// the rooms' tails beyond the canceller's reach.
constexpr double kDecayDbPerMs = 0.25;
// Time constant of the coupling's regression.
constexpr double kCouplingSeconds = 0.3;
// Time constant of the microphone coupling (frames where the canceller works).
constexpr double kMicCouplingSeconds = 1.0;
// Output and microphone powers are smoothed over this time before they are compared.
constexpr double kLevelSeconds = 0.016;
// Gains rise by at most this share of the way to their target per 8 ms.
constexpr double kReleasePer8Ms = 0.5;
// The canceller works (the microphone coupling is learnt) where the output
// is at least this far below the microphone, summed over the spectrum.
constexpr float kWorkingRatio = 0.25f;
// The lost-path rule starts where the output comes to this share of the
// microphone's power and is complete at the second.
constexpr float kLostFrom = 0.6f;
constexpr float kLostFull = 0.9f;
// Margin on the microphone coupling when it says how much of the microphone is echo.
constexpr float kMicMargin = 1.5f;
// A band whose microphone holds this many times what the far end explains
// carries near-end talk: its regression is not updated.
constexpr float kNearMargin = 2.0f;

float ema(double seconds, double frame_ms) { return float(std::exp(-frame_ms / (1000.0 * seconds))); }

// Exponentially weighted means of a regressor r and the output y.
struct Regression {
    float r = 0, y = 0, ry = 0, rr = 0;

    void update(float a, float rv, float yv) {
        const float b = 1.0f - a;
        r = a * r + b * rv;
        y = a * y + b * yv;
        ry = a * ry + b * rv * yv;
        rr = a * rr + b * rv * rv;
    }
    // Covariance over variance, never negative.
    float coupling() const {
        const float var = rr - r * r;
        const float cov = ry - r * y;
        if (!(cov > 0.0f) || !(var > 0.0f)) return 0.0f;
        return cov / (var + 1e-3f * rr);
    }
};

}  // namespace

struct PostFilter::Impl {
    PostFilterConfig config;
    std::size_t bands = 0, bins = 0;
    float decay = 0, coupling_a = 0, mic_a = 0, level_a = 0, release = 0, floor_power = 0, tiny = 0;
    std::size_t width = 1;  // half-width of the spread neighbourhood, bins
    std::vector<float> xr, sr, spread, prefix, ysm, msm, mic_far, mic_mic, echo, lost, gain_power, out_gain;
    std::vector<Regression> lin, spr;
    bool mic_known = false;

    explicit Impl(const PostFilterConfig& c) : config(c) {
        bands = static_cast<std::size_t>(c.bands);
        bins = static_cast<std::size_t>(c.spectrum_bands);
        const double frame_ms = c.frame_ms;
        decay = float(std::pow(10.0, -kDecayDbPerMs * frame_ms / 10.0));
        coupling_a = ema(kCouplingSeconds, frame_ms);
        mic_a = ema(kMicCouplingSeconds, frame_ms);
        level_a = ema(kLevelSeconds, frame_ms);
        release = float(1.0 - std::pow(1.0 - kReleasePer8Ms, frame_ms / 8.0));
        floor_power = float(std::pow(10.0, c.floor_db / 10.0));
        tiny = c.silence * 1e-3f;
        // About 300 Hz at a 16 kHz processing rate.
        width = std::max<std::size_t>(1, bins / 26);
        for (auto* v : {&xr, &sr, &spread, &ysm, &msm, &mic_far, &mic_mic, &echo, &lost}) v->assign(bands, 0.0f);
        prefix.assign(bins + 1, 0.0f);
        gain_power.assign(bands, 1.0f);
        out_gain.assign(bands, 1.0f);
        lin.assign(bands, {});
        spr.assign(bands, {});
        mic_known = false;
    }

    // Box mean of the reference over bins [k - width, k + width].
    float box(std::size_t k) const {
        const std::size_t lo = k > width ? k - width : 0;
        const std::size_t hi = std::min(bins, k + width + 1);
        return (prefix[hi] - prefix[lo]) / float(hi - lo);
    }

    void spread_of(std::span<const float> x) {
        prefix[0] = 0.0f;
        for (std::size_t k = 0; k < bins; ++k) prefix[k + 1] = prefix[k] + x[k];
        const float mean = prefix[bins] / float(bins);
        for (std::size_t k = 0; k < bins; ++k) spread[k] = box(k) + box(k / 3) + box(k / 5) + mean;
        for (std::size_t k = bins; k < bands; ++k) spread[k] = mean;
    }

    std::span<const float> run(const PostFilterFrame& f) {
        const auto x = f.reference, y = f.output, m = f.microphone;
        spread_of(x);
        float far_sum = 0, out_sum = 0, mic_sum = 0;
        for (std::size_t k = 0; k < bands; ++k) {
            xr[k] = std::max(x[k], decay * xr[k]);
            sr[k] = std::max(spread[k], decay * sr[k]);
            if (xr[k] < tiny) xr[k] = 0.0f;
            if (sr[k] < tiny) sr[k] = 0.0f;
            ysm[k] = level_a * ysm[k] + (1.0f - level_a) * y[k];
            msm[k] = level_a * msm[k] + (1.0f - level_a) * m[k];
            if (k < bins) {
                far_sum += xr[k];
                out_sum += ysm[k];
                mic_sum += msm[k];
            }
        }
        const bool far_active = far_sum > config.silence * float(bins);
        // Frames where the canceller removes most of the microphone: the
        // microphone is then mostly echo, and its coupling to the far end is learnt.
        const bool working = far_active && out_sum < kWorkingRatio * mic_sum;
        if (working) mic_known = true;
        const float s = float(config.strength);
        for (std::size_t k = 0; k < bands; ++k) {
            // The microphone holds more than the far end explains: near-end
            // talk, which the regression is better without.
            const bool near = mic_known && mic_far[k] > 0.0f && msm[k] * mic_far[k] > kNearMargin * mic_mic[k] * xr[k];
            if (far_active && !near) {
                lin[k].update(coupling_a, xr[k], y[k]);
                spr[k].update(coupling_a, sr[k], y[k]);
            }
            if (working) {
                mic_far[k] = mic_a * mic_far[k] + (1.0f - mic_a) * xr[k];
                mic_mic[k] = mic_a * mic_mic[k] + (1.0f - mic_a) * msm[k];
            }
            echo[k] = std::max(lin[k].coupling() * xr[k], spr[k].coupling() * sr[k]);
            // The lost-path rule.
            float l = 0.0f;
            if (far_active && xr[k] > config.silence && msm[k] > tiny) {
                const float a = ysm[k] / msm[k];
                const float onset = std::clamp((a - kLostFrom) / (kLostFull - kLostFrom), 0.0f, 1.0f);
                float explained = 1.0f;
                if (mic_known && mic_far[k] > 0.0f) {
                    explained = std::min(1.0f, kMicMargin * (mic_mic[k] / mic_far[k]) * xr[k] / msm[k]);
                }
                l = onset * explained * ysm[k];
            }
            lost[k] = l;
        }
        for (std::size_t k = 0; k < bands; ++k) {
            // Three-band smoothing within the spectrum and within the extra bands.
            const bool first = k == 0 || k == bins, last = k + 1 == bins || k + 1 == bands;
            const std::size_t lo = first ? k : k - 1, hi = last ? k : k + 1;
            const float e = 0.25f * (echo[lo] + 2.0f * echo[k] + echo[hi]);
            const float o = 0.25f * (ysm[lo] + 2.0f * ysm[k] + ysm[hi]) + tiny;
            const float p = 0.25f * (lost[lo] + 2.0f * lost[k] + lost[hi]);
            float target = std::min(1.0f - s * e / o, 1.0f - p / o);
            target = std::clamp(target, floor_power, 1.0f);
            float& g = gain_power[k];
            g = target < g ? target : g + release * (target - g);
            out_gain[k] = s > 0.0f ? std::sqrt(g) : 1.0f;
        }
        return out_gain;
    }
};

PostFilter::PostFilter(const PostFilterConfig& c) {
    if (c.bands < 1 || c.bands > 4096) refuse("bands " + std::to_string(c.bands) + " is outside 1 ... 4096");
    if (c.spectrum_bands < 2 || c.spectrum_bands > c.bands) {
        refuse("spectrum_bands " + std::to_string(c.spectrum_bands) + " is outside 2 ... " + std::to_string(c.bands) +
               " (bands)");
    }
    if (!(c.frame_ms > 0.0 && c.frame_ms <= 1000.0)) refuse("frame_ms " + number(c.frame_ms) + " is outside (0, 1000]");
    if (!(c.strength >= 0.0 && c.strength <= max_residual_echo_strength)) {
        refuse("strength " + number(c.strength) + " is outside 0 ... " + number(max_residual_echo_strength));
    }
    if (!(c.floor_db >= -80.0 && c.floor_db <= 0.0)) refuse("floor_db " + number(c.floor_db) + " is outside -80 ... 0 dB");
    if (!(c.silence > 0.0f) || !std::isfinite(c.silence)) refuse("silence " + number(c.silence) + " is not positive");
    impl_ = std::make_unique<Impl>(c);
}

PostFilter::~PostFilter() = default;
PostFilter::PostFilter(PostFilter&&) noexcept = default;
PostFilter& PostFilter::operator=(PostFilter&&) noexcept = default;

std::span<const float> PostFilter::gains(const PostFilterFrame& frame) {
    const std::size_t n = impl_->bands;
    if (frame.reference.size() != n || frame.output.size() != n || frame.microphone.size() != n) {
        refuse("gains: " + std::to_string(frame.reference.size()) + " reference, " +
               std::to_string(frame.output.size()) + " output and " + std::to_string(frame.microphone.size()) +
               " microphone values; each must hold " + std::to_string(n));
    }
    return impl_->run(frame);
}

std::span<const float> PostFilter::echo_estimate() const { return impl_->echo; }
void PostFilter::reset() { *impl_ = Impl(impl_->config); }
const PostFilterConfig& PostFilter::config() const { return impl_->config; }

// ---------------------------------------------------------------------------

struct ResidualEchoFilter::Impl {
    std::size_t length = 0, size = 0, bins = 0, lag = 0;
    PostFilter filter;
    std::vector<float> window;                 // square root of a periodic Hann window, 2L
    std::vector<float> far_history, mic_history;  // (lag + 2) frames, oldest first
    std::vector<float> previous;               // the last input frame
    std::vector<float> overlap;                // the second half of the last synthesis
    std::vector<float> far_power, out_power, mic_power;
    fftw::Buffer<float> time;
    fftw::Buffer<fftwf_complex> spectrum, out_spectrum;
    fftwf_plan forward = nullptr, forward_out = nullptr, inverse = nullptr;

    Impl(const ResidualEchoConfig& c, const PostFilterConfig& p) : filter(p) {
        length = static_cast<std::size_t>(c.frame_length);
        size = 2 * length;
        bins = length + 1;
        lag = static_cast<std::size_t>(c.lag_frames);
        window.resize(size);
        const double pi = std::acos(-1.0);
        for (std::size_t i = 0; i < size; ++i) {
            window[i] = float(std::sin(pi * (double(i) + 0.5) / double(size)));
        }
        far_history.assign((lag + 2) * length, 0.0f);
        mic_history.assign((lag + 2) * length, 0.0f);
        previous.assign(length, 0.0f);
        overlap.assign(length, 0.0f);
        far_power.assign(bins, 0.0f);
        out_power.assign(bins, 0.0f);
        mic_power.assign(bins, 0.0f);
        time = fftw::alloc_real(size);
        spectrum = fftw::alloc_complex(bins);
        out_spectrum = fftw::alloc_complex(bins);
        const int n = static_cast<int>(size);
        std::lock_guard<std::mutex> guard(fftw::planner_lock());
        forward = fftwf_plan_dft_r2c_1d(n, time.get(), spectrum.get(), FFTW_ESTIMATE);
        forward_out = fftwf_plan_dft_r2c_1d(n, time.get(), out_spectrum.get(), FFTW_ESTIMATE);
        inverse = fftwf_plan_dft_c2r_1d(n, out_spectrum.get(), time.get(), FFTW_ESTIMATE);
        if (!forward || !forward_out || !inverse) throw std::runtime_error("post-filter: no FFTW plan");
    }
    ~Impl() {
        std::lock_guard<std::mutex> guard(fftw::planner_lock());
        for (fftwf_plan p : {forward, forward_out, inverse}) {
            if (p) fftwf_destroy_plan(p);
        }
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Power per bin of the windowed 2L samples at x (full scale 1).
    void power_of(const float* x, std::vector<float>& power) {
        for (std::size_t i = 0; i < size; ++i) time[i] = window[i] * x[i];
        fftwf_execute(forward);
        const float scale = 1.0f / float(size);
        for (std::size_t k = 0; k < bins; ++k) {
            power[k] = scale * (spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1]);
        }
    }

    static void push(std::vector<float>& history, std::span<const int16_t> frame, std::size_t length) {
        std::copy(history.begin() + std::ptrdiff_t(length), history.end(), history.begin());
        const std::size_t at = history.size() - length;
        for (std::size_t i = 0; i < length; ++i) history[at + i] = float(frame[i]) * (1.0f / 32768.0f);
    }

    void process(std::span<const int16_t> mic, std::span<const int16_t> far, std::span<int16_t> frame) {
        push(far_history, far, length);
        push(mic_history, mic, length);
        // The windows that end lag frames back line up with the filtered frame.
        power_of(far_history.data(), far_power);
        power_of(mic_history.data(), mic_power);
        for (std::size_t i = 0; i < length; ++i) {
            time[i] = window[i] * previous[i];
            previous[i] = float(frame[i]) * (1.0f / 32768.0f);
            time[length + i] = window[length + i] * previous[i];
        }
        fftwf_execute(forward_out);
        const float scale = 1.0f / float(size);
        for (std::size_t k = 0; k < bins; ++k) {
            out_power[k] = scale * (out_spectrum[k][0] * out_spectrum[k][0] + out_spectrum[k][1] * out_spectrum[k][1]);
        }
        const auto g = filter.gains({far_power, out_power, mic_power});
        // The inverse transform does not divide by its length.
        for (std::size_t k = 0; k < bins; ++k) {
            out_spectrum[k][0] *= g[k] * scale;
            out_spectrum[k][1] *= g[k] * scale;
        }
        fftwf_execute(inverse);
        for (std::size_t i = 0; i < length; ++i) {
            const float v = overlap[i] + window[i] * time[i];
            overlap[i] = window[length + i] * time[length + i];
            const float s = std::clamp(std::nearbyint(v * 32768.0f), -32768.0f, 32767.0f);
            frame[i] = static_cast<int16_t>(s);
        }
    }
};

namespace {

PostFilterConfig post_filter_config(const ResidualEchoConfig& c) {
    if (c.frame_length < 2 || c.frame_length > 1024) {
        refuse("frame_length " + std::to_string(c.frame_length) + " is outside 2 ... 1024 samples");
    }
    if (c.sample_rate < 1) refuse("sample_rate " + std::to_string(c.sample_rate) + " Hz is not positive");
    if (c.lag_frames < 0 || c.lag_frames > 4) refuse("lag_frames " + std::to_string(c.lag_frames) + " is outside 0 ... 4");
    PostFilterConfig p;
    p.bands = c.frame_length + 1;
    p.spectrum_bands = p.bands;
    p.frame_ms = 1000.0 * c.frame_length / c.sample_rate;
    p.strength = c.strength;
    p.floor_db = c.floor_db;
    return p;
}

}  // namespace

ResidualEchoFilter::ResidualEchoFilter(const ResidualEchoConfig& c)
    : impl_(std::make_unique<Impl>(c, post_filter_config(c))) {}
ResidualEchoFilter::~ResidualEchoFilter() = default;
ResidualEchoFilter::ResidualEchoFilter(ResidualEchoFilter&&) noexcept = default;
ResidualEchoFilter& ResidualEchoFilter::operator=(ResidualEchoFilter&&) noexcept = default;

void ResidualEchoFilter::process(std::span<const int16_t> mic, std::span<const int16_t> far, std::span<int16_t> frame) {
    const std::size_t n = impl_->length;
    if (mic.size() != n || far.size() != n || frame.size() != n) {
        refuse("process: " + std::to_string(mic.size()) + " microphone, " + std::to_string(far.size()) +
               " loudspeaker and " + std::to_string(frame.size()) + " output samples; a frame is " +
               std::to_string(n));
    }
    impl_->process(mic, far, frame);
}

std::size_t ResidualEchoFilter::latency() const { return impl_->length; }

void ResidualEchoFilter::reset() {
    Impl& s = *impl_;
    s.filter.reset();
    for (auto* v : {&s.far_history, &s.mic_history, &s.previous, &s.overlap}) std::fill(v->begin(), v->end(), 0.0f);
}

PostFilter& ResidualEchoFilter::post_filter() { return impl_->filter; }

}  // namespace qzaec
