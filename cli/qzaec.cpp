// qzaec: removes loudspeaker echo and noise from microphone recordings.
//
//   qzaec process --mic MIC --speaker SPK --out OUT [options]   clean a recording
//   qzaec delay MIC SPK                                          how late the echo is, and drift
//   qzaec demo [--out-dir DIR]                                   a synthetic call, cleaned, reported
//   qzaec bench                                                  cost per frame on this machine
//
// Built on qzaec::StreamProcessor (include/qzaec/stream.hpp): delay line,
// rate conversion, framing, canceller and suppressor.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "audio_io.h"
#include "file_guard.h"
#include "qzaec/delay_line.hpp"
#include "qzaec/qzaec.hpp"
#include "qzaec/settings.hpp"
#include "qzaec/stream.hpp"
#include "report.h"
#include "session.h"
#include "signals.h"

#ifndef QZAEC_VERSION
// Shown by --version when the build passes no version of its own.
#define QZAEC_VERSION "unknown"
#endif

namespace {

using qz_tool::kRunError;
using qz_tool::kUsageError;
using qz_tool::ToolError;

std::string fmt(double v, int decimals = 1) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// A number option within lo ... hi; NaN and infinities refused (CLI::Range lets NaN through).
CLI::Validator within(double lo, double hi) {
    return CLI::Validator(
        [lo, hi](std::string& text) -> std::string {
            char* end = nullptr;
            const double v = std::strtod(text.c_str(), &end);
            // Written as a negated range test because every ordered comparison with NaN is false,
            // so NaN is refused. The two tests before it refuse empty text and anything left after
            // the number, such as "5ms".
            if (end == text.c_str() || *end != '\0' || !(v >= lo && v <= hi)) {
                return text + " is not a number within " + fmt(lo, lo == std::floor(lo) ? 0 : 2) + " ... " +
                       fmt(hi, hi == std::floor(hi) ? 0 : 2);
            }
            return {};
        },
        "NUMBER in " + fmt(lo, lo == std::floor(lo) ? 0 : 2) + " ... " + fmt(hi, hi == std::floor(hi) ? 0 : 2));
}

std::string fmt_signed(double v, int decimals = 1) {
    char text[48];
    std::snprintf(text, sizeof text, "%+.*f", decimals, v);
    return text;
}

// ---------------------------------------------------------------------------
// Settings shared by process and demo.

struct Settings {
    // 0 means not given; a count above 0 takes the place of frame_ms in stream_config() and in the
    // suggestions of refuse_config().
    int frame_length = 0;
    double frame_ms = 8.0;
    int filter_length = 0;
    double tail_ms = 64.0;
    bool no_suppress = false;
    bool no_speech_detection = false;
    bool speech_detection = false;  // accepted for older scripts; on by default
    // Empty when not given, so that put() leaves the library's own default in the configuration.
    std::optional<int> noise_db, echo_db, echo_talk_db;
    int rate = 0;  // processing rate; 0: the input's if 8 or 16 kHz, else 16 kHz
    std::string delay = "auto";
    double max_delay_ms = 500.0;
    std::string band = "full";
    // The default comes from the library's StreamConfig, so the help text and the behaviour follow
    // it.
    std::string residual_echo = qzaec::StreamConfig{}.residual_echo ? "on" : "off";
    double residual_echo_strength = qzaec::default_residual_echo_strength;
    // Set by add_settings(), which must run before tail_given(), as that reads through both
    // pointers. They belong to the CLI::App, which has to outlive the use. The counts tell a tail
    // asked for from the default, even when the value typed equals the default.
    CLI::Option* tail_option = nullptr;
    CLI::Option* filter_option = nullptr;
    bool tail_given() const { return tail_option->count() > 0 || filter_option->count() > 0; }
};

// A duration above 0 ms (CLI11's own check prints its bounds as 300-digit numbers).
CLI::Validator above_zero(const char* unit) {
    return CLI::Validator(
        [unit](std::string& text) -> std::string {
            char* end = nullptr;
            const double v = std::strtod(text.c_str(), &end);
            if (end != text.c_str() && *end == '\0' && v > 0.0 && std::isfinite(v)) return "";
            return text + " is not a number of " + unit + " above 0";
        },
        std::string(unit) + " > 0");
}

// A whole number within lo ... hi, the range and unit in the refusal.
CLI::Validator whole_number(long lo, long hi, const char* unit, const char* advice = "");

// --rate: the processing rate's range from the settings' table.
CLI::Validator processing_rate_option() {
    const qzaec::Setting& rate = qzaec::setting("processing_rate");
    return whole_number(static_cast<long>(rate.min), static_cast<long>(rate.max), "Hz", " (16000 suits speech)");
}

// A whole number within lo ... hi, the range and unit in the refusal.
CLI::Validator whole_number(long lo, long hi, const char* unit, const char* advice) {
    // Captures unit and advice as pointers, so both must outlive the validator, which the string
    // literals passed here do.
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            char* end = nullptr;
            // strtol reports an overflow only through errno, returning the nearest limit of long.
            // Cleared first, since an old value would refuse a good number.
            errno = 0;
            const long v = std::strtol(text.c_str(), &end, 10);
            if (end != text.c_str() && *end == '\0' && errno == 0 && v >= lo && v <= hi) return "";
            return text + " is outside " + std::to_string(lo) + " ... " + std::to_string(hi) + " " + unit + advice;
        },
        std::to_string(lo) + " ... " + std::to_string(hi));
}

// Binds the options to the fields of s, which must therefore stay in place until parsing is done,
// and stores in it the two option pointers that tail_given() needs. Each subcommand so needs a
// Settings of its own. The demo leaves out --delay, because run_demo() picks the delay modes
// itself.
void add_settings(CLI::App* app, Settings& s, bool with_delay) {
    app->add_option("--frame-ms", s.frame_ms, "frame length in ms at the processing rate (a whole number of samples, "
                                               "1 ... 128 samples, even with the suppressor)")
        ->check(above_zero("ms"))->capture_default_str();
    app->add_option("--frame-length", s.frame_length, "frame length in samples (overrides --frame-ms)")
        ->check(CLI::Range(1, 128));
    s.tail_option = app->add_option("--tail-ms", s.tail_ms, "echo tail the canceller's filter covers, ms (at most 8 frames; the default shrinks to that with short frames)")
        ->check(above_zero("ms"))->capture_default_str();
    s.filter_option = app->add_option("--filter-length", s.filter_length, "echo tail in samples (overrides --tail-ms)")
        ->check(CLI::Range(1, 1024));
    app->add_flag("--no-suppress", s.no_suppress, "canceller only: no noise and residual-echo suppressor");
    app->add_flag("--speech-detection", s.speech_detection, "count frames with speech (on unless --no-speech-detection)");
    app->add_flag("--no-speech-detection", s.no_speech_detection, "no speech flag");
    // The three attenuation options carry no check here: their limits are applied by put() in
    // stream_config(), where as_option() can add a hint on the sign. The same route serves
    // --max-delay.
    app->add_option("--noise-db", s.noise_db, "maximum noise attenuation, dB, negative: -60 ... 0 [default: -15]");
    app->add_option("--echo-db", s.echo_db, "maximum residual-echo attenuation, dB, negative: -60 ... 0 [default: -40]");
    app->add_option("--echo-talk-db", s.echo_talk_db,
                    "the same while the near end talks, dB, negative: -60 ... 0 [default: -15]");
    app->add_option("--rate", s.rate, "processing rate in Hz, 1000 ... 32767; inputs at other rates are converted "
                                      "[default: the input's if 8000 or 16000, else 16000]")
        ->check(processing_rate_option());
    app->add_option("--band", s.band, "inputs above the processing rate: full (the band above it kept, its echo and "
                                      "noise lowered as the band below) or lower (the band below alone)")
        ->check(CLI::IsMember({"full", "lower"}))->capture_default_str();
    app->add_option("--residual-echo", s.residual_echo, "residual-echo post-filter after the suppressor, on or off "
                                                        "(one frame more latency)")
        ->check(CLI::IsMember({"on", "off"}))->capture_default_str();
    app->add_option("--residual-echo-strength", s.residual_echo_strength,
                    "its margin on the echo estimates, 0 ... 8 (0: no effect)")
        ->check(within(0.0, qzaec::max_residual_echo_strength))->capture_default_str();
    if (with_delay) {
        app->add_option("--delay", s.delay, "how late the echo arrives: MS (fixed), auto (its delay and drift found over "
                                            "the file, then followed through it) or track (followed from the signals "
                                            "alone, as a live stream is)")
            ->capture_default_str();
    }
    app->add_option("--max-delay", s.max_delay_ms, "longest delay searched for or accepted, ms, 0 ... 2000")
        ->capture_default_str();
}

// Settings through the C++ layer's table (qzaec/settings.hpp), refused in
// the option's name.
template <typename Set>
void as_option(const char* option, Set set) {
    // A SettingError thrown by set() leaves here as a ToolError that starts with the option as
    // typed and carries the exit status for wrong use; other exceptions pass through unchanged.
    try {
        set();
    } catch (const qzaec::SettingError& e) {
        std::string hint;
        if (e.setting().ends_with("_db")) {
            // A positive value most likely meant its negative; else the nearest limit.
            const double v = std::strtod(e.value().c_str(), nullptr);
            // 15 for --noise-db gives -15 and "did you mean"; -80 is clamped to -60 and told as
            // the strongest.
            const auto works = static_cast<int>(std::clamp(v > 0 ? -v : v, -60.0, 0.0));
            hint = std::string(": attenuation limits are dB of gain, negative (") +
                   (v > 0 ? "did you mean " : "the strongest is ") + option + " " + std::to_string(works) +
                   (v > 0 ? "?)" : ")");
        }
        throw ToolError(std::string(option) + " " + e.value() + " is " + e.reason() + hint, kUsageError);
    }
}

void put(qzaec::StreamConfig& c, const char* option, const char* setting, std::optional<double> value) {
    if (value) as_option(option, [&] { qzaec::set_number(c, setting, *value); });
}

// Builds the library's configuration from the options. Range errors are thrown one setting at a
// time, each under its option's name; whether the lengths fit together is only tested later, when
// the caller constructs a StreamProcessor from the result.
qzaec::StreamConfig stream_config(const Settings& s, int processing_rate) {
    qzaec::StreamConfig c;
    put(c, "--rate", "processing_rate", processing_rate);
    put(c, "--frame-ms", "frame_ms", s.frame_ms);
    put(c, "--frame-length", "frame_length", s.frame_length);
    put(c, "--tail-ms", "tail_ms", s.tail_ms);
    put(c, "--filter-length", "filter_length", s.filter_length);
    put(c, "--noise-db", "noise_attenuation_db", s.noise_db);
    put(c, "--echo-db", "echo_attenuation_db", s.echo_db);
    put(c, "--echo-talk-db", "echo_attenuation_talk_db", s.echo_talk_db);
    put(c, "--max-delay", "max_delay_ms", s.max_delay_ms);
    // The default tail is at most what the frame allows (8 frames), so that
    // a shorter frame alone works; a tail asked for is checked as it is.
    if (!s.tail_given()) {
        const double frame = s.frame_length > 0 ? s.frame_length : s.frame_ms * processing_rate / 1000.0;
        const auto longest = static_cast<int>(std::floor(8.0 * frame + 1e-6));
        // At 16000 Hz a 4 ms frame has 64 samples, so longest is 512, while the default 64 ms need
        // 1024: filter_length becomes 512. With 8 ms frames longest is 1024 and nothing changes.
        // The 1e-6 terms keep a product that lands a hair beside a whole number from being rounded
        // a sample off.
        if (longest >= 1 && std::ceil(c.tail_ms * processing_rate / 1000.0 - 1e-6) > longest) c.filter_length = longest;
    }
    c.suppress = !s.no_suppress;
    c.speech_detection = !s.no_speech_detection;
    as_option("--band", [&] { qzaec::set_text(c, "band", s.band); });
    as_option("--residual-echo", [&] { qzaec::set_flag(c, "residual_echo", s.residual_echo == "on"); });
    put(c, "--residual-echo-strength", "residual_echo_strength", s.residual_echo_strength);
    return c;
}

// A configuration the library refuses, told in the tool's options.
[[noreturn]] void refuse_config(const std::invalid_argument& e, const Settings& s, int rate) {
    // Turns the library's message into advice: the words in it choose between a frame hint and a
    // tail hint, and a number in it becomes an option to try. This rests on the wording of the
    // library's messages; one that matches nothing is passed on without a hint.
    std::string why = e.what();
    // main() puts "qzaec: " before the message it prints, so the library's own is taken off.
    if (why.rfind("qzaec: ", 0) == 0) why = why.substr(7);
    std::string hint;
    // The library's nearest fit, as the option that was given.
    std::smatch nearest;
    const bool fits = std::regex_search(why, nearest, std::regex("nearest that fits: ([0-9]+) samples"));
    const auto as_ms = [&](long samples) {
        char text[32];
        // %g drops trailing zeros: 80 samples at 16000 Hz give "5", which can be typed back as
        // --frame-ms 5.
        std::snprintf(text, sizeof text, "%g", 1000.0 * double(samples) / rate);
        return std::string(text);
    };
    if (why.find("frame") != std::string::npos && why.find("filter") == std::string::npos &&
        why.find("tail") == std::string::npos) {
        hint = "\n  (the frame is the library's unit of work, not the size of your blocks: blocks of any length, "
               "10 ms ones included, are cut into frames";
        if (fits) {
            // The canceller's nearest fit, moved to the nearest that the suppressor takes too.
            const long n0 = std::stol(nearest[1]);
            long n = n0;
            const auto fits_both = [&](long k) {
                return k >= 1 && k <= 128 &&
                       qzaec_check_canceller(int32_t(k), int32_t(k), rate) == QZAEC_CHECK_OK &&
                       (s.no_suppress || qzaec_check_suppressor(int32_t(k), rate) == QZAEC_CHECK_OK);
            };
            // Searches outwards from n0, one sample further each turn, trying below before above:
            // from 81, with 80 and 82 both fitting, it stops at 80. When neither side fits, n
            // holds n0 + d, which the loop's test refuses, so the search goes on. After the last
            // turn n may still not fit, hence the test that follows.
            for (long d = 0; d < 128 && !fits_both(n); ++d) n = fits_both(n0 - d) ? n0 - d : n0 + d;
            if (fits_both(n)) {
                // The suggestion comes in the unit the user chose: samples when --frame-length was
                // given, else ms.
                hint += s.frame_length > 0 ? "; try --frame-length " + std::to_string(n) : "; try --frame-ms " + as_ms(n);
            }
        }
        hint += ")";
    } else if (why.find("filter") != std::string::npos || why.find("tail") != std::string::npos) {
        hint = "\n  (the echo tail covers at most 8 frames: shorten it or lengthen --frame-ms";
        if (fits) {
            const long n = std::stol(nearest[1]);
            hint += s.filter_length > 0 ? "; try --filter-length " + std::to_string(n) : "; try --tail-ms " + as_ms(n);
        }
        hint += ")";
    }
    throw ToolError("at " + std::to_string(rate) + " Hz: " + why + hint, kUsageError);
}

struct DelaySpec {
    qz_tool::DelayChoice choice = qz_tool::DelayChoice::fixed;
    // Read only for a fixed delay; the other two choices carry 0.
    double ms = 0.0;
};

DelaySpec parse_delay(const std::string& text, double max_ms) {
    if (text == "auto") return {qz_tool::DelayChoice::automatic, 0.0};
    if (text == "track") return {qz_tool::DelayChoice::track, 0.0};
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // 120 passes with the default --max-delay of 500, while 600 is refused until that is raised.
    // The negated range refuses NaN as well, and text such as "120ms" fails on what follows the
    // number.
    if (end == text.c_str() || *end != '\0' || !(v >= 0.0 && v <= max_ms)) {
        throw ToolError("--delay " + text + " is not auto, track or a delay in ms within 0 ... " + fmt(max_ms, 0) +
                            " (--max-delay)",
                        kUsageError);
    }
    return {qz_tool::DelayChoice::fixed, v};
}


// ---------------------------------------------------------------------------
// Inputs.

struct InputOptions {
    std::string mic, speaker;
    qz_tool::RawFormat raw;
    int channel = 0, mic_channel = 0, speaker_channel = 0;  // 0: not given
    bool replace_nonfinite = false;
};

constexpr long kMaxChannels = 1024;     // libsndfile's limit
constexpr long kMinStreamRate = 1000, kMaxStreamRate = 768000;  // the stream processor's (check_stream_rate)

// Declares the inputs as two positional names for the delay command and as --mic and --speaker for
// process; the channel and raw options are the same for both.
void add_inputs(CLI::App* app, InputOptions& in, bool positional) {
    if (positional) {
        app->add_option("mic", in.mic, "microphone recording (any format libsndfile reads; - for standard input)")
            ->required();
        app->add_option("speaker", in.speaker, "what the loudspeaker played")->required();
    } else {
        app->add_option("--mic", in.mic, "microphone recording (any format libsndfile reads; - for standard input)")
            ->required();
        app->add_option("--speaker", in.speaker, "what the loudspeaker played (- for standard input)")->required();
    }
    // Starts at 1, so a 0 in InputOptions can only mean that the option was not given.
    const auto channel = whole_number(1, kMaxChannels, "(channels are counted from 1)");
    app->add_option("--channel", in.channel, "channel to take from multichannel inputs, 1 ...")->check(channel);
    app->add_option("--mic-channel", in.mic_channel, "the same for the microphone input alone")->check(channel);
    app->add_option("--speaker-channel", in.speaker_channel, "the same for the speaker input alone")->check(channel);
    app->add_flag("--raw", in.raw.raw, "inputs are headerless PCM (automatic for .raw and .pcm names)");
    app->add_option("--raw-rate", in.raw.rate, "rate of raw inputs, Hz, 1000 ... 768000")
        ->check(whole_number(kMinStreamRate, kMaxStreamRate, "Hz"));
    app->add_option("--raw-channels", in.raw.channels, "channels of raw inputs, 1 ... 1024")
        ->check(whole_number(1, kMaxChannels, "channels"))->capture_default_str();
    app->add_flag("--replace-nonfinite", in.replace_nonfinite,
                  "read float samples that are NaN or infinite as 0, with a warning (else such an input is refused)");
    app->add_option("--raw-encoding", in.raw.encoding, "raw sample format: s8, u8, s16, s24, s32, f32, f64")
        ->capture_default_str();
    app->add_option("--raw-endian", in.raw.endian, "raw byte order: little, big")->capture_default_str();
}

// Owns the whole chain of readers. The sources refer to the AudioInput objects, which sit behind
// unique_ptr and so keep their address when an Inputs is moved. Members are destroyed from last to
// first, so far goes before far_native and both before the files they read: keep this order of
// declaration.
struct Inputs {
    std::unique_ptr<qz_tool::AudioInput> mic_file, far_file;
    // far_native is set only when far converts from it; with equal rates far itself is the file's
    // source.
    std::unique_ptr<qz_tool::Source> mic, far_native, far;  // far: at the microphone's rate
    int processing_rate = 16000;
    std::vector<std::string> notes;
};

// Lets an AudioInput be read through the Source interface. It holds a reference only: the file
// must live as long as the adapter.
class FileSource : public qz_tool::Source {
public:
    explicit FileSource(qz_tool::AudioInput& f) : f_(f) {}
    std::size_t read(std::span<float> out) override { return f_.read(out); }
    void rewind() override { f_.rewind(); }
    int rate() const override { return f_.rate(); }
    std::int64_t frames() const override { return f_.frames(); }

private:
    qz_tool::AudioInput& f_;
};

// Opens both recordings, checks the channel options against what the files hold, and settles the
// rates. The mic and far sources it returns both run at the microphone's rate, whatever the
// processing rate; the conversions chosen are left in notes for a caller to print.
Inputs open_inputs(const InputOptions& o, int requested_rate) {
    if (o.mic == "-" && o.speaker == "-") {
        throw ToolError("only one input can come from standard input", kUsageError);
    }
    Inputs in;
    // An input's own channel option wins over --channel, and its name is handed on so that a
    // refusal names the option that was used.
    in.mic_file = std::make_unique<qz_tool::AudioInput>(o.mic, o.raw, o.mic_channel ? o.mic_channel : o.channel,
                                                        "microphone", o.mic_channel ? "--mic-channel" : "--channel");
    in.far_file = std::make_unique<qz_tool::AudioInput>(o.speaker, o.raw,
                                                        o.speaker_channel ? o.speaker_channel : o.channel, "speaker",
                                                        o.speaker_channel ? "--speaker-channel" : "--channel");
    // A channel asked of a one-channel input must be its channel 1 (--channel
    // picks from the multichannel inputs only: it fits when one has it).
    const auto refuse_channel = [&](const char* option, int asked, const qz_tool::AudioInput& f) {
        throw ToolError(std::string(option) + " " + std::to_string(asked) + " is outside 1 ... " +
                            std::to_string(f.channels()) + ": the " + (&f == in.mic_file.get() ? "microphone" : "speaker") +
                            " input '" + f.path() + "' has " + std::to_string(f.channels()) +
                            (f.channels() == 1 ? " channel" : " channels"),
                        kUsageError);
    };
    if (o.mic_channel > in.mic_file->channels()) refuse_channel("--mic-channel", o.mic_channel, *in.mic_file);
    if (o.speaker_channel > in.far_file->channels()) refuse_channel("--speaker-channel", o.speaker_channel, *in.far_file);
    const qz_tool::AudioInput* widest = nullptr;  // of the inputs --channel applies to
    // With a mono microphone and a stereo speaker, --channel 2 passes because widest is the
    // speaker input; --channel 3 is refused in its name. Inputs with a channel option of their own
    // are left out, having been checked above.
    for (const auto& [f, own] : {std::pair{in.mic_file.get(), o.mic_channel}, std::pair{in.far_file.get(), o.speaker_channel}}) {
        if (!own && (!widest || f->channels() > widest->channels())) widest = f;
    }
    if (o.channel && widest && o.channel > widest->channels()) refuse_channel("--channel", o.channel, *widest);
    // Set before the first read, because read() applies the rule to the samples as they pass.
    in.mic_file->replace_nonfinite(o.replace_nonfinite);
    in.far_file->replace_nonfinite(o.replace_nonfinite);
    in.mic = std::make_unique<FileSource>(*in.mic_file);
    in.far_native = std::make_unique<FileSource>(*in.far_file);
    const int rate = in.mic_file->rate(), far_rate = in.far_file->rate();
    if (requested_rate != 0) {
        // The configuration is thrown away: it is filled only so that a rate out of range is
        // refused under the name --rate before a converter is built.
        qzaec::StreamConfig scratch;
        put(scratch, "--rate", "processing_rate", requested_rate);
    }
    if (far_rate != rate) {
        // Different rates are only converted on request; the value then sets the processing rate,
        // not the rate of far, which is brought to the microphone's. With a 48000 Hz microphone, a
        // 44100 Hz speaker and --rate 16000, far runs at 48000 and the processing at 16000.
        if (requested_rate == 0) {
            throw ToolError("the microphone input is at " + std::to_string(rate) + " Hz and the speaker input at " +
                                std::to_string(far_rate) + " Hz: add --rate HZ to convert both (16000 suits speech)",
                            kUsageError);
        }
        in.far = std::make_unique<qz_tool::ResampledSource>(*in.far_native, rate, qzaec::ResamplerQuality::medium);
        in.notes.push_back("the speaker input is converted from " + std::to_string(far_rate) + " to " +
                           std::to_string(rate) + " Hz");
    } else {
        in.far = std::move(in.far_native);
        in.far_native = nullptr;
    }
    if (requested_rate != 0) {
        in.processing_rate = requested_rate;
    } else if (rate == 8000 || rate == 16000) {
        in.processing_rate = rate;
    } else {
        in.processing_rate = 16000;
    }
    if (in.processing_rate != rate) {
        in.notes.push_back("processing at " + std::to_string(in.processing_rate) + " Hz: the input is converted from " +
                           std::to_string(rate) + " Hz and the output back" +
                           (requested_rate ? "" : " (--rate chooses another)"));
    }
    return in;
}

// ---------------------------------------------------------------------------
// Reporting.

std::string delay_text(const DelaySpec& d, const qz_tool::RunResult& r, int processing_rate) {
    // The shared parts of the sentence are built first and joined per choice below; mic stays
    // empty unless the microphone itself was delayed.
    const std::string mic = r.mic_delay_ms > 0.0 ? ", microphone delayed by " + fmt(r.mic_delay_ms, 2) + " ms" : "";
    const std::string followed = "echo " + fmt(r.echo_delay_ms, 2) + " ms late at the end, " +
                                 (r.drift_ppm != 0.0 ? "drift measured " + fmt_signed(r.drift_ppm, 0) + " ppm"
                                                     : "no drift measured") +
                                 ", speaker delayed by " + fmt(r.delay_ms, 2) + " ms" + mic;
    const std::string jumps = std::to_string(r.moves.size()) + (r.moves.size() == 1 ? " jump" : " jumps");
    switch (d.choice) {
    case qz_tool::DelayChoice::automatic: {
        std::string t = "auto: ";
        if (!r.trend.found) {
            t += "no confident estimate in any window of the file, followed from the signals (" + jumps + ")";
        } else {
            t += "echo " + fmt(r.trend.echo_delay_ms, 2) + " ms late at the start (confident in " +
                 std::to_string(r.trend.confident) + " of " + std::to_string(r.trend.windows) + " windows), " +
                 (r.trend.drift_ppm != 0.0 ? "the file's drift " + fmt_signed(r.trend.drift_ppm, 0) + " ppm"
                                           : "no drift in the file") +
                 "; followed";
            if (!r.moves.empty()) t += " (" + jumps + ")";
        }
        return t + ": " + followed;
    }
    case qz_tool::DelayChoice::track: {
        std::string t = "track: " + jumps;
        if (!r.moves.empty()) {
            t += " (first at " + fmt(double(r.moves.front().sample) / processing_rate) + " s, echo " +
                 fmt(r.moves.front().estimate_ms, 2) + " ms late)";
        }
        return t + ", " + followed;
    }
    case qz_tool::DelayChoice::fixed: break;
    }
    return "echo " + fmt(d.ms, 2) + " ms late: speaker delayed by " + fmt(r.delay_ms, 2) + " ms" + mic;
}

// Times and delays in moves are counted in samples of the processing rate, not of the file: a
// delay of 1920 at 16000 Hz is told as 120.00 ms.
void print_moves(std::FILE* to, const qz_tool::RunResult& r, int processing_rate) {
    for (const auto& m : r.moves) {
        std::fprintf(to, "    delay jumped at %.1f s: %.2f -> %.2f ms (echo %.2f ms late, confidence %.2f)\n",
                     double(m.sample) / processing_rate, 1000.0 * m.from / processing_rate,
                     1000.0 * m.to / processing_rate, m.estimate_ms, m.confidence);
    }
}

// ", below 8 kHz 38.2 dB, above 31.0 dB" when the stream has a band above the processing rate's.
std::string band_text(const qz_tool::RunResult& r, int processing_rate) {
    // NaN marks a run without a band above the processing rate's. The border is half the
    // processing rate: 16000 / 2000.0 gives 8.0 kHz.
    if (std::isnan(r.upper_echo_reduction_db)) return "";
    return " (below " + fmt(processing_rate / 2000.0, 1) + " kHz " + fmt(r.lower_echo_reduction_db) + " dB, above " +
           fmt(r.upper_echo_reduction_db) + " dB)";
}

// ---------------------------------------------------------------------------
// process

struct ProcessOptions {
    InputOptions in;
    std::string out, out_format, report;
    bool quiet = false;
};

// Runs one recording through the processor. The checks come first, in this order: shared files,
// inputs, settings, the fit of the lengths, the output path. Then run() streams the samples to the
// temporary output, the warnings that need the full counts follow, and only then does commit() put
// the output in place, with the report after it.
int run_process(const ProcessOptions& po, const Settings& s) {
    // With the audio going to standard output, text there would corrupt it, so the summary moves
    // to standard error.
    std::FILE* info = po.out == "-" ? stderr : stdout;
    qz_tool::refuse_shared_files({{"--mic", po.in.mic}, {"--speaker", po.in.speaker}},
                                 {{"--out", po.out}, {"--report", po.report}});
    Inputs in = open_inputs(po.in, s.rate);
    qzaec::StreamConfig config = stream_config(s, in.processing_rate);
    const DelaySpec delay = parse_delay(s.delay, s.max_delay_ms);
    const qz_tool::DelayChoice choice = delay.choice;
    int32_t filter_length = 0, frame_length = 0;
    try {
        // The stream keeps the microphone's rate; the conversion to the processing rate and back
        // happens inside the processor.
        config.stream_rate = in.mic_file->rate();
        // Built only to learn whether the lengths fit together and what they came out as; it goes
        // at the end of the block, and run() gets the configuration, not this object. Only errors
        // from here are reworded by refuse_config().
        qzaec::StreamProcessor probe(config);
        filter_length = probe.filter_length();
        frame_length = probe.frame_length();
    } catch (const std::invalid_argument& e) {
        refuse_config(e, s, in.processing_rate);
    }
    if (choice == qz_tool::DelayChoice::fixed) config.echo_delay_ms = delay.ms;

    const qz_tool::OutputFormat format = qz_tool::output_format_for(po.out, po.out_format);
    qz_tool::AtomicOutput out(po.out, in.mic_file->rate(), format);  // the output path is checked here

    if (!po.quiet) {
        const auto length = [](const qz_tool::AudioInput& f) {
            return f.frames() < 0 ? std::string("no length in its header") : fmt(f.seconds()) + " s";
        };
        std::fprintf(info, "qzaec: microphone %s: %s, %s\n", po.in.mic.c_str(), in.mic_file->describe().c_str(),
                     length(*in.mic_file).c_str());
        std::fprintf(info, "       speaker    %s: %s, %s\n", po.in.speaker.c_str(), in.far_file->describe().c_str(),
                     length(*in.far_file).c_str());
        for (const auto& n : in.notes) std::fprintf(info, "  note: %s\n", n.c_str());
    }
    qz_tool::RunOptions ro;
    ro.stream = config;
    ro.delay = choice;
    ro.progress = !po.quiet;
    std::unique_ptr<qz_tool::ReportAudio> audio;
    if (!po.report.empty()) {
        audio = std::make_unique<qz_tool::ReportAudio>(in.mic_file->rate());
        ro.on_mic = [&](std::span<const float> block) { audio->microphone.add(block); };
    }
    // The same output samples feed the file and the report, so the plots show what was written.
    const qz_tool::RunResult r = qz_tool::run(*in.mic, *in.far, ro, [&](std::span<const int16_t> samples) {
        out.write(samples);
        if (audio) audio->output.add(samples);
    });
    if (choice == qz_tool::DelayChoice::automatic && !r.trend.found) {
        std::fprintf(stderr, "qzaec: warning: no confident delay estimate in any window of the file (too little "
                             "speaker signal, or no echo of it): followed from the signals; qzaec delay to look\n");
    }
    // The lengths as read: the headers only hint at them.
    if (r.far_samples < r.samples) {
        std::fprintf(stderr, "qzaec: warning: the speaker input is %.3f s shorter than the microphone's; "
                             "silence is assumed for the rest\n", double(r.samples - r.far_samples) / in.mic->rate());
    } else if (r.far_left > 0) {
        // far_left counts samples of in.far, already at the microphone's rate, so that rate turns
        // it into seconds also for a converted speaker input.
        const double longer = double(r.far_left) / in.mic->rate();
        std::fprintf(stderr, "qzaec: warning: the speaker input is %.3f s longer than the microphone's; its "
                             "last %.3f s are not used (the output has the microphone's length)\n", longer, longer);
    }
    // Both counters and the length note are complete only once the file has been read, which is
    // why these warnings come after the run.
    for (auto* f : {in.mic_file.get(), in.far_file.get()}) {
        if (!f->length_note().empty()) std::fprintf(stderr, "qzaec: warning: %s\n", f->length_note().c_str());
        if (f->clipped()) {
            std::fprintf(stderr, "qzaec: warning: %llu samples of %s were beyond full scale and were clipped\n",
                         static_cast<unsigned long long>(f->clipped()), f->path().c_str());
        }
        if (f->replaced()) {
            std::fprintf(stderr, "qzaec: warning: %llu samples of %s were not finite numbers (NaN or infinite) "
                                 "and were read as 0 (--replace-nonfinite)\n",
                         static_cast<unsigned long long>(f->replaced()), f->path().c_str());
        }
    }
    // Until here the target is untouched, and an exception on the way leaves it so. The report
    // comes afterwards, so a report that cannot be written does not cost the finished audio.
    out.commit();

    const std::string delay_line = delay_text({choice, delay.ms}, r, config.processing_rate);
    const double speech = r.frames ? 100.0 * double(r.speech_frames) / double(r.frames) : 0.0;
    // Frames of the processing rate that the recording's own samples fill.
    const auto frames = static_cast<long long>(r.samples * config.processing_rate / in.mic_file->rate() / frame_length);
    const auto share = [&](double seconds) { return fmt(r.seconds > 0 ? 100.0 * seconds / r.seconds : 0.0, 0); };
    // Double talk is counted in the near end's share and told again on its own: 40 s alone and 10
    // s of double talk in 100 s read as 50 %, 40 % and 10 %.
    const std::string talk = "near end " + share(r.near_only_seconds + r.double_talk_seconds) + " % of the call (" +
                             share(r.near_only_seconds) + " % alone, " + share(r.double_talk_seconds) +
                             " % in double talk), far end alone " + share(r.far_only_seconds) +
                             " % (from the levels: the output 10 dB above its floor, the speaker within 30 dB of "
                             "its loudest)";
    const std::string flag = fmt(speech, 0) + " % of frames (the suppressor's speech-probability decision: any sound "
                             "that stands out of its noise estimate sets it, not only speech)";
    if (!po.quiet) {
        std::fprintf(info, "qzaec: wrote %s: %.1f s in %.2f s (%.0fx real time)\n", po.out.c_str(), r.seconds,
                     r.wall_seconds, r.wall_seconds > 0 ? r.seconds / r.wall_seconds : 0.0);
        std::fprintf(info, "  delay: %s\n", delay_line.c_str());
        print_moves(info, r, config.processing_rate);
        std::fprintf(info, "  echo reduction where only the speaker plays (%.1f s): %s dB; while it plays (%.1f s, "
                           "near-end talk counted in): %.1f dB%s\n",
                     r.far_only_seconds, fmt(r.far_only_echo_reduction_db).c_str(), r.active_seconds,
                     r.echo_reduction_db, band_text(r, config.processing_rate).c_str());
        std::fprintf(info, "  talk: %s\n", talk.c_str());
        if (config.suppress && config.speech_detection) std::fprintf(info, "  speech flag set in %s\n", flag.c_str());
        std::fprintf(info, "  %lld frames of %d samples (%s ms) at %d Hz, echo tail %d taps (%s ms)%s\n", frames,
                     frame_length,
                     fmt(1000.0 * frame_length / config.processing_rate, 2).c_str(), config.processing_rate,
                     filter_length, fmt(1000.0 * filter_length / config.processing_rate, 1).c_str(),
                     config.suppress ? ", suppressor on" : "");
    }
    if (!po.report.empty()) {
        qz_tool::ReportInfo ri;
        ri.title = "qzaec process: " + po.in.mic;
        ri.stream_rate = in.mic_file->rate();
        ri.processing_rate = config.processing_rate;
        ri.audio = audio.get();
        ri.facts = {{"microphone", po.in.mic + " (" + in.mic_file->describe() + ")"},
                    {"speaker", po.in.speaker + " (" + in.far_file->describe() + ")"},
                    {"output", po.out},
                    {"duration", fmt(r.seconds) + " s, processed in " + fmt(r.wall_seconds, 2) + " s"},
                    {"configuration", std::to_string(frame_length) + "-sample frames, " + std::to_string(filter_length) +
                                          "-tap echo tail at " + std::to_string(config.processing_rate) + " Hz" +
                                          (config.suppress ? ", suppressor on" : ", canceller only")},
                    {"delay", delay_line},
                    {"echo reduction", fmt(r.far_only_echo_reduction_db) + " dB where only the speaker plays, " +
                                           fmt(r.echo_reduction_db) + " dB while it plays (near-end talk counted in)" +
                                           band_text(r, config.processing_rate)},
                    {"talk", talk}};
        if (config.suppress && config.speech_detection) ri.facts.emplace_back("speech flag", flag);
        qz_tool::write_report(po.report, ri, r);
        if (!po.quiet) std::fprintf(info, "  report: %s\n", po.report.c_str());
    }
    return 0;
}

// ---------------------------------------------------------------------------
// delay

struct DelayOptions {
    InputOptions in;
    // 0: the window is chosen from the recording's length; the option itself accepts 1 ... 60.
    double window_s = 0.0;
    double max_delay_ms = 500.0;
    int rate = 0;
};

// Measures the delay twice: once over the whole recording and then window by window, fitting a
// line through the confident windows to find drift. Nothing is cleaned or written; the last line
// printed names the --delay to use. Returns 1 when the whole-file estimate is not valid, else 0.
int run_delay(const DelayOptions& o) {
    Inputs in = open_inputs(o.in, o.rate);
    // Both sources run at the microphone's rate, also when --rate was given: there it only allows
    // the speaker input to be converted.
    const int rate = in.mic->rate();
    std::int64_t mic_samples = 0;
    // The window loop reads both sources again without a rewind of its own, so it counts on this
    // call to leave them at their start.
    const qzaec::DelayEstimate whole = qz_tool::estimate_whole(*in.mic, *in.far, o.max_delay_ms, &mic_samples);
    const double seconds = double(mic_samples) / rate;
    std::printf("qzaec delay: %s against %s, %.1f s at %d Hz\n", o.in.mic.c_str(), o.in.speaker.c_str(), seconds, rate);
    // Not valid and not confident are different results: the first ends the command with status 1,
    // the second is reported and the windows are still tried, since a moving delay can be clear
    // within a short stretch.
    if (!whole.valid) {
        std::printf("  no estimate: the speaker input is silent\n");
        return 1;
    }
    if (whole.confident) {
        std::printf("  echo %.2f ms late, confidence %.2f\n", whole.delay_ms, whole.confidence);
    } else {
        std::printf("  over the whole file: no confident estimate (confidence %.2f: a delay that moves, too little "
                    "broadband speaker signal, or no echo)\n", whole.confidence);
    }

    // Over the file: one estimate per window.
    // Windows short enough that a drift of a few hundred ppm does not smear the peak.
    const double window = o.window_s > 0 ? o.window_s : std::clamp(seconds / 6.0, 3.0, 10.0);
    // A sixth of 30 s gives windows of 5 s; below 18 s they stay at 3 s and above 60 s at 10 s. At
    // 16000 Hz a 5 s window is 80000 samples.
    const auto per = static_cast<std::size_t>(window * rate);
    qzaec::DelayEstimator est({rate, o.max_delay_ms, 0.0, 0.3});
    std::vector<float> m(per), f(per);
    std::vector<std::pair<double, double>> points;  // (time s, delay ms) of confident windows
    double lo = 1e300, hi = -1e300;
    std::printf("  over the file, windows of %.1f s:\n", window);
    for (std::size_t k = 0;; ++k) {
        const std::size_t n = in.mic->read(m);
        // A last piece under half a window is dropped, which also ends the loop at the end of the
        // file. A recording under half a window so gives no lines at all.
        if (n < per / 2) break;
        const std::size_t got = in.far->read(std::span<float>(f).first(n));
        // When the speaker input ends early the rest of its block is filled with silence; without
        // it the block would still hold samples of the previous window.
        std::fill(f.begin() + static_cast<std::ptrdiff_t>(got), f.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
        // Makes each window an estimate of its own, free of what the one before left in the
        // estimator.
        est.reset();
        est.push(std::span<const float>(m).first(n), std::span<const float>(f).first(n));
        est.flush();
        const qzaec::DelayEstimate e = est.estimate();
        const double t0 = double(k * per) / rate, t1 = t0 + double(n) / rate;
        std::printf("    %7.1f - %7.1f s  %s\n", t0, t1,
                    e.confident ? (fmt(e.delay_ms, 2) + " ms  (confidence " + fmt(e.confidence, 2) + ")").c_str()
                                : ("no confident estimate (" + fmt(e.confidence, 2) + ")").c_str());
        if (e.confident) {
            // The estimate covers the whole window, so its middle is taken as its time, also for a
            // shorter last one.
            points.emplace_back(0.5 * (t0 + t1), e.delay_ms);
            lo = std::min(lo, e.delay_ms);
            hi = std::max(hi, e.delay_ms);
        }
    }
    double ppm = 0.0;
    if (points.size() >= 2) {
        double st = 0, sd = 0, stt = 0, std_ = 0;
        for (const auto& [t, d] : points) st += t, sd += d, stt += t * t, std_ += t * d;
        const double n = double(points.size());
        const double den = n * stt - st * st;
        // Slope of the least-squares line through the points. Delays of 100, 101 and 102 ms at 5,
        // 15 and 25 s give (3 * 4565 - 45 * 303) / 600 = 0.1 ms per s, which is 100 ppm.
        if (den > 0) ppm = (n * std_ - st * sd) / den * 1000.0;  // ms per s -> ppm
    }
    // Two points always lie on a line, so a drift is only believed from three on; below 20 ppm it
    // counts as none.
    const bool drifting = points.size() >= 3 && std::fabs(ppm) >= 20.0;
    if (points.size() >= 3) {
        if (drifting) {
            // 1 ppm is 0.001 ms per s, or 0.06 ms a minute: 100 ppm make 6.0 ms.
            std::printf("  drift: %+.0f ppm (the delay %s by %.1f ms a minute)\n", ppm, ppm > 0 ? "grows" : "shrinks",
                        std::fabs(ppm) * 0.06);
        } else {
            std::printf("  drift: none measurable (%+.0f ppm)\n", ppm);
        }
    }
    const double tolerance = 4.0;
    // The spread hi - lo is only used with at least two confident windows, so both hold real
    // delays by then. A fixed delay is suggested only if the whole-file estimate is confident, no
    // drift stands out and the confident windows, where there are two or more, stay within 4 ms of
    // each other.
    if (!whole.confident) {
        std::printf("  use: --delay auto, the default (no confident estimate over the whole file)\n");
    } else if (drifting || (points.size() >= 2 && hi - lo > tolerance)) {
        std::printf("  use: --delay auto, the default (the delay moves by %.1f ms over the file)\n", hi - lo);
    } else {
        std::printf("  use: --delay auto, the default, or --delay %.1f\n", whole.delay_ms);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// demo

struct DemoOptions {
    std::string dir, report;
    double seconds = 20.0;
    double delay_ms = 120.0;
    double drift_ppm = 100.0;
    // Low enough that the check at the end of run_demo() passes unless --require-db is given.
    double require_db = -1e9;
    bool quiet = false;
};

void write_wav(const std::string& path, const std::vector<int16_t>& samples, int rate) {
    qz_tool::AtomicOutput out(path, rate, qz_tool::OutputFormat::wav);
    out.write(samples);
    out.commit();
}

// Makes a synthetic call and cleans it three times from the same signals: canceller with the
// speaker not delayed, canceller with automatic delay, and canceller with suppressor. The levels
// of the three outputs over one stretch of time are then compared, so each step's gain can be read
// off. Files and report are optional, and the status is 1 when the canceller falls short of
// --require-db.
int run_demo(const DemoOptions& d, const Settings& s) {
    if (!d.dir.empty()) {
        // Two outputs can only meet when a directory is given, hence the check only then; a
        // missing --report is passed as an empty path, which the check skips.
        std::vector<qz_tool::NamedPath> outputs{{"--report", d.report}};
        for (const char* name : {"microphone.wav", "speaker.wav", "cancelled.wav", "cleaned.wav"}) {
            outputs.push_back({"--out-dir's", d.dir + "/" + name});
        }
        qz_tool::refuse_shared_files({}, outputs);
    }
    const int rate = s.rate ? s.rate : 16000;
    qzaec::StreamConfig config = stream_config(s, rate);
    config.stream_rate = rate;
    try {
        // Only tests that the settings fit, before time is spent on making and cleaning the
        // signals.
        qzaec::StreamProcessor probe(config);
    } catch (const std::invalid_argument& e) {
        refuse_config(e, s, rate);
    }
    const qz_signals::Scene scene = qz_signals::make_scene(rate, d.seconds, 2026, d.delay_ms, d.drift_ppm);

    // Each call makes its own sources and run options, so the runs share no position and start at
    // the first sample. suppress can only turn the suppressor off, not on against --no-suppress.
    // result may be null when only the samples matter.
    auto clean = [&](qz_tool::DelayChoice choice, bool suppress, qz_tool::RunResult* result) {
        qz_tool::VectorSource mic(scene.microphone, rate), far(scene.speaker, rate);
        qz_tool::RunOptions ro;
        ro.stream = config;
        ro.stream.suppress = suppress && config.suppress;
        ro.delay = choice;
        ro.progress = !d.quiet;
        std::vector<int16_t> out;
        out.reserve(scene.microphone.size());
        qz_tool::RunResult r =
            qz_tool::run(mic, far, ro, [&](std::span<const int16_t> x) { out.insert(out.end(), x.begin(), x.end()); });
        if (result) *result = std::move(r);
        return out;
    };
    // config has no echo delay set, so a fixed run leaves the speaker where it is: this is the
    // baseline the delay line is judged by.
    const std::vector<int16_t> unaligned = clean(qz_tool::DelayChoice::fixed, false, nullptr);
    qz_tool::RunResult tracked_run, cleaned_run;
    const std::vector<int16_t> tracked = clean(qz_tool::DelayChoice::automatic, false, &tracked_run);
    const std::vector<int16_t> cleaned = clean(qz_tool::DelayChoice::automatic, true, &cleaned_run);
    // The scene's room adds its own 8 ms to the playback's lateness.
    const double echo_late_ms = d.delay_ms + 8.0;

    // Far end only from 3 s (the delay found and the filter converged) to the near-end talk.
    const int settle = std::min(3 * rate, scene.double_talk_start / 2);
    // From here on the near end talks too, so the samples between settle and talk hold only echo
    // and noise. Halving the talk's start keeps that stretch from being empty in a short call: a
    // start at 64000 samples at 16000 Hz gives settle 32000 instead of 48000.
    const int talk = scene.double_talk_start;
    const int end = static_cast<int>(scene.microphone.size());
    // All levels are taken over the same stretch, so a difference of two of them in dB is the
    // reduction between the two points.
    const double mic_db = qz_signals::energy_db(scene.microphone, settle, talk);
    const double echo_db = qz_signals::energy_db(scene.echo, settle, talk);
    const double noise_db = qz_signals::energy_db(scene.noise, settle, talk);
    const double unaligned_db = qz_signals::energy_db(unaligned, settle, talk);
    const double tracked_db = qz_signals::energy_db(tracked, settle, talk);
    const double cleaned_db = qz_signals::energy_db(cleaned, settle, talk);

    std::printf("qzaec demo: %.1f s synthetic call at %d Hz, the echo %.0f ms late (playback %.0f ms, the room 8 ms) "
                "on a playback clock %+.0f ppm fast; frames of %d, echo filter %d taps\n",
                d.seconds, rate, echo_late_ms, d.delay_ms, d.drift_ppm, tracked_run.frame_length,
                tracked_run.filter_length);
    std::printf("  --delay %s\n", delay_text({qz_tool::DelayChoice::automatic, 0}, tracked_run, rate).c_str());
    print_moves(stdout, tracked_run, rate);
    std::printf("  far end only (%.1f-%.1f s): microphone %.1f dB (echo %.1f dB, noise %.1f dB)\n", settle / double(rate),
                talk / double(rate), mic_db, echo_db, noise_db);
    std::printf("    canceller, speaker not delayed:  %.1f dB  (%.1f dB removed)\n", unaligned_db, mic_db - unaligned_db);
    std::printf("    after the canceller:            %.1f dB  (%.1f dB removed)\n", tracked_db, mic_db - tracked_db);
    std::printf("    after canceller + suppressor:   %.1f dB  (%.1f dB removed)\n", cleaned_db, mic_db - cleaned_db);
    std::printf("  double talk (%.1f-%.1f s): near-end speech %.1f dB in, output %.1f dB\n", talk / double(rate),
                end / double(rate), qz_signals::energy_db(scene.near_talk, talk, end),
                qz_signals::energy_db(cleaned, talk, end));
    std::printf("  echo reduction while the speaker plays, whole call with its start and double talk: %.1f dB "
                "(canceller), %.1f dB (with suppressor)\n",
                tracked_run.echo_reduction_db, cleaned_run.echo_reduction_db);

    std::string report = d.report;
    if (!d.dir.empty()) {
        std::filesystem::create_directories(d.dir);
        write_wav(d.dir + "/microphone.wav", scene.microphone, rate);
        write_wav(d.dir + "/speaker.wav", scene.speaker, rate);
        write_wav(d.dir + "/cancelled.wav", tracked, rate);
        write_wav(d.dir + "/cleaned.wav", cleaned, rate);
        std::printf("  wrote microphone.wav, speaker.wav, cancelled.wav, cleaned.wav to %s\n", d.dir.c_str());
        if (report.empty()) report = d.dir + "/report.html";
    }
    if (!report.empty()) {
        qz_tool::ReportInfo ri;
        ri.title = "qzaec demo: a synthetic call, the echo " + fmt(echo_late_ms, 0) + " ms late, " +
                   fmt_signed(d.drift_ppm, 0) + " ppm drift (" + fmt_signed(cleaned_run.drift_ppm, 0) +
                   " measured), --delay auto";
        ri.stream_rate = ri.processing_rate = rate;
        qz_tool::ReportAudio audio(rate);
        audio.microphone.add(scene.microphone);
        audio.output.add(cleaned);
        ri.audio = &audio;
        ri.facts = {{"call", fmt(d.seconds) + " s at " + std::to_string(rate) + " Hz, near-end talk from " +
                                 fmt(talk / double(rate)) + " s"},
                    {"delay", delay_text({qz_tool::DelayChoice::automatic, 0}, cleaned_run, rate)},
                    {"far end only", fmt(mic_db - cleaned_db) + " dB removed by canceller + suppressor (" +
                                         fmt(mic_db - tracked_db) + " dB by the canceller, " +
                                         fmt(mic_db - unaligned_db) + " dB without the delay line)"},
                    {"echo reduction", fmt(cleaned_run.echo_reduction_db) + " dB while the speaker plays"}};
        qz_tool::write_report(report, ri, cleaned_run);
        std::printf("  report: %s\n", report.c_str());
    }
    // Tested last, so the files and the report are there to look at when it fails. It judges the
    // canceller's run alone, without what the suppressor adds.
    if (mic_db - tracked_db < d.require_db) {
        std::fprintf(stderr, "qzaec demo: the canceller removed %.1f dB, less than the %.1f dB required\n",
                     mic_db - tracked_db, d.require_db);
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// bench

int run_bench(double seconds_per_case) {
    // The names are written by hand and must agree with the numbers: 128 samples at 16000 Hz are 8
    // ms and 1024 taps 64 ms.
    struct Case {
        const char* name;
        int rate, frame, taps;
    } cases[] = {{"16 kHz, 8 ms frames, 64 ms tail", 16000, 128, 1024},
                 {"8 kHz, 10 ms frames, 80 ms tail", 8000, 80, 640},
                 {"16 kHz, 4 ms frames, 16 ms tail", 16000, 64, 256}};
    std::printf("qzaec bench: cost per frame on this machine (one core), after 2 s of adaptation\n");
    std::printf("  %-34s %-22s %12s %14s\n", "configuration", "stage", "us per frame", "x real time");
    for (const Case& c : cases) {
        const qz_signals::Scene scene = qz_signals::make_scene(c.rate, 6.0, 7);
        const auto l = static_cast<std::size_t>(c.frame);
        const std::size_t frames = scene.microphone.size() / l;
        // Stage 0 times the canceller, 1 the suppressor and 2 both. Each builds new objects, so no
        // stage profits from what an earlier one adapted to.
        for (int stage = 0; stage < 3; ++stage) {
            qzaec::Canceller canceller({c.rate, c.frame, 0.0, c.taps, 0.0});
            qzaec::SuppressorConfig sc;
            sc.sample_rate = c.rate;
            sc.frame_length = c.frame;
            qzaec::Suppressor suppressor(sc);
            // In stage 1 the canceller is never fed, so the suppressor is timed without a link to
            // it.
            if (stage != 1) suppressor.link(canceller);
            std::vector<int16_t> out(l);
            std::size_t f = 0;
            auto one = [&] {
                const std::span<const int16_t> m(scene.microphone.data() + f * l, l), p(scene.speaker.data() + f * l, l);
                if (stage == 1) {
                    // The suppressor works in place, so the microphone's samples are copied into
                    // out first to leave the scene unchanged.
                    std::copy(m.begin(), m.end(), out.begin());
                    suppressor.run(out);
                } else {
                    canceller.process(m, p, out);
                    if (stage == 2) suppressor.run(out);
                }
                // After the last frame the signal goes on from 2 s, not from its start, so the
                // timed part does not run into the opening again: at 16000 Hz with frames of 128
                // that is frame 250.
                f = f + 1 < frames ? f + 1 : static_cast<std::size_t>(2 * c.rate) / l;
            };
            while (f < static_cast<std::size_t>(2 * c.rate) / l) one();
            std::size_t count = 0;
            const auto start = std::chrono::steady_clock::now();
            double elapsed = 0.0;
            while (elapsed < seconds_per_case) {
                // The clock is read once per 64 frames, so that its cost hardly weighs on the time
                // per frame. The loop may run over the asked time by the rest of a batch.
                for (int i = 0; i < 64; ++i) one();
                count += 64;
                elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            }
            const double per_frame = elapsed / double(count);
            // The length of sound in a frame over the time spent on it: 8 ms done in 40 us is 200
            // times real time.
            const double frame_seconds = double(c.frame) / c.rate;
            static const char* names[] = {"canceller", "suppressor", "canceller + suppressor"};
            std::printf("  %-34s %-22s %12.1f %14.0f\n", stage == 0 ? c.name : "", names[stage], per_frame * 1e6,
                        frame_seconds / per_frame);
        }
    }
    return 0;
}

}  // namespace

// Parses the options, runs the one subcommand chosen and turns exceptions into a message and a
// status: 2 for wrong use, 1 for a failed run. The option targets are locals here because CLI11
// writes into them during parse(), so they have to be alive from the declaration of the options to
// the end of the run.
int main(int argc, char** argv) {
    // Comes first, so that no temporary file is made while a signal would still end the program
    // without removing it.
    qz_tool::remove_temporaries_on_signals();
    CLI::App app{"qzaec: removes loudspeaker echo and background noise from microphone recordings"};
    // One subcommand and no more: the chain at the end can so take bench for granted when the
    // other three are not set.
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("qzaec ") + QZAEC_VERSION + " (libqzAECKernel " + QZAEC_VERSION + ")");
    app.get_formatter()->column_width(34);

    Settings settings;
    ProcessOptions po;
    auto* process = app.add_subcommand("process", "clean a microphone recording, given what the loudspeaker played");
    add_inputs(process, po.in, false);
    process->add_option("--out", po.out, "cleaned output: .wav, .flac or .raw (16-bit), - for standard output (WAV)")
        ->required();
    process->add_option("--out-format", po.out_format, "wav, flac or raw, when the name does not tell");
    process->add_option("--report", po.report, "also write an HTML page with plots of the run");
    process->add_flag("--quiet", po.quiet, "no progress bar and no summary (warnings and errors still)");
    add_settings(process, settings, true);

    DelayOptions dopt;
    auto* delay = app.add_subcommand("delay", "estimate how late the echo arrives, its confidence and drift");
    add_inputs(delay, dopt.in, true);
    delay->add_option("--window", dopt.window_s, "seconds per estimate over the file, 1 ... 60 [default: a sixth of it, 3 ... 10]")
        ->check(within(1.0, 60.0));
    delay->add_option("--max-delay", dopt.max_delay_ms, "longest delay searched for, ms, 0 ... 2000")
        ->check(within(0.0, 2000.0))->capture_default_str();
    delay->add_option("--rate", dopt.rate, "convert the speaker input to the microphone's rate (needed when they differ)")
        ->check(processing_rate_option());

    DemoOptions demo_opts;
    // Kept apart from the Settings of process: with one object for both, the second add_settings()
    // would replace the option pointers the first had stored, and tail_given() would look at the
    // wrong subcommand.
    Settings demo_settings;
    auto* demo = app.add_subcommand("demo", "synthesise a call with delayed, drifting echo and noise; clean and report");
    demo->add_option("--out-dir", demo_opts.dir, "write the signals as WAV files and report.html here");
    demo->add_option("--report", demo_opts.report, "write the HTML report here");
    demo->add_option("--seconds", demo_opts.seconds, "length of the call, s")->check(within(4.0, 3600.0))
        ->capture_default_str();
    demo->add_option("--delay-ms", demo_opts.delay_ms, "playback delay, ms")->check(within(0.0, 400.0))
        ->capture_default_str();
    demo->add_option("--drift-ppm", demo_opts.drift_ppm, "playback clock faster than the capture's, ppm")
        ->check(within(-1000.0, 1000.0))->capture_default_str();
    demo->add_option("--require-db", demo_opts.require_db,
                     "exit with status 1 unless the canceller removes at least this much echo (far end only)")
        ->check(within(-1e9, 1e9));
    demo->add_flag("--quiet", demo_opts.quiet, "no progress bar");
    add_settings(demo, demo_settings, false);

    double bench_seconds = 0.5;
    auto* bench = app.add_subcommand("bench", "cost per frame of the canceller, the suppressor and both, as real-time factors");
    bench->add_option("--seconds", bench_seconds, "time per measurement, s")->check(within(0.05, 60.0))
        ->capture_default_str();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        // exit() prints the help, version or error text. Help and version give 0; other codes are
        // folded into the tool's one status for wrong use.
        return code == 0 ? 0 : kUsageError;
    }
    // The handlers go from special to general, as the first that matches is taken: std::exception
    // would catch the other two. A std::invalid_argument that reaches this point counts as wrong
    // use, while what is left, such as a file system error, counts as a failed run.
    try {
        if (*process) return run_process(po, settings);
        if (*delay) return run_delay(dopt);
        if (*demo) return run_demo(demo_opts, demo_settings);
        return run_bench(bench_seconds);
    } catch (const ToolError& e) {
        std::fprintf(stderr, "qzaec: %s\n", e.what());
        return e.status;
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "qzaec: %s\n", e.what());
        return kUsageError;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qzaec: %s\n", e.what());
        return kRunError;
    }
}
