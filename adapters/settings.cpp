// The settings table; see include/qzaec/settings.hpp.
#include "qzaec/settings.hpp"

#include "qzaec/post_filter.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>

namespace qzaec {

namespace {

// Lets get_field and put_field decide at compile time whether a field may be unset. The primary
// template answers false for plain numbers, flags and enums.
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// The field behind a row, as a number and back; Member is a pointer to a
// StreamConfig field of any kind the table holds (numbers, flags, enums,
// optional numbers).
template <auto Member>
std::optional<double> get_field(const StreamConfig& c) {
    // A reference to the field, so T below has to shed const and the reference before the type
    // tests can match. An unset optional comes back as nullopt; each other kind of field yields a
    // value.
    const auto& v = c.*Member;
    using T = std::remove_cvref_t<decltype(v)>;
    if constexpr (is_optional<T>::value) {
        return v ? std::optional<double>(static_cast<double>(*v)) : std::nullopt;
    } else if constexpr (std::is_enum_v<T>) {
        return static_cast<double>(static_cast<int>(v));
    } else {
        return static_cast<double>(v);
    }
}

// The reverse of get_field, with no checks of its own. An empty v is allowed only for an optional
// field, since the other branches dereference it unconditionally; clear_setting therefore tests
// the row's optional flag before it passes nullopt.
template <auto Member>
void put_field(StreamConfig& c, std::optional<double> v) {
    auto& f = c.*Member;
    using T = std::remove_cvref_t<decltype(f)>;
    if constexpr (is_optional<T>::value) {
        if (v) f = static_cast<typename T::value_type>(*v);
        else f.reset();
    } else if constexpr (std::is_enum_v<T>) {
        // The double goes through int to the enumerator, so it must already be one of the row's
        // choice codes.
        f = static_cast<T>(static_cast<int>(*v));
    } else if constexpr (std::is_same_v<T, bool>) {
        f = *v != 0.0;
    } else {
        // Converting a double that doesn't fit T is undefined, and a fraction would be cut off
        // silently, so the range and whole-number checks have to come before this.
        f = static_cast<T>(*v);
    }
}

// Completes a row with the accessors made for Member. The field is named once, as the template
// argument, so reading and writing can't end up on different fields.
template <auto Member>
constexpr Setting row(Setting s) {
    s.get = &get_field<Member>;
    s.put = &put_field<Member>;
    return s;
}

// The codes come from the enumerators themselves, so get_field's number for a field can be
// compared directly with them. Names are what set_text accepts and setting_text prints.
constexpr SettingChoice delay_modes[] = {{"track", static_cast<int>(DelayMode::track)},
                                         {"fixed", static_cast<int>(DelayMode::fixed)}};
constexpr SettingChoice bands[] = {{"full", static_cast<int>(Band::full)}, {"lower", static_cast<int>(Band::lower)}};
constexpr SettingChoice qualities[] = {{"fastest", static_cast<int>(ResamplerQuality::fastest)},
                                       {"medium", static_cast<int>(ResamplerQuality::medium)},
                                       {"best", static_cast<int>(ResamplerQuality::best)}};

using K = SettingKind;
using C = StreamConfig;

// clang-format off
// The sample counts after the durations they override: a description
// (describe_settings) read back in order gives the same settings.
const Setting table[] = {
    row<&C::processing_rate>({.name = "processing_rate", .kind = K::integer, .min = 1000, .max = 32767, .unit = "Hz",
        .help = "rate of the canceller and the suppressor (the stream is converted to it and back)"}),
    row<&C::frame_ms>({.name = "frame_ms", .kind = K::number, .min = 0.1, .max = 128, .unit = "ms",
        .help = "the frame in ms (a whole number of samples)", .resets = "frame_length"}),
    row<&C::frame_length>({.name = "frame_length", .kind = K::integer, .min = 1, .max = 128, .unit = "samples",
        .help = "canceller frame at the processing rate (no prime factor above 17, even with the suppressor)",
        .zero_means = "frame_ms"}),
    row<&C::tail_ms>({.name = "tail_ms", .kind = K::number, .min = 0.1, .max = 1024, .unit = "ms",
        .help = "the echo tail in ms (rounded up to whole samples)", .resets = "filter_length"}),
    row<&C::filter_length>({.name = "filter_length", .kind = K::integer, .min = 1, .max = 1024, .unit = "samples",
        .help = "echo tail the canceller's filter covers (at most 8 frames)", .zero_means = "tail_ms"}),
    row<&C::suppress>({.name = "suppress", .kind = K::flag, .help = "noise and residual-echo suppressor after the canceller"}),
    row<&C::speech_detection>({.name = "speech_detection", .kind = K::flag, .help = "the suppressor's speech flag"}),
    row<&C::noise_attenuation_db>({.name = "noise_attenuation_db", .kind = K::integer, .min = -60, .max = 0, .unit = "dB",
        .help = "most the suppressor takes off noise (library default -15)", .optional = true}),
    row<&C::echo_attenuation_db>({.name = "echo_attenuation_db", .kind = K::integer, .min = -60, .max = 0, .unit = "dB",
        .help = "most it takes off residual echo (default -40)", .optional = true}),
    row<&C::echo_attenuation_talk_db>({.name = "echo_attenuation_talk_db", .kind = K::integer, .min = -60, .max = 0,
        .unit = "dB", .help = "the same while the near end talks (default -15)", .optional = true}),
    row<&C::residual_echo>({.name = "residual_echo", .kind = K::flag,
        .help = "residual-echo post-filter after the canceller and the suppressor (one frame more latency)"}),
    row<&C::residual_echo_strength>({.name = "residual_echo_strength", .kind = K::number, .min = 0,
        .max = max_residual_echo_strength, .help = "the post-filter's margin on its echo estimates (0: no effect)"}),
    row<&C::delay_mode>({.name = "delay", .kind = K::choice,
        .help = "the echo followed (track, from echo_delay_ms and drift_ppm) or fixed at echo_delay_ms",
        .choices = delay_modes}),
    row<&C::echo_delay_ms>({.name = "echo_delay_ms", .kind = K::number, .min = -1, .max = 2000, .unit = "ms",
        .help = "how late the echo arrives (at most max_delay_ms; the loudspeaker is delayed by that less the "
                "lead); -1: not known, found from the signals"}),
    row<&C::drift_ppm>({.name = "drift_ppm", .kind = K::number, .min = -1000, .max = 1000, .unit = "ppm",
        .help = "the playback clock's drift (the echo growing later): fixed, the delay glides along it; track, "
                "where following starts"}),
    row<&C::mic_delay_ms>({.name = "mic_delay_ms", .kind = K::number, .min = -1, .max = 100, .unit = "ms",
        .help = "the microphone delayed by this much (added to the latency), for an echo sooner than the lead; "
                "-1: as the echo_delay_ms given needs"}),
    row<&C::max_delay_ms>({.name = "max_delay_ms", .kind = K::number, .min = 0, .max = 2000, .unit = "ms",
        .help = "delay line capacity and the estimator's search range"}),
    row<&C::track_interval_s>({.name = "track_interval_s", .kind = K::number, .min = 0.1, .max = 60, .unit = "s",
        .help = "track: how often the estimate is looked at"}),
    row<&C::resampler_quality>({.name = "resampler", .kind = K::choice,
        .help = "rate converter quality (libsamplerate)", .choices = qualities}),
    row<&C::band>({.name = "band", .kind = K::choice,
        .help = "streams above the processing rate: full (the upper band kept under a gain) or lower (converted, "
                "nothing above the processing rate's band kept)", .choices = bands}),
};
// clang-format on

// Whole numbers below 1e10 in full (the ends of an int32_t), others in 6 digits.
std::string number(double v) {
    char text[40];
    // For example -60 gives "-60", 0.1 gives "0.1" and 1234.5678 gives "1234.57". Infinity equals
    // its own floor but fails the size test, and NaN fails the first, so both go to the second
    // format.
    if (v == std::floor(v) && std::fabs(v) < 1e10) std::snprintf(text, sizeof text, "%.0f", v);
    else std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

// Makes refused input fit for an error message: at most 64 bytes are kept, with "..." marking a
// cut, and bytes outside printable ASCII become '?'. A multi-byte UTF-8 character thus shows as
// one '?' per byte.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char ch : text.substr(0, 64)) out += (ch >= 0x20 && ch < 0x7f) ? ch : '?';
    return out + (text.size() > 64 ? "...\"" : "\"");
}

std::string choice_list(const Setting& s) {
    std::string out;
    for (const auto& c : s.choices) out += (out.empty() ? "" : ", ") + std::string(c.name);
    return out;
}

std::string range(double min, double max, std::string_view unit) {
    return number(min) + " ... " + number(max) + (unit.empty() ? "" : " " + std::string(unit));
}

// The row's own range, with the meaning of zero added where zero is accepted beside it:
// frame_length gives "1 ... 128 samples (0: from frame_ms)".
std::string range(const Setting& s) {
    return range(s.min, s.max, s.unit) + (s.zero_means.empty() ? "" : " (0: from " + std::string(s.zero_means) + ")");
}

// Always throws; being noreturn, it can end a branch of a function that returns a value.
[[noreturn]] void refuse(const Setting& s, const std::string& value, const std::string& reason) {
    throw SettingError(std::string(s.name), value, reason);
}

// The checks of integer and number rows, on a value given as v (shown as value).
double checked(const Setting& s, double v, const std::string& value) {
    // Flags and choices are matched against exact codes and never reach the range test, so their
    // rows need no min or max. NaN equals no code and is refused here too.
    if (s.kind == K::flag) {
        if (v == 0.0 || v == 1.0) return v;
        refuse(s, value, "not true or false");
    }
    if (s.kind == K::choice) {
        for (const auto& c : s.choices) {
            if (v == c.code) return v;
        }
        refuse(s, value, "not one of " + choice_list(s));
    }
    // Comes before the whole-number test because infinity equals its own floor and would pass that
    // one.
    if (!std::isfinite(v)) refuse(s, value, "not a finite number (allowed " + range(s) + ")");
    if (s.kind == K::integer && v != std::floor(v)) refuse(s, value, "not a whole number (allowed " + range(s) + ")");
    // Zero may lie below min: frame_length has min 1, yet 0 is accepted and means the length is
    // taken from frame_ms.
    if (v == 0.0 && !s.zero_means.empty()) return v;
    if (!(v >= s.min && v <= s.max)) refuse(s, value, "outside " + range(s));
    return v;
}

// Writes a value that has already been checked, then zeroes the sample count that would otherwise
// override it. Setting frame_ms to 10 while frame_length is 80 leaves frame_length at 0, so the
// new duration counts. The zero goes straight through put, and the reverse doesn't happen: setting
// frame_length leaves frame_ms alone.
void store(StreamConfig& c, const Setting& s, std::optional<double> v) {
    s.put(c, v);
    if (!s.resets.empty()) setting(s.resets).put(c, 0.0);
}

}  // namespace

// With a value the message reads like "frame_ms 200 is outside 0.1 ... 128 ms"; with an empty
// value it is the reason alone, as for unknown names. The base class is built first, so the
// message is composed before the strings are moved into the members.
SettingError::SettingError(std::string setting, std::string value, std::string reason)
    : std::invalid_argument(value.empty() ? reason : setting + " " + value + " is " + reason),
      setting_(std::move(setting)), value_(std::move(value)), reason_(std::move(reason)) {}

// The table has static storage, so the span and the rows in it stay valid after the call.
std::span<const Setting> stream_settings() { return table; }

// An exact, case-sensitive match, giving nullptr for an unknown name; setting() is the variant
// that throws.
const Setting* find_setting(std::string_view name) {
    for (const Setting& s : table) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

// Gives the explanation for a name no longer in use, or an empty view for any other name, which
// setting() takes as simply unknown.
std::string_view renamed_setting(std::string_view name) {
    if (name == "delay_ms") {
        return "delay_ms is no longer a setting: echo_delay_ms is how late the echo arrives (the loudspeaker is "
               "delayed by that less the lead)";
    }
    return {};
}

const Setting& setting(std::string_view name) {
    if (const Setting* s = find_setting(name)) return *s;
    // Asked before the general error, so an old name gets its explanation and not the list of
    // known settings.
    if (const std::string_view why = renamed_setting(name); !why.empty()) {
        throw SettingError(std::string(name), "", std::string(why));
    }
    std::string known;
    for (const Setting& s : table) known += (known.empty() ? "" : ", ") + std::string(s.name);
    throw SettingError(std::string(name), "", "unknown setting " + std::string(name) + " (known: " + known + ")");
}

// Parses and checks before store, so text that is refused leaves c as it was. Only this row's
// rules are applied; limits between settings are left to check_settings.
void set_text(StreamConfig& c, std::string_view name, std::string_view text) {
    const Setting& s = setting(name);
    // strtod needs a terminating null, which a string_view doesn't promise.
    const std::string value(text);
    if (s.kind == K::flag) {
        if (text == "true" || text == "1") return store(c, s, 1.0);
        if (text == "false" || text == "0") return store(c, s, 0.0);
        refuse(s, quoted(text), "not true or false");
    }
    if (s.kind == K::choice) {
        // Choices are matched by name here, so "0" is refused for delay, whereas set_number takes
        // the code.
        for (const auto& ch : s.choices) {
            if (ch.name == text) return store(c, s, double(ch.code));
        }
        refuse(s, quoted(text), "not one of " + choice_list(s));
    }
    char* end = nullptr;
    errno = 0;
    // Text such as "inf" or "nan" parses as a number and is then refused by checked as not finite.
    const double v = std::strtod(value.c_str(), &end);
    // The whole text must be used up: "10ms" stops at the m. Empty text needs its own test because
    // end then equals both start and finish, and blanks are looked for because strtod skips
    // leading ones.
    if (value.empty() || end != value.c_str() + value.size() || value.find_first_of(" \t\n") != std::string::npos) {
        refuse(s, quoted(text), "not a number");
    }
    store(c, s, checked(s, v, value));
}

void set_number(StreamConfig& c, std::string_view name, double value) {
    const Setting& s = setting(name);
    store(c, s, checked(s, value, number(value)));
}

// Takes flag rows only: true isn't read as 1 for a numeric setting, nor as a code for a choice.
void set_flag(StreamConfig& c, std::string_view name, bool value) {
    const Setting& s = setting(name);
    if (s.kind != K::flag) {
        refuse(s, value ? "true" : "false",
               s.kind == K::choice ? "not one of " + choice_list(s) : "not a number (true or false given)");
    }
    store(c, s, value ? 1.0 : 0.0);
}

void clear_setting(StreamConfig& c, std::string_view name) {
    const Setting& s = setting(name);
    // Must precede put, which can't take an empty value for a field that isn't optional.
    if (!s.optional) refuse(s, "(empty)", "required");
    s.put(c, std::nullopt);
}

std::string setting_text(const StreamConfig& c, const Setting& s) {
    const std::optional<double> v = s.get(c);
    // An unset optional gives empty text, which settings_help relies on to tell that there is no
    // value to show.
    if (!v) return {};
    if (s.kind == K::flag) return *v != 0.0 ? "true" : "false";
    if (s.kind == K::choice) {
        for (const auto& ch : s.choices) {
            if (*v == ch.code) return std::string(ch.name);
        }
        return "?";
    }
    return number(*v);
}

// Writes name=value pairs separated by spaces, in table order, such as "frame_ms=10
// frame_length=80". Read back, frame_ms first zeroes frame_length, and the later pair then
// restores the 80.
std::string describe_settings(const StreamConfig& c, std::string_view prefix) {
    std::string out;
    for (const Setting& s : table) {
        const std::optional<double> v = s.get(c);
        // Unset optionals have no text to give, and a zero sample count only says that the
        // duration, listed on its own, applies.
        if (!v || (*v == 0.0 && !s.zero_means.empty())) continue;
        out += (out.empty() ? "" : " ") + std::string(prefix) + std::string(s.name) + "=" + setting_text(c, s);
    }
    return out;
}

std::string settings_help(std::string_view prefix) {
    // Defaults are read from a freshly made StreamConfig, so the help follows any change to them.
    const StreamConfig defaults;
    std::string out;
    for (const Setting& s : table) {
        out += std::string(prefix) + std::string(s.name) + ": ";
        switch (s.kind) {
        case K::integer: out += "whole number, " + range(s); break;
        case K::number: out += range(s); break;
        case K::flag: out += "true or false"; break;
        case K::choice: out += choice_list(s); break;
        }
        const std::string d = setting_text(defaults, s);
        out += " [default: " + (d.empty() ? "the library's" : d) + "]: " + std::string(s.help) + "\n";
    }
    return out;
}

// The stream's rate has no row in the table, so its bounds stand here; the upper one fits an
// int32_t.
int32_t check_stream_rate(double rate, std::string_view name) {
    return static_cast<int32_t>(check_integer(name, rate, 1000, 768000, "Hz"));
}

int64_t check_integer(std::string_view name, double value, double min, double max, std::string_view unit) {
    // A temporary row without get or put is enough, as checked uses only the descriptive fields.
    // With no zero_means, zero gets no exception from min. The caller's bounds must fit an int64_t
    // for the cast.
    const Setting s{.name = name, .kind = K::integer, .min = min, .max = max, .unit = unit};
    return static_cast<int64_t>(checked(s, value, number(value)));
}

// Checks against a row the caller supplies and returns the value unchanged, storing nothing.
double check_number(const Setting& s, double value) { return checked(s, value, number(value)); }

// Checks a whole configuration, including fields assigned directly without the setters, and adds
// the rules that span several fields. It throws at the first problem found.
void check_settings(const StreamConfig& c) {
    check_stream_rate(c.stream_rate);
    for (const Setting& s : table) {
        // An unset optional is skipped, being a valid state.
        if (const std::optional<double> v = s.get(c)) checked(s, *v, number(*v));
    }
    // The row's range of -1 ... 2000 would let -0.5 through, but below zero only exactly -1 has a
    // meaning. The upper limit depends on another field: 600 is refused when max_delay_ms is 500.
    if (c.echo_delay_ms > c.max_delay_ms || (c.echo_delay_ms < 0.0 && c.echo_delay_ms != -1.0)) {
        throw SettingError("echo_delay_ms", number(c.echo_delay_ms),
                           "outside 0 ... " + number(c.max_delay_ms) + " ms (max_delay_ms), or -1 (not known)");
    }
    // The same gap between -1 and 0 that the row's range leaves open.
    if (c.mic_delay_ms < 0.0 && c.mic_delay_ms != -1.0) {
        throw SettingError("mic_delay_ms", number(c.mic_delay_ms), "outside 0 ... 100 ms, or -1 (as needed)");
    }
    // libsamplerate converts within a factor of 256.
    const double ratio = double(c.stream_rate) / c.processing_rate;
    // The loop above has already held processing_rate to at least 1000, so the division is by a
    // nonzero number. A stream at 768000 Hz is a factor of 768 from 1000 and refused, while 3000
    // gives exactly 256 and passes.
    if (ratio > 256.0 || ratio < 1.0 / 256.0) {
        throw SettingError("processing_rate", number(c.processing_rate),
                           "too far from the stream's " + number(c.stream_rate) + " Hz (a factor of 256 at most)");
    }
}

}  // namespace qzaec
