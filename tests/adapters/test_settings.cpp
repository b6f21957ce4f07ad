// The settings table: every setting at its edges and beyond, from text and
// from numbers, read back; the refusals of values a front end can be given
// (not finite, not whole, out of range, of another kind) with their
// messages; StreamProcessor refusing the same fields set directly, and
// running at the edges (the tracker's shortest and longest interval) with
// bounded work.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "qzaec/settings.hpp"
#include "qzaec/stream.hpp"

namespace {

using qzaec::Setting;
using qzaec::SettingKind;
using qzaec::StreamConfig;

// Kept at namespace scope, as is nan, so that the captureless lambdas in the case tables below can
// use them and still convert to plain function pointers.
constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

// Seventeen significant digits bring a double back exactly when the text is parsed, so the tests
// may compare with == after a trip through text. Values that are not finite come out as words such
// as inf and nan, which the parser under test must refuse too.
std::string text(double v) {
    char s[40];
    std::snprintf(s, sizeof s, "%.17g", v);
    return s;
}

// What a setting refuses (set from a number or from text), and the reason it gives.
template <typename Value>
std::string refused(const std::string& name, const Value& v) {
    // Each call starts from a fresh default configuration, so no refusal depends on an earlier
    // one. Only SettingError is caught: an exception of another type escapes and fails the test.
    StreamConfig c;
    try {
        // The branch is chosen at compile time because a value has only one of the two setters: a
        // double goes to set_number, a string to set_text.
        if constexpr (std::is_same_v<Value, double>) qzaec::set_number(c, name, v);
        else qzaec::set_text(c, name, v);
    } catch (const qzaec::SettingError& e) {
        EXPECT_EQ(e.setting(), name);
        return e.reason();
    }
    return "accepted";
}
// These two wrappers fix the argument type before the template sees it. A literal such as "nan"
// becomes a std::string and so takes the text route.
std::string refusal(const std::string& name, double v) { return refused(name, v); }
std::string text_refusal(const std::string& name, const std::string& v) { return refused(name, v); }

// The settings table drives the test, so a number added to the table is tested here without
// further code. Flags and choices are skipped: the next test has them.
TEST(Settings, EveryNumberAtItsEdgesAndBeyond) {
    for (const Setting& s : qzaec::stream_settings()) {
        if (s.kind != SettingKind::integer && s.kind != SettingKind::number) continue;
        const std::string name(s.name);
        SCOPED_TRACE(name);
        // The smallest step past an edge worth testing: 1 for a whole number, a millionth of the
        // range otherwise. For track_interval_s, 0.1 to 60, that is about 0.00006, so 60.00006
        // must already be refused.
        const double step = s.kind == SettingKind::integer ? 1.0 : (s.max - s.min) * 1e-6;
        for (const double v : {s.min, s.max, 0.5 * (s.min + s.max)}) {
            // The midpoint of a whole-number range may end in a half: 1000 to 32767 gives 16883.5,
            // which is floored to 16883. The edges stay as they are.
            const double want = s.kind == SettingKind::integer ? std::floor(v) : v;
            for (const bool as_text : {false, true}) {
                StreamConfig c;
                // Raised from the default so that echo_delay_ms can reach its own upper edge and
                // still pass check_settings, which compares the two. When max_delay_ms is itself
                // the setting under test, the set below replaces this value.
                c.max_delay_ms = 2000;
                if (as_text) qzaec::set_text(c, name, text(want));
                else qzaec::set_number(c, name, want);
                EXPECT_EQ(s.get(c), want);
                qzaec::check_settings(c);  // the delay within max_delay_ms: the defaults hold it
            }
        }
        for (const double v : {s.min - step, s.max + step, -inf, inf, nan, 1e300, -1e300, 2e15, 1e-9}) {
            // Some of these values are legal for some settings and are skipped. 1e-9 lies inside a
            // range that starts at 0, and for frame_length the step below the minimum is 1 - 1 =
            // 0, which has a meaning of its own (from frame_ms). NaN fails each comparison, so it
            // is never skipped.
            if ((v >= s.min && v <= s.max) || (v == 0.0 && !s.zero_means.empty())) continue;
            EXPECT_NE(refusal(name, v), "accepted") << v;
            EXPECT_NE(text_refusal(name, text(v)), "accepted") << v;
        }
        // Both values lie inside the range, for instance 1000.5 and 32766.75 for processing_rate,
        // so only the fraction can be the reason for the refusal.
        if (s.kind == SettingKind::integer) {
            EXPECT_NE(refusal(name, s.min + 0.5).find("not a whole number"), std::string::npos);
            EXPECT_NE(text_refusal(name, text(s.max - 0.25)).find("not a whole number"), std::string::npos);
        }
        // Comparing find with 0 tests that the reason starts with these words; what follows is the
        // range, which differs from setting to setting.
        EXPECT_EQ(refusal(name, nan).find("not a finite number (allowed "), 0u);
        EXPECT_EQ(text_refusal(name, "nan").find("not a finite number"), 0u);
        EXPECT_EQ(text_refusal(name, "-inf").find("not a finite number"), 0u);
        // Several of these begin with a valid number or hold one after a blank. The whole text has
        // to be the number, so a parser that stops at the first odd character would not pass.
        for (const char* junk : {"", " 1", "1 ", "1x", "one", "0x", "1e", "--1", "true"}) {
            EXPECT_EQ(text_refusal(name, junk), "not a number") << junk;
        }
        EXPECT_NE(text_refusal(name, "1e999"), "accepted");  // beyond a double: infinite
        StreamConfig c;
        EXPECT_THROW(qzaec::set_flag(c, name, true), qzaec::SettingError);  // True is not 1 Hz
        // The value is set first so that clearing has something to undo. A setting that is not
        // optional has no unset state, and clearing it must throw.
        if (s.optional) {
            qzaec::set_number(c, name, s.min);
            qzaec::clear_setting(c, name);
            EXPECT_FALSE(s.get(c).has_value());
        } else {
            EXPECT_THROW(qzaec::clear_setting(c, name), qzaec::SettingError);
        }
    }
}

TEST(Settings, FlagsAndChoicesTakeTheirWordsOnly) {
    for (const Setting& s : qzaec::stream_settings()) {
        const std::string name(s.name);
        SCOPED_TRACE(name);
        StreamConfig c;
        if (s.kind == SettingKind::flag) {
            const std::pair<const char*, double> words[] = {{"true", 1.0}, {"1", 1.0}, {"false", 0.0}, {"0", 0.0}};
            for (const auto& [word, value] : words) {
                qzaec::set_text(c, name, word);
                EXPECT_EQ(s.get(c), value);
            }
            qzaec::set_flag(c, name, true);
            EXPECT_EQ(s.get(c), 1.0);
            // The words are case-sensitive, and a number other than 0 or 1 is no flag. NaN gets
            // the flag's reason here, not the one for numbers that are not finite.
            for (const char* junk : {"yes", "True", "", "2", "nan"}) {
                EXPECT_EQ(text_refusal(name, junk), "not true or false") << junk;
            }
            EXPECT_EQ(refusal(name, 2.0), "not true or false");
            EXPECT_EQ(refusal(name, nan), "not true or false");
        } else if (s.kind == SettingKind::choice) {
            // Each choice goes round in full: set by name, read back as its code, printed as the
            // same name.
            for (const auto& choice : s.choices) {
                qzaec::set_text(c, name, choice.name);
                EXPECT_EQ(s.get(c), double(choice.code));
                EXPECT_EQ(qzaec::setting_text(c, s), choice.name);
            }
            EXPECT_EQ(text_refusal(name, "auto\x01").find("not one of "), 0u);
            EXPECT_EQ(refusal(name, 99.0).find("not one of "), 0u);
            EXPECT_THROW(qzaec::set_flag(c, name, true), qzaec::SettingError);
        }
    }
}

TEST(Settings, MessagesNameTheSettingTheValueAndTheRange) {
    StreamConfig c;
    // Returns the whole message, with the setting's name and the value in front, where refused
    // above gives the reason alone. All these calls share c.
    const auto what = [&](auto set) {
        try {
            set();
        } catch (const qzaec::SettingError& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    EXPECT_EQ(what([&] { qzaec::set_number(c, "track_interval_s", 1e300); }),
              "track_interval_s 1e+300 is outside 0.1 ... 60 s");
    EXPECT_EQ(what([&] { qzaec::set_text(c, "track_interval_s", "inf"); }),
              "track_interval_s inf is not a finite number (allowed 0.1 ... 60 s)");
    EXPECT_EQ(what([&] { qzaec::set_number(c, "processing_rate", 44100.7); }),
              "processing_rate 44100.7 is not a whole number (allowed 1000 ... 32767 Hz)");
    EXPECT_EQ(what([&] { qzaec::set_text(c, "frame_length", "200"); }),
              "frame_length 200 is outside 1 ... 128 samples (0: from frame_ms)");
    // Text that is no number is quoted in the message, while text that parses as one, like inf or
    // 200 above, is shown bare.
    EXPECT_EQ(what([&] { qzaec::set_text(c, "tail_ms", "long"); }), "tail_ms \"long\" is not a number");
    EXPECT_EQ(what([&] { qzaec::set_flag(c, "processing_rate", true); }),
              "processing_rate true is not a number (true or false given)");
    EXPECT_EQ(what([&] { qzaec::set_text(c, "delay", "auto"); }), "delay \"auto\" is not one of track, fixed");
    EXPECT_EQ(what([&] { qzaec::set_text(c, "tial_ms", "64"); }).find("unknown setting tial_ms (known: processing_rate"),
              0u);
    // These two checks take the name to print as an argument, so values that are not set through
    // the table get messages of the same form.
    EXPECT_EQ(what([&] { qzaec::check_stream_rate(44100.7, "rate"); }),
              "rate 44100.7 is not a whole number (allowed 1000 ... 768000 Hz)");
    EXPECT_EQ(what([&] { qzaec::check_integer("sample_rate", 1e12, 1, 32767, "Hz"); }),
              "sample_rate 1e+12 is outside 1 ... 32767 Hz");
    // frame_ms and tail_ms take over from the sample counts.
    qzaec::set_text(c, "frame_length", "64");
    // The sample count has to be set first: the 64 is what the duration must put back to 0. The
    // same holds for the 512 taps and tail_ms.
    qzaec::set_text(c, "frame_ms", "4");
    EXPECT_EQ(c.frame_length, 0);
    qzaec::set_text(c, "filter_length", "512");
    qzaec::set_text(c, "tail_ms", "32");
    EXPECT_EQ(c.filter_length, 0);
    // Every setting that is set, as its key; the sample counts left to the durations are not.
    const std::string described = qzaec::describe_settings(c, "qzaec.");
    // The processing rate is still 16000 although two sets of it were refused above: a refused set
    // leaves the configuration as it was.
    EXPECT_EQ(described.find("qzaec.processing_rate=16000 qzaec.frame_ms=4 qzaec.tail_ms=32 qzaec.suppress=true "), 0u);
    EXPECT_EQ(described.find("length"), std::string::npos) << described;
    EXPECT_EQ(described.find("attenuation"), std::string::npos) << described;
    for (const Setting& s : qzaec::stream_settings()) {
        if (!s.optional && s.zero_means.empty()) {
            // The space put in front lets the first key match like the others, as a whole key and
            // not as the end of a longer one.
            EXPECT_NE((" " + described).find(" qzaec." + std::string(s.name) + "=" + qzaec::setting_text(c, s)), std::string::npos)
                << s.name;
        }
    }
    EXPECT_NE(qzaec::settings_help().find("track_interval_s: 0.1 ... 60 s [default: 1]: "), std::string::npos);
}

// The defaults edited, with a fixed delay and tracking.
std::vector<StreamConfig> both_modes(void (*edit)(StreamConfig&)) {
    std::vector<StreamConfig> out;
    for (const qzaec::DelayMode mode : {qzaec::DelayMode::fixed, qzaec::DelayMode::track}) {
        StreamConfig c;
        // Set before the edit runs, so an edit may replace it. The case with mode 7 does, and then
        // yields the same configuration twice.
        c.delay_mode = mode;
        edit(c);
        out.push_back(c);
    }
    return out;
}

// Fields set directly (a front end that fills StreamConfig itself): the
// constructor runs the same checks, before anything is made.
TEST(Settings, StreamProcessorRefusesWhatTheTableRefuses) {
    struct Case {
        const char* what;
        void (*edit)(StreamConfig&);
        const char* message;
    } cases[] = {
        {"interval 1e300 s", [](StreamConfig& c) { c.track_interval_s = 1e300; }, "track_interval_s 1e+300 is outside"},
        {"interval 2e15 s", [](StreamConfig& c) { c.track_interval_s = 2e15; }, "track_interval_s 2e+15 is outside"},
        {"interval inf", [](StreamConfig& c) { c.track_interval_s = inf; }, "track_interval_s inf is not a finite"},
        {"interval 1e-9 s", [](StreamConfig& c) { c.track_interval_s = 1e-9; }, "track_interval_s 1e-09 is outside"},
        {"interval nan", [](StreamConfig& c) { c.track_interval_s = nan; }, "track_interval_s nan is not a finite"},
        {"max delay nan", [](StreamConfig& c) { c.max_delay_ms = nan; }, "max_delay_ms nan is not a finite"},
        {"max delay 1e12", [](StreamConfig& c) { c.max_delay_ms = 1e12; }, "max_delay_ms 1e+12 is outside"},
        {"delay beyond max", [](StreamConfig& c) { c.echo_delay_ms = 600; }, "echo_delay_ms 600 is outside 0 ... 500 ms"},
        {"delay neither known nor -1", [](StreamConfig& c) { c.echo_delay_ms = -0.5; }, "echo_delay_ms -0.5 is outside 0 ... 500 ms"},
        {"frame nan", [](StreamConfig& c) { c.frame_ms = nan; }, "frame_ms nan is not a finite"},
        {"tail -1", [](StreamConfig& c) { c.tail_ms = -1; }, "tail_ms -1 is outside"},
        {"attenuation +15", [](StreamConfig& c) { c.noise_attenuation_db = 15; }, "noise_attenuation_db 15 is outside"},
        {"stream rate 0", [](StreamConfig& c) { c.stream_rate = 0; }, "stream_rate 0 is outside 1000 ... 768000 Hz"},
        {"processing rate 1", [](StreamConfig& c) { c.processing_rate = 1; }, "processing_rate 1 is outside"},
        {"rates 256 apart", [](StreamConfig& c) { c.stream_rate = 768000, c.processing_rate = 1000; },
         "processing_rate 1000 is too far from the stream's 768000 Hz"},
        {"a mode no enum has", [](StreamConfig& c) { c.delay_mode = static_cast<qzaec::DelayMode>(7); },
         "delay 7 is not one of track, fixed"},
    };
    // Each case runs in both delay modes, so a bad track_interval_s must be refused even when the
    // delay is fixed and nothing is tracked.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        for (const StreamConfig& c : both_modes(k.edit)) {
            try {
                qzaec::StreamProcessor p(c);
                ADD_FAILURE() << "accepted";
            } catch (const qzaec::SettingError& e) {
                EXPECT_NE(std::string(e.what()).find(k.message), std::string::npos) << e.what();
            }
        }
    }
}

// At the edges that stand alone, a processor runs: the tracker at its
// shortest and longest interval, the widest delay line, the lowest rates.
TEST(Settings, StreamProcessorRunsAtTheEdges) {
    struct Case {
        const char* what;
        void (*edit)(StreamConfig&);
    } cases[] = {
        {"interval 0.1 s", [](StreamConfig& c) { c.track_interval_s = 0.1; }},
        {"interval 60 s", [](StreamConfig& c) { c.track_interval_s = 60; }},
        {"max delay 2000 ms, delay 2000 ms", [](StreamConfig& c) { c.max_delay_ms = c.echo_delay_ms = 2000; }},
        {"max delay 0", [](StreamConfig& c) { c.max_delay_ms = 0; }},
        {"processing at 1000 Hz from 48 kHz", [](StreamConfig& c) { c.processing_rate = 1000, c.stream_rate = 48000; }},
        {"stream at 1000 Hz", [](StreamConfig& c) { c.stream_rate = 1000, c.processing_rate = 8000; }},
        {"stream at 768 kHz", [](StreamConfig& c) {
             // At 32 kHz, 4 ms is 128 samples, the longest frame allowed, and 32 ms is 1024 taps.
             // The stream runs at 24 times the processing rate.
             c.stream_rate = 768000, c.processing_rate = 32000, c.frame_ms = 4, c.tail_ms = 32;
         }},
    };
    std::vector<float> mic(4096), far(4096), out(4096);
    // Squares modulo a prime scatter the sine's argument, which gives a repeatable, noise-like
    // signal within a quarter of full scale. The microphone gets the same samples as the
    // loudspeaker, so it is all echo, with no delay.
    for (std::size_t i = 0; i < mic.size(); ++i) far[i] = mic[i] = 0.25f * float(std::sin(0.01 * double(i * i % 7919)));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        for (const StreamConfig& c : both_modes(k.edit)) {
            qzaec::StreamProcessor p(c);
            // Eight blocks of 4096 samples last about 2 s at 16 kHz: the 0.1 s interval passes
            // some twenty times, the 60 s one not once. Each call overwrites out, so the check
            // below sees the last block, after the state has built up.
            for (int k2 = 0; k2 < 8; ++k2) p.process(mic, far, out);
            for (const float v : out) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 1.0f);
        }
    }
}

}  // namespace
