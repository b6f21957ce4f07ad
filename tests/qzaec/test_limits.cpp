// The C++ objects refuse every configuration and value outside the limits
// with std::invalid_argument naming the parameter, the value, the range and
// (for frames and tails) the nearest fit; they accept those just inside.
// Per-frame calls refuse spans of any length but one frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qzaec/qzaec.hpp"

namespace {

using qzaec::CancellerConfig;
using qzaec::SuppressorConfig;

// The exception's text, or "" when construction succeeds.
template <typename Make>
std::string refusal(Make make) {
    // Only std::invalid_argument is turned into text. An exception of another type leaves this
    // function and fails the test, so it can't pass for a refusal.
    try {
        make();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// Each case's config makes an Object, or is refused with a text that holds
// the case's message.
template <typename Object, typename Cases>
void expect_refusals(const Cases& cases) {
    for (const auto& c : cases) {
        // The object lives only inside the lambda, so an accepted configuration is built and
        // destroyed again before the next row.
        const std::string got = refusal([&] { Object object(c.config); });
        // The empty message needs its own branch, because find would locate an empty string in any
        // text and the row would pass even when refused. The other rows look for a part of the
        // text, so they may quote just the piece that matters.
        if (*c.message == '\0') {
            EXPECT_EQ(got, "");
        } else {
            EXPECT_NE(got.find(c.message), std::string::npos) << got;
        }
    }
}

// Fields a row leaves out keep their defaults. A frame_length of 0 gives way to frame_ms, as the
// rows refused by their duration show, while -3 is refused as a length. Durations turn into
// samples by the rate: 7.3 ms at 16 kHz is 116.8, refused with 117 as the nearest, and a tail of
// 64.0625 ms is 1025, one above 8 * 128. For 19, both 18 and 20 fit at the same distance, and the
// lower one is offered.
TEST(CancellerLimits, RefusesOutsideWithTheNearestFit) {
    const struct {
        CancellerConfig config;
        const char* message;  // "" when accepted
    } cases[] = {
        {{}, ""},  // 8 ms frames, 64 ms tail at 16 kHz: 128 and 1024
        {{.frame_length = 1, .filter_length = 1}, ""},
        {{.sample_rate = 1, .frame_length = 1, .filter_length = 8}, ""},
        {{.sample_rate = 32767, .frame_length = 128, .filter_length = 1024}, ""},
        {{.frame_length = 160, .filter_length = 1280},
         "qzaec: canceller frame_length 160 is outside 1 ... 128 samples with no prime factor above 17; nearest that "
         "fits: 128 samples (8 ms at 16000 Hz)"},
        {{.frame_ms = 10},
         "qzaec: canceller frame_ms 10 (160 samples at 16000 Hz) is outside 1 ... 128 samples with no prime factor "
         "above 17; nearest that fits: 128 samples (8 ms at 16000 Hz)"},
        {{.sample_rate = 8000, .frame_ms = 10, .tail_ms = 80}, ""},  // 80 samples, 640 taps
        {{.sample_rate = 8000, .frame_ms = 10, .tail_ms = 81}, "tail_ms 81 (648 samples) is outside 1 ... 640 samples"},
        {{.frame_length = 128, .filter_length = 2048},
         "qzaec: canceller filter_length 2048 is outside 1 ... 1024 samples (64 ms at 16000 Hz, 8 frames of 128); "
         "nearest that fits: 1024 samples"},
        {{.frame_length = 128, .filter_length = 1025}, "filter_length 1025 is outside 1 ... 1024 samples"},
        {{.frame_length = 128, .tail_ms = 128},
         "qzaec: canceller tail_ms 128 (2048 samples) is outside 1 ... 1024 samples (64 ms at 16000 Hz, 8 frames of "
         "128); nearest that fits: 1024 samples (tail_ms 64)"},
        {{.frame_length = 128, .tail_ms = 64.0625}, "tail_ms 64.0625 (1025 samples) is outside"},
        {{.frame_length = 128, .filter_length = -5}, "filter_length -5 is outside 1 ... 1024 samples"},
        {{.frame_length = 0, .frame_ms = 0}, "frame_ms 0 is not a positive duration"},
        {{.frame_length = 0, .frame_ms = 7.3}, "frame_ms 7.3 at 16000 Hz is 116.8 samples, not a whole number; "
                                               "nearest that fits: 117 samples (7.3125 ms at 16000 Hz)"},
        {{.frame_length = 0, .frame_ms = 1e9}, "frame_ms 1e+09 (1.6e+10 samples at 16000 Hz) is outside 1 ... 128 "
                                               "samples with no prime factor above 17; nearest that fits: 128"},
        {{.frame_length = 19, .filter_length = 19}, "frame_length 19 is outside 1 ... 128 samples with no prime "
                                                    "factor above 17; nearest that fits: 18 samples"},
        {{.frame_length = 129, .filter_length = 129}, "nearest that fits: 128 samples"},
        {{.frame_length = -3}, "frame_length -3 is outside 1 ... 128 samples"},
        {{.frame_length = 128, .tail_ms = 0}, "tail_ms 0 is not a positive duration"},
        {{.sample_rate = 0}, "qzaec: canceller sample_rate 0 Hz is outside 1 ... 32767 Hz"},
        {{.sample_rate = 32768}, "canceller sample_rate 32768 Hz is outside 1 ... 32767 Hz"},
        {{.sample_rate = 48000}, "canceller sample_rate 48000 Hz is outside 1 ... 32767 Hz"},
    };
    // Only the object type is named; the type of the table is deduced, which the unnamed struct
    // requires.
    expect_refusals<qzaec::Canceller>(cases);
    // A tail need not be a whole number of samples, unlike a frame: 79.99 ms at 8 kHz is rounded
    // to 640, just at the limit of 8 * 80.
    qzaec::Canceller canceller({.sample_rate = 8000, .frame_ms = 10, .tail_ms = 79.99});
    EXPECT_EQ(canceller.frame_length(), 80);
    EXPECT_EQ(canceller.filter_length(), 640);  // 639.92 rounded up
    EXPECT_EQ(canceller.sample_rate(), 8000);
    EXPECT_EQ(canceller.response_length(), 640);
    // Before the first frame the response is all zeros, one value for each filter tap.
    EXPECT_EQ(canceller.impulse_response(), std::vector<int32_t>(640, 0));
}

TEST(CancellerLimits, SampleRateSetterChecksItsValue) {
    qzaec::Canceller canceller;
    // 11999 is no customary rate; it shows that any whole number within the limits is taken.
    for (int32_t rate : {1, 11999, 32767}) {
        canceller.set_sample_rate(rate);
        EXPECT_EQ(canceller.sample_rate(), rate);
    }
    for (int32_t rate : {0, -16000, 32768, 44100}) {
        EXPECT_EQ(refusal([&] { canceller.set_sample_rate(rate); }),
                  "qzaec: canceller sample_rate " + std::to_string(rate) + " Hz is outside 1 ... 32767 Hz");
    }
    // The last accepted rate still stands after four refusals, so a refused value must not be
    // stored, even for a moment that outlasts the exception.
    EXPECT_EQ(canceller.sample_rate(), 32767);
}

// The nearest fit must be even as well. For 127, the lengths 126 = 2 * 3 * 3 * 7 and 128 are
// equally near, and for 38 so are 36 and 40; the lower one is offered both times. For 1 the only
// way is up, to 2. Both ends of each attenuation and probability range are accepted somewhere in
// the table.
TEST(SuppressorLimits, RefusesOutsideAcceptsInside) {
    const struct {
        SuppressorConfig config;
        const char* message;
    } cases[] = {
        {{}, ""},
        {{.sample_rate = 1, .frame_length = 2}, ""},
        {{.sample_rate = 65535, .frame_length = 128}, ""},
        {{.frame_length = 160}, "qzaec: suppressor frame_length 160 is outside even lengths 2 ... 128 samples with "
                                "no prime factor above 17; nearest that fits: 128 samples (8 ms at 16000 Hz)"},
        {{.frame_length = 1}, "frame_length 1 is outside even lengths 2 ... 128 samples with no prime factor above "
                              "17; nearest that fits: 2 samples"},
        {{.frame_length = 127}, "frame_length 127 is outside even lengths 2 ... 128 samples with no prime factor "
                                "above 17; nearest that fits: 126 samples"},
        {{.frame_length = 38}, "nearest that fits: 36 samples"},
        {{.frame_ms = 10}, "suppressor frame_ms 10 (160 samples at 16000 Hz) is outside even lengths"},
        {{.sample_rate = 0}, "qzaec: suppressor sample_rate 0 Hz is outside 1 ... 65535 Hz"},
        {{.sample_rate = 65536}, "suppressor sample_rate 65536 Hz is outside 1 ... 65535 Hz"},
        {{.noise_attenuation_db = 0, .echo_attenuation_db = -60, .echo_attenuation_talk_db = -60}, ""},
        {{.noise_attenuation_db = 1}, "qzaec: noise_attenuation_db 1 is outside -60 ... 0 dB"},
        {{.echo_attenuation_db = -61}, "qzaec: echo_attenuation_db -61 is outside -60 ... 0 dB"},
        {{.echo_attenuation_talk_db = -100}, "qzaec: echo_attenuation_talk_db -100 is outside -60 ... 0 dB"},
        {{.onset_probability = 0, .hold_probability = 100}, ""},
        {{.onset_probability = -1}, "qzaec: onset_probability -1 is outside 0 ... 100 %"},
        {{.hold_probability = 101}, "qzaec: hold_probability 101 is outside 0 ... 100 %"},
    };
    expect_refusals<qzaec::Suppressor>(cases);
}

TEST(SuppressorLimits, SettersCheckTheirValues) {
    // The values set next lie on or next to the ends of their ranges, so a limit that is one too
    // strict shows up here as an exception.
    qzaec::Suppressor s({.frame_length = 64});
    s.set_noise_attenuation_db(-60);
    s.set_echo_attenuation_db(0);
    s.set_echo_attenuation_talk_db(-1);
    s.set_onset_probability(100);
    s.set_hold_probability(0);
    EXPECT_EQ(s.noise_attenuation_db(), -60);
    EXPECT_EQ(s.echo_attenuation_db(), 0);
    EXPECT_EQ(s.echo_attenuation_talk_db(), -1);
    // 100 is accepted but reads back as 99, so a caller can't rely on getting the same percentage
    // it set.
    EXPECT_EQ(s.onset_probability(), 99);  // kept in Q15
    EXPECT_EQ(s.hold_probability(), 0);
    EXPECT_EQ(refusal([&] { s.set_noise_attenuation_db(-61); }), "qzaec: noise_attenuation_db -61 is outside -60 ... 0 dB");
    EXPECT_EQ(refusal([&] { s.set_echo_attenuation_db(15); }), "qzaec: echo_attenuation_db 15 is outside -60 ... 0 dB");
    EXPECT_EQ(refusal([&] { s.set_echo_attenuation_talk_db(1); }),
              "qzaec: echo_attenuation_talk_db 1 is outside -60 ... 0 dB");
    EXPECT_EQ(refusal([&] { s.set_onset_probability(101); }), "qzaec: onset_probability 101 is outside 0 ... 100 %");
    EXPECT_EQ(refusal([&] { s.set_hold_probability(-1); }), "qzaec: hold_probability -1 is outside 0 ... 100 %");
    // These two were set before the refused calls and must read the same after them: a setter that
    // throws leaves the old value in place.
    EXPECT_EQ(s.noise_attenuation_db(), -60);
    EXPECT_EQ(s.hold_probability(), 0);
}

TEST(FrameSpans, OnlyOneFrameIsAccepted) {
    qzaec::Chain chain({.frame_length = 64, .filter_length = 256});
    // The wrong spans miss the frame of 64 by one sample on either side, so a check for only too
    // short or only too long would be noticed.
    std::vector<int16_t> ok(64), out(64), short_(63), long_(65);
    // The response holds 256 values, the whole filter, while a spectrum holds 64, one frame. The
    // 65 values of wrong match neither.
    std::vector<int32_t> response(64 * 4), spectrum(64), wrong(65);
    // The right sizes are tried first, so the refusals below can be put down to the span lengths.
    EXPECT_NO_THROW(chain.process(ok, ok, out));
    EXPECT_NO_THROW(chain.canceller().impulse_response(response));
    EXPECT_NO_THROW(chain.suppressor().noise_spectrum(spectrum));
    qzaec::Canceller& c = chain.canceller();
    qzaec::Suppressor& s = chain.suppressor();
    // Each call gets a single wrong span, so the text must name exactly that argument. The buffer
    // ok can serve as input and output at once because these calls are refused.
    EXPECT_EQ(refusal([&] { c.process(short_, ok, ok); }),
              "qzaec: Canceller::process: mic holds 63 samples, one frame is 64");
    EXPECT_EQ(refusal([&] { c.process(ok, long_, ok); }),
              "qzaec: Canceller::process: speaker holds 65 samples, one frame is 64");
    // An empty span is refused by its length like any other, with 0 in the text.
    EXPECT_EQ(refusal([&] { c.process(ok, ok, {}); }),
              "qzaec: Canceller::process: out holds 0 samples, one frame is 64");
    EXPECT_EQ(refusal([&] { c.playback(short_); }),
              "qzaec: Canceller::playback: speaker holds 63 samples, one frame is 64");
    EXPECT_EQ(refusal([&] { c.capture(long_, ok); }),
              "qzaec: Canceller::capture: mic holds 65 samples, one frame is 64");
    EXPECT_EQ(refusal([&] { c.capture(ok, short_); }),
              "qzaec: Canceller::capture: out holds 63 samples, one frame is 64");
    EXPECT_EQ(refusal([&] { s.run(long_); }), "qzaec: Suppressor::run: frame holds 65 samples, one frame is 64");
    EXPECT_EQ(refusal([&] { s.update_estimates(short_); }),
              "qzaec: Suppressor::update_estimates: frame holds 63 samples, one frame is 64");
    // The chain passes on the canceller's own message, so the text names Canceller::process
    // although Chain::process was called.
    EXPECT_EQ(refusal([&] { chain.process(ok, ok, long_); }),
              "qzaec: Canceller::process: out holds 65 samples, one frame is 64");
    EXPECT_EQ(refusal([&] { c.impulse_response(wrong); }),
              "qzaec: Canceller::impulse_response: the output holds 65 values, the result is 256");
    // The text speaks of the spectrum in general and doesn't name the method, unlike the one for
    // impulse_response.
    EXPECT_EQ(refusal([&] { s.power_spectrum(wrong); }),
              "qzaec: Suppressor spectrum: the output holds 65 values, the result is 64");
}

TEST(MovedFrom, EveryCallThrowsLogicError) {
    qzaec::Canceller c;
    qzaec::Suppressor s;
    qzaec::Canceller c2(std::move(c));
    qzaec::Suppressor s2(std::move(s));
    // 128 samples is the default frame, so the length is right for these objects. It has to be:
    // std::invalid_argument derives from std::logic_error, and a refused length would satisfy the
    // checks below for the wrong reason.
    std::vector<int16_t> frame(128);
    EXPECT_FALSE(c);
    EXPECT_FALSE(s);
    EXPECT_TRUE(c2);
    EXPECT_THROW(c.process(frame, frame, frame), std::logic_error);
    EXPECT_THROW(c.frame_length(), std::logic_error);
    EXPECT_THROW(c.reset(), std::logic_error);
    EXPECT_THROW(s.run(frame), std::logic_error);
    EXPECT_THROW(s.reset(), std::logic_error);
    // A link needs both ends alive, so the moved-from object is tried once as the suppressor and
    // once as the canceller.
    EXPECT_THROW(s.link(c2), std::logic_error);
    EXPECT_THROW(s2.link(c), std::logic_error);
    // unlink is the exception among these calls: on a moved-from suppressor it does nothing
    // harmful and must not throw.
    EXPECT_NO_THROW(s.unlink());
    c = qzaec::Canceller();  // assignment brings it back
    EXPECT_NO_THROW(c.process(frame, frame, frame));
}

}  // namespace
