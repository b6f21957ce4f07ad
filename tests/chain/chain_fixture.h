// Helpers of the cross-configuration bounds tests: guarded heap blocks,
// continuous test signals, the admissible frame lengths, a check of the
// diagnostic log, and a label of the running configuration that a crash
// report names.
#pragma once

#include <stdint.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../canceller/frame_fixture.h"
#include "diag_recorder.h"
#include "diag_texts.h"

#if defined(__SANITIZE_ADDRESS__)
#define QZ_CHAIN_ASAN 1
#else
#define QZ_CHAIN_ASAN 0
#endif

namespace qz_chain {

// `count` values of T in a heap allocation. Under AddressSanitizer the
// allocation holds exactly those bytes, so its redzones catch any access
// just before or after them. Without it, 64 bytes of a known pattern lie on
// each side and intact() tells whether a write reached them.
template <typename T>
class Guarded {
public:
    static constexpr size_t GUARD = QZ_CHAIN_ASAN ? 0 : 64;
    static constexpr unsigned char PATTERN = 0xC3;

    explicit Guarded(size_t count, unsigned char fill = 0)
        : count_(count), bytes_(new unsigned char[count * sizeof(T) + 2 * GUARD]) {
        std::memset(bytes_.get(), PATTERN, GUARD);
        std::memset(bytes_.get() + GUARD, fill, count * sizeof(T));
        std::memset(bytes_.get() + GUARD + count * sizeof(T), PATTERN, GUARD);
    }

    T* get() { return reinterpret_cast<T*>(bytes_.get() + GUARD); }
    const T* get() const { return reinterpret_cast<const T*>(bytes_.get() + GUARD); }
    T& operator[](size_t i) { return get()[i]; }
    T* operator->() { return get(); }
    size_t size() const { return count_; }
    size_t bytes() const { return count_ * sizeof(T); }

    bool intact() const {
        const unsigned char* p = bytes_.get();
        const unsigned char* q = p + GUARD + count_ * sizeof(T);
        for (size_t i = 0; i < GUARD; ++i) {
            if (p[i] != PATTERN || q[i] != PATTERN) return false;
        }
        return true;
    }

    // A byte copy of the contents, to show that a call changed nothing.
    std::vector<unsigned char> snapshot() const {
        const unsigned char* p = bytes_.get() + GUARD;
        return std::vector<unsigned char>(p, p + bytes());
    }
    bool same_as(const std::vector<unsigned char>& s) const {
        return s.size() == bytes() && std::memcmp(s.data(), bytes_.get() + GUARD, bytes()) == 0;
    }

private:
    size_t count_;
    std::unique_ptr<unsigned char[]> bytes_;
};

inline std::vector<int32_t> transform_lengths(int32_t first, int32_t last, int32_t step) {
    std::vector<int32_t> out;
    for (int32_t n = first; n <= last; n += step) {
        if (qz_test::transform_size_supported(n)) out.push_back(n);
    }
    return out;
}

using qz_test::clamp16;
using qz_test::Lcg;

enum class Wave {
    silence,
    square,      // +32767 / -32767
    square_min,  // +32767 / -32768
    noise,       // uniform, +-amplitude
    full_noise,  // uniform over the whole 16-bit range
    speech,      // voiced syllables with gaps, peaks near the amplitude
    spikes,      // noise with a -32768, 32767 pair every half period
};

inline const char* wave_name(Wave w) {
    switch (w) {
        case Wave::silence: return "silence";
        case Wave::square: return "square";
        case Wave::square_min: return "square_min";
        case Wave::noise: return "noise";
        case Wave::full_noise: return "full_noise";
        case Wave::speech: return "speech";
        case Wave::spikes: return "spikes";
    }
    return "?";
}

// One continuous signal, sample by sample; the kind can change between
// frames without restarting time.
class Source {
public:
    explicit Source(uint32_t seed) : lcg_{seed} {}

    void set(Wave wave, int32_t amplitude = 12000, int32_t half_period = 1) {
        wave_ = wave;
        amplitude_ = amplitude;
        half_period_ = half_period < 1 ? 1 : half_period;
    }
    Wave wave() const { return wave_; }

    int16_t next() {
        ++t_;
        switch (wave_) {
            case Wave::silence: return 0;
            case Wave::square: return static_cast<int16_t>((t_ / half_period_) % 2 ? -32767 : 32767);
            case Wave::square_min: return static_cast<int16_t>((t_ / half_period_) % 2 ? -32768 : 32767);
            case Wave::noise: return static_cast<int16_t>(lcg_.next(amplitude_));
            case Wave::full_noise: return static_cast<int16_t>(lcg_.below(65536) - 32768);
            case Wave::speech: return speech_sample();
            case Wave::spikes: {
                const int64_t at = t_ % half_period_;
                if (at == 0) return -32768;
                if (at == 1) return 32767;
                return static_cast<int16_t>(lcg_.next(amplitude_));
            }
        }
        return 0;
    }

private:
    // Pitch pulses (period 90 to 160 samples) through two resonators,
    // gated by syllables of 600 to 2000 samples, one in four silent.
    int16_t speech_sample() {
        if (left_-- <= 0) {
            left_ = 600 + lcg_.below(1400);
            target_ = lcg_.below(4) != 0 ? 1.0 : 0.0;
            period_ = 90 + lcg_.below(70);
            f1_ = 0.05 + 0.001 * lcg_.below(60);
            f2_ = 0.12 + 0.002 * lcg_.below(60);
        }
        envelope_ += (target_ - envelope_) * 0.01;
        const double pulse = (++phase_ >= period_) ? (phase_ = 0, 1.0) : 0.0;
        const double source = pulse + 0.02 * lcg_.next(1000) / 1000.0;
        const double c1 = 2.0 * 0.97 * std::cos(2.0 * M_PI * f1_), c2 = 2.0 * 0.95 * std::cos(2.0 * M_PI * f2_);
        const double y1 = source + c1 * a1_ - 0.97 * 0.97 * a2_;
        a2_ = a1_;
        a1_ = y1;
        const double y2 = y1 + c2 * b1_ - 0.95 * 0.95 * b2_;
        b2_ = b1_;
        b1_ = y2;
        const double v = envelope_ * y2 * amplitude_ / 60.0;
        return clamp16(v > amplitude_ ? amplitude_ : (v < -amplitude_ ? -amplitude_ : v));
    }

    Lcg lcg_;
    Wave wave_ = Wave::silence;
    int32_t amplitude_ = 12000;
    int32_t half_period_ = 1;
    int64_t t_ = 0;
    int32_t left_ = 0, period_ = 120, phase_ = 0;
    double target_ = 0.0, envelope_ = 0.0, f1_ = 0.06, f2_ = 0.15;
    double a1_ = 0.0, a2_ = 0.0, b1_ = 0.0, b2_ = 0.0;
};

// A microphone and a loudspeaker stream: the microphone hears the near-end
// source plus the loudspeaker through a delay and a gain (Q15).
class Scene {
public:
    explicit Scene(uint32_t seed) : near_(seed), far_(seed * 7u + 3u), history_(HISTORY, 0) {}

    Source& near_source() { return near_; }
    Source& far_source() { return far_; }
    void set_echo(int32_t gain_q15, int32_t delay) {
        gain_q15_ = gain_q15;
        delay_ = delay < HISTORY ? delay : HISTORY - 1;
    }

    void fill(int16_t* mic, int16_t* far, int32_t n) {
        for (int32_t i = 0; i < n; ++i) {
            const int16_t x = far_.next();
            at_ = (at_ + 1) % HISTORY;
            history_[static_cast<size_t>(at_)] = x;
            const int32_t echo = history_[static_cast<size_t>((at_ - delay_ + HISTORY) % HISTORY)];
            far[i] = x;
            mic[i] = clamp16(near_.next() + (static_cast<double>(echo) * gain_q15_) / 32768.0);
        }
    }

private:
    static constexpr int32_t HISTORY = 2048;
    Source near_, far_;
    std::vector<int16_t> history_;
    int32_t at_ = 0, gain_q15_ = 0, delay_ = 0;
};

// Every report in the log is a warning with a text of the library's list;
// a transform report or an allocation request means a plan went missing in
// an admissible configuration, which must not happen. Clears the log.
inline void expect_clean_log() {
    for (const auto& r : qz_test::diag_log()) {
        bool listed = false;
        for (const char* t : qz::DIAG_TEXTS) listed = listed || r.text == t;
        EXPECT_TRUE(listed) << "report not in the library's list: \"" << r.text << "\"";
        EXPECT_NE(r.kind, qz_test::DiagKind::fatal) << "transform report: " << r.text << " (" << r.module << ")";
        EXPECT_NE(r.kind, qz_test::DiagKind::alloc) << "allocation request of " << r.value << " bytes";
        EXPECT_NE(r.text, qz::DIAG_REAL_FFT_ODD);
    }
    qz_test::diag_clear();
}

// What is running, for a crash report: a sanitizer's report or a fatal
// signal ends the program before any test output, so the label is printed
// then. Plain pointers and numbers, cheap to update on every call.
struct CrashLabel {
    const char* config = nullptr;
    const char* segment = nullptr;
    int32_t frame = -1;
    char op = 0;
};
CrashLabel& crash_label();

// The running configuration: names it in failed expectations (a scoped
// trace) and in crash reports.
class Config {
public:
    explicit Config(const std::string& text) : text_(text), trace_(__FILE__, __LINE__, text) {
        crash_label() = CrashLabel{text_.c_str()};
    }
    ~Config() { crash_label() = CrashLabel{}; }
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;
    const std::string& text() const { return text_; }

private:
    std::string text_;
    ::testing::ScopedTrace trace_;
};

// Marks the call in progress.
inline void mark(const char* segment, int32_t frame, char op) {
    CrashLabel& label = crash_label();
    label.segment = segment;
    label.frame = frame;
    label.op = op;
}

// The same, for a failure message.
inline std::string where() {
    const CrashLabel& label = crash_label();
    std::string s = label.segment ? label.segment : "setup";
    if (label.frame >= 0) s += ", frame " + std::to_string(label.frame);
    if (label.op) s += std::string(", op ") + label.op;
    return s;
}

}  // namespace qz_chain
