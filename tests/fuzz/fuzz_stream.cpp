// qzaec::StreamProcessor under any settings and any sequence of blocks. The
// input sets each setting of the table (qzaec/settings.hpp) to an edge, a
// value inside its range or any double at all (NaN, infinities, 1e300), and
// the stream to any rate; construction must either refuse with
// std::invalid_argument or give a processor that takes blocks of any length
// (0 ... 4096, float or int16, with resets between) whose every output is
// finite and bounded and whose latency never changes. With the delay fixed
// at 0 and the stream at the processing rate, the int16 samples must be
// exactly what the C calls give frame by frame (through qzaec.hpp), one
// frame later.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "fuzz_support.h"
#include "qzaec/qzaec.hpp"
#include "qzaec/settings.hpp"
#include "qzaec/stream.hpp"

namespace {

// A failed check names itself before the run stops.
void require(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "fuzz_stream: %s\n", what);
        abort();
    }
}

double any_value(FuzzedDataProvider& in, const qzaec::Setting& s) {
    static const double hostile[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(), 0.0, -1.0, 1e-9, 2e15, 1e300, -1e300};
    switch (in.ConsumeIntegralInRange<int32_t>(0, 4)) {
        case 0: return s.min;
        case 1: return s.max;
        case 2: {
            const double v = in.ConsumeFloatingPointInRange<double>(s.min, s.max);
            return s.kind == qzaec::SettingKind::integer ? std::round(v) : v;
        }
        case 3: return hostile[in.ConsumeIntegralInRange<size_t>(0, sizeof hostile / sizeof hostile[0] - 1)];
        default: return in.ConsumeFloatingPoint<double>();
    }
}

qzaec::StreamConfig config_from(FuzzedDataProvider& in) {
    qzaec::StreamConfig c;
    static const int32_t rates[] = {8000, 16000, 32000, 44100, 48000, 1000, 768000};
    c.stream_rate = in.ConsumeBool() ? rates[in.ConsumeIntegralInRange<size_t>(0, 6)] : in.ConsumeIntegral<int32_t>();
    for (const qzaec::Setting& s : qzaec::stream_settings()) {
        if (!in.ConsumeBool()) continue;
        try {
            if (s.kind == qzaec::SettingKind::choice) {
                qzaec::set_number(c, s.name, s.choices[in.ConsumeIntegralInRange<size_t>(0, s.choices.size() - 1)].code);
            } else if (s.kind == qzaec::SettingKind::flag) {
                qzaec::set_flag(c, s.name, in.ConsumeBool());
            } else if (in.ConsumeBool()) {
                qzaec::set_number(c, s.name, any_value(in, s));
            } else if (s.kind == qzaec::SettingKind::number) {
                s.put(c, any_value(in, s));  // past the table's checks: the constructor must hold
            } else {
                s.put(c, double(in.ConsumeIntegral<int32_t>()));
            }
        } catch (const qzaec::SettingError&) {
        }
    }
    return c;
}

// The C calls through the checked API, as the processor makes them.
struct Reference {
    qzaec::Canceller canceller;
    std::optional<qzaec::Suppressor> suppressor;
    explicit Reference(const qzaec::StreamConfig& c)
        : canceller(qzaec::CancellerConfig{c.processing_rate, c.frame_length, c.frame_ms, c.filter_length, c.tail_ms}) {
        if (!c.suppress) return;
        qzaec::SuppressorConfig s;
        s.sample_rate = c.processing_rate;
        s.frame_length = canceller.frame_length();
        s.speech_detection = c.speech_detection;
        s.noise_attenuation_db = c.noise_attenuation_db;
        s.echo_attenuation_db = c.echo_attenuation_db;
        s.echo_attenuation_talk_db = c.echo_attenuation_talk_db;
        suppressor.emplace(s);
        suppressor->link(canceller);
    }
};

// Where the stream is the C calls frame for frame: a fixed delay that leaves
// both signals undelayed, no drift, no rate conversion, no post-filter.
bool exact_mode(const qzaec::StreamConfig& c, const qzaec::StreamProcessor& p) {
    return c.delay_mode == qzaec::DelayMode::fixed && p.delay_samples() == 0 && p.mic_delay_ms() == 0.0 &&
           c.drift_ppm == 0.0 && c.stream_rate == c.processing_rate && !c.residual_echo;
}

class Session {
public:
    explicit Session(FuzzedDataProvider& in) : in_(in), config_(config_from(in)) {
        try {
            p_.emplace(config_);
        } catch (const std::invalid_argument&) {
            return;  // refused, as it may be
        }
        latency_ = p_->latency();
        exact_ = exact_mode(config_, *p_);
        if (exact_) reference_.emplace(config_);
    }

    void step() {
        if (!p_) {
            in_.ConsumeRemainingBytes<uint8_t>();
            return;
        }
        switch (in_.ConsumeIntegralInRange<int32_t>(0, 7)) {
            case 0: signals_.choose(in_); break;
            case 1: restart(); break;
            case 2: case 3: block(in_.ConsumeIntegralInRange<size_t>(0, 4096), false); break;
            default: block(in_.ConsumeIntegralInRange<size_t>(0, 4096), in_.ConsumeBool()); break;
        }
        require(p_->latency() == latency_, "the latency changed");
    }

private:
    void restart() {
        p_->reset();
        if (exact_) reference_.emplace(config_), mic_.clear(), far_.clear(), out_.clear(), compared_ = 0;
    }

    void block(size_t n, bool as_float) {
        std::vector<int16_t> mic(n), far(n), out(n);
        signals_.frame(far.data(), mic.data(), static_cast<int32_t>(n));
        if (as_float) {
            std::vector<float> m(n), f(n), o(n);
            for (size_t i = 0; i < n; ++i) m[i] = mic[i] / 32768.0f, f[i] = far[i] / 32768.0f;
            // Beyond full scale and not numbers, where exactness is not asked for.
            if (!exact_ && n > 0 && in_.ConsumeBool()) {
                static const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                            -std::numeric_limits<float>::infinity(), 1e30f, -4.0f, 1.0f};
                m[in_.ConsumeIntegralInRange<size_t>(0, n - 1)] = odd[in_.ConsumeIntegralInRange<size_t>(0, 5)];
                f[in_.ConsumeIntegralInRange<size_t>(0, n - 1)] = odd[in_.ConsumeIntegralInRange<size_t>(0, 5)];
            }
            p_->process(m, f, o);
            for (size_t i = 0; i < n; ++i) {
                require(std::isfinite(o[i]) && std::fabs(o[i]) <= 4.0f, "an output sample not finite or beyond 4");
                out[i] = static_cast<int16_t>(std::lrint(std::fmin(std::fmax(o[i] * 32768.0f, -32768.0f), 32767.0f)));
            }
        } else {
            p_->process(std::span<const int16_t>(mic), std::span<const int16_t>(far), std::span<int16_t>(out));
        }
        if (exact_) compare(mic, far, out);
    }

    // The processor's output lags the C calls' by one frame (its framer).
    void compare(const std::vector<int16_t>& mic, const std::vector<int16_t>& far, const std::vector<int16_t>& out) {
        mic_.insert(mic_.end(), mic.begin(), mic.end());
        far_.insert(far_.end(), far.begin(), far.end());
        out_.insert(out_.end(), out.begin(), out.end());
        const auto l = static_cast<size_t>(reference_->canceller.frame_length());
        std::vector<int16_t> frame(l);
        while (compared_ + l <= mic_.size() && compared_ + 2 * l <= out_.size()) {
            reference_->canceller.process(std::span<const int16_t>(mic_).subspan(compared_, l),
                                          std::span<const int16_t>(far_).subspan(compared_, l), frame);
            if (reference_->suppressor) reference_->suppressor->run(frame);
            for (size_t i = 0; i < l; ++i) require(out_[compared_ + l + i] == frame[i], "not the C calls' sample");
            compared_ += l;
        }
    }

    FuzzedDataProvider& in_;
    qzaec::StreamConfig config_;
    std::optional<qzaec::StreamProcessor> p_;
    std::optional<Reference> reference_;
    qz_fuzz::Signals signals_;
    size_t latency_ = 0;
    bool exact_ = false;
    std::vector<int16_t> mic_, far_, out_;
    size_t compared_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qz_fuzz::run_session<Session>(data, size);
}
