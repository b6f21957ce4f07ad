// Quality measures of a processed call; see measure.h.
#include "measure.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qz_signals {

namespace {

// The small floor on both sides keeps silence finite: two zero sums give 0 dB, so an interval
// without matching samples reads as 0 dB in the measures that call this directly.
double db(double num, double den) { return 10.0 * std::log10((num + 1e-9) / (den + 1e-9)); }

// Copies are zero-padded to count. The band filter runs over the whole copy before samples are
// picked by label, so every signal in a Meter passes the same filter.
std::vector<double> as_double(std::span<const int16_t> x, std::size_t count, int rate, Band band) {
    std::vector<double> v(count, 0.0);
    for (std::size_t i = 0; i < count && i < x.size(); ++i) v[i] = x[i];
    const double high = band.high_hz > 0.0 ? band.high_hz : 0.5 * rate;
    if (band.low_hz > 0.0 || high < 0.5 * rate) v = band_limited(v, rate, band.low_hz, high);
    return v;
}

}  // namespace

Meter::Meter(const Call& call, std::span<const int16_t> out, std::size_t latency, Band band)
    : rate_(call.setup.sample_rate) {
    // Only samples with a processed counterpart are measured: 16000 call samples, 16000 output
    // samples and a latency of 160 leave 15840. Labels and signals share this length, so one index
    // fits them all.
    const std::size_t count = out.size() > latency ? std::min(call.size(), out.size() - latency) : 0;
    labels_.assign(call.labels.begin(), call.labels.begin() + static_cast<std::ptrdiff_t>(count));
    mic_ = as_double(call.mic, count, rate_, band);
    near_ = as_double(call.near, count, rate_, band);
    echo_ = as_double(call.echo, count, rate_, band);
    // Dropping the first latency samples lines out_[i] up with mic_[i]; the min keeps subspan in
    // range when the output is shorter than the latency.
    out_ = as_double(out.subspan(std::min(latency, out.size())), count, rate_, band);
}

std::pair<std::size_t, std::size_t> Meter::span_of(Interval interval) const {
    const auto clip = [&](double s) {
        // Clamping before the cast matters: the default end of 1e30 seconds would not fit a
        // size_t.
        return static_cast<std::size_t>(std::clamp(s * rate_, 0.0, double(out_.size())));
    };
    // A reversed interval becomes an empty one, so end - begin cannot wrap.
    return {clip(interval.begin_s), std::max(clip(interval.begin_s), clip(interval.end_s))};
}

double Meter::echo_reduction_db(Interval interval) const {
    const auto [begin, end] = span_of(interval);
    double in = 0.0, left = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
        if (labels_[i] != Talk::far_only) continue;
        in += mic_[i] * mic_[i];
        left += out_[i] * out_[i];
    }
    return db(in, left);
}

double Meter::worst_echo_reduction_db(double window_s, Interval interval) const {
    const auto [begin, end] = span_of(interval);
    const auto window = std::max<std::size_t>(1, static_cast<std::size_t>(window_s * rate_));
    // At 16 kHz the default 0.5 s gives windows of 8000 samples, 1600 apart.
    const std::size_t hop = std::max<std::size_t>(1, window / 5);
    // Windows whose echo is far below the stretches' mean are pauses of the far end.
    double echo_power = 0.0;
    std::size_t far = 0;
    for (std::size_t i = begin; i < end; ++i) {
        if (labels_[i] != Talk::far_only) continue;
        echo_power += echo_[i] * echo_[i];
        ++far;
    }
    if (far == 0) return std::numeric_limits<double>::quiet_NaN();
    echo_power /= double(far);
    double worst = std::numeric_limits<double>::infinity();
    // Only whole windows count; an interval shorter than one leaves worst infinite, which is
    // returned as NaN.
    for (std::size_t at = begin; at + window <= end; at += hop) {
        double in = 0.0, left = 0.0, e = 0.0;
        std::size_t n = 0;
        for (std::size_t i = at; i < at + window; ++i) {
            if (labels_[i] != Talk::far_only) continue;
            in += mic_[i] * mic_[i];
            left += out_[i] * out_[i];
            e += echo_[i] * echo_[i];
            ++n;
        }
        // At least half the window must be far only, and its mean echo power no more than 10 dB
        // below the average found above.
        if (2 * n < window || e < 0.1 * echo_power * double(n)) continue;
        worst = std::min(worst, db(in, left));
    }
    return std::isinf(worst) ? std::numeric_limits<double>::quiet_NaN() : worst;
}

double Meter::near_kept_db(Talk talk, Interval interval) const {
    const auto [begin, end] = span_of(interval);
    const auto frame = static_cast<std::size_t>(rate_ / 50);
    double kept = 0.0, total = 0.0;
    for (std::size_t at = begin; at < end; at += frame) {
        double cross = 0.0, energy = 0.0;
        for (std::size_t i = at; i < std::min(end, at + frame); ++i) {
            if (labels_[i] != talk) continue;
            cross += out_[i] * near_[i];
            energy += near_[i] * near_[i];
        }
        if (energy <= 0.0) continue;
        // Energy of the projection: output at half the near end's amplitude gives cross = 0.5
        // energy, so 0.25 energy is kept, about -6 dB. Projecting frame by frame lets the gain
        // vary over time without counting as lost speech.
        kept += cross * cross / energy;
        total += energy;
    }
    return db(kept, total);
}

double Meter::level_db(Talk talk, Interval interval) const {
    const auto [begin, end] = span_of(interval);
    double in = 0.0, o = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
        if (labels_[i] != talk) continue;
        in += mic_[i] * mic_[i];
        o += out_[i] * out_[i];
    }
    // Output comes first here, unlike in echo_reduction_db(), so attenuation reads negative.
    return db(o, in);
}

}  // namespace qz_signals
