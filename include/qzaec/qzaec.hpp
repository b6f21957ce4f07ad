// qzaec: the checked C++20 interface of libqzAECKernel, header-only.
//
//   qzaec::Chain chain({.sample_rate = 16000, .frame_ms = 8, .tail_ms = 64});
//   for each frame of chain.frame_length() samples:
//       bool speech = chain.process(mic, speaker, out);
//
// Built on the fifteen exported C functions of <qzAECKernel.h> and its
// checking functions only: it computes exactly what the C calls compute, bit
// for bit, and adds no symbol to the library. What it adds is safety:
//
// - Construction resolves the configuration (milliseconds to samples) and
//   checks every limit of the records' capacities; a configuration that does
//   not fit throws std::invalid_argument naming the parameter, the value, the
//   allowed range and, for a frame or tail that does not fit, the nearest one
//   that does. Setters check their values the same way.
// - Each object owns its state block: zero-filled, aligned to 64 bytes, on
//   the heap behind a unique_ptr, so moving the object never moves the block
//   (the block holds addresses of its own transform plans).
// - Per-frame calls take spans and throw std::invalid_argument unless each
//   holds exactly one frame. They allocate nothing and start no thread.
// - Objects are move-only. A moved-from object owns no block; every call on
//   it but destruction and assignment throws std::logic_error.
//
// Link rule: Suppressor::link(canceller) lets the suppressor take the
// canceller's residual echo into account. The canceller keeps track of every
// suppressor linked to it: when the canceller is destroyed or assigned to,
// it unlinks them first (they go on as unlinked suppressors); when it is
// moved, they follow it to the new object. A suppressor that is destroyed,
// moved or assigned to unlinks or re-links itself the same way. No
// sequence of these calls leaves a suppressor pointing at a freed block.
//
// Threads: objects are independent. Calls on one object must not overlap,
// and a linked suppressor's run() writes into its canceller's block, so it
// must not overlap calls on that canceller; link(), unlink() and moving or
// destroying either object touch both objects' link records.
#pragma once

#include <qzAECKernel.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qzaec {

// ---------------------------------------------------------------------------
// Configuration, in the units people think in.

// An echo canceller. The frame is frame_length samples, or frame_ms
// milliseconds when frame_length is 0 (which must come to a whole number of
// samples); the echo tail the filter covers is filter_length samples, or
// tail_ms milliseconds (rounded up to whole samples) when filter_length is 0.
struct CancellerConfig {
    int32_t sample_rate = 16000;  // Hz, 1 ... 32767
    int32_t frame_length = 0;     // samples, 1 ... 128, no prime factor above 17
    double frame_ms = 8.0;
    int32_t filter_length = 0;    // samples, 1 ... 8 frames
    double tail_ms = 64.0;
};

// A noise and residual-echo suppressor; frame as for the canceller (even,
// 2 ... 128 samples). Settings left empty keep the library's defaults, which
// are noted beside them (the probabilities' defaults are Q15 values that no
// whole percentage gives back exactly, so leaving them empty is not the same
// as setting 35 and 20). The empty braces let callers name only some fields
// in a designated initializer without a -Wmissing-field-initializers warning.
struct SuppressorConfig {
    int32_t sample_rate = 16000;  // Hz, 1 ... 65535
    int32_t frame_length = 0;     // samples; 0: from frame_ms
    double frame_ms = 8.0;
    std::optional<bool> noise_reduction{};              // on
    std::optional<bool> speech_detection{};             // off: run() always reports speech
    std::optional<bool> reverb_reduction{};             // off (stored only)
    std::optional<int32_t> noise_attenuation_db{};      // -15, in -60 ... 0
    std::optional<int32_t> echo_attenuation_db{};       // -40, in -60 ... 0
    std::optional<int32_t> echo_attenuation_talk_db{};  // -15, in -60 ... 0
    std::optional<int32_t> onset_probability{};         // about 35 percent, in 0 ... 100
    std::optional<int32_t> hold_probability{};          // about 20 percent, in 0 ... 100
};

// A configuration resolved to samples and checked.
struct CancellerSetup {
    int32_t frame_length;
    int32_t filter_length;
    int32_t sample_rate;
};

struct SuppressorSetup {
    int32_t frame_length;
    int32_t sample_rate;
};

// Attenuation limits: the gain floor works with exponents in Q11, which hold
// the limits and their difference for magnitudes up to 60 dB.
inline constexpr int32_t max_attenuation_db = 60;

// ---------------------------------------------------------------------------
// Checks.

namespace detail {

inline std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

inline std::string ms_at(int32_t samples, int32_t rate) {
    return number(1000.0 * samples / rate) + " ms at " + std::to_string(rate) + " Hz";
}

[[noreturn]] inline void refuse(const std::string& what) { throw std::invalid_argument("qzaec: " + what); }

inline bool fits_frame(int32_t n, bool even) {
    return n >= (even ? 2 : 1) && n <= CANCELLER_MAX_FRAME_LENGTH && (!even || n % 2 == 0) &&
           qzaec_small_factors(n) != 0;
}

// Samples in ms milliseconds at rate Hz: whole (when exact) or rounded up.
inline double samples_in(double ms, int32_t rate) { return ms * rate / 1000.0; }

inline void check_rate(const char* who, int32_t rate, int32_t max) {
    if (rate < 1 || rate > max) {
        refuse(std::string(who) + " sample_rate " + std::to_string(rate) + " Hz is outside 1 ... " +
               std::to_string(max) + " Hz");
    }
}

inline void check_range(const char* name, int32_t value, int32_t low, int32_t high, const char* unit) {
    if (value < low || value > high) {
        refuse(std::string(name) + " " + std::to_string(value) + " is outside " + std::to_string(low) + " ... " +
               std::to_string(high) + unit);
    }
}

}  // namespace detail

// The admissible frame length nearest to n (the shorter one on a tie): at
// most 128 samples, no prime factor above 17, and even for a suppressor.
inline int32_t nearest_frame_length(int32_t n, bool even = false) {
    const int32_t start = n < 1 ? 1 : (n > CANCELLER_MAX_FRAME_LENGTH ? CANCELLER_MAX_FRAME_LENGTH : n);
    for (int32_t d = 0;; ++d) {
        if (detail::fits_frame(start - d, even)) return start - d;
        if (detail::fits_frame(start + d, even)) return start + d;
    }
}

namespace detail {

// Frame length from samples or milliseconds; throws with the nearest
// admissible frame.
inline int32_t resolve_frame(const char* who, int32_t frame_length, double frame_ms, int32_t rate, bool even) {
    const std::string range = even ? "even lengths 2 ... 128 samples with no prime factor above 17"
                                   : "1 ... 128 samples with no prime factor above 17";
    const std::string prefix = std::string(who) + " ";
    auto suggest = [&](int32_t n) {
        const int32_t near = nearest_frame_length(n, even);
        return "; nearest that fits: " + std::to_string(near) + " samples (" + ms_at(near, rate) + ")";
    };
    if (frame_length == 0) {
        if (!(frame_ms > 0.0) || !std::isfinite(frame_ms)) {
            refuse(prefix + "frame_ms " + number(frame_ms) + " is not a positive duration (allowed " + range + ")");
        }
        const double samples = samples_in(frame_ms, rate);
        const double whole = std::round(samples);
        const int32_t near = static_cast<int32_t>(whole > 1e6 ? 1e6 : whole);
        if (std::fabs(samples - whole) > 1e-6 && whole <= 1e6) {
            refuse(prefix + "frame_ms " + number(frame_ms) + " at " + std::to_string(rate) + " Hz is " +
                   number(samples) + " samples, not a whole number" + suggest(near));
        }
        if (whole > 1e6 || !fits_frame(near, even)) {
            refuse(prefix + "frame_ms " + number(frame_ms) + " (" + number(whole) + " samples at " +
                   std::to_string(rate) + " Hz) is outside " + range + suggest(near));
        }
        return near;
    }
    if (!fits_frame(frame_length, even)) {
        refuse(prefix + "frame_length " + std::to_string(frame_length) + " is outside " + range +
               suggest(frame_length));
    }
    return frame_length;
}

}  // namespace detail

// Resolves and checks a canceller configuration; throws std::invalid_argument.
inline CancellerSetup resolve(const CancellerConfig& config) {
    const int32_t rate = config.sample_rate;
    detail::check_rate("canceller", rate, QZAEC_CANCELLER_MAX_SAMPLE_RATE);
    const int32_t l = detail::resolve_frame("canceller", config.frame_length, config.frame_ms, rate, false);
    const int32_t longest = CANCELLER_MAX_BLOCKS * l;
    const std::string range = "1 ... " + std::to_string(longest) + " samples (" + detail::ms_at(longest, rate) +
                              ", " + std::to_string(CANCELLER_MAX_BLOCKS) + " frames of " + std::to_string(l) + ")";
    const std::string nearest = "; nearest that fits: " + std::to_string(longest) + " samples";
    int32_t taps = config.filter_length;
    if (taps == 0) {
        const double ms = config.tail_ms;
        if (!(ms > 0.0) || !std::isfinite(ms)) {
            detail::refuse("canceller tail_ms " + detail::number(ms) + " is not a positive duration (allowed " +
                           range + ")");
        }
        const double samples = std::ceil(detail::samples_in(ms, rate) - 1e-6);
        if (samples > longest) {
            detail::refuse("canceller tail_ms " + detail::number(ms) + " (" + detail::number(samples) +
                           " samples) is outside " + range + nearest + " (tail_ms " +
                           detail::number(1000.0 * longest / rate) + ")");
        }
        taps = static_cast<int32_t>(samples);
    } else if (taps < 1 || taps > longest) {
        detail::refuse("canceller filter_length " + std::to_string(taps) + " is outside " + range +
                       (taps > longest ? nearest : std::string()));
    }
    // The C check agrees with everything above; it stays the one authority.
    if (const int32_t code = qzaec_check_canceller(l, taps, rate); code != QZAEC_CHECK_OK) {
        detail::refuse(qzaec_check_message(code));
    }
    return CancellerSetup{l, taps, rate};
}

// Resolves and checks a suppressor configuration, its settings included.
inline SuppressorSetup resolve(const SuppressorConfig& config) {
    const int32_t rate = config.sample_rate;
    detail::check_rate("suppressor", rate, QZAEC_SUPPRESSOR_MAX_SAMPLE_RATE);
    const int32_t n = detail::resolve_frame("suppressor", config.frame_length, config.frame_ms, rate, true);
    const std::pair<const char*, const std::optional<int32_t>*> attenuations[] = {
        {"noise_attenuation_db", &config.noise_attenuation_db},
        {"echo_attenuation_db", &config.echo_attenuation_db},
        {"echo_attenuation_talk_db", &config.echo_attenuation_talk_db}};
    for (const auto& [name, value] : attenuations) {
        if (*value) detail::check_range(name, **value, -max_attenuation_db, 0, " dB");
    }
    if (config.onset_probability) detail::check_range("onset_probability", *config.onset_probability, 0, 100, " %");
    if (config.hold_probability) detail::check_range("hold_probability", *config.hold_probability, 0, 100, " %");
    if (const int32_t code = qzaec_check_suppressor(n, rate); code != QZAEC_CHECK_OK) {
        detail::refuse(qzaec_check_message(code));
    }
    return SuppressorSetup{n, rate};
}

// ---------------------------------------------------------------------------
// The objects.

namespace detail {

// A zero-filled block on the heap, 64-byte aligned; it never moves.
template <typename Record>
struct alignas(64) Block {
    Record record;
};

template <typename Record>
std::unique_ptr<Block<Record>> new_block() {
    return std::unique_ptr<Block<Record>>(new Block<Record>());  // value-initialised: all zero
}

inline void check_frame(const char* call, const char* name, std::size_t size, int32_t frame_length) {
    if (size != static_cast<std::size_t>(frame_length)) {
        refuse(std::string(call) + ": " + name + " holds " + std::to_string(size) + " samples, one frame is " +
               std::to_string(frame_length));
    }
}

inline void check_size(const char* call, std::size_t size, std::size_t needed) {
    if (size != needed) {
        refuse(std::string(call) + ": the output holds " + std::to_string(size) + " values, the result is " +
               std::to_string(needed));
    }
}

}  // namespace detail

class Suppressor;

class Canceller {
public:
    explicit Canceller(const CancellerConfig& config = {}) : block_(detail::new_block<CancellerState>()) {
        const CancellerSetup setup = resolve(config);
        Aec13D36F36_7D17_49e4_8BBC_2DAC1A193358(state(), setup.frame_length, setup.filter_length);
        if (setup.sample_rate != 16000) set_sample_rate(setup.sample_rate);
        filter_length_ = setup.filter_length;
    }

    Canceller(Canceller&& other) noexcept { take(other); }
    Canceller& operator=(Canceller&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    Canceller(const Canceller&) = delete;
    Canceller& operator=(const Canceller&) = delete;
    ~Canceller() { release(); }

    // Removes the echo of speaker (played with the microphone frame) from
    // mic into out; out may be mic itself.
    void process(std::span<const int16_t> mic, std::span<const int16_t> speaker, std::span<int16_t> out) {
        const int32_t l = frame_length();
        detail::check_frame("Canceller::process", "mic", mic.size(), l);
        detail::check_frame("Canceller::process", "speaker", speaker.size(), l);
        detail::check_frame("Canceller::process", "out", out.size(), l);
        AecD8A87830_69E3_44a3_82B8_678A27BA8DF5(state(), mic.data(), speaker.data(), out.data());
    }

    // Separate playback and capture paths: playback() queues the frame just
    // played, capture() cancels against the oldest queued one. The queue
    // starts with two silent frames and holds three: a capture that finds it
    // empty passes the microphone through, a playback that finds it full is
    // dropped.
    void playback(std::span<const int16_t> speaker) {
        detail::check_frame("Canceller::playback", "speaker", speaker.size(), frame_length());
        AecA037AC7B_6C93_4701_91B2_EEDD8EE4C42B(state(), speaker.data());
    }
    void capture(std::span<const int16_t> mic, std::span<int16_t> out) {
        const int32_t l = frame_length();
        detail::check_frame("Canceller::capture", "mic", mic.size(), l);
        detail::check_frame("Canceller::capture", "out", out.size(), l);
        Aec5957A695_DC17_4eb3_9BF2_108662375625(state(), mic.data(), out.data());
    }

    // Forgets everything adapted; keeps the configuration and the links.
    void reset() { Aec9823A372_1DAB_44b0_A1B5_4BC12C0BEFBF(state()); }

    int32_t frame_length() const { return state()->frame_length; }
    int32_t filter_length() const {
        live();
        return filter_length_;
    }
    int32_t sample_rate() const { return state()->sample_rate; }
    void set_sample_rate(int32_t rate) {
        detail::check_rate("canceller", rate, QZAEC_CANCELLER_MAX_SAMPLE_RATE);
        Aec2EA950C6_AEF6_4251_8258_5FE90BF267A9(state(), CANCELLER_SET_SAMPLE_RATE, &rate);
    }

    // The adaptive filter's impulse response: frame_length x blocks values.
    int32_t response_length() { return get(CANCELLER_GET_RESPONSE_LENGTH); }
    std::vector<int32_t> impulse_response() {
        std::vector<int32_t> out(static_cast<std::size_t>(response_length()));
        Aec2EA950C6_AEF6_4251_8258_5FE90BF267A9(state(), CANCELLER_GET_RESPONSE, out.data());
        return out;
    }
    void impulse_response(std::span<int32_t> out) {
        detail::check_size("Canceller::impulse_response", out.size(), static_cast<std::size_t>(response_length()));
        Aec2EA950C6_AEF6_4251_8258_5FE90BF267A9(state(), CANCELLER_GET_RESPONSE, out.data());
    }

    // The block, for calls of the C interface; it must not be created again.
    CancellerState* state() {
        live();
        return &block_->record;
    }
    const CancellerState* state() const {
        live();
        return &block_->record;
    }
    explicit operator bool() const noexcept { return block_ != nullptr; }

private:
    friend class Suppressor;

    void live() const {
        if (!block_) throw std::logic_error("qzaec: use of a moved-from Canceller");
    }
    int32_t get(int32_t request) {
        int32_t value = 0;
        Aec2EA950C6_AEF6_4251_8258_5FE90BF267A9(state(), request, &value);
        return value;
    }
    inline void take(Canceller& other) noexcept;
    inline void release() noexcept;

    std::unique_ptr<detail::Block<CancellerState>> block_;
    int32_t filter_length_ = 0;
    Suppressor* linked_ = nullptr;  // the first suppressor linked to this canceller
};

class Suppressor {
public:
    explicit Suppressor(const SuppressorConfig& config = {})
        : block_(detail::new_block<SuppressorState>()), config_(config) {
        const SuppressorSetup setup = resolve(config);
        config_.frame_length = setup.frame_length;
        create();
    }

    Suppressor(Suppressor&& other) noexcept { take(other); }
    Suppressor& operator=(Suppressor&& other) noexcept {
        if (this != &other) {
            unlink();
            block_.reset();
            take(other);
        }
        return *this;
    }
    Suppressor(const Suppressor&) = delete;
    Suppressor& operator=(const Suppressor&) = delete;
    ~Suppressor() { unlink(); }

    // Enhances frame in place (the output lags the input by one frame);
    // returns the speech flag, always true unless speech detection is on.
    bool run(std::span<int16_t> frame) {
        detail::check_frame("Suppressor::run", "frame", frame.size(), frame_length());
        return Aec0E3E4A52_068F_45fa_95EF_B67F33F3AC43(state(), frame.data()) != 0;
    }

    // Updates the noise estimate from a frame that is not to be changed.
    void update_estimates(std::span<const int16_t> frame) {
        detail::check_frame("Suppressor::update_estimates", "frame", frame.size(), frame_length());
        AecED606F05_32EA_4b4e_BEB2_980F377C87B0(state(), const_cast<int16_t*>(frame.data()));  // only read
    }

    // Starts again from a zero-filled block with the same settings and link:
    // the same state as a new suppressor made with settings().
    void reset() {
        *state() = SuppressorState{};
        create();
        if (linked_) control(SUPPRESSOR_LINK_CANCELLER, linked_->state());
    }

    // Residual-echo suppression with a canceller of the same frame length;
    // see the link rule at the top of this header.
    void link(Canceller& canceller) {
        if (const int32_t code = qzaec_check_link(frame_length(), canceller.frame_length()); code != QZAEC_CHECK_OK) {
            detail::refuse(std::string(qzaec_check_message(code)) + " (suppressor " +
                           std::to_string(frame_length()) + ", canceller " +
                           std::to_string(canceller.frame_length()) + ")");
        }
        if (linked_ == &canceller) return;
        unlink();
        control(SUPPRESSOR_LINK_CANCELLER, canceller.state());
        linked_ = &canceller;
        next_ = canceller.linked_;
        if (next_) next_->prev_ = this;
        prev_ = nullptr;
        canceller.linked_ = this;
    }
    void unlink() noexcept {
        if (!linked_) return;
        if (block_) Aec32DB096B_35F0_48c7_B2F9_66DB04A561FE(state_unchecked(), SUPPRESSOR_LINK_CANCELLER, nullptr);
        (prev_ ? prev_->next_ : linked_->linked_) = next_;
        if (next_) next_->prev_ = prev_;
        linked_ = nullptr;
        next_ = prev_ = nullptr;
    }
    Canceller* linked() const noexcept { return linked_; }

    int32_t frame_length() const {
        live();
        return config_.frame_length;
    }
    int32_t sample_rate() const {
        live();
        return config_.sample_rate;
    }

    // Settings. Attenuations in dB (-60 ... 0), probabilities in percent.
    bool noise_reduction() { return get(SUPPRESSOR_GET_NOISE_REDUCTION) != 0; }
    void set_noise_reduction(bool on) { set(SUPPRESSOR_SET_NOISE_REDUCTION, on ? 1 : 0, config_.noise_reduction, on); }
    bool speech_detection() { return get(SUPPRESSOR_GET_SPEECH_DETECTION) != 0; }
    void set_speech_detection(bool on) {
        set(SUPPRESSOR_SET_SPEECH_DETECTION, on ? 1 : 0, config_.speech_detection, on);
    }
    bool reverb_reduction() { return get(SUPPRESSOR_GET_REVERB_REDUCTION) != 0; }
    void set_reverb_reduction(bool on) {
        set(SUPPRESSOR_SET_REVERB_REDUCTION, on ? 1 : 0, config_.reverb_reduction, on);
    }
    int32_t noise_attenuation_db() { return get(SUPPRESSOR_GET_NOISE_ATTENUATION); }
    void set_noise_attenuation_db(int32_t db) {
        detail::check_range("noise_attenuation_db", db, -max_attenuation_db, 0, " dB");
        set(SUPPRESSOR_SET_NOISE_ATTENUATION, db, config_.noise_attenuation_db, db);
    }
    int32_t echo_attenuation_db() { return get(SUPPRESSOR_GET_ECHO_ATTENUATION); }
    void set_echo_attenuation_db(int32_t db) {
        detail::check_range("echo_attenuation_db", db, -max_attenuation_db, 0, " dB");
        set(SUPPRESSOR_SET_ECHO_ATTENUATION, db, config_.echo_attenuation_db, db);
    }
    int32_t echo_attenuation_talk_db() { return get(SUPPRESSOR_GET_ECHO_ATTENUATION_TALK); }
    void set_echo_attenuation_talk_db(int32_t db) {
        detail::check_range("echo_attenuation_talk_db", db, -max_attenuation_db, 0, " dB");
        set(SUPPRESSOR_SET_ECHO_ATTENUATION_TALK, db, config_.echo_attenuation_talk_db, db);
    }
    // Kept in Q15: reading back gives the percentage set or one less.
    int32_t onset_probability() { return get(SUPPRESSOR_GET_ONSET_PROBABILITY); }
    void set_onset_probability(int32_t percent) {
        detail::check_range("onset_probability", percent, 0, 100, " %");
        set(SUPPRESSOR_SET_ONSET_PROBABILITY, percent, config_.onset_probability, percent);
    }
    int32_t hold_probability() { return get(SUPPRESSOR_GET_HOLD_PROBABILITY); }
    void set_hold_probability(int32_t percent) {
        detail::check_range("hold_probability", percent, 0, 100, " %");
        set(SUPPRESSOR_SET_HOLD_PROBABILITY, percent, config_.hold_probability, percent);
    }

    // The frame, the rate and every setting made so far (at construction or
    // through a setter); the settings never made stay empty. A suppressor
    // made from it starts in exactly this one's initial state.
    const SuppressorConfig& settings() const noexcept { return config_; }

    // Estimates of the last frame, per bin (frame_length values): the
    // frame's power, the noise power, the residual-echo power taken from the
    // linked canceller (zero when unlinked), and the speech probability in
    // percent.
    std::vector<int32_t> power_spectrum() { return spectrum(SUPPRESSOR_GET_POWER_SPECTRUM); }
    void power_spectrum(std::span<int32_t> out) { spectrum(SUPPRESSOR_GET_POWER_SPECTRUM, out); }
    std::vector<int32_t> noise_spectrum() { return spectrum(SUPPRESSOR_GET_NOISE_SPECTRUM); }
    void noise_spectrum(std::span<int32_t> out) { spectrum(SUPPRESSOR_GET_NOISE_SPECTRUM, out); }
    std::vector<int32_t> residual_echo_spectrum() const {
        const SuppressorState* s = state();
        return std::vector<int32_t>(s->echo_power, s->echo_power + config_.frame_length);
    }
    int32_t speech_probability() { return get(SUPPRESSOR_GET_SPEECH_PROBABILITY); }

    // The block, for calls of the C interface; it must not be created again.
    SuppressorState* state() {
        live();
        return &block_->record;
    }
    const SuppressorState* state() const {
        live();
        return &block_->record;
    }
    explicit operator bool() const noexcept { return block_ != nullptr; }

private:
    friend class Canceller;

    void live() const {
        if (!block_) throw std::logic_error("qzaec: use of a moved-from Suppressor");
    }
    SuppressorState* state_unchecked() noexcept { return &block_->record; }

    int32_t control(int32_t request, void* argument) {
        return Aec32DB096B_35F0_48c7_B2F9_66DB04A561FE(state(), request, argument);
    }
    int32_t get(int32_t request) {
        int32_t value = 0;
        control(request, &value);
        return value;
    }
    template <typename T>
    void set(int32_t request, int32_t value, std::optional<T>& setting, T v) {
        control(request, &value);
        setting = v;
    }
    std::vector<int32_t> spectrum(int32_t request) {
        std::vector<int32_t> out(static_cast<std::size_t>(frame_length()));
        control(request, out.data());
        return out;
    }
    void spectrum(int32_t request, std::span<int32_t> out) {
        detail::check_size("Suppressor spectrum", out.size(), static_cast<std::size_t>(frame_length()));
        control(request, out.data());
    }

    // suppressor_init, then the settings the config names.
    void create() {
        Aec21DCDE94_9353_47fc_BD34_B24607F7CD78(state(), config_.frame_length, config_.sample_rate);
        const SuppressorConfig c = config_;
        if (c.noise_reduction) set_noise_reduction(*c.noise_reduction);
        if (c.speech_detection) set_speech_detection(*c.speech_detection);
        if (c.reverb_reduction) set_reverb_reduction(*c.reverb_reduction);
        if (c.noise_attenuation_db) set_noise_attenuation_db(*c.noise_attenuation_db);
        if (c.echo_attenuation_db) set_echo_attenuation_db(*c.echo_attenuation_db);
        if (c.echo_attenuation_talk_db) set_echo_attenuation_talk_db(*c.echo_attenuation_talk_db);
        if (c.onset_probability) set_onset_probability(*c.onset_probability);
        if (c.hold_probability) set_hold_probability(*c.hold_probability);
    }

    void take(Suppressor& other) noexcept {
        block_ = std::move(other.block_);
        config_ = other.config_;
        linked_ = std::exchange(other.linked_, nullptr);
        prev_ = std::exchange(other.prev_, nullptr);
        next_ = std::exchange(other.next_, nullptr);
        if (!linked_) return;
        (prev_ ? prev_->next_ : linked_->linked_) = this;
        if (next_) next_->prev_ = this;
    }

    std::unique_ptr<detail::Block<SuppressorState>> block_;
    SuppressorConfig config_;
    Canceller* linked_ = nullptr;  // the canceller this suppressor is linked to
    Suppressor* prev_ = nullptr;   // the other suppressors linked to it
    Suppressor* next_ = nullptr;
};

inline void Canceller::take(Canceller& other) noexcept {
    block_ = std::move(other.block_);
    filter_length_ = other.filter_length_;
    linked_ = std::exchange(other.linked_, nullptr);
    for (Suppressor* s = linked_; s; s = s->next_) s->linked_ = this;
}

inline void Canceller::release() noexcept {
    while (linked_) linked_->unlink();
    block_.reset();
}

// ---------------------------------------------------------------------------
// A canceller and a suppressor linked to it, at the canceller's frame length
// and sample rate (the suppressor config's frame and rate are not read).
class Chain {
public:
    explicit Chain(const CancellerConfig& canceller = {}, SuppressorConfig suppressor = {})
        : canceller_(canceller), suppressor_(same_frame(suppressor, canceller_)) {
        suppressor_.link(canceller_);
    }

    // One frame through both: out = suppressed(cancelled(mic)), lagging the
    // input by one frame; returns the speech flag. out may be mic itself.
    bool process(std::span<const int16_t> mic, std::span<const int16_t> speaker, std::span<int16_t> out) {
        canceller_.process(mic, speaker, out);
        return suppressor_.run(out);
    }
    void playback(std::span<const int16_t> speaker) { canceller_.playback(speaker); }
    bool capture(std::span<const int16_t> mic, std::span<int16_t> out) {
        canceller_.capture(mic, out);
        return suppressor_.run(out);
    }

    void reset() {
        canceller_.reset();
        suppressor_.reset();
    }

    int32_t frame_length() { return canceller_.frame_length(); }
    int32_t sample_rate() { return canceller_.sample_rate(); }
    Canceller& canceller() noexcept { return canceller_; }
    Suppressor& suppressor() noexcept { return suppressor_; }

private:
    static SuppressorConfig same_frame(SuppressorConfig c, Canceller& canceller) {
        c.frame_length = canceller.frame_length();
        c.sample_rate = canceller.sample_rate();
        return c;
    }

    Canceller canceller_;
    Suppressor suppressor_;
};

}  // namespace qzaec
