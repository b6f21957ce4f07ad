// The residual-echo post-filter; see adapters/include/qzaec/post_filter.hpp.
//
// Per band k and frame t, with X the reference power, Y the output's and M
// the microphone's (powers of one frame):
//
// - Regressors: the far end's power accumulated with a decay (the room's
//   tail and the canceller's misadjustment spread the echo over the frames
//   after), Xr = decay Xr[t-1] + X, and the same for S, the power a
//   distorting loudspeaker moves into the band: its neighbourhood, the bins
//   at a third and a fifth of its frequency (odd harmonics) and the
//   spectrum's mean (intermodulation).
// - Models: the microphone's echo and the output's residual as couplings
//   to the regressors (ratios of means, the larger product of the two),
//   learnt in the frames where the canceller removes most of the
//   microphone, so that the microphone is mostly echo. The microphone's
//   model does not depend on the canceller: after a path change, or before
//   the canceller has adapted, it still says how much of the microphone is
//   echo. It is also kept over wider bands, which a new room's fine
//   structure does not move.
// - The frame's verdict: the near end talks when what the microphone holds
//   beyond a margin (growing with the strength) on its echo model is half
//   of it, by both the per-band and the wide model, the microphone is above
//   the room's quiet and its envelope does not follow the far end's (a
//   louder echo, after a path change, does), three frames running; then
//   held a while, longer once the near end has talked a while (through the
//   pauses between its words). With the far end silent the near end talks
//   whenever the microphone is above the room's quiet.
//   While the far end plays alone, every gain goes to the floor.
// - Otherwise, per band: where the canceller removed most of the
//   microphone, 1 - strength E / Y with E the output's model (taken more
//   strongly in frames only held); where it removed little (the near end
//   talks there, or the loudspeaker's distortion that no linear filter
//   removes), what the microphone holds beyond its echo over the output; a
//   mix between. How much the canceller removed is the output's share of
//   the microphone's power or, less, that of their models: in double talk
//   the near end fills both, the models still tell the echo's share.
// - Powers are smoothed over three bands and a couple of frames; gains fall
//   at once and rise at a limited rate.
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

// The regressors' decay (a room of about 200 ms).
constexpr double kDecayDbPerMs = 0.3;
// The couplings are means over this time of the frames they learn from.
constexpr double kCouplingSeconds = 1.0;
// Output and microphone powers are smoothed over this time before they are compared.
constexpr double kLevelSeconds = 0.016;
// Gains rise by at most this share of the way to their target per 8 ms
// (1: at once, once the near end is heard).
constexpr double kReleasePer8Ms = 1.0;
// The models learn in frames where the output is at most this share of the
// microphone over the spectrum.
constexpr float kWorkingRatio = 0.25f;
// The near end talks in a frame where what lies beyond kVerdictMargin x
// strength times the microphone's echo model is at least kNearShare of the
// microphone's power and the microphone's envelope does not follow the far
// end's (see kEchoLike), kNearFrames frames running; the verdict then holds
// for kHoldMs.
constexpr float kVerdictMargin = 0.75f;
constexpr float kNearShare = 0.5f;
constexpr int kNearFrames = 3;
constexpr double kHoldMs = 40.0;
// Once the near end has talked kTalkMs running, the verdict holds for
// kTalkHoldMs instead (speech, not a stray frame that the echo model
// missed), through the near end's pauses between words; in the frames where
// it is held but not heard the output's model is taken kHeldMargin times
// as strongly, so that the echo a distorting loudspeaker leaves after the
// near end stops does not pass.
constexpr double kTalkMs = 64.0;
constexpr double kTalkHoldMs = 500.0;
constexpr float kHeldMargin = 6.0f;
// The microphone follows the far end where the correlation of their
// amplitude envelopes per bin, over about kEnvelopeSeconds and weighted by
// the microphone's power, is above kEchoLike: a louder echo (a new room, a
// loudspeaker pushed into distortion), not the near end.
constexpr double kEnvelopeSeconds = 0.03;
constexpr float kEchoLike = 0.7f;
// While the far end is silent the near end counts as talking where the
// microphone is kAboveQuiet times its quiet level: the lowest level over
// the past, rising by kQuietRiseDbPerS.
constexpr float kAboveQuiet = 10.0f;
constexpr double kQuietRiseDbPerS = 3.0;
// The wide model's bands: the spectrum's bins in about this many groups' width.
constexpr std::size_t kWideDivisions = 8;
constexpr unsigned kWidenEvery = 4;  // learning frames between updates of the wide model
// The output's model decides where the output is below this share of the
// microphone's power (the canceller removed most of it), the microphone's
// above the second; between them a mix. The share is the output's over the
// microphone's power, or kModelShare times that of their echo models if
// less: in double talk the near end fills both, but the models still say
// how much of the echo the canceller removes.
constexpr float kCancelledBelow = 0.1f;
constexpr float kCancelledAbove = 0.4f;
constexpr float kModelShare = 2.0f;

float ema(double seconds, double frame_ms) { return float(std::exp(-frame_ms / (1000.0 * seconds))); }

// Three-band smoothing within [lo, hi): out[k] = (v[k-1] + 2 v[k] + v[k+1]) / 4, the ends repeated.
void smooth3(const float* v, float* out, std::size_t lo, std::size_t hi) {
    if (hi - lo == 1) {
        out[lo] = v[lo];
        return;
    }
    out[lo] = 0.25f * (3.0f * v[lo] + v[lo + 1]);
    for (std::size_t k = lo + 1; k + 1 < hi; ++k) out[k] = 0.25f * (v[k - 1] + 2.0f * v[k] + v[k + 1]);
    out[hi - 1] = 0.25f * (v[hi - 2] + 3.0f * v[hi - 1]);
}

// A coupling as a ratio of means, one array per part, over all bands.
struct Couplings {
    std::vector<float> num, den, ratio;
    void resize(std::size_t n) {
        for (auto* v : {&num, &den, &ratio}) v->assign(n, 0.0f);
    }
    void learn(float a, const std::vector<float>& regressor, std::span<const float> target) {
        const float b = 1.0f - a;
        float* __restrict n = num.data();
        float* __restrict d = den.data();
        float* __restrict q = ratio.data();
        const float* __restrict r = regressor.data();
        const float* __restrict t = target.data();
        for (std::size_t k = 0; k < num.size(); ++k) {
            n[k] = a * n[k] + b * t[k];
            d[k] = a * d[k] + b * r[k];
            q[k] = n[k] / (d[k] + 1e-30f);  // both 0 until the band has seen the far end
        }
    }
};

// The per-band steps of a frame, over raw arrays so that they vectorise.

// Output and microphone levels smoothed (weight a on the past); the
// regressors accumulated with the decay, and cleared below least.
void update_levels(std::size_t n, float a, float fade, float least, const float* __restrict y,
                   const float* __restrict m, const float* __restrict x, const float* __restrict spread,
                   float* __restrict ys, float* __restrict ms, float* __restrict xa, float* __restrict sa) {
    const float b = 1.0f - a;
    for (std::size_t k = 0; k < n; ++k) {
        ys[k] = a * ys[k] + b * y[k];
        ms[k] = a * ms[k] + b * m[k];
        const float xv = fade * xa[k] + x[k], sv = fade * sa[k] + spread[k];
        xa[k] = xv < least ? 0.0f : xv;
        sa[k] = sv < least ? 0.0f : sv;
    }
}

// A model's smoothed prediction: the larger of its two couplings' products.
void predict(std::size_t n, float a, const float* __restrict cx, const float* __restrict cs,
             const float* __restrict xa, const float* __restrict sa, float* __restrict out) {
    const float b = 1.0f - a;
    for (std::size_t k = 0; k < n; ++k) out[k] = a * out[k] + b * std::max(cx[k] * xa[k], cs[k] * sa[k]);
}

// What the microphone holds beyond margin times its echo model.
void beyond(std::size_t n, float margin, const float* __restrict ms, const float* __restrict echo,
            float* __restrict out) {
    for (std::size_t k = 0; k < n; ++k) out[k] = std::max(0.0f, ms[k] - margin * echo[k]);
}

// The sum of v[0 ... n), in eight partial sums so that it vectorises.
float total(const float* __restrict v, std::size_t n) {
    float part[8] = {};
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        for (std::size_t j = 0; j < 8; ++j) part[j] += v[k + j];
    }
    for (; k < n; ++k) part[0] += v[k];
    return ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
}

// Selects the compiler turns into vector minimum and maximum.
inline float lesser(float p, float q) { return p < q ? p : q; }
inline float greater(float p, float q) { return p > q ? p : q; }

// Running means (weight a on the past) of the amplitudes of two signals
// per band, of their squares and of their product.
struct Envelopes {
    float *x, *m, *xx, *mm, *xm;
};

// The envelopes of the regressor x and the microphone m updated, and per
// band their correlation times level (out).
void envelopes(std::size_t n, float a, const float* __restrict x, const float* __restrict m,
               const float* __restrict level, const Envelopes& e, float* __restrict out) {
    const float b = 1.0f - a;
    float* __restrict ex = e.x;
    float* __restrict em = e.m;
    float* __restrict exx = e.xx;
    float* __restrict emm = e.mm;
    float* __restrict exm = e.xm;
    for (std::size_t k = 0; k < n; ++k) {
        const float xv = std::sqrt(x[k]), mv = std::sqrt(m[k]);
        ex[k] = a * ex[k] + b * xv;
        em[k] = a * em[k] + b * mv;
        exx[k] = a * exx[k] + b * xv * xv;
        emm[k] = a * emm[k] + b * mv * mv;
        exm[k] = a * exm[k] + b * xv * mv;
        const float cov = exm[k] - ex[k] * em[k];
        const float vx = greater(0.0f, exx[k] - ex[k] * ex[k]), vm = greater(0.0f, emm[k] - em[k] * em[k]);
        out[k] = level[k] * cov / std::sqrt(vx * vm + 1e-30f);
    }
}

struct GainRule {
    float strength, lowest, release, least;
    enum Verdict { mixed, far_alone, far_silent } verdict;
};

// The smoothed powers a frame's gains come from: the output (o3), the
// microphone (m3), the output's and the microphone's models (e3, me3) and
// the talk beyond the microphone's model (t3).
struct Smoothed {
    const float *o3, *m3, *e3, *me3, *t3;
};

// The power gains gp of a frame where the near end may talk: falling at
// once, rising at the release rate.
void mixed_gains(std::size_t n, const GainRule& rule, const Smoothed& p, float* __restrict gp) {
    const float span = 1.0f / (kCancelledAbove - kCancelledBelow), s = rule.strength, lowest = rule.lowest;
    const float r = rule.release, least = rule.least;
    const float* __restrict o3 = p.o3;
    const float* __restrict m3 = p.m3;
    const float* __restrict e3 = p.e3;
    const float* __restrict me3 = p.me3;
    const float* __restrict t3 = p.t3;
    for (std::size_t k = 0; k < n; ++k) {
        const float o = o3[k] + least, inv = 1.0f / o;
        const float by_output = 1.0f - s * e3[k] * inv;
        const float by_mic = lesser(1.0f, t3[k] * inv);
        const float share = lesser(o / (m3[k] + least), kModelShare * e3[k] / (me3[k] + least));
        const float w = lesser(1.0f, greater(0.0f, (share - kCancelledBelow) * span));
        const float target = lesser(1.0f, greater(lowest, w * by_mic + (1.0f - w) * by_output));
        gp[k] = lesser(target, gp[k] + r * (target - gp[k]));
    }
}

// The frame's gains: all at the floor while the far end plays alone,
// rising to 1 while it is silent, else mixed_gains(); out their roots.
void gains_of(std::size_t n, const GainRule& rule, const Smoothed& p, float* __restrict gp, float* __restrict out) {
    if (rule.verdict == GainRule::far_alone) {
        const float root = std::sqrt(rule.lowest);
        for (std::size_t k = 0; k < n; ++k) {
            gp[k] = rule.lowest;
            out[k] = root;
        }
        return;
    }
    if (rule.verdict == GainRule::far_silent) {
        const float r = rule.release;
        for (std::size_t k = 0; k < n; ++k) gp[k] = lesser(1.0f, gp[k] + r * (1.0f - gp[k]));
    } else {
        mixed_gains(n, rule, p, gp);
    }
    for (std::size_t k = 0; k < n; ++k) out[k] = std::sqrt(gp[k]);
}

}  // namespace

struct PostFilter::Impl {
    PostFilterConfig config;
    std::size_t bands = 0, bins = 0, wide = 1, width = 1;
    float decay = 0, coupling_a = 0, level_a = 0, release = 0, floor_power = 0, tiny = 0;
    int hold_frames = 0, short_hold_frames = 0, talk_frames = 0, near_hold = 0, near_run = 0;
    unsigned learnt = 0;  // frames learnt from
    std::vector<float> spread, padded, xr, sr, ysm, msm, mic_echo, wide_echo, echo, talk, gain_power, out_gain;
    std::vector<float> o3, m3, e3, me3, t3;  // smoothed over three bands
    // Envelopes (amplitudes) of the far end's regressor and the microphone
    // per bin: means, mean squares and the mean product.
    std::vector<float> env_x, env_m, env_xx, env_mm, env_xm;
    float envelope_a = 0;
    float quiet = 1e30f, quiet_rise = 1;  // the microphone's quiet level over the spectrum
    // The microphone's couplings to Xr and Sr, per band and over wide
    // bands, and the output's.
    Couplings mic_x, mic_s, wide_x, wide_s, out_x, out_s;
    std::vector<float> wide_sum;
    std::vector<std::uint32_t> third, fifth;  // the bins at k / 3 and k / 5
    std::vector<float> box_scale, boxed;

    explicit Impl(const PostFilterConfig& c) : config(c) {
        bands = static_cast<std::size_t>(c.bands);
        bins = static_cast<std::size_t>(c.spectrum_bands);
        const double frame_ms = c.frame_ms;
        decay = float(std::pow(10.0, -kDecayDbPerMs * frame_ms / 10.0));
        coupling_a = ema(kCouplingSeconds, frame_ms);
        level_a = ema(kLevelSeconds, frame_ms);
        release = float(1.0 - std::pow(1.0 - kReleasePer8Ms, frame_ms / 8.0));
        floor_power = float(std::pow(10.0, c.floor_db / 10.0));
        tiny = c.silence * 1e-3f;
        short_hold_frames = static_cast<int>(std::lround(kHoldMs / frame_ms));
        hold_frames = static_cast<int>(std::lround(kTalkHoldMs / frame_ms));
        talk_frames = static_cast<int>(std::lround(kTalkMs / frame_ms));
        envelope_a = ema(kEnvelopeSeconds, frame_ms);
        quiet_rise = float(std::pow(10.0, kQuietRiseDbPerS / 10.0 * frame_ms / 1000.0));
        for (auto* v : {&env_x, &env_m, &env_xx, &env_mm, &env_xm}) v->assign(bins, 0.0f);
        // About 300 Hz at a 16 kHz processing rate.
        width = std::max<std::size_t>(1, bins / 26);
        wide = std::max<std::size_t>(1, bins / kWideDivisions);
        for (auto* v : {&spread, &xr, &sr, &ysm, &msm, &mic_echo, &wide_echo, &echo, &talk, &o3, &m3, &e3, &me3, &t3}) {
            v->assign(bands, 0.0f);
        }
        padded.assign(bins + 2 * width, 0.0f);  // the reference with width zeros each side
        wide_sum.assign(bins + 1, 0.0f);
        for (std::size_t k = 0; k < bins; ++k) {
            const std::size_t lo = k > width ? k - width : 0, hi = std::min(bins, k + width + 1);
            box_scale.push_back(1.0f / float(hi - lo));
            third.push_back(static_cast<std::uint32_t>(k / 3));
            fifth.push_back(static_cast<std::uint32_t>(k / 5));
        }
        boxed.assign(bins, 0.0f);
        gain_power.assign(bands, 1.0f);
        out_gain.assign(bands, 1.0f);
        for (Couplings* p : {&mic_x, &mic_s, &wide_x, &wide_s, &out_x, &out_s}) p->resize(bands);
    }

    // The spread into each bin: box means of the reference over bins
    // [k - width, k + width] around k, k / 3 and k / 5, and the mean.
    void spread_of(std::span<const float> x) {
        // The box sums as 2 width + 1 shifted sums of the reference padded with zeros.
        float* __restrict p = padded.data();
        std::copy(x.begin(), x.begin() + std::ptrdiff_t(bins), p + width);
        float* __restrict b = boxed.data();
        std::fill(b, b + bins, 0.0f);
        for (std::size_t j = 0; j <= 2 * width; ++j) {
            const float* __restrict from = p + j;
            for (std::size_t k = 0; k < bins; ++k) b[k] += from[k];
        }
        const float mean = total(x.data(), bins) / float(bins);
        for (std::size_t k = 0; k < bins; ++k) b[k] *= box_scale[k];
        for (std::size_t k = 0; k < bins; ++k) spread[k] = b[k] + b[third[k]] + b[fifth[k]] + mean;
        for (std::size_t k = bins; k < bands; ++k) spread[k] = mean;
    }

    // The wide coupling of the spectrum's bins: sums of the per-band means
    // over [k - wide, k + wide]; the extra bands keep their own.
    void widen(const Couplings& from, Couplings& to) {
        for (auto [src, dst] : {std::pair{&from.num, &to.num}, std::pair{&from.den, &to.den}}) {
            wide_sum[0] = 0.0f;
            for (std::size_t k = 0; k < bins; ++k) wide_sum[k + 1] = wide_sum[k] + (*src)[k];
            for (std::size_t k = 0; k < bins; ++k) {
                const std::size_t lo = k > wide ? k - wide : 0, hi = std::min(bins, k + wide + 1);
                (*dst)[k] = wide_sum[hi] - wide_sum[lo];
            }
            std::copy(src->begin() + std::ptrdiff_t(bins), src->end(), dst->begin() + std::ptrdiff_t(bins));
        }
        for (std::size_t k = 0; k < bands; ++k) to.ratio[k] = to.num[k] / (to.den[k] + 1e-30f);
    }

    // How closely the microphone's envelope follows the far end's over the
    // spectrum (-1 ... 1): the correlation per bin of the amplitudes of the
    // regressor and the microphone, weighted by the microphone's power.
    float echo_likeness(const float* m) {
        float* c = talk.data();  // scratch: talk is computed after
        envelopes(bins, envelope_a, xr.data(), m, msm.data(), {env_x.data(), env_m.data(), env_xx.data(),
                                                               env_mm.data(), env_xm.data()}, c);
        return total(c, bins) / (total(msm.data(), bins) + 1e-30f);
    }

    std::span<const float> run(const PostFilterFrame& f) {
        const float* __restrict x = f.reference.data();
        const float* __restrict y = f.output.data();
        const float* __restrict m = f.microphone.data();
        const float s = float(config.strength);
        if (!(s > 0.0f)) return out_gain;  // all 1
        spread_of(f.reference);
        const std::size_t n = bands;
        update_levels(n, level_a, decay, tiny, y, m, x, spread.data(), ysm.data(), msm.data(), xr.data(), sr.data());
        const float out_sum = total(y, bins), mic_sum = total(m, bins), far_sum = total(xr.data(), bins);
        const bool far_active = far_sum > config.silence * float(bins);
        if (far_active && out_sum < kWorkingRatio * mic_sum) {
            mic_x.learn(coupling_a, xr, f.microphone);
            mic_s.learn(coupling_a, sr, f.microphone);
            out_x.learn(coupling_a, xr, f.output);
            out_s.learn(coupling_a, sr, f.output);
            // The wide sums move slowly: every few frames is enough.
            if (learnt++ % kWidenEvery == 0) {
                widen(mic_x, wide_x);
                widen(mic_s, wide_s);
            }
        }
        predict(n, level_a, mic_x.ratio.data(), mic_s.ratio.data(), xr.data(), sr.data(), mic_echo.data());
        predict(n, level_a, wide_x.ratio.data(), wide_s.ratio.data(), xr.data(), sr.data(), wide_echo.data());
        predict(n, level_a, out_x.ratio.data(), out_s.ratio.data(), xr.data(), sr.data(), echo.data());
        // With the far end silent, all the microphone holds is talk.
        const float follows = echo_likeness(m);
        const float margin = kVerdictMargin * s;
        beyond(n, far_active ? margin : 0.0f, msm.data(), mic_echo.data(), talk.data());
        beyond(n, margin, msm.data(), wide_echo.data(), t3.data());  // t3 is free until smoothed below
        // The frame's verdict over the spectrum: does the near end talk?
        const float talk_sum = total(talk.data(), bins), wide_talk = total(t3.data(), bins);
        const float level_sum = total(msm.data(), bins);
        // Digital silence (the first frames, a muted microphone) says nothing of the room's quiet.
        if (level_sum > config.silence * float(bins)) quiet = lesser(quiet * quiet_rise, level_sum);
        // The near end talks only above the room's quiet; with the far end silent, whenever it is.
        const bool above_quiet = level_sum > kAboveQuiet * quiet;
        const bool heard = above_quiet && (!far_active || (talk_sum > kNearShare * level_sum &&
                                                           wide_talk > kNearShare * level_sum && follows < kEchoLike));
        near_run = heard ? near_run + 1 : 0;
        if ((!far_active && heard) || near_run >= kNearFrames) {
            near_hold = std::max(near_hold - 1, near_run >= talk_frames ? hold_frames : short_hold_frames);
        } else if (near_hold > 0) {
            --near_hold;
        }
        const GainRule rule{near_run == 0 ? kHeldMargin * s : s, floor_power, release, tiny,
                            !far_active      ? GainRule::far_silent
                            : near_hold == 0 ? GainRule::far_alone
                                             : GainRule::mixed};
        // Only the mixed rule reads the smoothed powers.
        for (auto [lo, hi] : {std::pair{std::size_t(0), bins}, std::pair{bins, bands}}) {
            if (lo == hi || rule.verdict != GainRule::mixed) continue;
            smooth3(ysm.data(), o3.data(), lo, hi);
            smooth3(msm.data(), m3.data(), lo, hi);
            smooth3(echo.data(), e3.data(), lo, hi);
            smooth3(mic_echo.data(), me3.data(), lo, hi);
            smooth3(talk.data(), t3.data(), lo, hi);
        }
        gains_of(n, rule, {o3.data(), m3.data(), e3.data(), me3.data(), t3.data()}, gain_power.data(), out_gain.data());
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

namespace {

// The per-bin steps of the stage's transforms, on split real and imaginary
// arrays so that they vectorise.

// The powers of the microphone (mp) and the far end (fp), bins 0 ... L of
// a transform of 2L samples, from Z, the transform of mic + i far: the
// microphone's bin k is (Z[k] + conj Z[2L - k]) / 2, the far end's
// (Z[k] - conj Z[2L - k]) / 2i.
void pair_powers(std::size_t l, float scale, const float* __restrict zr, const float* __restrict zi,
                 float* __restrict mp, float* __restrict fp) {
    mp[0] = scale * 4.0f * zr[0] * zr[0];
    fp[0] = scale * 4.0f * zi[0] * zi[0];
    for (std::size_t k = 1; k <= l; ++k) {
        const float a = zr[k], b = zi[k], c = zr[2 * l - k], d = zi[2 * l - k];
        mp[k] = scale * ((a + c) * (a + c) + (b - d) * (b - d));
        fp[k] = scale * ((a - c) * (a - c) + (b + d) * (b + d));
    }
}

// Bins 1 ... L - 1 of the real transform of 2L samples (xr, xi) from Z,
// the transform of the L samples x[2n] + i x[2n + 1]: the even samples'
// bin k is (Z[k] + conj Z[L - k]) / 2, the odd samples' (Z[k] - conj
// Z[L - k]) / 2i, and the whole's the even one plus w[k] = exp(-i pi k / L)
// times the odd one.
void split_bins(std::size_t l, const float* __restrict zr, const float* __restrict zi, const float* __restrict wr,
                const float* __restrict wi, float* __restrict xr, float* __restrict xi) {
    for (std::size_t k = 1; k < l; ++k) {
        const float ar = zr[k], ai = zi[k], br = zr[l - k], bi = zi[l - k];
        const float er = 0.5f * (ar + br), ei = 0.5f * (ai - bi);
        const float odr = 0.5f * (ai + bi), odi = -0.5f * (ar - br);
        xr[k] = er + wr[k] * odr - wi[k] * odi;
        xi[k] = ei + wr[k] * odi + wi[k] * odr;
    }
}

// The inverse of split_bins() for bins 0 ... L - 1 of Z (zr, zi), times 2:
// with A = bin k and B = conj(bin L - k) of the whole, the even samples'
// bin is A + B, the odd samples' (A - B) conj w[k], and Z[k] = E + i O.
void merge_bins(std::size_t l, const float* __restrict xr, const float* __restrict xi, const float* __restrict wr,
                const float* __restrict wi, float* __restrict zr, float* __restrict zi) {
    for (std::size_t k = 0; k < l; ++k) {
        const float er = xr[k] + xr[l - k], ei = xi[k] - xi[l - k];
        const float dr = xr[k] - xr[l - k], di = xi[k] + xi[l - k];
        const float odr = dr * wr[k] + di * wi[k], odi = di * wr[k] - dr * wi[k];
        zr[k] = er - odi;
        zi[k] = ei + odr;
    }
}

}  // namespace

struct ResidualEchoFilter::Impl {
    std::size_t length = 0, size = 0, bins = 0, lag = 0;
    PostFilter filter;
    std::vector<float> window;                    // square root of a periodic Hann window, 2L
    std::vector<float> far_history, mic_history;  // (lag + 2) frames, oldest first
    std::vector<float> previous;                  // the last input frame
    std::vector<float> overlap;                   // the second half of the last synthesis
    std::vector<float> far_power, out_power, mic_power;
    std::vector<float> time;                      // the output's 2L samples, windowed
    std::vector<float> twiddle_re, twiddle_im;    // exp(-i pi k / L), k = 0 ... L
    std::vector<float> out_re, out_im;            // the output's bins 0 ... L
    // FFTW's split form throughout: real and imaginary parts in arrays of
    // their own. The microphone and the far end are transformed together,
    // as the real and imaginary parts of one signal of 2L samples; the
    // output's real transform of 2L samples goes through one complex
    // transform of L, the even samples as real parts, the odd as imaginary.
    fftw::Buffer<float> pair_re, pair_im, pair_out_re, pair_out_im;  // 2L each
    fftw::Buffer<float> even, odd, half_re, half_im;                 // L each
    fftwf_plan forward_pair = nullptr, forward_out = nullptr, inverse = nullptr;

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
        for (auto* v : {&far_power, &out_power, &mic_power, &out_re, &out_im}) v->assign(bins, 0.0f);
        time.assign(size, 0.0f);
        for (std::size_t k = 0; k < bins; ++k) {
            twiddle_re.push_back(float(std::cos(pi * double(k) / double(length))));
            twiddle_im.push_back(float(-std::sin(pi * double(k) / double(length))));
        }
        for (auto* b : {&pair_re, &pair_im, &pair_out_re, &pair_out_im}) *b = fftw::alloc_real(size);
        for (auto* b : {&even, &odd, &half_re, &half_im}) *b = fftw::alloc_real(length);
        fftw_iodim whole{static_cast<int>(size), 1, 1}, half{static_cast<int>(length), 1, 1};
        std::lock_guard<std::mutex> guard(fftw::planner_lock());
        forward_pair = fftwf_plan_guru_split_dft(1, &whole, 0, nullptr, pair_re.get(), pair_im.get(),
                                                 pair_out_re.get(), pair_out_im.get(), FFTW_ESTIMATE);
        forward_out = fftwf_plan_guru_split_dft(1, &half, 0, nullptr, even.get(), odd.get(), half_re.get(),
                                                half_im.get(), FFTW_ESTIMATE);
        // The split form's inverse: real and imaginary parts exchanged, in and out.
        inverse = fftwf_plan_guru_split_dft(1, &half, 0, nullptr, half_im.get(), half_re.get(), odd.get(),
                                            even.get(), FFTW_ESTIMATE);
        if (!forward_pair || !forward_out || !inverse) throw std::runtime_error("post-filter: no FFTW plan");
    }
    ~Impl() {
        std::lock_guard<std::mutex> guard(fftw::planner_lock());
        for (fftwf_plan p : {forward_pair, forward_out, inverse}) {
            if (p) fftwf_destroy_plan(p);
        }
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    static void push(std::vector<float>& history, std::span<const int16_t> frame, std::size_t length) {
        std::copy(history.begin() + std::ptrdiff_t(length), history.end(), history.begin());
        const std::size_t at = history.size() - length;
        for (std::size_t i = 0; i < length; ++i) history[at + i] = float(frame[i]) * (1.0f / 32768.0f);
    }

    void process(std::span<const int16_t> mic, std::span<const int16_t> far, std::span<int16_t> frame) {
        push(far_history, far, length);
        push(mic_history, mic, length);
        const std::size_t l = length, n = size;
        const float* __restrict w = window.data();
        // The windows that end lag frames back line up with the filtered frame.
        {
            const float* __restrict m = mic_history.data();
            const float* __restrict f = far_history.data();
            float* __restrict re = pair_re.get();
            float* __restrict im = pair_im.get();
            for (std::size_t i = 0; i < n; ++i) {
                re[i] = w[i] * m[i];
                im[i] = w[i] * f[i];
            }
        }
        fftwf_execute(forward_pair);
        pair_powers(l, 0.25f / float(n), pair_out_re.get(), pair_out_im.get(), mic_power.data(), far_power.data());
        // The output's 2L samples, windowed, then as even and odd samples.
        {
            float* __restrict t = time.data();
            float* __restrict prev = previous.data();
            const int16_t* __restrict in = frame.data();
            for (std::size_t i = 0; i < l; ++i) {
                t[i] = w[i] * prev[i];
                prev[i] = float(in[i]) * (1.0f / 32768.0f);
                t[l + i] = w[l + i] * prev[i];
            }
            float* __restrict ev = even.get();
            float* __restrict od = odd.get();
            for (std::size_t i = 0; i < l; ++i) {
                ev[i] = t[2 * i];
                od[i] = t[2 * i + 1];
            }
        }
        fftwf_execute(forward_out);
        {
            const float* zr = half_re.get();
            const float* zi = half_im.get();
            float* xr = out_re.data();
            float* xi = out_im.data();
            xr[0] = zr[0] + zi[0];  // bin 0: the even samples' sum and the odd's
            xi[0] = 0.0f;
            xr[l] = zr[0] - zi[0];  // bin L: their difference
            xi[l] = 0.0f;
            split_bins(l, zr, zi, twiddle_re.data(), twiddle_im.data(), xr, xi);
        }
        const float scale = 1.0f / float(n);
        for (std::size_t k = 0; k < bins; ++k) out_power[k] = scale * (out_re[k] * out_re[k] + out_im[k] * out_im[k]);
        const auto g = filter.gains({far_power, out_power, mic_power});
        // The inverse transform does not divide by its length.
        for (std::size_t k = 0; k < bins; ++k) {
            out_re[k] *= g[k] * scale;
            out_im[k] *= g[k] * scale;
        }
        merge_bins(l, out_re.data(), out_im.data(), twiddle_re.data(), twiddle_im.data(), half_re.get(), half_im.get());
        fftwf_execute(inverse);
        // Rounded to the nearest, ties to even, by adding and taking away
        // 1.5 * 2^23 (exact below 2^22), so that the loop vectorises.
        constexpr float round = 12582912.0f;
        const float* __restrict ev = even.get();
        const float* __restrict od = odd.get();
        float* __restrict t = time.data();
        for (std::size_t i = 0; i < l; ++i) {
            t[2 * i] = ev[i];
            t[2 * i + 1] = od[i];
        }
        float* __restrict o = overlap.data();
        int16_t* __restrict out = frame.data();
        for (std::size_t i = 0; i < l; ++i) {
            const float v = (o[i] + w[i] * t[i]) * 32768.0f;
            o[i] = w[l + i] * t[l + i];
            const float c = greater(-32768.0f, lesser(32767.0f, v));
            out[i] = static_cast<int16_t>((c + round) - round);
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
