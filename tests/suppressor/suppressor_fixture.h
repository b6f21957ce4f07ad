// Test-side helpers for the suppressor's per-frame tests: zero-filled state
// blocks of exactly the record's size and deterministic test signals.
#pragma once

#include <stdint.h>

#include <cmath>
#include <memory>
#include <vector>

#include "qzAECKernel.h"

namespace qz_test {

// A zero-filled block holding exactly one record, on the heap so that
// AddressSanitizer sees its bounds.
template <typename Record>
struct Block {
    std::unique_ptr<unsigned char[]> bytes{new unsigned char[sizeof(Record)]()};
    Record* get() { return reinterpret_cast<Record*>(bytes.get()); }
    Record* operator->() { return get(); }
};

// Uniform integers from a 32-bit linear congruential generator.
struct Lcg {
    uint32_t seed;
    // -32768 ... 32767
    int32_t next16() {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int32_t>(seed >> 16) - 32768;
    }
    // Roughly Gaussian (sum of four uniforms), standard deviation sigma.
    double gaussian(double sigma) {
        double sum = 0.0;
        for (int k = 0; k < 4; ++k) sum += next16();
        return sum * sigma / (32768.0 * std::sqrt(4.0 / 3.0));
    }
};

inline int16_t clamp16(double v) {
    const double r = std::lround(v);
    return static_cast<int16_t>(r > 32767.0 ? 32767 : (r < -32768.0 ? -32768 : r));
}

// N samples of roughly Gaussian noise of standard deviation sigma.
inline std::vector<int16_t> noise_frame(Lcg& lcg, int32_t n, double sigma) {
    std::vector<int16_t> x(static_cast<size_t>(n));
    for (auto& s : x) s = clamp16(lcg.gaussian(sigma));
    return x;
}

inline double energy(const std::vector<int16_t>& x, size_t begin, size_t end) {
    double sum = 0.0;
    for (size_t i = begin; i < end; ++i) sum += static_cast<double>(x[i]) * x[i];
    return sum;
}

inline double ratio_db(double num, double den) { return 10.0 * std::log10((num + 1e-9) / (den + 1e-9)); }

}  // namespace qz_test
