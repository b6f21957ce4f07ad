// The checked C++ API (include/qzaec/qzaec.hpp) under any configuration at
// all and any sequence of calls: every configuration field and setter value
// drawn from its whole type (durations as any double, NaN and infinities
// included), frames of any size, links between two cancellers and two
// suppressors, moves, destruction and re-creation in any order, chains, and
// calls on moved-from objects. Each call must either be refused with the
// API's exceptions (std::invalid_argument, std::logic_error) or run without
// a fault; any other exception, and any fault the sanitizers see, is a
// finding.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "fuzz_support.h"
#include "qzaec/qzaec.hpp"

namespace {

using qz_fuzz::exact;

// A value from a few interesting ones or from the whole type.
int32_t any_int(FuzzedDataProvider& in, int32_t typical_low, int32_t typical_high) {
    // One draw picks how the value is made: from the typical range, from the whole type, from the
    // edge list, or from a range stretched around the typical one. Callers must pass bounds with
    // typical_low / 2 <= typical_high * 2 and a typical_high that can be doubled without overflow.
    switch (in.ConsumeIntegralInRange<int32_t>(0, 3)) {
        case 0: return in.ConsumeIntegralInRange<int32_t>(typical_low, typical_high);
        case 1: return in.ConsumeIntegral<int32_t>();
        case 2: {
            static const int32_t edges[] = {0, 1, -1, 2, 127, 128, 129, 256, 1024, 1025, 32767, 32768, 65535, 65536,
                                            std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()};
            return edges[in.ConsumeIntegralInRange<size_t>(0, sizeof edges / sizeof edges[0] - 1)];
        }
        // Reaches just past the typical limits: 1 to 128 becomes 0 to 256, since 1 / 2 is 0 in
        // integer division, and 0 to 100 becomes 0 to 200.
        default: return in.ConsumeIntegralInRange<int32_t>(typical_low / 2, typical_high * 2);
    }
}

// A duration built in the same four ways as any_int.
double any_ms(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int32_t>(0, 3)) {
        // Half-unit steps from 0.5 to 100.0.
        case 0: return in.ConsumeIntegralInRange<int32_t>(1, 200) / 2.0;
        // Covers the finite doubles only; NaN and the infinities come from the edge list below.
        case 1: return in.ConsumeFloatingPoint<double>();
        case 2: {
            static const double edges[] = {0.0, -0.0, -1.0, 1e-300, 1e300, 8.0, 64.0,
                                           std::numeric_limits<double>::quiet_NaN(),
                                           std::numeric_limits<double>::infinity(),
                                           -std::numeric_limits<double>::infinity()};
            return edges[in.ConsumeIntegralInRange<size_t>(0, sizeof edges / sizeof edges[0] - 1)];
        }
        default: return in.ConsumeFloatingPointInRange<double>(-1e6, 1e6);
    }
}

// The value is an argument, so its bytes are consumed before the presence bit is drawn, and they
// are consumed even when the result is empty.
template <typename T>
std::optional<T> maybe(FuzzedDataProvider& in, T value) {
    return in.ConsumeBool() ? std::optional<T>(value) : std::nullopt;
}

// Length and duration are both filled in whatever the other holds, so contradictory pairs occur
// too. A length is left at 0 in half of the draws.
qzaec::CancellerConfig canceller_config(FuzzedDataProvider& in) {
    qzaec::CancellerConfig c;
    c.sample_rate = any_int(in, 1, 32767);
    c.frame_length = in.ConsumeBool() ? 0 : any_int(in, 1, 128);
    c.frame_ms = any_ms(in);
    c.filter_length = in.ConsumeBool() ? 0 : any_int(in, 1, 1024);
    c.tail_ms = any_ms(in);
    return c;
}

qzaec::SuppressorConfig suppressor_config(FuzzedDataProvider& in) {
    qzaec::SuppressorConfig c;
    c.sample_rate = any_int(in, 1, 65535);
    c.frame_length = in.ConsumeBool() ? 0 : any_int(in, 2, 128);
    c.frame_ms = any_ms(in);
    // The inner ConsumeBool is the setting itself; maybe then draws whether the setting is given
    // at all. Each optional field is decided separately.
    c.noise_reduction = maybe(in, in.ConsumeBool());
    c.speech_detection = maybe(in, in.ConsumeBool());
    c.reverb_reduction = maybe(in, in.ConsumeBool());
    c.noise_attenuation_db = maybe(in, any_int(in, -60, 0));
    c.echo_attenuation_db = maybe(in, any_int(in, -60, 0));
    c.echo_attenuation_talk_db = maybe(in, any_int(in, -60, 0));
    c.onset_probability = maybe(in, any_int(in, 0, 100));
    c.hold_probability = maybe(in, any_int(in, 0, 100));
    return c;
}

class Session {
public:
    explicit Session(FuzzedDataProvider& in) : in_(in) {}

    // An exception ends the current step only: the rest of act(), including frames still to come
    // in its loop, is dropped, and the next step goes on with the objects as the refused call left
    // them.
    void step() {
        try {
            // std::invalid_argument derives from std::logic_error, so one handler takes both. It
            // has to come before the std::exception handler, which would otherwise match them
            // first and abort.
            act();
        } catch (const std::logic_error&) {
            // invalid_argument (a refused value) or logic_error (a moved-from object)
        } catch (const std::exception& e) {
            fprintf(stderr, "unexpected exception: %s\n", e.what());
            abort();
        }
    }

private:
    // Frames of the right length mostly, of any length sometimes.
    size_t frame_size(int32_t l) {
        // Seven draws in eight keep the right length. Once the input has run out, range draws
        // return their lower bound, so this draw is 0, the next one is 0 too, and the frame is
        // empty.
        if (in_.ConsumeIntegralInRange<int32_t>(0, 7) != 0) return static_cast<size_t>(l > 0 ? l : 0);
        return in_.ConsumeIntegralInRange<size_t>(0, 300);
    }

    // Returns the microphone signal and, as a side effect, leaves the matching far end in far_. A
    // caller that wants the pair must copy far_ before the next call overwrites it.
    std::vector<int16_t> frame(size_t n) {
        std::vector<int16_t> x = exact<int16_t>(static_cast<int32_t>(n));
        signals_.frame(scratch(n), x.data(), static_cast<int32_t>(n));
        return x;
    }
    // The pointer holds only until far_ is next resized.
    int16_t* scratch(size_t n) {
        far_.assign(n, 0);
        return far_.data();
    }

    // An object that tests false counts as length 0, so the step still makes its call, usually
    // with empty frames, instead of stopping at the length query.
    int32_t length_of(qzaec::Canceller& c) { return c ? c.frame_length() : 0; }
    int32_t length_of(qzaec::Suppressor& s) { return s ? s.frame_length() : 0; }

    void act() {
        // The index is kept, not just the reference, because the move in case 13 needs it to find
        // the other slot.
        const size_t k = in_.ConsumeIntegralInRange<size_t>(0, 1);
        qzaec::Canceller& c = cancellers_[k];
        qzaec::Suppressor& s = suppressors_[in_.ConsumeIntegralInRange<size_t>(0, 1)];
        switch (in_.ConsumeIntegralInRange<int32_t>(0, 17)) {
            // The new object is built before the assignment, so a refused configuration leaves the
            // slot's old canceller in place.
            case 0: c = qzaec::Canceller(canceller_config(in_)); break;
            case 1: s = qzaec::Suppressor(suppressor_config(in_)); break;
            case 2: signals_.choose(in_); break;
            case 3: {
                const int32_t count = in_.ConsumeIntegralInRange<int32_t>(1, 32);
                for (int32_t f = 0; f < count; ++f) {
                    const int32_t l = length_of(c);
                    // Declarators are evaluated left to right, so far_ already belongs to this
                    // microphone frame when it is copied. Both have the same length; only the
                    // output can differ. The copy also has storage of its own, while far_ may keep
                    // capacity from a longer frame.
                    std::vector<int16_t> mic = frame(frame_size(l)), speaker = far_, out = exact<int16_t>(l);
                    if (in_.ConsumeBool()) out.resize(frame_size(l));
                    c.process(mic, speaker, out);
                }
                break;
            }
            case 4: {
                const int32_t l = length_of(c);
                std::vector<int16_t> speaker = frame(frame_size(l));
                c.playback(speaker);
                break;
            }
            case 5: {
                const int32_t l = length_of(c);
                // Two separate size draws, so input and output lengths can disagree.
                std::vector<int16_t> mic = frame(frame_size(l)), out = exact<int16_t>(static_cast<int32_t>(frame_size(l)));
                c.capture(mic, out);
                break;
            }
            case 6: {
                const int32_t count = in_.ConsumeIntegralInRange<int32_t>(1, 32);
                for (int32_t f = 0; f < count; ++f) {
                    std::vector<int16_t> x = frame(frame_size(length_of(s)));
                    if (in_.ConsumeBool()) {
                        s.update_estimates(x);
                    } else {
                        const bool speech = s.run(x);
                        (void)speech;
                    }
                }
                break;
            }
            case 7: s.link(c); break;
            case 8: s.unlink(); break;
            case 9: in_.ConsumeBool() ? c.reset() : s.reset(); break;
            case 10: c.set_sample_rate(any_int(in_, 1, 32767)); break;
            case 11: setter(s); break;
            case 12: reader(c, s); break;
            case 13: {
                // Moves between the two slots, and out to a temporary that dies.
                if (in_.ConsumeBool()) {
                    // The emptied slot stays in the array, and later steps can pick it; this is
                    // how calls reach moved-from objects. The target slot's former canceller is
                    // replaced while suppressors may still be linked to it.
                    cancellers_[1 - k] = std::move(c);
                } else {
                    qzaec::Canceller gone(std::move(c));
                }
                break;
            }
            case 14: {
                // Only a reference to the chosen suppressor is at hand, so its address tells which
                // slot is the other one.
                qzaec::Suppressor& other = &s == &suppressors_[0] ? suppressors_[1] : suppressors_[0];
                if (in_.ConsumeBool()) {
                    other = std::move(s);
                } else {
                    qzaec::Suppressor gone(std::move(s));
                }
                break;
            }
            // If either configuration is refused, make_unique throws before the assignment and the
            // earlier chain lives on.
            case 15: chain_ = std::make_unique<qzaec::Chain>(canceller_config(in_), suppressor_config(in_)); break;
            case 16: {
                if (!chain_) break;
                // Read once, since nothing in the loop replaces the chain.
                const int32_t l = chain_->frame_length();
                const int32_t count = in_.ConsumeIntegralInRange<int32_t>(1, 32);
                for (int32_t f = 0; f < count; ++f) {
                    std::vector<int16_t> mic = frame(frame_size(l)), speaker = far_;
                    std::vector<int16_t> out = exact<int16_t>(static_cast<int32_t>(frame_size(l)));
                    if (in_.ConsumeBool()) {
                        chain_->process(mic, speaker, out);
                    } else {
                        // The split form of process: the speaker frame goes in first, then the
                        // microphone frame. If playback throws, capture is skipped.
                        chain_->playback(speaker);
                        chain_->capture(mic, out);
                    }
                }
                break;
            }
            default:
                // The chain's suppressor linked elsewhere, or the chain gone
                // while others still hold links into it.
                if (!chain_) break;
                if (in_.ConsumeBool()) {
                    s.link(chain_->canceller());
                } else {
                    chain_.reset();
                }
                break;
        }
    }

    // Values outside a setter's range are drawn on purpose; a refusal travels up to step().
    void setter(qzaec::Suppressor& s) {
        switch (in_.ConsumeIntegralInRange<int32_t>(0, 7)) {
            case 0: s.set_noise_reduction(in_.ConsumeBool()); break;
            case 1: s.set_speech_detection(in_.ConsumeBool()); break;
            case 2: s.set_reverb_reduction(in_.ConsumeBool()); break;
            case 3: s.set_noise_attenuation_db(any_int(in_, -60, 0)); break;
            case 4: s.set_echo_attenuation_db(any_int(in_, -60, 0)); break;
            case 5: s.set_echo_attenuation_talk_db(any_int(in_, -60, 0)); break;
            case 6: s.set_onset_probability(any_int(in_, 0, 100)); break;
            default: s.set_hold_probability(any_int(in_, 0, 100)); break;
        }
    }

    void reader(qzaec::Canceller& c, qzaec::Suppressor& s) {
        switch (in_.ConsumeIntegralInRange<int32_t>(0, 5)) {
            case 0: (void)c.impulse_response(); break;
            case 1: {
                // The size is drawn without regard to the canceller's filter length, so the buffer
                // can be too short, exact or too long.
                std::vector<int32_t> out = exact<int32_t>(in_.ConsumeIntegralInRange<int32_t>(0, 1100));
                c.impulse_response(out);
                break;
            }
            case 2: (void)s.power_spectrum(); break;
            case 3: {
                std::vector<int32_t> out = exact<int32_t>(in_.ConsumeIntegralInRange<int32_t>(0, 200));
                // One buffer size serves both spectra, again independent of the suppressor's frame
                // length.
                in_.ConsumeBool() ? s.power_spectrum(out) : s.noise_spectrum(out);
                break;
            }
            case 4: (void)s.residual_echo_spectrum(); break;
            default:
                (void)s.speech_probability();
                (void)c.filter_length();
                (void)s.settings();
                break;
        }
    }

    // Owned by run_session, where it is declared before the session and so outlives it.
    FuzzedDataProvider& in_;
    // Members are destroyed in reverse order: the chain goes first, then the suppressors, then
    // these cancellers. Suppressors linked to a slot therefore die before it, while those linked
    // into the chain outlive their canceller.
    qzaec::Canceller cancellers_[2];
    qzaec::Suppressor suppressors_[2];
    std::unique_ptr<qzaec::Chain> chain_;
    qz_fuzz::Signals signals_;
    // Far end of the latest frame() call, used as the speaker signal.
    std::vector<int16_t> far_;
};

}  // namespace

// Each input gets a new session, so no canceller, suppressor or signal state carries over and a
// finding can be replayed from its input alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qz_fuzz::run_session<Session>(data, size);
}
