// The delay estimator and the delay tracker on adversarial signals: any
// configuration (any double for every duration, NaN and infinities
// included: construction refuses with std::invalid_argument or gives an
// object), then blocks of any length of generated signals (tones, whose
// correlation is a row of equal peaks, full-scale squares, DC, silence,
// noise through a moving path), float blocks with values beyond full scale
// or not numbers, flushes, estimates, resets, and the tracker's filter
// decisions with any filter. Beside the sanitizers and the timeout (a hang,
// or a block whose work grows without bound), the answers must stay in
// range: the delay within the search range, the line within its capacity.
#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "fuzz_support.h"
#include "qzaec/delay_estimator.hpp"
#include "qzaec/delay_line.hpp"

namespace {

using qz_fuzz::require;

double any_double(FuzzedDataProvider& in, double typical_low, double typical_high) {
    static const double hostile[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(), 0.0, -1.0, 1e-300, 1e-9, 2e15, 1e300};
    switch (in.ConsumeIntegralInRange<int32_t>(0, 3)) {
        case 0: return in.ConsumeFloatingPointInRange<double>(typical_low, typical_high);
        case 1: return hostile[in.ConsumeIntegralInRange<size_t>(0, sizeof hostile / sizeof hostile[0] - 1)];
        case 2: return in.ConsumeFloatingPoint<double>();
        default: return typical_low;
    }
}

int any_rate(FuzzedDataProvider& in) {
    static const int rates[] = {8000, 16000, 32000, 1000, 999, 48000, 0, -1};
    return in.ConsumeBool() ? rates[in.ConsumeIntegralInRange<size_t>(0, 7)] : in.ConsumeIntegral<int32_t>();
}

class Session {
public:
    explicit Session(FuzzedDataProvider& in) : in_(in) {
        try {
            if (in.ConsumeBool()) {
                qzaec::DelayEstimatorConfig c;
                c.sample_rate = any_rate(in);
                c.max_delay_ms = any_double(in, 0.0, 2000.0);
                c.memory_s = any_double(in, 0.0, 8.0);
                c.min_confidence = any_double(in, 0.0, 1.0);
                estimator_.emplace(c);
            } else {
                qzaec::DelayTrackerConfig c;
                c.sample_rate = any_rate(in);
                c.max_delay_ms = any_double(in, 0.0, 2000.0);
                c.echo_delay_ms = any_double(in, 0.0, 500.0);
                c.interval_s = any_double(in, 0.1, 60.0);
                c.memory_s = any_double(in, 0.0, 8.0);
                c.lead_ms = any_double(in, 0.0, 16.0);
                c.tolerance_ms = any_double(in, 0.0, 16.0);
                c.follow_drift = in.ConsumeBool();
                c.min_confidence = any_double(in, 0.0, 1.0);
                c.filter_length = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<size_t>(0, 70000);
                c.log_capacity = in.ConsumeIntegralInRange<size_t>(0, 64);
                tracker_.emplace(c);
                max_line_ = static_cast<int>(std::ceil(c.max_delay_ms * c.sample_rate / 1000.0)) + 64;
                filter_.resize(c.filter_length);
            }
        } catch (const std::invalid_argument&) {
        }
    }

    void step() {
        if (!estimator_ && !tracker_) {
            in_.ConsumeRemainingBytes<uint8_t>();
            return;
        }
        switch (in_.ConsumeIntegralInRange<int32_t>(0, 7)) {
            case 0: signals_.choose(in_); break;
            case 1: reset(); break;
            case 2: {
                const size_t n = std::min(samples_left_, in_.ConsumeIntegralInRange<size_t>(0, 4096));
                samples_left_ -= n;
                odd_floats(n);
                break;
            }
            case 3: ask(); break;
            default: {
                // At most 2^18 samples an input (16 s at 16 kHz): the work of an input stays bounded.
                const size_t n = std::min(samples_left_, in_.ConsumeBool() ? in_.ConsumeIntegralInRange<size_t>(0, 64)
                                                                           : in_.ConsumeIntegralInRange<size_t>(0, 16384));
                samples_left_ -= n;
                block(n);
            }
        }
    }

private:
    void reset() {
        if (estimator_) estimator_->reset();
        if (tracker_) tracker_->reset();
    }

    void block(size_t n) {
        std::vector<int16_t> mic(n), far(n), out(n);
        signals_.frame(far.data(), mic.data(), static_cast<int32_t>(n));
        if (estimator_) {
            estimator_->push(std::span<const int16_t>(mic), std::span<const int16_t>(far));
            return;
        }
        if (in_.ConsumeBool()) {
            tracker_->process(mic, far, out);
        } else {
            // The stream processor's way: up to each decision, then the filter.
            for (size_t at = 0; at < n;) {
                const auto k = static_cast<size_t>(std::min<uint64_t>(n - at, tracker_->until_decision()));
                tracker_->advance(std::span<const int16_t>(mic).subspan(at, k), std::span<const int16_t>(far).subspan(at, k),
                                  std::span<int16_t>(out).subspan(at, k));
                at += k;
                if (tracker_->until_decision() == 0) {
                    for (auto& tap : filter_) tap = in_.ConsumeIntegral<int32_t>() >> in_.ConsumeIntegralInRange<int>(0, 31);
                    tracker_->decide(filter_);
                }
            }
        }
        require(tracker_->delay() >= 0 && tracker_->delay() <= max_line_);
    }

    void odd_floats(size_t n) {
        if (!estimator_) return;
        std::vector<float> mic(n), far(n);
        static const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                    1e30f, -1.0f, 1.0f, 0.0f, 1e-40f};
        for (size_t i = 0; i < n; ++i) {
            mic[i] = odd[in_.ConsumeIntegralInRange<size_t>(0, 6)];
            far[i] = in_.ConsumeBool() ? odd[in_.ConsumeIntegralInRange<size_t>(0, 6)] : float(i % 7) - 3.0f;
        }
        estimator_->push(std::span<const float>(mic), std::span<const float>(far));
        poisoned_ = true;
    }

    void ask() {
        if (!estimator_) return;
        if (in_.ConsumeBool()) estimator_->flush();
        const qzaec::DelayEstimate e = estimator_->estimate();
        require(e.delay_samples >= 0 && e.delay_samples <= estimator_->max_delay_samples());
        if (!poisoned_ && e.valid) require(e.confidence >= 0.0 && e.confidence <= 1.0 + 1e-9);
        require(!e.confident || e.valid);
    }

    FuzzedDataProvider& in_;
    std::optional<qzaec::DelayEstimator> estimator_;
    std::optional<qzaec::DelayTracker> tracker_;
    qz_fuzz::Signals signals_;
    std::vector<int32_t> filter_;
    int max_line_ = 0;
    bool poisoned_ = false;  // values not numbers were pushed
    size_t samples_left_ = size_t{1} << 18;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qz_fuzz::run_session<Session>(data, size);
}
