// What the kernel's tests share: one pseudo-random generator, one clamp to
// int16, one FNV-1a checksum, one zero-filled record block and the
// transform-size predicate. Integer-only where a test pins bits, so host and
// ARM make the same samples.
#pragma once

#include <stdint.h>

#include <cmath>
#include <memory>
#include <vector>

namespace qz_test {

// A 32-bit linear congruential generator (Numerical Recipes' constants).
struct Lcg {
    uint32_t seed;
    uint32_t step() { return seed = seed * 1664525u + 1013904223u; }
    // The top `bits` bits of the next value, centred: -2^(bits-1) ... 2^(bits-1) - 1.
    int32_t uniform(int bits) { return static_cast<int32_t>(step() >> (32 - bits)) - (1 << (bits - 1)); }
    // Uniform in [0, n).
    int32_t below(int32_t n) {
        return static_cast<int32_t>((static_cast<uint64_t>(step()) * static_cast<uint64_t>(n)) >> 32);
    }
    // Uniform in [-amplitude, amplitude].
    int32_t next(int32_t amplitude) { return below(2 * amplitude + 1) - amplitude; }
    std::vector<int16_t> frame(int32_t length, int32_t amplitude, int16_t offset = 0) {
        std::vector<int16_t> v(static_cast<size_t>(length));
        for (auto& x : v) x = static_cast<int16_t>(next(amplitude) + offset);
        return v;
    }
    // Roughly Gaussian (sum of four 16-bit uniforms), standard deviation sigma.
    double gaussian(double sigma) {
        double sum = 0.0;
        for (int k = 0; k < 4; ++k) sum += uniform(16);
        return sum * sigma / (32768.0 * std::sqrt(4.0 / 3.0));
    }
};

// Rounded to the nearest integer and held at the int16 limits.
inline int16_t clamp16(double v) {
    const double r = std::round(v);
    return static_cast<int16_t>(r > 32767.0 ? 32767.0 : (r < -32768.0 ? -32768.0 : r));
}

// FNV-1a, 32 bits: fnv1a16 takes one 16-bit value per step, fnv1a_bytes the
// two bytes of each sample, low byte first.
inline constexpr uint32_t FNV1A_OFFSET = 2166136261u;
inline uint32_t fnv1a16(uint32_t hash, uint32_t value16) { return (hash ^ (value16 & 0xffffu)) * 16777619u; }
inline uint32_t fnv1a_bytes(const std::vector<int16_t>& samples) {
    uint32_t hash = FNV1A_OFFSET;
    for (int16_t s : samples) {
        const uint16_t bits = static_cast<uint16_t>(s);
        hash = (hash ^ (bits & 0xffu)) * 16777619u;
        hash = (hash ^ (bits >> 8)) * 16777619u;
    }
    return hash;
}

// A zero-filled block holding exactly one record, on the heap so that
// AddressSanitizer sees its bounds.
template <typename Record>
struct Block {
    std::unique_ptr<unsigned char[]> bytes{new unsigned char[sizeof(Record)]()};
    Record* get() { return reinterpret_cast<Record*>(bytes.get()); }
    const Record* get() const { return reinterpret_cast<const Record*>(bytes.get()); }
    Record* operator->() { return get(); }
    Record& operator*() { return *get(); }
};

// A transform length the FFT takes: every prime factor at most 17, its
// largest radix.
inline bool transform_size_supported(int32_t n) {
    for (int32_t p = 2; p <= 17; ++p) {
        while (n % p == 0) n /= p;
    }
    return n == 1;
}

}  // namespace qz_test
