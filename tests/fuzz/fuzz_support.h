// Shared pieces of the fuzz targets: state blocks and caller arrays in
// allocations of exactly their size (AddressSanitizer's redzones lie right
// after the last byte, so a write one byte outside ends the run), the
// admissible frame lengths, and a small signal generator that the input
// steers, so that a short input makes long, adapting runs.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "chain_fixture.h"

namespace qz_fuzz {

// A record at the end of a heap allocation of exactly sizeof(Record) bytes,
// filled with `fill` before creation (a block need not be zero-filled when
// creation is followed by a reset).
template <typename Record>
class Block {
public:
    explicit Block(unsigned char fill = 0) : bytes_(new unsigned char[sizeof(Record)]) {
        memset(bytes_.get(), fill, sizeof(Record));
    }
    Record* get() { return reinterpret_cast<Record*>(bytes_.get()); }
    const unsigned char* bytes() const { return bytes_.get(); }
    std::vector<unsigned char> snapshot() const { return {bytes_.get(), bytes_.get() + sizeof(Record)}; }
    bool same_as(const std::vector<unsigned char>& s) const {
        return memcmp(s.data(), bytes_.get(), sizeof(Record)) == 0;
    }

private:
    std::unique_ptr<unsigned char[]> bytes_;
};

// An array of exactly n values; std::vector allocates exactly that much.
template <typename T>
std::vector<T> exact(int32_t n) {
    return std::vector<T>(static_cast<size_t>(n));
}

// Lengths first ... last (stepping by step) without a prime factor above 17.
using qz_chain::transform_lengths;

template <typename T>
T pick(FuzzedDataProvider& in, const std::vector<T>& from) {
    return from[in.ConsumeIntegralInRange<size_t>(0, from.size() - 1)];
}

inline void require(bool ok) {
    if (!ok) abort();
}

// Frames of long runs left to the current input (run_session resets it).
inline int64_t& long_frames_left() {
    static int64_t left = 0;
    return left;
}

// The long runs' frames an input may have: 2000 (16 s of a call at 8 ms
// frames, which keeps the corpora quick to replay under the sanitizers), or
// QZ_FUZZ_LONG_FRAMES for sessions after the branches that need minutes or
// hours of adaptation (QZ_FUZZ_LONG_FRAMES=250000 scripts/fuzz 3600).
inline int64_t long_frames_budget() {
    static const int64_t budget = [] {
        const char* v = getenv("QZ_FUZZ_LONG_FRAMES");
        const long long n = v ? atoll(v) : 0;
        return n > 0 ? static_cast<int64_t>(n) : int64_t{2000};
    }();
    return budget;
}

// A count of frames for one operation: 1 ... 64, and at 64 (the input's
// choice) up to 64 * 256 frames of the generated signal, so that short
// inputs reach what needs thousands of frames (the adaptation counters, slow
// estimates); at most long_frames_budget() such frames an input, which
// bounds the time of an input.
inline int32_t frame_count(FuzzedDataProvider& in) {
    const int32_t n = in.ConsumeIntegralInRange<int32_t>(1, 64);
    if (n < 64) return n;
    const int32_t more = static_cast<int32_t>(
        std::min<int64_t>(64 * int32_t{in.ConsumeIntegral<uint8_t>()}, long_frames_left()));
    long_frames_left() -= more;
    return n + more;
}

// The entry point of a target: a session decoded from the input, then up to
// 400 of its steps while the input lasts.
template <typename Session>
int run_session(const uint8_t* data, size_t size) {
    long_frames_left() = long_frames_budget();
    FuzzedDataProvider in(data, size);
    Session session(in);
    for (int32_t op = 0; op < 400 && in.remaining_bytes() > 0; ++op) session.step();
    return 0;
}

inline int16_t clamp16(int64_t v) { return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)); }

// A far end and a microphone that hears it through a short echo path plus
// its own near-end signal. The input chooses the kinds, levels and path;
// the generator runs on by itself between choices.
class Signals {
public:
    enum Kind : uint8_t { silence, noise, square, tone, speech, dc, full_scale, kinds };

    void choose(FuzzedDataProvider& in) {
        far_kind_ = static_cast<Kind>(in.ConsumeIntegral<uint8_t>() % kinds);
        near_kind_ = static_cast<Kind>(in.ConsumeIntegral<uint8_t>() % kinds);
        far_level_ = in.ConsumeIntegralInRange<int32_t>(0, 32767);
        near_level_ = in.ConsumeIntegralInRange<int32_t>(0, 32767);
        period_ = in.ConsumeIntegralInRange<int32_t>(2, 400);
        if (in.ConsumeBool()) {
            delay_ = in.ConsumeIntegralInRange<int32_t>(0, TAPS - 8);
            gain_ = in.ConsumeIntegralInRange<int32_t>(-65536, 65536);
        }
    }

    void frame(int16_t* far, int16_t* mic, int32_t n) {
        for (int32_t i = 0; i < n; ++i) {
            const int16_t f = wave(far_kind_, far_level_);
            // The far end's recent samples in a ring: newest_ holds this one.
            newest_ = newest_ == 0 ? TAPS - 1 : newest_ - 1;
            history_[newest_] = f;
            // A decaying path of eight taps after the delay, gain in Q15.
            int64_t echo = 0;
            for (int32_t k = 0, at = newest_ + delay_; k < 8; ++k, ++at) {
                echo += int64_t{history_[at >= TAPS ? at - TAPS : at]} * (gain_ >> k);
            }
            far[i] = f;
            mic[i] = clamp16((echo >> 15) + wave(near_kind_, near_level_));
        }
    }

private:
    static constexpr int32_t TAPS = 300;

    int32_t uniform(int32_t level) {
        seed_ = seed_ * 1664525u + 1013904223u;
        return static_cast<int32_t>((int64_t{static_cast<int32_t>(seed_ >> 16) - 32768} * level) >> 15);
    }

    int16_t wave(Kind kind, int32_t level) {
        ++t_;
        const int32_t phase = static_cast<int32_t>(t_ % static_cast<uint32_t>(period_));
        switch (kind) {
            case silence: return 0;
            case noise: return clamp16(uniform(level));
            case square: return clamp16(phase < period_ / 2 ? level : -level - 1);
            case tone: {
                // A triangle: cheap and integer.
                const int32_t half = period_ / 2 > 0 ? period_ / 2 : 1;
                const int32_t tri = phase < half ? phase : period_ - phase;
                return clamp16(int64_t{level} * (2 * tri - half) / half);
            }
            case speech: {
                // Noise gated by syllables of 3000 samples with 1000-sample gaps.
                const bool voiced = (t_ / 1000) % 4 != 3;
                lp_ += (uniform(level) - lp_) >> 2;
                return voiced ? clamp16(2 * lp_) : 0;
            }
            case dc: return clamp16(level);
            case full_scale: return (t_ & 1) ? 32767 : -32768;
            default: return 0;
        }
    }

    Kind far_kind_ = noise, near_kind_ = silence;
    int32_t far_level_ = 8000, near_level_ = 0, period_ = 40;
    int32_t delay_ = 20, gain_ = 16000, lp_ = 0;
    uint32_t seed_ = 1, t_ = 0;
    int16_t history_[TAPS] = {};  // history_[(newest_ + k) % TAPS]: the sample k samples ago
    int32_t newest_ = 0;
};

}  // namespace qz_fuzz
