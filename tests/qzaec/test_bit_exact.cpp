// The C++ objects give exactly what the C calls give on the same frames, over
// long runs: the canceller alone, the chain with settings changed on the way,
// the playback/capture pair under an irregular call pattern, and resets.
#undef QZAEC_NO_ROLE_NAMES  // this test is a C caller too, by the role names
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "call_scene.h"
#include "qzAECKernel.h"
#include "qzaec/qzaec.hpp"

namespace {

using qz_api_test::CallScene;

// The length is asked for first because the second call gets a bare pointer with no size: the
// buffer must already hold n values.
std::vector<int32_t> c_response(CancellerState* c) {
    int32_t n = 0;
    canceller_control(c, CANCELLER_GET_RESPONSE_LENGTH, &n);
    std::vector<int32_t> v(static_cast<size_t>(n));
    canceller_control(c, CANCELLER_GET_RESPONSE, v.data());
    return v;
}

TEST(BitExact, CancellerAlone) {
    const struct {
        int32_t l, taps, rate, frames;
    } cases[] = {{128, 1024, 16000, 900}, {80, 640, 8000, 900}, {36, 100, 11025, 600}};
    for (const auto& k : cases) {
        SCOPED_TRACE("L=" + std::to_string(k.l) + " taps " + std::to_string(k.taps));
        qzaec::Canceller cxx({.sample_rate = k.rate, .frame_length = k.l, .filter_length = k.taps});
        auto c = std::make_unique<CancellerState>();
        canceller_init(c.get(), k.l, k.taps);
        int32_t rate = k.rate;
        // The rate is set after canceller_init, as a control on an initialised state; the C++
        // object takes it in its configuration.
        canceller_control(c.get(), CANCELLER_SET_SAMPLE_RATE, &rate);

        CallScene scene(7u + static_cast<uint32_t>(k.l));
        const size_t l = static_cast<size_t>(k.l);
        std::vector<int16_t> mic(l), far(l), out_c(l), out_cxx(l);
        for (int32_t f = 0; f < k.frames; ++f) {
            scene.next(far, mic);
            // Both are reset before the same frame is processed (450 of 900, or 300 of 600), so
            // the second half compares two filters adapting again from the start.
            if (f == k.frames / 2) {
                canceller_reset(c.get());
                cxx.reset();
            }
            canceller_process(c.get(), mic.data(), far.data(), out_c.data());
            cxx.process(mic, far, out_cxx);
            ASSERT_EQ(out_c, out_cxx) << "frame " << f;
        }
        EXPECT_EQ(cxx.impulse_response(), c_response(c.get()));
        // Two filters that never adapted would also be equal, so the response must hold something
        // other than zeros.
        EXPECT_NE(cxx.impulse_response(), std::vector<int32_t>(static_cast<size_t>(cxx.response_length()), 0));
    }
}

TEST(BitExact, ChainWithSettings) {
    // The sample rate is left at its default here, which has to agree with the 16000 given to
    // suppressor_init below.
    qzaec::Chain chain({.frame_length = 128, .filter_length = 1024},
                       {.speech_detection = true, .noise_attenuation_db = -25, .onset_probability = 50});
    auto c = std::make_unique<CancellerState>();
    auto s = std::make_unique<SuppressorState>();
    canceller_init(c.get(), 128, 1024);
    suppressor_init(s.get(), 128, 16000);
    suppressor_control(s.get(), SUPPRESSOR_LINK_CANCELLER, c.get());
    int32_t value = 1;
    suppressor_control(s.get(), SUPPRESSOR_SET_SPEECH_DETECTION, &value);
    // The same variable carries each setting in turn, so a control call has to read it before it
    // returns.
    value = -25;
    suppressor_control(s.get(), SUPPRESSOR_SET_NOISE_ATTENUATION, &value);
    value = 50;
    suppressor_control(s.get(), SUPPRESSOR_SET_ONSET_PROBABILITY, &value);

    CallScene scene(11u);
    std::vector<int16_t> mic(128), far(128), out_c(128), out_cxx(128);
    int speech_changes = 0;
    bool last = false;
    // Three stretches are compared: frames 0 to 399 with the first settings, 400 to 699 with
    // another echo attenuation, and 700 to 999 with the suppressor unlinked from the canceller.
    for (int32_t f = 0; f < 1000; ++f) {
        scene.next(far, mic);
        if (f == 400) {
            value = -30;
            suppressor_control(s.get(), SUPPRESSOR_SET_ECHO_ATTENUATION_TALK, &value);
            chain.suppressor().set_echo_attenuation_talk_db(-30);
        }
        if (f == 700) {
            suppressor_control(s.get(), SUPPRESSOR_LINK_CANCELLER, nullptr);
            chain.suppressor().unlink();
        }
        canceller_process(c.get(), mic.data(), far.data(), out_c.data());
        // The suppressor works in place on the canceller's output, so it must come second;
        // chain.process does both steps in one call.
        const bool speech_c = suppressor_run(s.get(), out_c.data()) != 0;
        const bool speech_cxx = chain.process(mic, far, out_cxx);
        ASSERT_EQ(out_c, out_cxx) << "frame " << f;
        ASSERT_EQ(speech_c, speech_cxx) << "frame " << f;
        // Counts changes in both directions, starting from no speech: on, off, on makes 3, the
        // least that passes the check after the loop.
        speech_changes += speech_cxx != last;
        last = speech_cxx;
    }
    EXPECT_GT(speech_changes, 2);  // the flag is really exercised
    // One value for each sample of the frame length, 128; the control is not told the size of the
    // buffer.
    std::vector<int32_t> noise(128);
    suppressor_control(s.get(), SUPPRESSOR_GET_NOISE_SPECTRUM, noise.data());
    EXPECT_EQ(chain.suppressor().noise_spectrum(), noise);
    suppressor_control(s.get(), SUPPRESSOR_GET_SPEECH_PROBABILITY, &value);
    EXPECT_EQ(chain.suppressor().speech_probability(), value);
    EXPECT_EQ(chain.canceller().impulse_response(), c_response(c.get()));
}

// Bursts of playbacks and captures of varying lengths reach every queue
// case: playback before the first capture, a full queue, an empty one.
TEST(BitExact, PlaybackCapture) {
    qzaec::Chain chain({.frame_length = 64, .filter_length = 512});
    auto c = std::make_unique<CancellerState>();
    auto s = std::make_unique<SuppressorState>();
    canceller_init(c.get(), 64, 512);
    suppressor_init(s.get(), 64, 16000);
    suppressor_control(s.get(), SUPPRESSOR_LINK_CANCELLER, c.get());

    CallScene scene(5u);
    std::vector<int16_t> mic(64), far(64), out_c(64), out_cxx(64);
    // One round has 16 playbacks and 14 captures, so playbacks gain two each round and push the
    // queue towards full. The three at the end and the two at the start of the next round make
    // five in a row, while the runs of three captures drain it.
    const char pattern[] = "ppcpcpcpcpppcccpcpcpcpcpcccppp";
    for (int32_t round = 0; round < 60; ++round) {
        for (const char* op = pattern; *op; ++op) {
            // The scene moves on at every call, but a playback uses only far and a capture only
            // mic. The echo therefore does not line up with what was played, which does not matter
            // when only equality is tested.
            scene.next(far, mic);
            if (*op == 'p') {
                canceller_playback(c.get(), far.data());
                chain.playback(far);
            } else {
                canceller_capture(c.get(), mic.data(), out_c.data());
                const bool speech_c = suppressor_run(s.get(), out_c.data()) != 0;
                ASSERT_EQ(chain.capture(mic, out_cxx), speech_c);
                ASSERT_EQ(out_c, out_cxx) << "round " << round;
            }
        }
    }
    EXPECT_EQ(chain.canceller().impulse_response(), c_response(c.get()));
}

// A suppressor's reset() leaves it as a new one made with its settings.
TEST(BitExact, SuppressorResetIsANewSuppressor) {
    qzaec::Suppressor used({.frame_length = 80, .hold_probability = 30});
    used.set_noise_attenuation_db(-20);
    CallScene scene(3u);
    std::vector<int16_t> mic(80), far(80);
    // These frames give the suppressor a history for reset() to drop; without them a reset that
    // did nothing could pass.
    for (int32_t f = 0; f < 50; ++f) {
        scene.next(far, mic);
        used.run(mic);
    }
    used.reset();
    // The attenuation was changed by a setter after construction, so settings() must report
    // current values and not those first passed in.
    qzaec::Suppressor fresh(used.settings());
    EXPECT_EQ(fresh.noise_attenuation_db(), -20);
    std::vector<int16_t> a(80), b(80);
    for (int32_t f = 0; f < 200; ++f) {
        scene.next(far, mic);
        // run() overwrites its frame, so each suppressor gets its own copy of the same input.
        std::copy(mic.begin(), mic.end(), a.begin());
        std::copy(mic.begin(), mic.end(), b.begin());
        ASSERT_EQ(used.run(a), fresh.run(b));
        ASSERT_EQ(a, b) << "frame " << f;
    }
}

}  // namespace
