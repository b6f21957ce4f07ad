// The echo canceller under any sequence of calls: the input decodes into an
// admissible configuration (every frame length whose factors the transform
// supports, every filter length, any rate from 1 to 32767 Hz, a block that
// was or was not zero-filled) and then into a long sequence of operations:
// frames by process and legacy (with the output over the microphone frame
// or not), playback and capture in any order, the residual echo, resets,
// re-creation on the same block, and control requests with any code and
// value. Beside the sanitizers it checks the documented answers of the
// control requests and that an unknown request changes nothing.
#include <stdint.h>

#include "canceller/canceller.h"
#include "fuzz_support.h"

namespace {

using qz_fuzz::Block;
using qz_fuzz::exact;
using qz_fuzz::require;

const std::vector<int32_t>& frame_lengths() {
    static const std::vector<int32_t> v = qz_fuzz::transform_lengths(1, 128, 1);
    return v;
}

class Session {
public:
    explicit Session(FuzzedDataProvider& in) : in_(in), block_(in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint8_t>()) {
        dirty_ = block_.bytes()[0] != 0;
        create();
    }

    void step() {
        switch (in_.ConsumeIntegralInRange<int32_t>(0, 11)) {
            case 0: signals_.choose(in_); break;
            case 1: frames(qz_fuzz::frame_count(in_)); break;
            case 2: raw_frame(); break;
            case 3: legacy_frame(); break;
            case 4: playback(in_.ConsumeIntegralInRange<int32_t>(1, 6)); break;
            case 5: capture(in_.ConsumeIntegralInRange<int32_t>(1, 6)); break;
            case 6: buffered(in_.ConsumeIntegralInRange<int32_t>(1, 64)); break;
            case 7: residual_echo(); break;
            case 8: qz::canceller_reset(state()); break;
            case 9: create(); break;
            case 10: control(); break;
            default: set_rate(); break;
        }
    }

private:
    CancellerState* state() { return block_.get(); }

    void create() {
        l_ = qz_fuzz::pick(in_, frame_lengths());
        const int32_t filter = in_.ConsumeIntegralInRange<int32_t>(1, 8 * l_);
        m_ = (filter + l_ - 1) / l_;
        if (in_.ConsumeBool()) {
            qz::canceller_init(state(), l_, filter);
        } else {
            qz::canceller_init_multi(state(), l_, filter, 1, 1);
        }
        if (dirty_) qz::canceller_reset(state());
        dirty_ = true;
        far_ = exact<int16_t>(l_);
        mic_ = exact<int16_t>(l_);
        out_ = exact<int16_t>(l_);
        if (in_.ConsumeBool()) set_rate();
    }

    void set_rate() {
        int32_t rate = in_.ConsumeIntegralInRange<int32_t>(1, 32767);
        require(qz::canceller_control(state(), CANCELLER_SET_SAMPLE_RATE, &rate) == 0);
        int32_t back = 0;
        require(qz::canceller_control(state(), CANCELLER_GET_SAMPLE_RATE, &back) == 0 && back == rate);
    }

    void next() { signals_.frame(far_.data(), mic_.data(), l_); }

    void frames(int32_t count) {
        for (int32_t f = 0; f < count; ++f) {
            next();
            qz::canceller_process(state(), mic_.data(), far_.data(), out_.data());
        }
    }

    void raw_frame() {
        for (int32_t i = 0; i < l_; ++i) {
            far_[static_cast<size_t>(i)] = in_.ConsumeIntegral<int16_t>();
            mic_[static_cast<size_t>(i)] = in_.ConsumeIntegral<int16_t>();
        }
        qz::canceller_process(state(), mic_.data(), far_.data(), out_.data());
    }

    void legacy_frame() {
        next();
        // The output may lie over the microphone frame.
        int16_t* out = in_.ConsumeBool() ? mic_.data() : out_.data();
        qz::canceller_cancel_legacy(state(), mic_.data(), far_.data(), out);
    }

    void playback(int32_t count) {
        for (int32_t f = 0; f < count; ++f) {
            next();
            qz::canceller_playback(state(), far_.data());
        }
    }

    void capture(int32_t count) {
        for (int32_t f = 0; f < count; ++f) {
            next();
            int16_t* out = in_.ConsumeBool() ? mic_.data() : out_.data();
            qz::canceller_capture(state(), mic_.data(), out);
        }
    }

    // Playback and capture in a steady rhythm, as a well-behaved caller does.
    void buffered(int32_t count) {
        for (int32_t f = 0; f < count; ++f) {
            next();
            qz::canceller_playback(state(), far_.data());
            qz::canceller_capture(state(), mic_.data(), out_.data());
        }
    }

    void residual_echo() {
        std::vector<int32_t> residual = exact<int32_t>(l_ + 1);
        qz::canceller_residual_echo(state(), residual.data(), l_ + 1);
    }

    void control() {
        static const int32_t known[] = {CANCELLER_GET_FRAME_LENGTH, CANCELLER_SET_SAMPLE_RATE,
                                        CANCELLER_GET_SAMPLE_RATE, CANCELLER_GET_RESPONSE_LENGTH,
                                        CANCELLER_GET_RESPONSE};
        const int32_t request = in_.ConsumeBool() ? known[in_.ConsumeIntegralInRange<int32_t>(0, 4)]
                                                  : in_.ConsumeIntegral<int32_t>();
        if (request == CANCELLER_SET_SAMPLE_RATE) return set_rate();
        if (request == CANCELLER_GET_RESPONSE) {
            std::vector<int32_t> response = exact<int32_t>(l_ * m_);
            require(qz::canceller_control(state(), request, response.data()) == 0);
            return;
        }
        std::vector<int32_t> value = exact<int32_t>(1);
        value[0] = in_.ConsumeIntegral<int32_t>();
        const int32_t given = value[0];
        const bool is_known = request == CANCELLER_GET_FRAME_LENGTH || request == CANCELLER_GET_SAMPLE_RATE ||
                              request == CANCELLER_GET_RESPONSE_LENGTH;
        const std::vector<unsigned char> before = block_.snapshot();
        const int32_t result = qz::canceller_control(state(), request, value.data());
        if (!is_known) {
            require(result == -1 && value[0] == given && block_.same_as(before));
            return;
        }
        require(result == 0 && block_.same_as(before));
        if (request == CANCELLER_GET_FRAME_LENGTH) require(value[0] == l_);
        if (request == CANCELLER_GET_RESPONSE_LENGTH) require(value[0] == l_ * m_);
    }

    FuzzedDataProvider& in_;
    Block<CancellerState> block_;
    bool dirty_ = false;
    int32_t l_ = 0, m_ = 0;
    std::vector<int16_t> far_, mic_, out_;
    qz_fuzz::Signals signals_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qz_fuzz::run_session<Session>(data, size);
}
