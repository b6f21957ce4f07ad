// The suppressor under any sequence of calls: any admissible frame length
// (even, factors the transform supports) and rate (1 to 65535 Hz), a block
// that was or was not zero-filled, alone or linked to a canceller of the
// same or of another frame length; then runs, legacy runs and estimate-only
// updates on generated or raw frames, interleaved with every control
// request (any code, any value), link changes, canceller frames, resets and
// re-creation. Beside the sanitizers it checks the speech flag, the
// percentages it reports and the clamped values it writes back.
#include <stdint.h>

#include "canceller/canceller.h"
#include "fuzz_support.h"
#include "suppressor/suppressor.h"

namespace {

using qz_fuzz::Block;
using qz_fuzz::exact;
using qz_fuzz::require;

class Session {
public:
    explicit Session(FuzzedDataProvider& in)
        : in_(in),
          block_(in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint8_t>()),
          clean_(block_.bytes()[0] == 0),
          canceller_block_(in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint8_t>()) {
        create();
        create_canceller();
        if (in_.ConsumeBool()) link(canceller());
    }

    void step() {
        switch (in_.ConsumeIntegralInRange<int32_t>(0, 11)) {
            case 0: signals_.choose(in_); break;
            case 1: runs(qz_fuzz::frame_count(in_)); break;
            case 2: raw_run(); break;
            case 3: legacy_run(); break;
            case 4: update(in_.ConsumeIntegralInRange<int32_t>(1, 16)); break;
            case 5: control(); break;
            case 6: link(in_.ConsumeBool() ? canceller() : nullptr); break;
            case 7: qz::canceller_reset(canceller()); break;
            case 8: create_canceller(); break;
            case 9: create(); break;
            default: chain(qz_fuzz::frame_count(in_)); break;
        }
    }

private:
    SuppressorState* state() { return block_.get(); }
    CancellerState* canceller() { return canceller_block_.get(); }

    void create() {
        static const std::vector<int32_t> lengths = qz_fuzz::transform_lengths(2, 128, 2);
        n_ = qz_fuzz::pick(in_, lengths);
        qz::suppressor_init(state(), n_, in_.ConsumeIntegralInRange<int32_t>(1, 65535));
        frame_ = exact<int16_t>(n_);
        linked_ = nullptr;
    }

    // Of the suppressor's frame length, or of any other.
    void create_canceller() {
        static const std::vector<int32_t> lengths = qz_fuzz::transform_lengths(1, 128, 1);
        l_ = in_.ConsumeBool() ? n_ : qz_fuzz::pick(in_, lengths);
        qz::canceller_init(canceller(), l_, in_.ConsumeIntegralInRange<int32_t>(1, 8 * l_));
        qz::canceller_reset(canceller());
        far_ = exact<int16_t>(l_);
        mic_ = exact<int16_t>(l_);
        out_ = exact<int16_t>(l_);
    }

    void link(CancellerState* c) {
        require(qz::suppressor_control(state(), SUPPRESSOR_LINK_CANCELLER, c) == 0);
        linked_ = c;
        CancellerState* back = reinterpret_cast<CancellerState*>(&back);
        require(qz::suppressor_control(state(), SUPPRESSOR_GET_LINKED_CANCELLER, &back) == 0 && back == c);
    }

    void fill() {
        std::vector<int16_t> far = exact<int16_t>(n_);
        signals_.frame(far.data(), frame_.data(), n_);
    }

    void check_flag(int32_t flag) { require(flag == 0 || flag == 1); }

    void runs(int32_t count) {
        for (int32_t f = 0; f < count; ++f) {
            fill();
            check_flag(qz::suppressor_run(state(), frame_.data()));
        }
    }

    void raw_run() {
        for (int16_t& v : frame_) v = in_.ConsumeIntegral<int16_t>();
        check_flag(qz::suppressor_run(state(), frame_.data()));
    }

    void legacy_run() {
        fill();
        int32_t junk = in_.ConsumeIntegral<int32_t>();
        check_flag(qz::suppressor_run_legacy(state(), frame_.data(), in_.ConsumeBool() ? &junk : nullptr));
    }

    // The estimate-only update leaves the frame as it was.
    void update(int32_t count) {
        for (int32_t f = 0; f < count; ++f) {
            fill();
            const std::vector<int16_t> before = frame_;
            qz::suppressor_update_estimates(state(), frame_.data());
            require(frame_ == before);
        }
    }

    // The canceller and the suppressor frame by frame, as a call runs them;
    // with frame lengths that differ, the suppressor takes the canceller's
    // output cut or repeated to its own length.
    void chain(int32_t count) {
        for (int32_t f = 0; f < count; ++f) {
            signals_.frame(far_.data(), mic_.data(), l_);
            qz::canceller_process(canceller(), mic_.data(), far_.data(), out_.data());
            for (int32_t i = 0; i < n_; ++i) frame_[static_cast<size_t>(i)] = out_[static_cast<size_t>(i % l_)];
            check_flag(qz::suppressor_run(state(), frame_.data()));
        }
    }

    void control() {
        const int32_t request = in_.ConsumeBool() ? in_.ConsumeIntegralInRange<int32_t>(-2, 47)
                                                  : in_.ConsumeIntegral<int32_t>();
        if (request == SUPPRESSOR_LINK_CANCELLER) return link(in_.ConsumeBool() ? canceller() : nullptr);
        if (request == SUPPRESSOR_GET_LINKED_CANCELLER) {
            CancellerState* back = nullptr;
            require(qz::suppressor_control(state(), request, &back) == 0 && back == linked_);
            return;
        }
        if (request == SUPPRESSOR_GET_POWER_SPECTRUM || request == SUPPRESSOR_GET_NOISE_SPECTRUM) {
            std::vector<int32_t> spectrum = exact<int32_t>(n_);
            require(qz::suppressor_control(state(), request, spectrum.data()) == 0);
            return;
        }
        std::vector<int32_t> value = exact<int32_t>(1);
        value[0] = in_.ConsumeIntegral<int32_t>();
        const int32_t given = value[0];
        const bool known = (request >= 0 && request <= 1) || (request >= 4 && request <= 5) ||
                           (request >= 8 && request <= 25) || request == 37 || request == 41 || request == 45;
        const std::vector<unsigned char> before = block_.snapshot();
        const int32_t result = qz::suppressor_control(state(), request, value.data());
        if (!known) {
            require(result == -1 && value[0] == given && block_.same_as(before));
            return;
        }
        require(result == 0);
        switch (request) {
            case SUPPRESSOR_SET_ONSET_PROBABILITY:
            case SUPPRESSOR_SET_HOLD_PROBABILITY:
                require(value[0] == (given < 0 ? 0 : (given > 100 ? 100 : given)));
                break;
            case SUPPRESSOR_GET_ONSET_PROBABILITY:
            case SUPPRESSOR_GET_HOLD_PROBABILITY:
                require(value[0] >= 0 && value[0] <= 100);
                break;
            case SUPPRESSOR_GET_SPEECH_PROBABILITY:
                // Its first value is what the block held (the header's record).
                require(!clean_ || (value[0] >= 0 && value[0] <= 100));
                break;
            case SUPPRESSOR_GET_POWER_LENGTH:
            case SUPPRESSOR_GET_NOISE_LENGTH:
                require(value[0] == n_);
                break;
            default: break;
        }
    }

    FuzzedDataProvider& in_;
    Block<SuppressorState> block_;
    bool clean_;
    Block<CancellerState> canceller_block_;
    CancellerState* linked_ = nullptr;
    int32_t n_ = 0, l_ = 0;
    std::vector<int16_t> frame_, far_, mic_, out_;
    qz_fuzz::Signals signals_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qz_fuzz::run_session<Session>(data, size);
}
