// The streaming processor; see include/qzaec/stream.hpp.
#include "qzaec/stream.hpp"


#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "qzaec/band_split.hpp"
#include "qzaec/framer.hpp"
#include "qzaec/qzaec.hpp"
#include "qzaec/settings.hpp"

namespace qzaec {

namespace {

// Blocks are handled in pieces of at most this many samples, so the scratch
// buffers have a fixed size whatever the caller's block length.
constexpr std::size_t kPiece = 256;

// The smallest power of two that is not below n: 300 gives 512, 256 stays 256, and 0 gives 1. The
// output queue needs such a size because its positions wrap with a bit mask.
std::size_t power_of_two_above(std::size_t n) {
    std::size_t size = 1;
    while (size < n) size *= 2;
    return size;
}

// Full scale is 32768, so 1.0 would become 32768 and is clamped to 32767, while -1.0 fits as
// -32768. The NaN test comes first because a NaN passes through std::clamp and has no integer
// value.
int16_t to_int16(float x) {
    if (!(x == x)) return 0;  // not a number: silence
    const float v = std::clamp(x * 32768.0f, -32768.0f, 32767.0f);
    return static_cast<int16_t>(std::lrint(v));
}

// A sample from the caller for the rate converters: full scale at most, and
// 0 for one that is not a number (it would stay in the converters' state
// and come out of every later block).
float sane(float x) { return x == x ? std::clamp(x, -1.0f, 1.0f) : 0.0f; }

// Exact for every int16 value, and to_int16 turns the result back into the same number: -32768
// becomes -1.0 and 32767 just under 1.0.
float to_float(int16_t x) { return float(x) * (1.0f / 32768.0f); }

// The canceller and, when asked for, the suppressor linked to it.
// The canceller's configuration. With the suppressor the frame must be even
// too: checked first, so that a refusal names a frame both take.
CancellerConfig canceller_config(const StreamConfig& c) {
    if (c.suppress) {
        detail::check_rate("canceller", c.processing_rate, QZAEC_CANCELLER_MAX_SAMPLE_RATE);
        detail::resolve_frame("canceller and suppressor", c.frame_length, c.frame_ms, c.processing_rate, true);
    }
    return CancellerConfig{c.processing_rate, c.frame_length, c.frame_ms, c.filter_length, c.tail_ms};
}

// What runs on one whole frame at the processing rate. The canceller is declared first, so it
// exists before the stages that take its frame length, and is destroyed after the suppressor
// linked to it.
struct Kernel {
    Canceller canceller;
    std::optional<Suppressor> suppressor;
    std::optional<ResidualEchoFilter> post_filter;

    explicit Kernel(const StreamConfig& c) : canceller(canceller_config(c)) {
        if (c.residual_echo) {
            ResidualEchoConfig r;
            // Taken from the built canceller and not from the configuration, where the frame can
            // be given as a length or in milliseconds; the stages must agree on one number.
            r.frame_length = canceller.frame_length();
            r.sample_rate = c.processing_rate;
            r.strength = c.residual_echo_strength;
            // The suppressor puts out its frame one frame late, as the latency sum in the
            // constructor also counts, so the filter is told that its input lags mic and far by
            // one frame.
            r.lag_frames = c.suppress ? 1 : 0;
            post_filter.emplace(r);
        }
        if (!c.suppress) return;
        SuppressorConfig s;
        s.sample_rate = c.processing_rate;
        s.frame_length = canceller.frame_length();
        s.speech_detection = c.speech_detection;
        s.noise_attenuation_db = c.noise_attenuation_db;
        s.echo_attenuation_db = c.echo_attenuation_db;
        s.echo_attenuation_talk_db = c.echo_attenuation_talk_db;
        suppressor.emplace(s);
        suppressor->link(canceller);
    }

    // One frame; returns the speech flag.
    bool frame(std::span<const int16_t> mic, std::span<const int16_t> far, std::span<int16_t> out) {
        // The order matters: the canceller fills out, the suppressor then rewrites it in place,
        // and the residual filter works last on what is left, with the frame's own mic and far as
        // reference. Without a suppressor the speech flag is false.
        canceller.process(mic, far, out);
        const bool speech = suppressor && suppressor->run(out);
        if (post_filter) post_filter->process(mic, far, out);
        return speech;
    }
};

}  // namespace

struct StreamProcessor::Impl {
    StreamConfig config;
    std::unique_ptr<Kernel> kernel;  // behind a pointer: reset() makes it anew
    Framer framer;
    std::optional<DelayLine> line;      // fixed mode
    std::optional<DelayTracker> tracker;  // track mode
    std::optional<DelayLine> mic_line;    // the microphone's own delay, when the echo comes early
    // In processing-rate samples, fixed by the constructor; 0 means that there is no mic_line.
    std::size_t mic_delay = 0;
    std::optional<Resampler> down_mic, down_far, up;
    std::optional<BandSplit> split;          // full band above the processing rate
    std::optional<UpperBandGain> upper_gain;
    std::uint64_t processed = 0;             // processing-rate samples out of core() (band split)
    std::uint64_t frames = 0, speech_frames = 0, underruns = 0;
    bool speech = false;
    // In samples at the stream rate, whichever way the stream is converted.
    std::size_t latency = 0;
    // Zeros put in the output queue before the first sample and again by reset(); stays 0 unless
    // the rate converters are used.
    std::size_t prefill = 0;

    // Processing-rate scratch (int16) and stream-rate scratch (float).
    std::vector<int16_t> mic16, far16, out16, delayed16, mic_delayed16;
    std::vector<int32_t> response;  // the canceller's filter, for the tracker
    std::vector<float> micf, farf, outf;     // at the processing rate
    std::vector<float> lowf, gainf;          // band split: the lower band as processed, the upper band's gains
    std::vector<float> mic_highf, far_highf;  // ... and the upper band's energies
    std::vector<float> stream_mic, stream_far, stream_out;
    // Output queue at the stream rate (rate conversion only).
    std::vector<float> queue;
    // The queue is a ring: the next sample to read is at queue_read, the next to write queue_fill
    // places further on. owed counts the late samples still to be dropped.
    std::size_t queue_read = 0, queue_fill = 0, owed = 0;

    explicit Impl(const StreamConfig& c)
        : config(c), kernel(std::make_unique<Kernel>(c)), framer(static_cast<std::size_t>(kernel->canceller.frame_length())) {}

    // Either tracker or line is set, by the delay mode, so without a tracker the line can be used
    // unchecked.
    std::size_t far_delay() const { return static_cast<std::size_t>(tracker ? tracker->delay() : line->delay()); }

    // n processing-rate samples through delay line, framer, canceller and suppressor.
    void core(const int16_t* mic, const int16_t* far, int16_t* out, std::size_t n) {
        if (mic_line) {
            mic_line->process(std::span<const int16_t>(mic, n), std::span<int16_t>(mic_delayed16.data(), n));
            mic = mic_delayed16.data();
        }
        const std::span<const int16_t> m(mic, n), f(far, n);
        const std::span<int16_t> d(delayed16.data(), n), o(out, n);
        auto frames_of = [this](std::span<const int16_t> fm, std::span<const int16_t> ff, std::span<int16_t> fo) {
            speech = kernel->frame(fm, ff, fo);
            // Runs inside the frame callback, so that the upper band's gain follows the same frame
            // and the far-end delay in force for it.
            if (upper_gain) upper_gain->frame(fm.data(), fo.data(), far_delay(), mic_delay);
            ++frames;
            speech_frames += speech ? 1 : 0;
        };
        if (!tracker) {
            line->process(f, d);
            framer.process(m, d, o, frames_of);
            return;
        }
        // The tracker decides on fixed sample counts, with the canceller's
        // filter as it stands after every sample before them.
        for (std::size_t at = 0; at < n;) {
            // Stops each step at the next decision, so that decisions fall on the same samples
            // whatever the block length. With 256 samples and 100 left to the decision, the steps
            // are 100 and then at most 156. decide() has to make until_decision() nonzero again,
            // or k would be 0 and the loop would not end.
            const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n - at, tracker->until_decision()));
            tracker->advance(m.subspan(at, k), f.subspan(at, k), d.subspan(at, k));
            framer.process(m.subspan(at, k), d.subspan(at, k), o.subspan(at, k), frames_of);
            at += k;
            if (tracker->until_decision() == 0) {
                // Read only after the framer has taken these samples, so the tracker judges a
                // filter that has seen every whole frame up to the decision.
                kernel->canceller.impulse_response(response);
                tracker->decide(response);
            }
        }
    }

    // There is no test for a full queue: the constructor's sizes have to leave room for what is
    // waiting plus one piece's output.
    void push_queue(const float* x, std::size_t n) {
        const std::size_t mask = queue.size() - 1;
        for (std::size_t i = 0; i < n; ++i) {
            if (owed > 0) {  // samples replaced by silence earlier: drop as many to keep the latency
                --owed;
                continue;
            }
            queue[(queue_read + queue_fill) & mask] = x[i];
            ++queue_fill;
        }
    }

    // Gives exactly n samples, with silence for those lacking. With 100 waiting and 256 asked for,
    // 156 zeros go out, underruns and owed grow by 156, and the next 156 samples pushed are
    // dropped. Otherwise each shortfall would lengthen the delay for good.
    void pop_queue(float* out, std::size_t n) {
        const std::size_t mask = queue.size() - 1;
        const std::size_t have = std::min(n, queue_fill);
        for (std::size_t i = 0; i < have; ++i) out[i] = queue[(queue_read + i) & mask];
        queue_read = (queue_read + have) & mask;
        queue_fill -= have;
        for (std::size_t i = have; i < n; ++i) out[i] = 0.0f;
        underruns += n - have;
        owed += n - have;
    }

    // One piece (n <= kPiece) at the stream rate through the rate converters.
    void resampled(const float* mic, const float* far, float* out, std::size_t n) {
        std::size_t at = 0;
        // A converter may stop before the end of its input, so the loop goes on from what was
        // consumed. Output is written only once all input is read, which lets the caller use one
        // buffer for both.
        while (at < n) {
            const auto a = down_mic->process(std::span<const float>(mic + at, n - at), micf);
            const auto b = down_far->process(std::span<const float>(far + at, n - at), farf);
            // Both converters have the same rates and get equal lengths, so their counts should
            // match. If they did not, microphone and far-end samples of different times would be
            // paired from here on.
            if (a.consumed != b.consumed || a.produced != b.produced) {
                throw std::logic_error("stream: the two rate converters went out of step");
            }
            for (std::size_t i = 0; i < a.produced; ++i) {
                mic16[i] = to_int16(micf[i]);
                far16[i] = to_int16(farf[i]);
            }
            core(mic16.data(), far16.data(), out16.data(), a.produced);
            for (std::size_t i = 0; i < a.produced; ++i) micf[i] = to_float(out16[i]);
            std::size_t taken = 0;
            // stream_out may be too small for the whole result, so the up converter is called
            // until it has taken every sample.
            while (taken < a.produced) {
                const auto c = up->process(std::span<const float>(micf.data() + taken, a.produced - taken), stream_out);
                push_queue(stream_out.data(), c.produced);
                taken += c.consumed;
            }
            at += a.consumed;
        }
        pop_queue(out, n);
    }

    // One piece (n <= kPiece) at the stream rate through the band split.
    void split_bands(const float* mic, const float* far, float* out, std::size_t n) {
        const std::size_t low =
            split->split(mic, far, n, micf.data(), farf.data(), mic_highf.data(), far_highf.data());
        // The energies must be in before core(), whose frames update the upper gain, and the gains
        // are asked for only after those frames.
        upper_gain->energies(mic_highf.data(), far_highf.data(), low);
        for (std::size_t i = 0; i < low; ++i) {
            mic16[i] = to_int16(micf[i]);
            far16[i] = to_int16(farf[i]);
            // Made from the rounded int16 value, so the join gets the lower band exactly as core()
            // got it and not as the split produced it.
            lowf[i] = to_float(mic16[i]);
        }
        core(mic16.data(), far16.data(), out16.data(), low);
        // processed is still the count before this piece, which is the position of its first
        // output sample; it moves on only after the gains are fetched.
        upper_gain->gains(processed, low, gainf.data());
        processed += low;
        for (std::size_t i = 0; i < low; ++i) outf[i] = to_float(out16[i]);
        push_queue(stream_out.data(), split->join(outf.data(), lowf.data(), gainf.data(), low, stream_out.data()));
        pop_queue(out, n);
    }

    // One piece at the stream rate, whichever way it is converted.
    void converted(const float* mic, const float* far, float* out, std::size_t n) {
        if (split) {
            split_bands(mic, far, out, n);
        } else {
            resampled(mic, far, out, n);
        }
    }
};

StreamProcessor::StreamProcessor(const StreamConfig& c) {
    // Comes before anything is built, so that refused settings leave no half-made processor.
    check_settings(c);
    impl_ = std::make_unique<Impl>(c);
    Impl& s = *impl_;
    // Read back from the canceller, since the configuration may give frame and filter in
    // milliseconds.
    const int32_t frame = s.kernel->canceller.frame_length();
    const int32_t taps = s.kernel->canceller.filter_length();

    const int rate = c.processing_rate;
    const double tail_ms = 1000.0 * taps / rate;
    const double lead_ms = lead_ms_for_tail(tail_ms);
    // An echo sooner than the lead (and, gliding, the interpolator's look-ahead) delays the microphone.
    const bool known = c.echo_delay_ms >= 0.0;
    const double given_ms = known ? c.echo_delay_ms : 0.0;
    const double look_ahead_ms = c.drift_ppm != 0.0 ? 1000.0 * DelayLine::kGlideMin / rate : 0.0;
    // A microphone delay that is given wins; otherwise it is worked out from a known echo delay,
    // and is 0 when that is unknown (negative). With a lead of 10 ms, an echo at 4 ms and no
    // drift, the microphone is held back 6 ms, 96 samples at 16000 Hz.
    const double mic_ms = c.mic_delay_ms >= 0.0 ? c.mic_delay_ms
                          : known               ? std::max(0.0, lead_ms + look_ahead_ms - given_ms)
                                                : 0.0;
    s.mic_delay = static_cast<std::size_t>(std::lround(mic_ms * rate / 1000.0));
    if (s.mic_delay > 0) {
        s.mic_line.emplace(static_cast<int>(s.mic_delay));
        s.mic_line->set_delay(static_cast<int>(s.mic_delay));
    }
    // Behind the delayed microphone; not known: the line at 0 until the tracker finds the echo.
    const double echo_ms = known ? given_ms + 1000.0 * double(s.mic_delay) / rate : 0.0;
    if (c.delay_mode == DelayMode::track) {
        DelayTrackerConfig t;
        t.sample_rate = rate;
        // Delaying the microphone moves the echo later by as much, so the search range grows with
        // it, up to 2000 ms.
        t.max_delay_ms = std::min(2000.0, c.max_delay_ms + 1000.0 * double(s.mic_delay) / rate);
        t.echo_delay_ms = echo_ms;
        t.drift_ppm = c.drift_ppm;
        t.interval_s = c.track_interval_s;
        t.lead_ms = lead_ms;
        // An eighth of the tail but at least 1 ms: a 128 ms tail gives 16 ms, a 4 ms tail gives 1
        // ms.
        t.tolerance_ms = std::max(1.0, tail_ms / 8.0);
        t.filter_length = static_cast<std::size_t>(s.kernel->canceller.response_length());
        s.response.resize(t.filter_length);
        s.tracker.emplace(t);
    } else {
        const int capacity = static_cast<int>(std::ceil((c.max_delay_ms + 1000.0 * double(s.mic_delay) / rate) * rate / 1000.0));
        s.line.emplace(capacity);
        s.line->set_delay(DelayTracker::line_for(echo_ms, lead_ms, rate, capacity));
        // Gliding needs at least kGlideMin samples of delay for the interpolator; with a shorter
        // delay the line stays fixed even when a drift is set. The line takes the drift as a
        // ratio, hence 1e-6.
        if (c.drift_ppm != 0.0 && s.line->delay() >= DelayLine::kGlideMin) s.line->glide(s.line->delay(), c.drift_ppm * 1e-6);
    }

    // One frame for the framer and one for each later stage, plus the microphone's delay. A frame
    // of 256 with both stages and 96 samples of microphone delay gives 256 * 3 + 96 = 864.
    const std::size_t core_latency =
        static_cast<std::size_t>(frame) * (1 + (c.suppress ? 1 : 0) + (c.residual_echo ? 1 : 0)) + s.mic_delay;
    std::size_t processing_piece = kPiece;
    // The split needs a band above the processing rate to keep; at other unequal rates the
    // converters are used, even if the full band is asked for.
    if (c.band == Band::full && c.stream_rate > c.processing_rate) {
        s.split.emplace(c.stream_rate, rate, core_latency, kPiece);
        // The upper band's echo estimate, the far end as late as the line takes it.
        const auto max_delay = static_cast<std::size_t>(
            std::ceil(std::min(2000.0, c.max_delay_ms + 1000.0 * double(s.mic_delay) / rate) * rate / 1000.0)) + s.mic_delay;
        // The whole frames of latency beyond the framer's own: 864 / 256 - 1 = 2. It cannot go
        // below 0, as core_latency holds at least one frame.
        s.upper_gain.emplace(static_cast<std::size_t>(frame), core_latency / static_cast<std::size_t>(frame) - 1, 0.01f,
                             rate, max_delay);
        s.latency = s.split->latency();
        processing_piece = s.split->max_lower(kPiece);
        for (auto* v : {&s.micf, &s.farf, &s.outf, &s.lowf, &s.gainf, &s.mic_highf, &s.far_highf}) v->resize(processing_piece);
        s.stream_out.resize(s.split->max_output(processing_piece));
        s.queue.assign(power_of_two_above(2 * (kPiece + s.stream_out.size())), 0.0f);
    } else if (c.stream_rate != c.processing_rate) {
        s.down_mic.emplace(c.stream_rate, rate, c.resampler_quality);
        s.down_far.emplace(c.stream_rate, rate, c.resampler_quality);
        s.up.emplace(rate, c.stream_rate, c.resampler_quality);
        const double scale = double(c.stream_rate) / rate;
        // Covers the samples that the converters hold back, which would otherwise be missing from
        // the first blocks. From 48000 to 16000 Hz the scale is 3: 16 held back on the way down
        // count as 48, and 16 on the way up with the margin of 2 make 66.
        s.prefill = static_cast<std::size_t>(std::ceil(double(s.down_mic->held_back()) * scale)) + s.up->held_back() + 2;
        s.latency = s.prefill + static_cast<std::size_t>(std::lround(double(core_latency) * scale));
        // The most one down conversion may produce from a piece, with some margin. At a scale of 3
        // a piece of 256 gives 86, plus the samples held back and 16.
        processing_piece = static_cast<std::size_t>(std::ceil(kPiece / scale)) + s.down_mic->held_back() + 16;
        s.micf.resize(processing_piece);
        s.farf.resize(processing_piece);
        s.stream_out.resize(kPiece + s.up->held_back() + 16);
        s.queue.assign(power_of_two_above(2 * (s.prefill + kPiece + s.stream_out.size())), 0.0f);
        // The queue was just filled with zeros, so raising the fill count is enough to queue the
        // silence.
        s.queue_fill = s.prefill;
    } else {
        s.latency = core_latency;
    }
    s.mic16.resize(processing_piece);
    s.far16.resize(processing_piece);
    s.out16.resize(processing_piece);
    s.delayed16.resize(processing_piece);
    s.mic_delayed16.resize(processing_piece);
    s.stream_mic.resize(kPiece);
    s.stream_far.resize(kPiece);
}

// These are defined here, where Impl is a complete type, as the unique_ptr needs to destroy it. A
// moved-from processor has no Impl, so it may only be destroyed or assigned to.
StreamProcessor::~StreamProcessor() = default;
StreamProcessor::StreamProcessor(StreamProcessor&&) noexcept = default;
StreamProcessor& StreamProcessor::operator=(StreamProcessor&&) noexcept = default;

namespace {

// Called before any state changes, so a refused block leaves the stream as it was.
void check_lengths(std::size_t mic, std::size_t far, std::size_t out) {
    if (mic != far || mic != out) {
        throw std::invalid_argument("StreamProcessor::process: " + std::to_string(mic) + " microphone, " +
                                    std::to_string(far) + " loudspeaker and " + std::to_string(out) +
                                    " output samples; they must be equal");
    }
}

}  // namespace

// Any block length will do, and an empty one does nothing. At equal rates the samples go straight
// to core() without passing through float.
void StreamProcessor::process(std::span<const int16_t> mic, std::span<const int16_t> far, std::span<int16_t> out) {
    check_lengths(mic.size(), far.size(), out.size());
    Impl& s = *impl_;
    for (std::size_t at = 0; at < mic.size(); at += kPiece) {
        const std::size_t n = std::min(kPiece, mic.size() - at);
        if (!s.up && !s.split) {
            s.core(mic.data() + at, far.data() + at, out.data() + at, n);
            continue;
        }
        for (std::size_t i = 0; i < n; ++i) {
            s.stream_mic[i] = to_float(mic[at + i]);
            s.stream_far[i] = to_float(far[at + i]);
        }
        // stream_mic is both input and output here; the conversion reads all of the piece before
        // it writes the first result.
        s.converted(s.stream_mic.data(), s.stream_far.data(), s.stream_mic.data(), n);
        for (std::size_t i = 0; i < n; ++i) out[at + i] = to_int16(s.stream_mic[i]);
    }
}

void StreamProcessor::process(std::span<const float> mic, std::span<const float> far, std::span<float> out) {
    check_lengths(mic.size(), far.size(), out.size());
    Impl& s = *impl_;
    for (std::size_t at = 0; at < mic.size(); at += kPiece) {
        const std::size_t n = std::min(kPiece, mic.size() - at);
        if (s.up || s.split) {
            // Only the converters need this cleaning; at equal rates to_int16 itself clamps and
            // turns NaN into 0.
            std::transform(mic.data() + at, mic.data() + at + n, s.stream_mic.data(), sane);
            std::transform(far.data() + at, far.data() + at + n, s.stream_far.data(), sane);
            s.converted(s.stream_mic.data(), s.stream_far.data(), out.data() + at, n);
            continue;
        }
        for (std::size_t i = 0; i < n; ++i) {
            s.mic16[i] = to_int16(mic[at + i]);
            s.far16[i] = to_int16(far[at + i]);
        }
        s.core(s.mic16.data(), s.far16.data(), s.out16.data(), n);
        for (std::size_t i = 0; i < n; ++i) out[at + i] = to_float(s.out16[i]);
    }
}

std::size_t StreamProcessor::latency() const { return impl_->latency; }
const StreamConfig& StreamProcessor::config() const { return impl_->config; }
int32_t StreamProcessor::frame_length() const { return impl_->kernel->canceller.frame_length(); }
int32_t StreamProcessor::filter_length() const { return impl_->kernel->canceller.filter_length(); }
bool StreamProcessor::resampling() const { return impl_->up.has_value() || impl_->split.has_value(); }
bool StreamProcessor::band_split() const { return impl_->split.has_value(); }

int StreamProcessor::delay_samples() const { return impl_->tracker ? impl_->tracker->delay() : impl_->line->delay(); }
double StreamProcessor::delay_ms() const {
    // The fixed line's exact delay keeps the fraction of a sample that it can have while gliding,
    // unlike delay_samples().
    return impl_->tracker ? impl_->tracker->delay_ms() : impl_->line->exact_delay() * 1000.0 / impl_->config.processing_rate;
}

double StreamProcessor::mic_delay_ms() const { return 1000.0 * double(impl_->mic_delay) / impl_->config.processing_rate; }

// As the caller sees the echo, before the microphone's own delay, so that delay is taken off
// again. In fixed mode it is the line plus the lead: 30 ms of line, a 10 ms lead and a 6 ms
// microphone delay give 34 ms.
double StreamProcessor::echo_delay_ms() const {
    const Impl& s = *impl_;
    if (s.tracker) return s.tracker->echo_delay_ms() - mic_delay_ms();
    const double tail_ms = 1000.0 * s.kernel->canceller.filter_length() / s.config.processing_rate;
    return delay_ms() + lead_ms_for_tail(tail_ms) - mic_delay_ms();
}

// In fixed mode nothing is estimated, and a default DelayEstimate is returned.
DelayEstimate StreamProcessor::last_estimate() const {
    return impl_->tracker ? impl_->tracker->last_estimate() : DelayEstimate{};
}

std::span<const DelayMove> StreamProcessor::delay_moves() const {
    return impl_->tracker ? impl_->tracker->moves() : std::span<const DelayMove>();
}

double StreamProcessor::drift_ppm() const { return impl_->tracker ? impl_->tracker->drift_ppm() : impl_->line->rate() * 1e6; }

std::uint64_t StreamProcessor::frames() const { return impl_->frames; }
std::uint64_t StreamProcessor::speech_frames() const { return impl_->speech_frames; }
bool StreamProcessor::speech() const { return impl_->speech; }
std::uint64_t StreamProcessor::underruns() const { return impl_->underruns; }

std::vector<int32_t> StreamProcessor::impulse_response() { return impl_->kernel->canceller.impulse_response(); }

// Empty when there is no suppressor.
std::vector<int32_t> StreamProcessor::noise_spectrum() {
    return impl_->kernel->suppressor ? impl_->kernel->suppressor->noise_spectrum() : std::vector<int32_t>();
}

// Brings back the state after construction while keeping settings, buffer sizes and latency. The
// new kernel is built first, so if that throws, the old one and the rest of the state are
// untouched.
void StreamProcessor::reset() {
    Impl& s = *impl_;
    // A canceller's own reset forgets what it adapted but is not a new
    // canceller bit for bit; a new one is.
    s.kernel = std::make_unique<Kernel>(s.config);
    s.framer.reset();
    if (s.tracker) s.tracker->reset();
    if (s.line) {
        s.line->reset();
        const double glide = s.line->rate();
        // The same starting delay as in the constructor, with an unknown (negative) echo delay
        // taken as 0. The glide rate is read before the delay is set and applied again from the
        // new delay.
        s.line->set_delay(DelayTracker::line_for(std::max(0.0, s.config.echo_delay_ms) + mic_delay_ms(),
                                                 lead_ms_for_tail(1000.0 * filter_length() / s.config.processing_rate),
                                                 s.config.processing_rate, s.line->max_delay()));
        if (glide != 0.0) s.line->glide(s.line->delay(), glide);
    }
    if (s.mic_line) s.mic_line->reset();
    for (auto* r : {&s.down_mic, &s.down_far, &s.up}) {
        if (*r) (*r)->reset();
    }
    if (s.split) s.split->reset();
    if (s.upper_gain) s.upper_gain->reset();
    // Must go back together with upper_gain, whose gains are asked for by this position.
    s.processed = 0;
    std::fill(s.queue.begin(), s.queue.end(), 0.0f);
    s.queue_read = 0;
    // The same silence as at the start, so that latency() stays true after a reset.
    s.queue_fill = s.prefill;
    s.owed = 0;
    s.frames = s.speech_frames = s.underruns = 0;
    s.speech = false;
}

}  // namespace qzaec
