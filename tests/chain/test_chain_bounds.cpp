// Every admissible configuration of the canceller and the suppressor, each
// object in a heap block of exactly its record's size and every frame,
// response and spectrum in an array of exactly the size the call may use:
// under AddressSanitizer any access outside them ends the program, under
// UBSan any undefined operation does, and without sanitizers guard bytes
// around every block and array catch stray writes. The signals cover
// silence, full-scale squares, noise and speech-like bursts; the call
// orders reach every queue report, the adaptation, the divergence reset and
// explicit resets. Outputs are checked only where the result is simple:
// silence gives silence, a pass-through capture returns its input, the
// control requests answer as include/qzAECKernel.h gives them, and every
// report is a text of src/diag_texts.h.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "canceller/canceller.h"
#include "canceller/tuning.h"
#include "chain_fixture.h"
#include "diag_recorder.h"
#include "suppressor/suppressor.h"

namespace {

using qz_chain::Config;
using qz_chain::Guarded;
using qz_chain::Scene;
using qz_chain::Source;
using qz_chain::Wave;
using qz_chain::where;

// Enough samples for the echo path to be learnt well enough that losing it
// makes the foreground filter's error exceed the microphone's.
constexpr int32_t ADAPT_SAMPLES = 3000;
// Longer than the ringing of the DC notch, whose pole lies up to 0.992
// from the origin.
constexpr int32_t QUIET_SAMPLES = 2000;
// Frames in a row with too large a foreground error before the canceller
// resets itself.
constexpr int32_t DIVERGENCE_FRAMES = qz::DIVERGENCE_RESET_COUNT;

const std::vector<int32_t>& canceller_lengths() {
    static const std::vector<int32_t> v = qz_chain::transform_lengths(1, CANCELLER_MAX_FRAME_LENGTH, 1);
    return v;
}

const std::vector<int32_t>& suppressor_lengths() {
    static const std::vector<int32_t> v = qz_chain::transform_lengths(2, SUPPRESSOR_MAX_FRAME_LENGTH, 2);
    return v;
}

int32_t block_count_of(int32_t frame_length, int32_t filter_length) {
    return (frame_length + filter_length - 1) / frame_length;
}

int32_t peak_of(const int16_t* x, int32_t n) {
    int32_t peak = 0;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t v = std::abs(static_cast<int32_t>(x[i]));
        peak = v > peak ? v : peak;
    }
    return peak;
}

// A stretch of frames with one kind of signal and a repeating call pattern.
struct Segment {
    const char* name;
    Wave near, far;
    int32_t echo_gain_q15;
    int32_t frames;
    const char* ops;
};

// Requests that are not known: -1 and one report with the code, the block
// unchanged, the value neither taken into the state nor written.
template <typename Record, typename Control>
void expect_unknown_requests(const Guarded<Record>& block, std::initializer_list<int32_t> codes,
                             const std::string& text, Control control) {
    for (int32_t code : codes) {
        SCOPED_TRACE("request " + std::to_string(code));
        Guarded<int32_t> value(1);
        value[0] = 12345;
        const auto before = block.snapshot();
        qz_test::diag_clear();
        EXPECT_EQ(control(code, value.get()), -1);
        EXPECT_TRUE(block.same_as(before)) << "an unknown request changed the block";
        EXPECT_EQ(value[0], 12345);
        EXPECT_TRUE(value.intact());
        ASSERT_EQ(qz_test::diag_log().size(), 1u);
        EXPECT_EQ(qz_test::diag_log()[0].text, text);
        EXPECT_EQ(qz_test::diag_log()[0].value, code);
        qz_test::diag_clear();
    }
}

// ---------------------------------------------------------------------------
// A canceller in a guarded block with guarded frames, driven one call at a
// time. Each call is checked for stray writes, for changes to its
// read-only inputs and, where simple, for its output.

class CancellerDriver {
public:
    CancellerDriver(int32_t frame_length, uint32_t seed, unsigned char fill)
        : l_(frame_length),
          block_(1, fill),
          mic_(static_cast<size_t>(frame_length)),
          far_(static_cast<size_t>(frame_length)),
          out_(static_cast<size_t>(frame_length)),
          scene_(seed),
          dirty_(fill != 0) {}

    CancellerState* state() { return block_.get(); }
    int16_t* out() { return out_.get(); }
    Scene& scene() { return scene_; }
    int32_t frame_length() const { return l_; }
    int32_t block_count() const { return m_; }
    int32_t peak_out() const { return peak_; }
    void clear_peak() { peak_ = 0; }

    // Creation; a block that was not zero-filled, or that held a canceller
    // before, is reset right after it.
    void create(int32_t filter_length, bool multi) {
        if (multi) {
            qz::canceller_init_multi(state(), l_, filter_length, 1, 1);
        } else {
            qz::canceller_init(state(), l_, filter_length);
        }
        m_ = block_count_of(l_, filter_length);
        rate_ = 16000;
        if (dirty_) qz::canceller_reset(state());
        dirty_ = true;
        expect_intact("creation");
    }

    void set_rate(int32_t rate) {
        Guarded<int32_t> value(1);
        value[0] = rate;
        EXPECT_EQ(qz::canceller_control(state(), CANCELLER_SET_SAMPLE_RATE, value.get()), 0);
        rate_ = rate;
        value[0] = -1;
        EXPECT_EQ(qz::canceller_control(state(), CANCELLER_GET_SAMPLE_RATE, value.get()), 0);
        EXPECT_EQ(value[0], rate);
        EXPECT_TRUE(value.intact());
        expect_intact("sample rate");
    }

    // One step of a call schedule:
    //   X canceller_process, Y canceller_cancel_legacy, P canceller_playback,
    //   C canceller_capture (each on the scene's next frame), R canceller_reset,
    //   Q the control requests, D canceller_destroy.
    void step(char op) {
        switch (op) {
            case 'X':
            case 'Y':
            case 'P':
            case 'C': frame(op); break;
            case 'R': qz::canceller_reset(state()); break;
            case 'Q': controls(); break;
            case 'D': {
                const auto before = block_.snapshot();
                qz::canceller_destroy(state());
                EXPECT_TRUE(block_.same_as(before)) << "canceller_destroy changed the block";
                break;
            }
            default: FAIL() << "bad op " << op;
        }
        expect_intact(std::string("op ") + op);
    }

    void unknown_controls() {
        expect_unknown_requests(block_, {0, 1, 2, 4, 23, 26, 28, 30, 31, 1000, -1, INT_MIN, INT_MAX},
                                qz::DIAG_UNKNOWN_CANCELLER_REQUEST_INT, [this](int32_t code, int32_t* value) {
                                    return qz::canceller_control(state(), code, value);
                                });
        expect_intact("unknown requests");
    }

    void expect_intact(const std::string& what) {
        EXPECT_TRUE(block_.intact()) << what << " wrote outside the canceller block (" << where() << ")";
        EXPECT_TRUE(mic_.intact() && far_.intact() && out_.intact())
            << what << " wrote outside a canceller frame (" << where() << ")";
    }

private:
    void frame(char op) {
        scene_.fill(mic_.get(), far_.get(), l_);
        const auto mic_before = mic_.snapshot();
        const auto far_before = far_.snapshot();
        const int passed_before = qz_test::diag_count(qz::DIAG_NO_PLAYBACK_FRAME);
        switch (op) {
            case 'X': qz::canceller_process(state(), mic_.get(), far_.get(), out_.get()); break;
            case 'Y': qz::canceller_cancel_legacy(state(), mic_.get(), far_.get(), out_.get()); break;
            case 'P': qz::canceller_playback(state(), far_.get()); break;
            case 'C': qz::canceller_capture(state(), mic_.get(), out_.get()); break;
        }
        EXPECT_TRUE(mic_.same_as(mic_before)) << "the call changed its microphone frame (" << where() << ")";
        EXPECT_TRUE(far_.same_as(far_before)) << "the call changed its loudspeaker frame (" << where() << ")";
        if (op == 'P') return;
        if (op == 'C' && qz_test::diag_count(qz::DIAG_NO_PLAYBACK_FRAME) > passed_before) {
            EXPECT_TRUE(out_.snapshot() == mic_before)
                << "a capture without a queued frame passes the microphone through (" << where() << ")";
        }
        const int32_t p = peak_of(out_.get(), l_);
        peak_ = p > peak_ ? p : peak_;
    }

    void controls() {
        Guarded<int32_t> value(1);
        value[0] = -7;
        EXPECT_EQ(qz::canceller_control(state(), CANCELLER_GET_FRAME_LENGTH, value.get()), 0);
        EXPECT_EQ(value[0], l_);
        EXPECT_EQ(qz::canceller_control(state(), CANCELLER_GET_SAMPLE_RATE, value.get()), 0);
        EXPECT_EQ(value[0], rate_);
        EXPECT_EQ(qz::canceller_control(state(), CANCELLER_GET_RESPONSE_LENGTH, value.get()), 0);
        EXPECT_EQ(value[0], l_ * m_);
        EXPECT_TRUE(value.intact());
        Guarded<int32_t> response(static_cast<size_t>(l_ * m_));
        EXPECT_EQ(qz::canceller_control(state(), CANCELLER_GET_RESPONSE, response.get()), 0);
        EXPECT_TRUE(response.intact()) << "the response request wrote more than L*M values (" << where() << ")";
    }

    int32_t l_;
    int32_t m_ = 1;
    int32_t rate_ = 16000;
    Guarded<CancellerState> block_;
    Guarded<int16_t> mic_, far_, out_;
    Scene scene_;
    bool dirty_;
    int32_t peak_ = 0;
};

// Sets the scene for a segment: the near end at a moderate level, the far
// end louder; spikes come once a frame, so that the weight update stays
// held while they last.
void set_scene(Scene& scene, int32_t l, const Segment& s, int32_t half_period, int32_t echo_delay) {
    scene.near_source().set(s.near, 6000, half_period);
    if (s.far == Wave::spikes) {
        scene.far_source().set(s.far, 8000, l < 2 ? 2 : l);
    } else {
        scene.far_source().set(s.far, 14000, half_period + 1);
    }
    scene.set_echo(s.echo_gain_q15, echo_delay);
}

void run_segment(CancellerDriver& c, const Segment& s, int32_t half_period, int32_t echo_delay) {
    set_scene(c.scene(), c.frame_length(), s, half_period, echo_delay);
    const std::string ops = s.ops;
    for (int32_t f = 0; f < s.frames && !::testing::Test::HasFatalFailure(); ++f) {
        const char op = ops[static_cast<size_t>(f) % ops.size()];
        qz_chain::mark(s.name, f, op);
        c.step(op);
    }
    qz_chain::mark(nullptr, -1, 0);
}

struct CancellerCase {
    int32_t frame_length;
    int32_t filter_length;
    int32_t first_rate;
    int32_t second_rate;
    unsigned char fill;  // 0: a zero-filled block; else a pattern, reset after creation
    bool multi;
    bool divergence;     // runs the stretch that ends in a divergence reset
};

std::string describe(const CancellerCase& c) {
    char text[200];
    std::snprintf(text, sizeof text, "canceller L=%d filter_length=%d (M=%d), rates %d then %d, block fill 0x%02x%s%s",
                  c.frame_length, c.filter_length, block_count_of(c.frame_length, c.filter_length), c.first_rate,
                  c.second_rate, c.fill, c.multi ? ", init_multi" : "", c.divergence ? ", to divergence" : "");
    return text;
}

// The coverage of one frame length: the four filter lengths 1, L, L + 1 and
// 8L, and the rates spread so that each frame length meets all of them.
std::vector<CancellerCase> canceller_cases(int32_t l, size_t index) {
    static const int32_t rates[] = {8000, 16000, 32000, 32767, 1};
    static const unsigned char fills[] = {0x00, 0xA5, 0x00, 0x7F};
    std::vector<CancellerCase> out;
    const int32_t filters[] = {1, l, l + 1, CANCELLER_MAX_BLOCKS * l};
    for (size_t i = 0; i < 4; ++i) {
        if (i == 1 && l == 1) continue;  // the same as filter length 1
        out.push_back({l, filters[i], rates[(index + i) % 5], rates[(index + i + 2) % 5], fills[i], i % 2 == 1,
                       i == 0 || i == 3});
    }
    return out;
}

// Returns the number of divergence resets seen.
int run_canceller_case(const CancellerCase& k) {
    const Config config(describe(k));
    const int32_t l = k.frame_length;
    qz_test::diag_clear();
    CancellerDriver c(l, 1000u + static_cast<uint32_t>(l * 8 + k.filter_length), k.fill);
    c.create(k.filter_length, k.multi);
    if (k.first_rate != 16000) c.set_rate(k.first_rate);
    c.unknown_controls();

    const int32_t half_period = 1 + (l * 5 + k.filter_length) % 23;
    const int32_t delay = k.filter_length * 2 / 3;

    // Nothing in gives nothing out.
    c.clear_peak();
    run_segment(c, {"silence", Wave::silence, Wave::silence, 0, 3, "XYX"}, half_period, delay);
    EXPECT_EQ(c.peak_out(), 0) << "silence in, silence out of a fresh canceller";

    const Segment moderate[] = {
        // Every queue report: a playback before the first capture, captures
        // that empty the queue and find it empty, an auto-fill, a full queue.
        {"queue", Wave::noise, Wave::noise, 16000, 14, "PCCCPPPPCPCPCC"},
        {"adapt", Wave::silence, Wave::noise, 20000, (k.divergence ? ADAPT_SAMPLES : ADAPT_SAMPLES / 4) / l + 6,
         "XXXYXQ"},
        // The echo path goes away while the far end overloads once a frame,
        // which holds the background filter: the foreground filter's error
        // exceeds the microphone signal frame after frame, and the canceller
        // resets itself.
        {"mute", Wave::silence, Wave::spikes, 0, k.divergence ? DIVERGENCE_FRAMES + 6 : 6, "XXXX"},
        {"queue again", Wave::noise, Wave::speech, 16000, 10, "PPCPCCCPXC"},
    };
    for (const Segment& s : moderate) {
        run_segment(c, s, half_period, delay);
        if (::testing::Test::HasFatalFailure()) return 0;
    }
    c.step('Q');
    c.set_rate(k.second_rate);
    run_segment(c, {"adapt again", Wave::speech, Wave::noise, 24000, 10, "XYXCP"}, half_period, delay);

    // After a quiet stretch the output is near silence: rounding in the
    // notch and the de-emphasis may keep a few units. (Full-scale
    // microphone samples come only after this check: they can leave the
    // notch stuck at full scale, the case of ChainSilence below.)
    const int32_t quiet = c.block_count() + 3 + QUIET_SAMPLES / l;
    run_segment(c, {"quiet", Wave::silence, Wave::silence, 0, quiet, "X"}, half_period, delay);
    c.clear_peak();
    run_segment(c, {"quiet tail", Wave::silence, Wave::silence, 0, 2, "X"}, half_period, delay);
    EXPECT_LE(c.peak_out(), 8) << "silence in after a loud stretch";

    // Full scale on both inputs: clamps, saturation holds, energies at the
    // top of their range.
    const Segment loud[] = {
        {"overload", Wave::square_min, Wave::full_noise, 16000, 12, "XXPCXY"},
        {"square", Wave::square, Wave::square_min, 8000, 8, "XCPX"},
        {"full noise", Wave::full_noise, Wave::full_noise, 32767, 6, "XYC"},
    };
    for (const Segment& s : loud) {
        run_segment(c, s, half_period, delay);
        if (::testing::Test::HasFatalFailure()) return 0;
    }

    EXPECT_GE(qz_test::diag_count(qz::DIAG_FIRST_PLAYBACK_DISCARDED), 1);
    EXPECT_GE(qz_test::diag_count(qz::DIAG_NO_PLAYBACK_FRAME), 1);
    EXPECT_GE(qz_test::diag_count(qz::DIAG_PLAYBACK_AUTO_FILL), 1);
    EXPECT_GE(qz_test::diag_count(qz::DIAG_PLAYBACK_QUEUE_FULL), 1);
    const int diverged = qz_test::diag_count(qz::DIAG_CANCELLER_RESET);

    // Created again on the used block with another filter length, reset,
    // and run on full-scale squares in every call order.
    const int32_t longest = CANCELLER_MAX_BLOCKS * l;
    const int32_t other_filter = k.filter_length == longest ? 1 : longest;
    c.create(other_filter, !k.multi);
    c.step('D');
    const std::string recreated = "created again with filter_length " + std::to_string(other_filter);
    run_segment(c, {recreated.c_str(), Wave::square_min, Wave::square, 32767, 8, "XPCYQRCP"}, half_period, delay);
    qz_chain::expect_clean_log();
    return diverged;
}

class CancellerBounds : public ::testing::TestWithParam<size_t> {};

TEST_P(CancellerBounds, EveryFilterLengthAndRateStaysInsideItsBlocks) {
    const size_t index = GetParam();
    const int32_t l = canceller_lengths()[index];
    int diverged = 0;
    for (const CancellerCase& k : canceller_cases(l, index)) {
        diverged += run_canceller_case(k);
        if (HasFatalFailure()) return;
    }
    // With one sample per frame every energy is zero (pairs of samples are
    // summed), so nothing can look diverged.
    if (l > 1) { EXPECT_GE(diverged, 1) << "no configuration of L=" << l << " reached the divergence reset"; }
}

INSTANTIATE_TEST_SUITE_P(AllFrameLengths, CancellerBounds, ::testing::Range<size_t>(0, canceller_lengths().size()),
                         [](const ::testing::TestParamInfo<size_t>& param_info) {
                             std::string name = "L";  // not "L" + ...: GCC 12's false -Wrestrict on ARM
                             name += std::to_string(canceller_lengths()[param_info.param]);
                             return name;
                         });

// A few full-scale microphone samples, then silence on both inputs: once
// the notch's ringing has died away the output is silent again. The bursts
// are the shortest ones (of +32767 and -32768 samples) after which the
// notch's state, at the top of its 32-bit range, holds itself at full
// scale with alternating sign instead of decaying, one per pole radius.
TEST(ChainSilence, CancellerOutputReturnsToSilenceAfterAFullScaleBurst) {
    constexpr int16_t P = 32767, Q = -32768;
    struct Row {
        int32_t rate;
        std::vector<int16_t> burst;
    };
    const Row rows[] = {
        {8000, {P, P, Q, Q, P}},
        {16000, {P, P, P, P, Q, Q, Q, Q, P, P, Q}},
        {32000, {P, P, Q, Q, Q, P, P, P, P, P, Q, Q, P}},
    };
    constexpr int32_t L = 16;
    for (const Row& row : rows) {
        const Config config("canceller L=16 filter_length=16 at " + std::to_string(row.rate) + " Hz, a burst of " +
                            std::to_string(row.burst.size()) + " full-scale samples");
        CancellerDriver c(L, 1u, 0);
        c.create(L, false);
        c.set_rate(row.rate);
        std::vector<int16_t> mic(L * 400, 0);
        std::copy(row.burst.begin(), row.burst.end(), mic.begin());
        const std::vector<int16_t> far(L, 0);
        std::vector<int16_t> out(L);
        for (size_t f = 0; f * L < mic.size(); ++f) {
            qz::canceller_process(c.state(), mic.data() + f * L, far.data(), out.data());
        }
        EXPECT_LE(peak_of(out.data(), L), 8) << "output after 6400 silent samples, first samples " << out[0] << ", "
                                             << out[1] << ", " << out[2] << ", " << out[3];
        qz_chain::expect_clean_log();
    }
}

// ---------------------------------------------------------------------------
// A suppressor in a guarded block, alone or linked to a canceller of its own
// frame length (whose output it then enhances in place, as a caller's
// chain does) or of another frame length.

enum class Link { none, same, other };

const char* link_name(Link k) {
    switch (k) {
        case Link::none: return "unlinked";
        case Link::same: return "linked to a canceller of the same L";
        case Link::other: return "linked to a canceller of another L";
    }
    return "?";
}

struct SuppressorCase {
    int32_t frame_length;
    int32_t rate;
    Link first, second;
    int32_t other_length;
};

std::string describe(const SuppressorCase& c) {
    char text[200];
    std::snprintf(text, sizeof text, "suppressor N=%d rate %d, %s then %s (other canceller L=%d)", c.frame_length,
                  c.rate, link_name(c.first), link_name(c.second), c.other_length);
    return text;
}

// Four rates for each frame length; the links rotate so that each frame
// length meets all three, and the other canceller is in turn the largest,
// the smallest and two in between.
std::vector<SuppressorCase> suppressor_cases(int32_t n, size_t index) {
    static const int32_t rates[] = {8000, 16000, 44100, 65535};
    const std::vector<int32_t>& lengths = canceller_lengths();
    std::vector<SuppressorCase> out;
    for (size_t i = 0; i < 4; ++i) {
        int32_t other = i == 0 ? CANCELLER_MAX_FRAME_LENGTH : (i == 1 ? 1 : lengths[(index * 7 + i * 23) % lengths.size()]);
        if (other == n) other = i == 0 ? 64 : lengths[(index * 7 + i * 23 + 1) % lengths.size()];
        out.push_back({n, rates[i], static_cast<Link>((index + i) % 3), static_cast<Link>((index + i + 1) % 3), other});
    }
    return out;
}

int32_t negative_magnitude(int32_t v) { return v == INT_MIN ? INT_MIN : (v < 0 ? v : -v); }

class SuppressorDriver {
public:
    explicit SuppressorDriver(const SuppressorCase& k)
        : n_(k.frame_length),
          block_(1),
          frame_(static_cast<size_t>(k.frame_length)),
          source_(77u + static_cast<uint32_t>(k.frame_length)),
          same_(k.frame_length, 5u + static_cast<uint32_t>(k.frame_length), 0),
          other_(k.other_length, 9u + static_cast<uint32_t>(k.other_length), 0) {
        same_.create(k.frame_length * 2, false);
        other_.create(k.other_length * 3, true);
        qz::suppressor_init(state(), n_, k.rate);
        expect_intact("creation");
    }

    SuppressorState* state() { return block_.get(); }
    int32_t peak_out() const { return peak_; }
    void clear_peak() { peak_ = 0; }

    void set_link(Link k) {
        link_ = k;
        CancellerState* target = linked_canceller();
        EXPECT_EQ(qz::suppressor_control(state(), SUPPRESSOR_LINK_CANCELLER, target), 0);
        Guarded<CancellerState*> slot(1);
        EXPECT_EQ(qz::suppressor_control(state(), SUPPRESSOR_GET_LINKED_CANCELLER, slot.get()), 0);
        EXPECT_EQ(slot[0], target);
        EXPECT_TRUE(slot.intact());
    }

    // Points the suppressor's own source and both cancellers' scenes at the
    // segment's signals.
    void set_segment(const Segment& s, int32_t half_period) {
        source_.set(s.near == Wave::silence ? s.far : s.near, 9000, half_period);
        set_scene(same_.scene(), same_.frame_length(), s, half_period, n_ / 2);
        set_scene(other_.scene(), other_.frame_length(), s, half_period, 3);
    }

    // One step of a call schedule:
    //   S suppressor_run, G suppressor_run_legacy, U suppressor_update_estimates
    //   (each on the next frame), K every control request, I creation again on
    //   the used block, D suppressor_destroy.
    void step(char op) {
        switch (op) {
            case 'S':
            case 'G':
            case 'U': frame(op); break;
            case 'K': controls(); break;
            case 'I': {
                qz::suppressor_init(state(), n_, state()->sample_rate);
                detection_ = false;
                set_link(link_);
                break;
            }
            case 'D': {
                const auto before = block_.snapshot();
                qz::suppressor_destroy(state());
                EXPECT_TRUE(block_.same_as(before)) << "suppressor_destroy changed the block";
                break;
            }
            default: FAIL() << "bad op " << op;
        }
        expect_intact(std::string("op ") + op);
    }

    void unknown_controls() {
        expect_unknown_requests(block_, {2, 3, 6, 7, 26, 27, 30, 36, 38, 40, 42, 44, 46, 47, 1000, -1, INT_MIN, INT_MAX},
                                qz::DIAG_UNKNOWN_SUPPRESSOR_REQUEST_INT, [this](int32_t code, int32_t* value) {
                                    return qz::suppressor_control(state(), code, value);
                                });
        // Accepted and ignored: the argument is not touched, so null will do.
        for (int32_t code : {10, 11, 12, 13}) {
            EXPECT_EQ(qz::suppressor_control(state(), code, nullptr), 0) << "request " << code;
        }
        expect_intact("unknown requests");
    }

    void expect_intact(const std::string& what) {
        EXPECT_TRUE(block_.intact()) << what << " wrote outside the suppressor block (" << where() << ")";
        EXPECT_TRUE(frame_.intact()) << what << " wrote outside the suppressor frame (" << where() << ")";
        same_.expect_intact(what);
        other_.expect_intact(what);
    }

private:
    CancellerState* linked_canceller() {
        return link_ == Link::same ? same_.state() : (link_ == Link::other ? other_.state() : nullptr);
    }

    void frame(char op) {
        // The chain: the canceller's output array, exactly N samples, is
        // the suppressor's frame. Otherwise the suppressor has a frame of
        // its own, and a linked canceller of another length runs beside it.
        int16_t* x = frame_.get();
        if (link_ == Link::same) {
            same_.step('X');
            x = same_.out();
        } else {
            if (link_ == Link::other) other_.step('X');
            for (int32_t i = 0; i < n_; ++i) x[i] = source_.next();
        }
        const bool silent = peak_of(x, n_) == 0;
        silent_run_ = silent ? silent_run_ + 1 : 0;
        std::vector<int16_t> before(x, x + n_);
        if (op == 'U') {
            qz::suppressor_update_estimates(state(), x);
            EXPECT_TRUE(std::vector<int16_t>(x, x + n_) == before)
                << "suppressor_update_estimates changed its frame (" << where() << ")";
            return;
        }
        int32_t flag = 0;
        if (op == 'S') {
            flag = qz::suppressor_run(state(), x);
        } else {
            int32_t third = -1;
            flag = qz::suppressor_run_legacy(state(), x, &third);
        }
        EXPECT_TRUE(flag == 0 || flag == 1) << "speech flag " << flag << " (" << where() << ")";
        if (!detection_) { EXPECT_EQ(flag, 1) << "without speech detection the flag is 1 (" << where() << ")"; }
        // Three silent frames clear the analysis frame and the overlap.
        if (silent_run_ >= 3) {
            EXPECT_EQ(peak_of(x, n_), 0) << "silence in, silence out (" << where() << ")";
        }
        const int32_t p = peak_of(x, n_);
        peak_ = p > peak_ ? p : peak_;
        ran_ = true;
    }

    // Every known request, the setters with values that rotate from call
    // to call through ordinary, out-of-range and extreme ones; the settings
    // stay in force for the frames that follow.
    void controls() {
        static const int32_t switches[] = {1, 0, -3, 1, INT_MIN, 1};
        static const int32_t percents[] = {35, -5, 250, 0, 100, 12, INT_MIN, INT_MAX, 50};
        static const int32_t decibels[] = {15, -20, 0, 100, 32767, -32768, INT_MAX, INT_MIN, 1000000, 40};
        const size_t k = sweep_++;
        Guarded<int32_t> v(1);
        auto request = [&](int32_t code, int32_t value) {
            v[0] = value;
            EXPECT_EQ(qz::suppressor_control(state(), code, v.get()), 0) << "request " << code;
            EXPECT_TRUE(v.intact()) << "request " << code;
            return v[0];
        };

        request(SUPPRESSOR_SET_NOISE_REDUCTION, switches[k % 6]);
        EXPECT_EQ(request(SUPPRESSOR_GET_NOISE_REDUCTION, 99), switches[k % 6]);

        const int vad_reports = qz_test::diag_count(qz::DIAG_SPEECH_DETECTION_SET);
        const int32_t detect = switches[(k + 1) % 6];
        request(SUPPRESSOR_SET_SPEECH_DETECTION, detect);
        detection_ = detect != 0;
        EXPECT_EQ(qz_test::diag_count(qz::DIAG_SPEECH_DETECTION_SET), vad_reports + 1);
        EXPECT_EQ(request(SUPPRESSOR_GET_SPEECH_DETECTION, 99), detect);

        request(SUPPRESSOR_SET_REVERB_REDUCTION, switches[(k + 2) % 6]);
        EXPECT_EQ(request(SUPPRESSOR_GET_REVERB_REDUCTION, 99), switches[(k + 2) % 6]);

        for (int32_t code : {SUPPRESSOR_SET_ONSET_PROBABILITY, SUPPRESSOR_SET_HOLD_PROBABILITY}) {
            const int32_t asked = percents[(k + static_cast<size_t>(code)) % 9];
            const int32_t clamped = asked < 0 ? 0 : (asked > 100 ? 100 : asked);
            EXPECT_EQ(request(code, asked), clamped) << "percent " << asked << " written back clamped";
            const int32_t read = request(code + 1, -99);
            EXPECT_GE(read, 0);
            EXPECT_LE(read, clamped);
        }
        for (int32_t code : {SUPPRESSOR_SET_NOISE_ATTENUATION, SUPPRESSOR_SET_ECHO_ATTENUATION,
                             SUPPRESSOR_SET_ECHO_ATTENUATION_TALK}) {
            const int32_t db = decibels[(k + static_cast<size_t>(code)) % 10];
            request(code, db);
            EXPECT_EQ(request(code + 1, 99), negative_magnitude(db)) << "attenuation " << db;
        }

        EXPECT_EQ(request(SUPPRESSOR_GET_POWER_LENGTH, -1), n_);
        EXPECT_EQ(request(SUPPRESSOR_GET_NOISE_LENGTH, -1), n_);
        const int32_t percent = request(SUPPRESSOR_GET_SPEECH_PROBABILITY, -1);
        if (ran_) {
            EXPECT_GE(percent, 0);
            EXPECT_LE(percent, 100);
        }
        for (int32_t code : {SUPPRESSOR_GET_POWER_SPECTRUM, SUPPRESSOR_GET_NOISE_SPECTRUM}) {
            Guarded<int32_t> spectrum(static_cast<size_t>(n_));
            EXPECT_EQ(qz::suppressor_control(state(), code, spectrum.get()), 0);
            EXPECT_TRUE(spectrum.intact()) << "request " << code << " wrote more than N values (" << where() << ")";
        }
        set_link(link_);
    }

    int32_t n_;
    Guarded<SuppressorState> block_;
    Guarded<int16_t> frame_;
    Source source_;
    CancellerDriver same_, other_;
    Link link_ = Link::none;
    bool detection_ = false;
    bool ran_ = false;
    int32_t silent_run_ = 0;
    int32_t peak_ = 0;
    size_t sweep_ = 0;
};

void run_segment(SuppressorDriver& d, const Segment& s, int32_t half_period) {
    d.set_segment(s, half_period);
    const std::string ops = s.ops;
    for (int32_t f = 0; f < s.frames && !::testing::Test::HasFatalFailure(); ++f) {
        const char op = ops[static_cast<size_t>(f) % ops.size()];
        qz_chain::mark(s.name, f, op);
        d.step(op);
    }
    qz_chain::mark(nullptr, -1, 0);
}

void run_suppressor_case(const SuppressorCase& k) {
    const Config config(describe(k));
    const int32_t n = k.frame_length;
    qz_test::diag_clear();
    SuppressorDriver d(k);
    d.unknown_controls();
    d.set_link(k.first);
    const int32_t half_period = 1 + (n * 3 + k.rate) % 29;

    const Segment first[] = {
        {"silence", Wave::silence, Wave::silence, 0, 4, "SGUS"},
        {"noise", Wave::noise, Wave::noise, 12000, 8, "SSUSKSGS"},
        {"speech", Wave::speech, Wave::speech, 16000, 10, "SSSSKSUSGS"},
    };
    for (const Segment& s : first) {
        run_segment(d, s, half_period);
        if (::testing::Test::HasFatalFailure()) return;
    }
    // The chain after a quiet stretch that outlasts the canceller's filter
    // and notch: near silence (the suppressor passes what little the
    // canceller keeps).
    run_segment(d, {"quiet", Wave::silence, Wave::silence, 0, 6 + QUIET_SAMPLES / n, "SSUS"}, half_period);
    d.clear_peak();
    run_segment(d, {"quiet tail", Wave::silence, Wave::silence, 0, 2, "S"}, half_period);
    EXPECT_LE(d.peak_out(), 8) << "silence in after a loud stretch";

    const Segment loud[] = {
        {"square", Wave::square, Wave::square, 32767, 4, "SKGS"},
        {"square_min", Wave::square_min, Wave::square_min, 32767, 4, "SGSU"},
        {"full noise", Wave::full_noise, Wave::full_noise, 32767, 4, "SSKS"},
    };
    for (const Segment& s : loud) {
        run_segment(d, s, half_period);
        if (::testing::Test::HasFatalFailure()) return;
    }
    d.set_link(k.second);
    run_segment(d, {"speech again", Wave::speech, Wave::noise, 20000, 6, "SISKUSD"}, half_period);
    run_segment(d, {"silence again", Wave::silence, Wave::silence, 0, 4, "SSUS"}, half_period);
    qz_chain::expect_clean_log();
}

class SuppressorBounds : public ::testing::TestWithParam<size_t> {};

TEST_P(SuppressorBounds, EveryRateAndLinkStaysInsideItsBlocks) {
    const size_t index = GetParam();
    for (const SuppressorCase& k : suppressor_cases(suppressor_lengths()[index], index)) {
        run_suppressor_case(k);
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(AllFrameLengths, SuppressorBounds, ::testing::Range<size_t>(0, suppressor_lengths().size()),
                         [](const ::testing::TestParamInfo<size_t>& param_info) {
                             std::string name = "N";  // not "N" + ...: GCC 12's false -Wrestrict on ARM
                             name += std::to_string(suppressor_lengths()[param_info.param]);
                             return name;
                         });

}  // namespace
