// Phase-transform correlation over a sliding window; see
// include/qzaec/delay_estimator.hpp.
//
// Block k takes the newest B microphone samples m and the B + D loudspeaker
// samples f that end with them (D = the search range), both zero-padded to
// N >= B + D points. Their cross spectrum F conj(M) is the transform of
// c[j] = sum_n f[n + j] m[n] without wrap-around for 0 <= j <= D, and a
// microphone that hears the loudspeaker d samples late peaks at j = D - d.
// The cross spectra of the blocks are summed with a forgetting factor, so
// weak and loud blocks count by their energy; the phase transform is
// applied to the sum.
#include "qzaec/delay_estimator.hpp"

#include <fftw3.h>

#include "fftw_support.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <string>
#include <vector>

namespace qzaec {

namespace {

using fftw::alloc_complex;
using fftw::alloc_real;
using fftw::planner_lock;
template <class T>
using FftwBuffer = fftw::Buffer<T>;

// Peaks closer than this to the main one belong to it (its own main lobe
// and the early reflections of a room) and do not lower the confidence.
constexpr double kPeakNeighbourhoodMs = 10.0;
// Bins below this carry hum and offsets rather than echo.
constexpr double kLowestFrequencyHz = 60.0;
// The phase transform divides the cross spectrum by its magnitude to this
// power: all the way (1) whitens every bin, tones and their leakage
// included, into an impulse-like peak; a little less keeps a tone's
// periodic correlation visible as the ambiguity it is.
constexpr double kWeightExponent = 0.75;
// The peak must also stand out of the correlation's own level (peak over
// root mean square across the range): between unrelated signals it reaches
// about kProminenceFloor; the confidence is scaled from 0 there to full
// kProminenceSpan above.
constexpr double kProminenceFloor = 8.0;
constexpr double kProminenceSpan = 16.0;
// The least even length at or above n whose only prime factors are 2, 3
// and 5 (among FFTW's quickest).
std::size_t smooth_length(std::size_t n) {
    for (std::size_t m = std::max<std::size_t>(2, n + n % 2);; m += 2) {
        std::size_t r = m;
        for (const std::size_t p : {2, 3, 5}) {
            while (r % p == 0) r /= p;
        }
        if (r == 1) return m;
    }
}

// Mean square (re full scale 1) below which a window holds no usable loudspeaker signal.
constexpr double kSilentPower = 1e-8;

}  // namespace

struct DelayEstimator::Impl {
    DelayEstimatorConfig config;
    std::size_t range = 0;   // D, samples
    std::size_t block = 0;   // B
    std::size_t size = 0;    // N
    double forget = 1.0;     // per block
    std::size_t fill = 0;    // samples of the current block so far
    std::size_t block_count = 0;
    std::uint64_t pushed = 0;
    double far_power = 0.0;  // forgetting sum of block mean squares
    double weight = 0.0;     // forgetting sum of block counts
    FftwBuffer<float> far_time, mic_time, corr;
    FftwBuffer<fftwf_complex> far_spec, mic_spec, cross_work;
    std::vector<std::complex<double>> cross;  // accumulated cross spectrum
    std::vector<float> correlation;            // lag 0 ... D
    fftwf_plan far_plan = nullptr, mic_plan = nullptr, inverse_plan = nullptr;

    ~Impl() {
        std::lock_guard<std::mutex> guard(planner_lock());
        if (far_plan) fftwf_destroy_plan(far_plan);
        if (mic_plan) fftwf_destroy_plan(mic_plan);
        if (inverse_plan) fftwf_destroy_plan(inverse_plan);
    }

    void append(const float* mic, const float* far, std::size_t n) {
        while (n > 0) {
            const std::size_t take = std::min(n, block - fill);
            std::copy(mic, mic + take, mic_time.get() + fill);
            std::copy(far, far + take, far_time.get() + range + fill);
            fill += take;
            mic += take;
            far += take;
            n -= take;
            pushed += take;
            if (fill == block) finish_block();
        }
    }

    void finish_block() {
        double power = 0.0;
        for (std::size_t i = 0; i < block; ++i) power += double(far_time[range + i]) * far_time[range + i];
        power /= double(block);
        // Zero padding: the microphone block is B long, the loudspeaker span B + D.
        std::fill(mic_time.get() + block, mic_time.get() + size, 0.0f);
        std::fill(far_time.get() + range + block, far_time.get() + size, 0.0f);
        fftwf_execute(far_plan);
        fftwf_execute(mic_plan);
        const std::size_t bins = size / 2 + 1;
        for (std::size_t k = 0; k < bins; ++k) {
            const std::complex<double> f(far_spec[k][0], far_spec[k][1]);
            const std::complex<double> m(mic_spec[k][0], mic_spec[k][1]);
            cross[k] = forget * cross[k] + f * std::conj(m);
        }
        far_power = forget * far_power + power;
        weight = forget * weight + 1.0;
        // The last D loudspeaker samples open the next span.
        std::copy(far_time.get() + block, far_time.get() + block + range, far_time.get());
        fill = 0;
        ++block_count;
    }
};

DelayEstimator::DelayEstimator(const DelayEstimatorConfig& config) : impl_(std::make_unique<Impl>()) {
    if (!(config.sample_rate >= 1000 && config.sample_rate <= 384000)) {
        throw std::invalid_argument("delay estimator: sample rate " + std::to_string(config.sample_rate) +
                                    " Hz is outside 1000 ... 384000 Hz");
    }
    if (!(config.max_delay_ms >= 0.0 && config.max_delay_ms <= 2000.0)) {
        throw std::invalid_argument("delay estimator: search range " + std::to_string(config.max_delay_ms) +
                                    " ms is outside 0 ... 2000 ms");
    }
    if (!(config.memory_s >= 0.0)) {
        throw std::invalid_argument("delay estimator: memory " + std::to_string(config.memory_s) +
                                    " s must not be negative");
    }
    if (!(config.block_ms >= 0.0 && config.block_ms <= 1000.0)) {
        throw std::invalid_argument("delay estimator: block " + std::to_string(config.block_ms) +
                                    " ms is outside 0 ... 1000 ms");
    }
    Impl& s = *impl_;
    s.config = config;
    s.range = static_cast<std::size_t>(std::ceil(config.max_delay_ms * config.sample_rate / 1000.0));
    if (config.block_ms > 0.0) {
        // Blocks of about block_ms (at least 64 samples): the transform's
        // length the next product of 2, 3 and 5 that holds them.
        const auto wanted = std::max<std::size_t>(64, static_cast<std::size_t>(config.block_ms * config.sample_rate / 1000.0));
        s.size = smooth_length(s.range + wanted);
    } else {
        // Blocks at least as long as the range and at least 1024 samples.
        s.size = 2048;
        while (s.size < 2 * s.range || s.size < s.range + 1024) s.size *= 2;
    }
    s.block = s.size - s.range;
    if (config.memory_s > 0.0) {
        s.forget = std::exp(-double(s.block) / (config.memory_s * config.sample_rate));
    }
    const std::size_t bins = s.size / 2 + 1;
    s.far_time = alloc_real(s.size);
    s.mic_time = alloc_real(s.size);
    s.corr = alloc_real(s.size);
    s.far_spec = alloc_complex(bins);
    s.mic_spec = alloc_complex(bins);
    s.cross_work = alloc_complex(bins);
    s.cross.assign(bins, {0.0, 0.0});
    s.correlation.assign(s.range + 1, 0.0f);
    const int n = static_cast<int>(s.size);
    std::lock_guard<std::mutex> guard(planner_lock());
    s.far_plan = fftwf_plan_dft_r2c_1d(n, s.far_time.get(), s.far_spec.get(), FFTW_ESTIMATE);
    s.mic_plan = fftwf_plan_dft_r2c_1d(n, s.mic_time.get(), s.mic_spec.get(), FFTW_ESTIMATE);
    s.inverse_plan = fftwf_plan_dft_c2r_1d(n, s.cross_work.get(), s.corr.get(), FFTW_ESTIMATE);
    if (!s.far_plan || !s.mic_plan || !s.inverse_plan) throw std::runtime_error("delay estimator: no FFTW plan");
}

DelayEstimator::~DelayEstimator() = default;
DelayEstimator::DelayEstimator(DelayEstimator&&) noexcept = default;
DelayEstimator& DelayEstimator::operator=(DelayEstimator&&) noexcept = default;

namespace {
void check_lengths(std::size_t mic, std::size_t far) {
    if (mic != far) {
        throw std::invalid_argument("delay estimator: " + std::to_string(mic) + " microphone and " +
                                    std::to_string(far) + " loudspeaker samples; they must be equal");
    }
}
}  // namespace

void DelayEstimator::push(std::span<const float> mic, std::span<const float> far) {
    check_lengths(mic.size(), far.size());
    impl_->append(mic.data(), far.data(), mic.size());
}

void DelayEstimator::push(std::span<const int16_t> mic, std::span<const int16_t> far) {
    check_lengths(mic.size(), far.size());
    float m[256], f[256];
    for (std::size_t at = 0; at < mic.size(); at += 256) {
        const std::size_t n = std::min<std::size_t>(256, mic.size() - at);
        for (std::size_t i = 0; i < n; ++i) {
            m[i] = float(mic[at + i]) * (1.0f / 32768.0f);
            f[i] = float(far[at + i]) * (1.0f / 32768.0f);
        }
        impl_->append(m, f, n);
    }
}

void DelayEstimator::flush() {
    Impl& s = *impl_;
    if (s.fill == 0) return;
    std::fill(s.mic_time.get() + s.fill, s.mic_time.get() + s.block, 0.0f);
    std::fill(s.far_time.get() + s.range + s.fill, s.far_time.get() + s.range + s.block, 0.0f);
    s.finish_block();
}

DelayEstimate DelayEstimator::estimate() {
    Impl& s = *impl_;
    DelayEstimate e;
    std::fill(s.correlation.begin(), s.correlation.end(), 0.0f);
    if (s.block_count == 0 || s.far_power / std::max(s.weight, 1e-30) < kSilentPower) return e;

    const std::size_t bins = s.size / 2 + 1;
    const double bin_hz = double(s.config.sample_rate) / double(s.size);
    const std::size_t lowest = std::min(bins - 1, static_cast<std::size_t>(std::ceil(kLowestFrequencyHz / bin_hz)));
    double mean_magnitude = 0.0;
    for (std::size_t k = lowest; k < bins - 1; ++k) mean_magnitude += std::abs(s.cross[k]);
    mean_magnitude /= double(std::max<std::size_t>(1, bins - 1 - lowest));
    if (!(mean_magnitude > 0.0)) return e;
    const double floor = 1e-3 * mean_magnitude;
    for (std::size_t k = 0; k < bins; ++k) {
        std::complex<double> g(0.0, 0.0);
        if (k >= lowest && k < bins - 1) g = s.cross[k] / std::pow(std::abs(s.cross[k]) + floor, kWeightExponent);
        s.cross_work[k][0] = float(g.real());
        s.cross_work[k][1] = float(g.imag());
    }
    fftwf_execute(s.inverse_plan);

    // c[j] at j = D - d; the peak's magnitude, either polarity.
    const std::size_t range = s.range;
    auto at_lag = [&](std::size_t d) { return s.corr[range - d]; };
    std::size_t best = 0;
    float peak = 0.0f;
    for (std::size_t d = 0; d <= range; ++d) {
        const float v = std::fabs(at_lag(d));
        if (v > peak) {
            peak = v;
            best = d;
        }
    }
    if (!(peak > 0.0f)) return e;
    const auto guard = static_cast<std::size_t>(std::lround(kPeakNeighbourhoodMs * s.config.sample_rate / 1000.0));
    float second = 0.0f;
    for (std::size_t d = 0; d <= range; ++d) {
        if (d + guard < best || d > best + guard) second = std::max(second, std::fabs(at_lag(d)));
    }
    double sum2 = 0.0;
    for (std::size_t d = 0; d <= range; ++d) {
        s.correlation[d] = at_lag(d) / peak;
        sum2 += double(s.correlation[d]) * s.correlation[d];
    }
    const double prominence = 1.0 / std::sqrt(sum2 / double(range + 1));

    // Parabolic refinement of the peak between its neighbours.
    double offset = 0.0;
    if (best > 0 && best < range) {
        const double a = std::fabs(at_lag(best - 1)), b = peak, c = std::fabs(at_lag(best + 1));
        const double den = a - 2.0 * b + c;
        if (den < 0.0) offset = std::clamp(0.5 * (a - c) / den, -0.5, 0.5);
    }
    e.valid = true;
    e.delay_samples = static_cast<int>(best);
    e.delay_ms = (double(best) + offset) * 1000.0 / s.config.sample_rate;
    const double distinct = std::clamp(1.0 - double(second) / double(peak), 0.0, 1.0);
    const double standing = std::clamp((prominence - kProminenceFloor) / kProminenceSpan, 0.0, 1.0);
    e.confidence = distinct * standing;
    e.confident = e.confidence >= s.config.min_confidence;
    return e;
}

void DelayEstimator::reset() {
    Impl& s = *impl_;
    s.fill = 0;
    s.block_count = 0;
    s.pushed = 0;
    s.far_power = 0.0;
    s.weight = 0.0;
    std::fill(s.far_time.get(), s.far_time.get() + s.size, 0.0f);
    std::fill(s.cross.begin(), s.cross.end(), std::complex<double>(0.0, 0.0));
    std::fill(s.correlation.begin(), s.correlation.end(), 0.0f);
}

const DelayEstimatorConfig& DelayEstimator::config() const { return impl_->config; }
int DelayEstimator::max_delay_samples() const { return static_cast<int>(impl_->range); }
std::size_t DelayEstimator::block_length() const { return impl_->block; }
std::size_t DelayEstimator::blocks() const { return impl_->block_count; }
std::uint64_t DelayEstimator::samples_pushed() const { return impl_->pushed; }
std::span<const float> DelayEstimator::correlation() const { return impl_->correlation; }

DelayEstimate estimate_delay(std::span<const float> mic, std::span<const float> far,
                             const DelayEstimatorConfig& config) {
    DelayEstimator estimator(config);
    const std::size_t n = std::min(mic.size(), far.size());
    estimator.push(mic.first(n), far.first(n));
    estimator.flush();
    return estimator.estimate();
}

struct DelayScan::Impl {
    DelayEstimator estimator;
    std::size_t window = 0;   // samples
    std::size_t filled = 0;   // of the current window
    std::uint64_t start = 0;  // the current window's first sample
    std::size_t windows = 0;
    std::vector<double> t, d;  // confident windows: centre (s), delay (ms)
    int rate = 0;

    Impl(const DelayEstimatorConfig& c, std::size_t w) : estimator({c.sample_rate, c.max_delay_ms, 0.0, c.min_confidence}), window(w), rate(c.sample_rate) {}

    template <typename T>
    void push(std::span<const T> mic, std::span<const T> far) {
        check_lengths(mic.size(), far.size());
        for (std::size_t at = 0; at < mic.size();) {
            const std::size_t n = std::min(mic.size() - at, window - filled);
            estimator.push(mic.subspan(at, n), far.subspan(at, n));
            filled += n;
            at += n;
            if (filled == window) close();
        }
    }

    void close() {
        estimator.flush();
        const DelayEstimate e = estimator.estimate();
        if (e.valid) ++windows;
        if (e.confident) {
            t.push_back((double(start) + 0.5 * double(filled)) / rate);
            d.push_back(e.delay_ms);
        }
        start += filled;
        filled = 0;
        estimator.reset();
    }
};

DelayScan::DelayScan(const DelayEstimatorConfig& config, double window_s) {
    if (!(window_s >= 0.5 && window_s <= 60.0)) {
        throw std::invalid_argument("delay scan: window " + std::to_string(window_s) + " s is outside 0.5 ... 60 s");
    }
    const auto window = static_cast<std::size_t>(std::lround(window_s * config.sample_rate));
    impl_ = std::make_unique<Impl>(config, std::max<std::size_t>(1, window));
}

DelayScan::~DelayScan() = default;
DelayScan::DelayScan(DelayScan&&) noexcept = default;
DelayScan& DelayScan::operator=(DelayScan&&) noexcept = default;

void DelayScan::push(std::span<const float> mic, std::span<const float> far) { impl_->push(mic, far); }
void DelayScan::push(std::span<const int16_t> mic, std::span<const int16_t> far) { impl_->push(mic, far); }

namespace {

// Least squares line through the points flagged in use; false with fewer than three.
bool fit_line(const std::vector<double>& t, const std::vector<double>& d, const std::vector<char>& in, double* slope,
              double* intercept, double* slope_error) {
    double n = 0, st = 0, sd = 0, stt = 0, std_ = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (!in[i]) continue;
        n += 1, st += t[i], sd += d[i], stt += t[i] * t[i], std_ += t[i] * d[i];
    }
    const double den = n * stt - st * st;
    if (n < 3 || !(den > 0.0)) return false;
    *slope = (n * std_ - st * sd) / den;
    *intercept = (sd - *slope * st) / n;
    double scatter = 0.0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (in[i]) scatter += (d[i] - *intercept - *slope * t[i]) * (d[i] - *intercept - *slope * t[i]);
    }
    *slope_error = std::sqrt(scatter / (n - 2.0) / (stt - st * st / n));
    return true;
}

}  // namespace

DelayTrend DelayScan::finish() {
    Impl& s = *impl_;
    if (2 * s.filled >= s.window) s.close();
    DelayTrend trend;
    trend.windows = s.windows;
    trend.confident = s.t.size();
    if (s.t.empty()) return trend;
    trend.found = true;
    trend.echo_delay_ms = s.d.front();
    trend.used = 1;
    // A line through the windows, those more than 1 ms off it left out and fitted again.
    std::vector<char> in(s.t.size(), 1);
    double slope = 0.0, intercept = 0.0, error = 0.0;
    if (!fit_line(s.t, s.d, in, &slope, &intercept, &error)) return trend;
    for (int pass = 0; pass < 2; ++pass) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < s.t.size(); ++i) {
            in[i] = std::fabs(s.d[i] - intercept - slope * s.t[i]) <= 1.0;
            kept += in[i] ? 1 : 0;
        }
        if (kept < 3 || !fit_line(s.t, s.d, in, &slope, &intercept, &error)) return trend;
        trend.used = kept;
    }
    // A drift (ms per s = 1000 ppm) at least 2 ppm and four standard errors from none.
    if (std::fabs(slope) >= std::max(0.002, 4.0 * error) && std::fabs(slope) <= 2.0) {
        trend.drift_ppm = slope * 1000.0;
        trend.echo_delay_ms = std::max(0.0, intercept);
    } else {
        // No drift: the first window on the line.
        for (std::size_t i = 0; i < s.t.size(); ++i) {
            if (in[i]) {
                trend.echo_delay_ms = s.d[i];
                break;
            }
        }
    }
    return trend;
}

}  // namespace qzaec
