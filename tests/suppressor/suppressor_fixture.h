// Test-side helpers for the suppressor's per-frame tests: noise frames and
// energy ratios (blocks, the generator and the clamp: test_support.h).
#pragma once

#include <stdint.h>

#include <cmath>
#include <memory>
#include <vector>

#include "qzAECKernel.h"
#include "test_support.h"

namespace qz_test {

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
