// Loudspeaker delay line and its tracking mode; see include/qzaec/delay_line.hpp.
#include "qzaec/delay_line.hpp"

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <stdexcept>
#include <string>

namespace qzaec {

namespace {

int samples_of(double ms, int rate) { return static_cast<int>(std::lround(ms * rate / 1000.0)); }

// Fractional-delay interpolation: 64 taps of a Kaiser-windowed sinc for each
// of 512 fractions of a sample, each phase summing to 1. Tap j weighs the
// sample j - 31 positions before the integer delay point, so the
// interpolation needs 32 samples of look-ahead (DelayLine::kGlideMin).
// Within -47 dB of an exact fractional delay up to 95 % of the band (the 48
// taps before, a sinc cut at 95 %, were -21 dB off at 90 % and -6 dB at
// 95 %: a drifting call at 16 kHz lost up to 0.4 dB more).
constexpr int kTaps = 64;
constexpr int kPhases = 512;
constexpr double kPassband = 1.0;

const std::vector<float>& sinc_table() {
    static const std::vector<float> table = [] {
        std::vector<float> t(static_cast<std::size_t>((kPhases + 1) * kTaps));
        const double beta = 5.0;
        auto bessel_i0 = [](double x) {
            double sum = 1.0, term = 1.0;
            for (int k = 1; k < 30; ++k) {
                term *= (x / (2.0 * k)) * (x / (2.0 * k));
                sum += term;
            }
            return sum;
        };
        for (int p = 0; p <= kPhases; ++p) {
            const double f = double(p) / kPhases;
            double sum = 0.0;
            std::vector<double> w(kTaps);
            for (int j = 0; j < kTaps; ++j) {
                const double x = double(j - (kTaps / 2 - 1)) - f;  // distance from the point interpolated
                const double r = x / (kTaps / 2.0);
                const double window = std::fabs(r) < 1.0 ? bessel_i0(beta * std::sqrt(1.0 - r * r)) / bessel_i0(beta) : 0.0;
                // The whole band: the window alone shapes the transition.
                const double sinc = std::fabs(x) < 1e-12 ? kPassband : std::sin(kPassband * M_PI * x) / (M_PI * x);
                w[static_cast<std::size_t>(j)] = sinc * window;
                sum += w[static_cast<std::size_t>(j)];
            }
            for (int j = 0; j < kTaps; ++j) {
                t[static_cast<std::size_t>(p * kTaps + j)] = static_cast<float>(w[static_cast<std::size_t>(j)] / sum);
            }
        }
        return t;
    }();
    return table;
}

}  // namespace

DelayLine::DelayLine(int max_delay_samples) : max_delay_(max_delay_samples) {
    if (max_delay_samples < 0) {
        throw std::invalid_argument("delay line: capacity " + std::to_string(max_delay_samples) +
                                    " samples must not be negative");
    }
    std::size_t size = 1;
    while (size <= static_cast<std::size_t>(max_delay_samples)) size *= 2;
    ring_.assign(size, 0);
    mask_ = size - 1;
}

void DelayLine::set_delay(int samples) {
    if (samples < 0 || samples > max_delay_) {
        throw std::invalid_argument("delay line: delay " + std::to_string(samples) + " samples is outside 0 ... " +
                                    std::to_string(max_delay_));
    }
    delay_ = samples;
    gliding_ = false;
}

void DelayLine::glide(double delay_samples, double rate) {
    if (max_delay_ < kGlideMin + 1) {
        throw std::invalid_argument("delay line: a capacity of " + std::to_string(max_delay_) +
                                    " samples leaves no room to glide");
    }
    glide_delay_ = std::clamp(delay_samples, double(kGlideMin), double(max_delay_ - 1));
    glide_rate_ = rate;
    gliding_ = true;
    sinc_table();  // made here, not in process()
}

void DelayLine::process(std::span<const int16_t> in, std::span<int16_t> out) {
    if (in.size() != out.size()) {
        throw std::invalid_argument("delay line: " + std::to_string(in.size()) + " samples in, " +
                                    std::to_string(out.size()) + " out; they must be equal");
    }
    if (gliding_) {
        const float* table = sinc_table().data();
        const double low = kGlideMin, high = max_delay_ - 1;
        for (std::size_t i = 0; i < in.size(); ++i) {
            ring_[write_ & mask_] = in[i];
            const double whole = std::floor(glide_delay_);
            const auto p = static_cast<int>(std::lround((glide_delay_ - whole) * kPhases));
            const float* w = table + p * kTaps;
            // Tap j weighs the sample j - 23 before the point at the whole delay.
            const std::size_t base = write_ - static_cast<std::size_t>(whole) + (kTaps / 2 - 1);
            float sum = 0.0f;
            for (int j = 0; j < kTaps; ++j) sum += w[j] * float(ring_[(base - static_cast<std::size_t>(j)) & mask_]);
            out[i] = static_cast<int16_t>(std::lrint(std::clamp(sum, -32768.0f, 32767.0f)));
            ++write_;
            glide_delay_ = std::clamp(glide_delay_ + glide_rate_, low, high);
        }
        delay_ = static_cast<int>(glide_delay_ + 0.5);
        return;
    }
    const auto d = static_cast<std::size_t>(delay_);
    for (std::size_t i = 0; i < in.size(); ++i) {
        ring_[write_ & mask_] = in[i];
        out[i] = ring_[(write_ - d) & mask_];
        ++write_;
    }
}

void DelayLine::reset() {
    std::fill(ring_.begin(), ring_.end(), int16_t{0});
    write_ = 0;
}

namespace {

[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument("delay tracking: " + what); }

void check_setting(const char* name, double value, double low, double high, const char* unit) {
    if (!(std::isfinite(value) && value >= low && value <= high)) {
        char text[160];
        std::snprintf(text, sizeof text, "%s %g %s is outside %g ... %g %s", name, value, unit, low, high, unit);
        refuse(text);
    }
}

const DelayTrackerConfig& checked(const DelayTrackerConfig& c) {
    check_setting("interval", c.interval_s, 0.0, 3600.0, "s");
    if (!(c.interval_s > 0.0)) refuse("interval must be above 0 s");
    check_setting("memory", c.memory_s, 0.0, 3600.0, "s");
    check_setting("echo delay", c.echo_delay_ms, 0.0, 2000.0, "ms");
    check_setting("drift", c.drift_ppm, -2000.0, 2000.0, "ppm");
    check_setting("lead", c.lead_ms, 0.0, 1000.0, "ms");
    check_setting("tolerance", c.tolerance_ms, 0.0, 2000.0, "ms");
    check_setting("minimum confidence", c.min_confidence, 0.0, 1.0, "");
    if (c.filter_length > (std::size_t{1} << 16)) refuse("filter length " + std::to_string(c.filter_length) + " is above 65536");
    if (c.log_capacity > (std::size_t{1} << 20)) refuse("log capacity " + std::to_string(c.log_capacity) + " is above 1048576");
    return c;
}

// The filter holds a steady echo path when it is this much like the
// previous decision's (at the best lag within kLagSearch samples) and its
// peak stands this far out of its RMS (a filter of noise reaches about 4).
constexpr double kSteadyLikeness = 0.9;
constexpr double kPeakProminence = 6.0;
constexpr std::ptrdiff_t kLagSearch = 4;
// Below this likeness to its copy the filter holds another path.
constexpr double kCopyLikeness = 0.8;
// An estimate this confident, or two in a row within kAgreeMs, is sure.
constexpr double kSureConfidence = 0.5;
constexpr double kAgreeMs = 1.0;
// The residual estimator: its range past the lead's tolerance, its window.
constexpr double kResidualRangeMs = 48.0;
constexpr double kResidualMemoryS = 0.2;
// The coarse estimator's blocks (an estimate can follow each), and the
// decisions an interval.
constexpr double kCoarseBlockMs = 128.0;
constexpr double kResidualBlockMs = 64.0;
constexpr std::uint64_t kSteps = 8;
// Loudspeaker power (int16 units squared) below which a step counts as
// silent (-55 dBFS); a residual further than kResidualStepMs from the last
// is an outlier, and kOutliers in a row start the line anew.
constexpr double kPlayingPower = 3.4;
constexpr double kResidualStepMs = 1.0;
constexpr int kOutliers = 8;
// A drift is followed once the echo's points span this long, with a slope
// this many standard errors from none and at least kMinDrift (a slower one
// costs the filter nothing: the glide's interpolation would cost more at
// the top of the band); drifts beyond kMaxDrift are not clocks.
constexpr double kFitSpanS = 0.5;
constexpr double kFitWindowS = 4.0;
constexpr std::size_t kFitPoints = 4;
constexpr double kSignificance = 2.5;
constexpr double kMinDrift = 10e-6;
constexpr double kMinDriftSpanS = 2.0;  // ... over a span this long, more over a shorter one
constexpr double kGlideFitS = 1.0;  // the glide's own points, once they span this long
constexpr double kMaxDrift = 2e-3;
// The catch-up that holds the residual: over this long, at most kMaxCatchUp.
constexpr double kCatchUpS = 4.0;
constexpr double kMaxCatchUp = 10e-6;

// Normalised correlation of a with b shifted by lag samples (b[k - lag]).
double likeness(const std::vector<double>& a, const std::vector<double>& b, std::ptrdiff_t lag, double norm) {
    const auto n = static_cast<std::ptrdiff_t>(a.size());
    double sum = 0.0;
    for (std::ptrdiff_t k = std::max<std::ptrdiff_t>(0, lag); k < std::min(n, n + lag); ++k) {
        sum += a[static_cast<std::size_t>(k)] * b[static_cast<std::size_t>(k - lag)];
    }
    return sum / norm;
}

double energy(const std::vector<double>& a) {
    double e = 0.0;
    for (double v : a) e += v * v;
    return e;
}

// The vertex of the parabola through (-1, a), (0, b), (1, c), within +-0.5.
double vertex(double a, double b, double c) {
    const double den = a - 2.0 * b + c;
    return den < 0.0 ? std::clamp(0.5 * (a - c) / den, -0.5, 0.5) : 0.0;
}

}  // namespace

DelayTracker::DelayTracker(const DelayTrackerConfig& config)
    : config_(checked(config)),
      estimator_(DelayEstimatorConfig{config.sample_rate, config.max_delay_ms, config.memory_s, config.min_confidence,
                                      kCoarseBlockMs}),
      residual_(DelayEstimatorConfig{config.sample_rate, std::min(2000.0, config.lead_ms + config.tolerance_ms + kResidualRangeMs),
                                     kResidualMemoryS, config.min_confidence, kResidualBlockMs}),
      line_(estimator_.max_delay_samples()),
      filter_(config.filter_length),
      previous_(config.filter_length),
      copy_(config.filter_length) {
    initial_ = line_for(config.echo_delay_ms, config.lead_ms, config.sample_rate, line_.max_delay());
    start_line();
    // Decisions no closer than the filter is long: reading it costs its
    // length times the lags searched.
    const double interval = std::round(config.interval_s * config.sample_rate);
    step_ = std::max<std::uint64_t>({1, static_cast<std::uint64_t>(std::max(double(kSteps), interval)) / kSteps,
                                     config.filter_length});
    next_decision_ = step_;
    moves_.reserve(config.log_capacity);
}

// The line as configured: at the echo delay less the lead, gliding with a
// drift known from the start (where it has the look-ahead to).
void DelayTracker::start_line() {
    line_.set_delay(initial_);
    placed_ = initial_ > 0;
    drift_ = target_ = 0.0;
    if (config_.drift_ppm != 0.0 && initial_ >= DelayLine::kGlideMin) {
        drift_ = config_.drift_ppm * 1e-6;
        glide_from_ = 0.0;
        held_ = false;
        line_.glide(initial_, drift_);
    }
}

double DelayTracker::delay_ms() const { return line_.exact_delay() * 1000.0 / config_.sample_rate; }

double DelayTracker::echo_delay_ms() const {
    return position_ >= 0.0 ? (line_.exact_delay() + position_) * 1000.0 / config_.sample_rate : delay_ms() + config_.lead_ms;
}

int DelayTracker::line_for(double delay_ms, double lead_ms, int sample_rate, int max_delay_samples) {
    return std::clamp(samples_of(delay_ms - lead_ms, sample_rate), 0, max_delay_samples);
}

void DelayTracker::process(std::span<const int16_t> mic, std::span<const int16_t> far, std::span<int16_t> far_out) {
    if (mic.size() != far.size() || far.size() != far_out.size()) {
        refuse(std::to_string(mic.size()) + " microphone, " + std::to_string(far.size()) + " loudspeaker and " +
               std::to_string(far_out.size()) + " output samples; they must be equal");
    }
    std::size_t at = 0;
    while (at < mic.size()) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(mic.size() - at, until_decision()));
        advance(mic.subspan(at, n), far.subspan(at, n), far_out.subspan(at, n));
        at += n;
        if (until_decision() == 0) decide({});
    }
}

void DelayTracker::advance(std::span<const int16_t> mic, std::span<const int16_t> far, std::span<int16_t> far_out) {
    if (mic.size() != far.size() || far.size() != far_out.size()) {
        refuse(std::to_string(mic.size()) + " microphone, " + std::to_string(far.size()) + " loudspeaker and " +
               std::to_string(far_out.size()) + " output samples; they must be equal");
    }
    if (mic.size() > until_decision()) {
        refuse(std::to_string(mic.size()) + " samples passed a decision " + std::to_string(until_decision()) + " ahead");
    }
    estimator_.push(mic, far);
    line_.process(far, far_out);
    residual_.push(mic, std::span<const int16_t>(far_out.data(), far_out.size()));
    for (const int16_t v : far) step_energy_ += double(v) * v;
    samples_ += mic.size();
}

void DelayTracker::decide(std::span<const int32_t> filter) {
    if (until_decision() != 0) refuse("decide() called " + std::to_string(until_decision()) + " samples early");
    if (!filter.empty() && filter.size() != config_.filter_length) {
        refuse("a filter of " + std::to_string(filter.size()) + " taps, configured for " +
               std::to_string(config_.filter_length));
    }
    ++steps_;
    const std::size_t slot = line_count_ % kHistory;
    line_t_[slot] = double(samples_);
    line_d_[slot] = line_.exact_delay();
    line_e_[slot] = step_energy_;
    step_energy_ = 0.0;
    ++line_count_;
    if (!filter.empty()) read_filter(filter);
    // kSteps decisions an interval; the estimator read at every one until it
    // is first confident (or the residual has none), once an interval after;
    // only when a block has entered its window since it was last read.
    if ((!found_ || steps_ % kSteps == 0 || residual_points_ == 0) && estimator_.blocks() != coarse_blocks_) {
        coarse_blocks_ = estimator_.blocks();
        check_estimate();
    }
    if (config_.follow_drift && found_) follow_residual();
    next_decision_ += step_;
}

void DelayTracker::check_estimate() {
    estimate_ = estimator_.estimate();
    if (!estimate_.confident) {
        last_confident_ms_ = -1.0;
        return;
    }
    // Sure: well above the confidence asked for, or two reads in a row on
    // one delay. A far end with a steady pitch can lend a lag a pitch period
    // or so away from the echo's a confidence just above it from a block or two.
    const bool agrees = last_confident_ms_ >= 0.0 && std::fabs(estimate_.delay_ms - last_confident_ms_) <= kAgreeMs;
    const bool sure = agrees || estimate_.confidence >= kSureConfidence;
    last_confident_ms_ = estimate_.delay_ms;
    if (!placed_ && !sure) return;  // the first delay only from a sure estimate
    found_ = true;
    // Until the residual takes over, the estimates show where the echo moves.
    double when = 0.0;
    if (config_.follow_drift && residual_points_ == 0 && window_time(config_.memory_s, -1.0, &when)) {
        add_point(when, estimate_.delay_ms * config_.sample_rate / 1000.0, false);
    }
    // Once the line is placed, a filter holding a steady path with the echo
    // near the lead knows better, unless two sure reads in a row say
    // otherwise (a periodic far end lets a filter at the wrong delay hold
    // steady too).
    const bool held_steady = placed_ && steady_ &&
                             std::fabs(position_ * 1000.0 / config_.sample_rate - config_.lead_ms) <= 0.5 * config_.tolerance_ms;
    if (held_steady && !(agrees && estimate_.confidence >= kSureConfidence)) return;
    const double position_ms = estimate_.delay_ms - delay_ms();
    if (std::fabs(position_ms - config_.lead_ms) <= config_.tolerance_ms) return;
    const int to = line_for(estimate_.delay_ms, config_.lead_ms, config_.sample_rate, line_.max_delay());
    if (to == delay()) return;
    if (moves_.size() < moves_.capacity()) {
        moves_.push_back(DelayMove{samples_, delay(), to, estimate_.delay_ms, estimate_.confidence});
    }
    ++move_count_;
    placed_ = true;
    const double rate = line_.rate();
    line_.set_delay(to);
    if (rate != 0.0 && to >= DelayLine::kGlideMin) line_.glide(to, rate);  // keeps following the drift
    forget_residual();
    previous_valid_ = copy_valid_ = moved_valid_ = false;
    position_ = -1.0;
}

void DelayTracker::forget_residual() {
    residual_.reset();
    residual_blocks_ = 0;
    residual_since_ = double(samples_);
    residual_points_ = 0;
}

// The line's delay at a past sample, between the decisions around it.
double DelayTracker::line_at(double sample) const {
    const std::size_t m = std::min(line_count_, kHistory);
    double best_t = -1.0, best_d = line_.exact_delay();
    double after_t = double(samples_), after_d = line_.exact_delay();
    for (std::size_t i = 0; i < m; ++i) {
        const double t = line_t_[i];
        if (t <= sample && t > best_t) best_t = t, best_d = line_d_[i];
        if (t >= sample && t < after_t) after_t = t, after_d = line_d_[i];
    }
    if (best_t < 0.0) return after_d;
    if (after_t <= best_t) return best_d;
    return best_d + (after_d - best_d) * (sample - best_t) / (after_t - best_t);
}

// While the glide holds, the echo's movement in the filter since a copy
// made when it began to hold: the lag of their correlation, to a fraction
// of a sample. A filter no longer like its copy (a new path) is copied anew.
void DelayTracker::follow_copy(double e) {
    moved_valid_ = false;
    if (!held_ || !steady_) return;
    if (!copy_valid_) {
        std::copy(filter_.begin(), filter_.end(), copy_.begin());
        copy_valid_ = true;
        return;
    }
    const double norm = std::sqrt(e * energy(copy_));
    std::ptrdiff_t best = 0;
    double best_like = 0.0;
    for (std::ptrdiff_t lag = -kLagSearch; lag <= kLagSearch; ++lag) {
        const double l = std::fabs(likeness(filter_, copy_, lag, norm));
        if (l > best_like) best_like = l, best = lag;
    }
    if (best_like < kCopyLikeness || best == -kLagSearch || best == kLagSearch) {
        copy_valid_ = false;
        return;
    }
    moved_ = double(best) + vertex(std::fabs(likeness(filter_, copy_, best - 1, norm)), best_like,
                                   std::fabs(likeness(filter_, copy_, best + 1, norm)));
    moved_valid_ = true;
}

void DelayTracker::read_filter(std::span<const int32_t> filter) {
    const std::size_t n = filter.size();
    for (std::size_t k = 0; k < n; ++k) filter_[k] = double(filter[k]);
    const double e = energy(filter_), e_previous = previous_valid_ ? energy(previous_) : 0.0;
    steady_ = false;
    if (e > 0.0) {
        std::size_t peak = 0;
        for (std::size_t k = 1; k < n; ++k) {
            if (std::fabs(filter_[k]) > std::fabs(filter_[peak])) peak = k;
        }
        const double prominence = std::fabs(filter_[peak]) / std::sqrt(e / double(n));
        double like = 0.0;
        if (e_previous > 0.0) {
            const double norm = std::sqrt(e * e_previous);
            for (std::ptrdiff_t lag = -kLagSearch; lag <= kLagSearch; ++lag) {
                like = std::max(like, std::fabs(likeness(filter_, previous_, lag, norm)));
            }
        }
        steady_ = prominence >= kPeakProminence && like >= kSteadyLikeness;
        follow_copy(e);
        if (steady_) {
            double refined = double(peak);
            if (peak > 0 && peak + 1 < n) {
                refined += vertex(std::fabs(filter_[peak - 1]), std::fabs(filter_[peak]), std::fabs(filter_[peak + 1]));
            }
            position_ = refined;
        }
    }
    std::swap(previous_, filter_);
    previous_valid_ = true;
}

// The time a window of memory_s stands for: the centre of its weight, the
// loudspeaker energy of each decision's step since `since` under the
// window's forgetting. False while the loudspeaker is silent: the window
// then holds what it held.
bool DelayTracker::window_time(double memory_s, double since, double* when) const {
    const double now = double(samples_), step = double(step_);
    const double memory = memory_s * config_.sample_rate;
    double weight = 0.0, centre = 0.0, span = 0.0;
    const std::size_t steps = std::min(line_count_, kHistory);
    for (std::size_t i = 0; i < steps; ++i) {
        if (line_t_[i] <= since) continue;
        const double w = memory > 0.0 ? std::exp(-(now - line_t_[i]) / memory) : 1.0;
        weight += w * line_e_[i];
        centre += w * line_e_[i] * (line_t_[i] - 0.5 * step);
        span += w * step;
    }
    const std::size_t last = (line_count_ + kHistory - 1) % kHistory;
    if (line_count_ == 0 || line_e_[last] < kPlayingPower * step || !(weight >= kPlayingPower * span) || !(weight > 0.0)) {
        return false;
    }
    *when = centre / weight;
    return true;
}

void DelayTracker::follow_residual() {
    const double rate = config_.sample_rate;
    double when = 0.0;
    if (!window_time(kResidualMemoryS, residual_since_, &when)) return;
    if (residual_.blocks() == residual_blocks_ || residual_.blocks() < 2) return;
    residual_blocks_ = residual_.blocks();
    const DelayEstimate r = residual_.estimate();
    if (!r.valid) return;
    // The echo behind the line's output, plus the line's delay of the time.
    add_point(when, line_at(when) + r.delay_ms * rate / 1000.0, true);
}

void DelayTracker::add_point(double when, double echo, bool residual) {
    const double rate = config_.sample_rate;
    // One arrival followed: an echo far from the last (a reflection's
    // peak) is left out, unless such keep coming.
    if (history_count_ > 0) {
        const double last = history_a_[(history_count_ - 1) % kHistory];
        if (std::fabs(echo - last) > std::max(4.0, kResidualStepMs * rate / 1000.0)) {
            if (++outliers_ >= kOutliers) history_count_ = 0, outliers_ = 0;
            return;
        }
    }
    outliers_ = 0;
    residual_points_ += residual ? 1 : 0;
    const std::size_t slot = history_count_ % kHistory;
    history_t_[slot] = when;
    history_a_[slot] = echo;
    history_residual_[slot] = residual;
    ++history_count_;
    steer(when);
}

// A line through the recent echo positions: its slope is the drift, which
// the delay line glides at once it stands out, plus the catch-up.
void DelayTracker::steer(double when) {
    const double rate = config_.sample_rate;
    const double now = double(samples_);
    const std::size_t m = std::min(history_count_, kHistory);
    // One slope through both kinds of points, each kind with its own
    // offset: the two estimators' peaks may sit a fraction of a sample
    // apart, which would otherwise read as a movement.
    double count[2] = {0, 0}, mean_t[2] = {0, 0}, mean_a[2] = {0, 0}, first = when;
    // Once the glide has points enough of its own, only those: the points
    // before it saw the echo move behind the line, which smears them.
    double from = when - kFitWindowS * rate;
    if (line_.gliding()) {
        std::size_t since = 0;
        double earliest = when;
        for (std::size_t i = 0; i < m; ++i) {
            if (history_t_[i] >= std::max(from, glide_from_)) ++since, earliest = std::min(earliest, history_t_[i]);
        }
        if (since >= kFitPoints && when - earliest >= kGlideFitS * rate) from = std::max(from, glide_from_);
    }
    const auto in_window = [&](std::size_t i) { return history_t_[i] >= from; };
    for (std::size_t i = 0; i < m; ++i) {
        if (!in_window(i)) continue;
        const int g = history_residual_[i] ? 1 : 0;
        count[g] += 1.0, mean_t[g] += history_t_[i] - when, mean_a[g] += history_a_[i];
        first = std::min(first, history_t_[i]);
    }
    const int groups = (count[0] > 0.0 ? 1 : 0) + (count[1] > 0.0 ? 1 : 0);
    const double n = count[0] + count[1];
    if (n < double(kFitPoints) || n < double(groups) + 3.0 || when - first < kFitSpanS * rate) return;
    for (int g = 0; g < 2; ++g) {
        if (count[g] > 0.0) mean_t[g] /= count[g], mean_a[g] /= count[g];
    }
    double stt = 0.0, sta = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        if (!in_window(i)) continue;
        const int g = history_residual_[i] ? 1 : 0;
        const double t = history_t_[i] - when - mean_t[g];
        stt += t * t, sta += t * (history_a_[i] - mean_a[g]);
    }
    if (!(stt > 0.0)) return;
    const double slope = sta / stt;  // samples per sample
    const int g_now = count[1] > 0.0 ? 1 : 0;
    const double at_when = mean_a[g_now] - slope * mean_t[g_now];
    double scatter = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        if (!in_window(i)) continue;
        const int g = history_residual_[i] ? 1 : 0;
        const double d = history_a_[i] - mean_a[g] - slope * (history_t_[i] - when - mean_t[g]);
        scatter += d * d;
    }
    const double slope_error = std::sqrt(scatter / (n - 1.0 - groups) / stt);
    // Slow drifts need a longer span to be told from the scatter of points
    // so close together that they share much of their windows.
    const double min_drift = kMinDrift * std::max(1.0, kMinDriftSpanS * rate / (when - first));
    const bool moving = std::fabs(slope) >= std::max(min_drift, kSignificance * slope_error);
    if ((!line_.gliding() && !moving) || std::fabs(slope) > kMaxDrift) return;
    const double current = line_.exact_delay();
    if (current < DelayLine::kGlideMin) return;  // no look-ahead to glide with
    // The residual now, on the fitted line: held where it stands once the
    // line is fitted on points of the glide alone (no catch-up before).
    const double residual_now = at_when + slope * (now - when) - current;
    if (!line_.gliding()) {
        glide_from_ = when;
        held_ = copy_valid_ = moved_valid_ = false;
    }
    if (!held_ && first > glide_from_) {
        target_ = residual_now;
        held_ = true;
    }
    drift_ = slope;
    // How far the echo has gone from where it is held: by the filter where it
    // shows it (finer), else by the residual.
    const double off = moved_valid_ ? moved_ : residual_now - target_;
    const double catch_up = held_ ? std::clamp(off / (kCatchUpS * rate), -kMaxCatchUp, kMaxCatchUp) : 0.0;
    line_.glide(current, slope + catch_up);
}

void DelayTracker::reset() {
    last_confident_ms_ = -1.0;
    estimator_.reset();
    line_.reset();
    estimate_ = DelayEstimate{};
    moves_.clear();
    move_count_ = 0;
    samples_ = 0;
    steps_ = 0;
    coarse_blocks_ = 0;
    next_decision_ = step_;
    found_ = false;
    forget_residual();
    history_count_ = line_count_ = 0;
    outliers_ = 0;
    previous_valid_ = steady_ = copy_valid_ = moved_valid_ = false;
    position_ = -1.0;
    step_energy_ = 0.0;
    outliers_ = 0;
    start_line();
}

}  // namespace qzaec
