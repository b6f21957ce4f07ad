// The settings of qzaec::StreamConfig by name: one table of every setting
// with its kind, its range in the units people think in, and its help text,
// and the one place where a value from a front end (a plugin key, a tool
// option, a Python argument, an element property) becomes a field.
//
//   qzaec::StreamConfig c;
//   qzaec::set_text(c, "track_interval_s", "0.5");   // text: plugin keys, options, properties
//   qzaec::set_number(c, "processing_rate", 8000);    // a number: Python, GStreamer
//   qzaec::set_flag(c, "suppress", false);
//   qzaec::check_settings(c);                          // what StreamProcessor's constructor runs
//
// Every refusal is a SettingError (a std::invalid_argument) naming the
// setting, the value and what it must be: a number that is not finite, an
// integer setting given a fraction, a value outside its range, a word that
// is not one of the choices, or a setting of another kind. The ranges keep
// every conversion inside the C++ layer (milliseconds and seconds to
// samples, sample counts to indices) far from overflow, and keep the
// per-block work bounded (the tracker looks at its estimate at most ten
// times a second).
//
// A new StreamConfig field is one row of the table in settings.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "qzaec/stream.hpp"

namespace qzaec {

// what(): "track_interval_s 1e+300 is outside 0.1 ... 60 s"; the parts
// apart for front ends that name a setting their own way ("qzaec.x = ..." ,
// "--max-delay 3000 is ..."): setting() "track_interval_s", value() "1e+300"
// (quoted when it is text: "\"long\""), reason() "outside 0.1 ... 60 s".
class SettingError : public std::invalid_argument {
public:
    SettingError(std::string setting, std::string value, std::string reason);
    const std::string& setting() const noexcept { return setting_; }
    const std::string& value() const noexcept { return value_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    std::string setting_, value_, reason_;
};

enum class SettingKind {
    integer,  // whole numbers in min ... max
    number,   // finite numbers in min ... max
    flag,     // true or false
    choice,   // one of the names in choices
};

struct SettingChoice {
    std::string_view name;
    int code;
};

struct Setting {
    std::string_view name;  // the key in every front end: the field's name (delay: delay_mode, resampler: resampler_quality)
    SettingKind kind;
    double min = 0.0, max = 0.0;  // integer, number: the range, both ends included
    std::string_view unit = {};   // "Hz", "ms", "s", "dB", "samples", or empty
    std::string_view help = {};
    std::span<const SettingChoice> choices = {};
    // Integer settings where 0 means "given by another setting" (frame_length
    // 0: frame_ms), named here; 0 is then accepted besides min ... max.
    std::string_view zero_means = {};
    // Setting this one sets the named one to 0 (frame_ms resets frame_length).
    std::string_view resets = {};
    bool optional = false;  // may be left empty: the library's default

    // The field as a number (flags 0/1, choices their code); empty when an
    // optional field is empty.
    std::optional<double> (*get)(const StreamConfig&) = nullptr;
    // Stores a value already checked against this row (empty: clear).
    void (*put)(StreamConfig&, std::optional<double>) = nullptr;
};

// Every setting, in the order front ends list them.
std::span<const Setting> stream_settings();
// The row named name; nullptr when there is none.
const Setting* find_setting(std::string_view name);
// The row named name; throws SettingError listing the known names when there
// is none, or naming the new setting for one an earlier version had.
const Setting& setting(std::string_view name);
// For a setting an earlier version had, now another, the message naming it; empty otherwise.
std::string_view renamed_setting(std::string_view name);

// A value for a setting. set_text parses numbers (strtod, the whole text),
// flags (true, false, 1, 0) and choices (their names); set_number takes
// integer, number and flag (0 or 1) settings; set_flag flag settings only
// (a flag given where a number belongs is refused: sample_rate=True is not
// 1 Hz); clear_setting empties an optional one. Each checks the value
// against its row and throws SettingError before anything is stored.
void set_text(StreamConfig& config, std::string_view name, std::string_view text);
void set_number(StreamConfig& config, std::string_view name, double value);
void set_flag(StreamConfig& config, std::string_view name, bool value);
void clear_setting(StreamConfig& config, std::string_view name);

// The value as a front end would write it ("16000", "0.5", "true", "track";
// empty when an optional setting is empty).
std::string setting_text(const StreamConfig& config, const Setting& setting);
// "frame_ms=8 tail_ms=64 ..." for every setting that is set, names after prefix.
std::string describe_settings(const StreamConfig& config, std::string_view prefix = {});
// "processing_rate: integer, 1000 ... 32767 Hz (default 16000): ..." per line.
std::string settings_help(std::string_view prefix = {});

// The stream's rate (not a setting: front ends take it from the stream):
// whole, 1000 ... 768000 Hz. name is the front end's word for it.
int32_t check_stream_rate(double rate, std::string_view name = "stream_rate");

// stream_rate checked as above, every field of config in its row's range, integers whole, numbers finite,
// and the settings that depend on each other consistent (echo_delay_ms within
// max_delay_ms). Throws SettingError on the first that is not.
void check_settings(const StreamConfig& config);

// The checks of one row on a value, without a StreamConfig; the same
// messages. check_number returns the value, check_integer the value as a
// whole number (for settings of the C++ objects that are not in the table:
// a Canceller's sample_rate, say).
double check_number(const Setting& setting, double value);
int64_t check_integer(std::string_view name, double value, double min, double max, std::string_view unit);

}  // namespace qzaec
