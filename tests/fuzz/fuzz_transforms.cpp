// The transforms on any data at every admissible size: the complex
// transform (1 to 256 points), the real transform in both directions, in
// packed and in bin form (N = 2 to 256), and the block-scaled transform,
// each in caller memory of exactly the plan's size. Every result must be
// the bits of the literal model (tests/fft/fft_reference.h), every input
// left unchanged (the scaled transform restores its input exactly), and a
// scaled forward and inverse transform of a block that cannot wrap must
// come back within the rounding budget, the rounding of the spectrum back
// to the block's scale taken at its worst.
#include <stdint.h>

#include "fft/kiss_fft.h"
#include "fft/kiss_fftr.h"
#include "fft/scaled_fft.h"
#include "fft_reference.h"
#include "fuzz_support.h"

namespace {

using namespace fft_test;
using qz_fuzz::exact;
using qz_fuzz::require;

// A plan at the end of caller memory of exactly the size it asks for.
template <typename Create>
std::vector<unsigned char> plan_memory(int32_t bytes, Create create) {
    std::vector<unsigned char> memory = exact<unsigned char>(bytes);
    int32_t count = bytes;
    require(create(memory.data(), &count) != nullptr && count == bytes);
    return memory;
}

// Data from the input, at one of a few scales so that small blocks and
// full-scale blocks are both common.
Block samples(FuzzedDataProvider& in, int32_t count) {
    const int32_t shift = in.ConsumeIntegralInRange<int32_t>(0, 15);
    Block x = exact<int16_t>(count);
    for (int16_t& v : x) v = static_cast<int16_t>(in.ConsumeIntegral<int16_t>() >> shift);
    return x;
}

void complex_transform(FuzzedDataProvider& in) {
    static const std::vector<int32_t> sizes = qz_fuzz::transform_lengths(1, 256, 1);
    const int32_t n = qz_fuzz::pick(in, sizes);
    const bool inverse = in.ConsumeBool();
    std::vector<unsigned char> memory = plan_memory(qz::fft_plan_bytes(n), [&](void* m, int32_t* c) {
        return qz::fft_plan_create(n, inverse ? 1 : 0, m, c);
    });
    const FftPlan* plan = reinterpret_cast<const FftPlan*>(memory.data());
    const Block data = samples(in, 2 * n);
    const CVec x = literal::pairs(data);
    const CVec before = x;
    CVec out = exact<Complex16>(n);
    qz::fft_transform(plan, x.data(), out.data());
    require(x == before);
    require(out == literal::transform(literal::make_plan(n, inverse), x));
}

void real_transform(FuzzedDataProvider& in) {
    static const std::vector<int32_t> halves = qz_fuzz::transform_lengths(1, 128, 1);
    const int32_t N = 2 * qz_fuzz::pick(in, halves);
    const bool inverse = in.ConsumeBool();
    std::vector<unsigned char> memory = plan_memory(qz::real_fft_plan_bytes(N), [&](void* m, int32_t* c) {
        return qz::real_fft_plan_create(N, inverse ? 1 : 0, m, c);
    });
    RealFftPlan* plan = reinterpret_cast<RealFftPlan*>(memory.data());
    const literal::RealPlan ref = literal::make_real_plan(N, inverse);
    const Block x = samples(in, N);
    const Block before = x;
    if (in.ConsumeBool()) {
        Block out = exact<int16_t>(N);
        if (inverse) {
            qz::real_fft_inverse_packed(plan, x.data(), out.data());
            require(out == literal::inverse_packed(ref, x));
        } else {
            qz::real_fft_forward_packed(plan, x.data(), out.data());
            require(out == literal::forward_packed(ref, x));
        }
    } else if (inverse) {
        CVec bins = literal::pairs(samples(in, N + 2));
        const CVec bins_before = bins;
        Block out = exact<int16_t>(N);
        qz::real_fft_inverse(plan, bins.data(), out.data());
        require(bins == bins_before);
        require(out == literal::inverse_bins(ref, bins));
    } else {
        CVec out = exact<Complex16>(N / 2 + 1);
        qz::real_fft_forward(plan, x.data(), out.data());
        require(out == literal::forward_bins(ref, x));
    }
    require(x == before);
}

// What half a unit in every value of a spectrum of N values can do to its
// packed inverse, per N.
double worst_rounding_back(int32_t N) {
    static std::vector<double> by_size(257, -1.0);
    double& e = by_size[static_cast<size_t>(N)];
    if (e < 0) e = noise::synthesis_worst_case(N, 0.5);
    return e;
}

void scaled_transform(FuzzedDataProvider& in) {
    static const std::vector<int32_t> halves = qz_fuzz::transform_lengths(1, 128, 1);
    const int32_t n = qz_fuzz::pick(in, halves), N = 2 * n;
    // Two slots of the plan's size rounded up to pointer alignment; the
    // inverse plan ends where the memory ends.
    const int32_t slot = (qz::real_fft_plan_bytes(N) + 7) & ~7;
    std::vector<unsigned char> memory = exact<unsigned char>(slot + qz::real_fft_plan_bytes(N));
    ScaledFft fft;
    qz::scaled_fft_init(&fft, N, memory.data(), slot);
    require(fft.forward_plan != nullptr && fft.inverse_plan != nullptr);
    const literal::RealPlan ref = literal::make_real_plan(N, false);

    Block x = samples(in, N);
    if (in.ConsumeBool()) {
        // A block that cannot wrap inside a stage: samples within half the
        // peak and one sample at the peak.
        const int32_t peak = in.ConsumeIntegralInRange<int32_t>(2, 16000);
        for (int16_t& v : x) v = static_cast<int16_t>(v % (peak / 2 + 1));
        x[in.ConsumeIntegralInRange<size_t>(0, x.size() - 1)] = static_cast<int16_t>(in.ConsumeBool() ? peak : -peak);
        const Block before = x;
        Block spectrum = exact<int16_t>(N), back = exact<int16_t>(N);
        int32_t shift = 0;
        literal::scaled_forward(ref, x, &shift);
        qz::scaled_fft_forward(&fft, x.data(), spectrum.data());
        require(x == before);
        qz::scaled_fft_inverse(&fft, spectrum.data(), back.data());
        // The spectrum is rounded back to the block's scale, each value
        // within half a unit. On random blocks these roundings are noise
        // (noise::scaled_forward), but a chosen block can make them all go
        // one way: a small peak over a background of 0 and -1 (N = 128,
        // peak 85, shift 8) has bins below one unit and nearly alike, every
        // real part rounds up to 1, and the inverse adds the N roundings at
        // the peak sample: 127 for 85, against a noise budget of 36. No
        // multiple of that budget is safe (a lone 125 at N = 256 comes back 125
        // off, against twice the budget, 102). So that rounding is
        // taken at its worst through the synthesis, and the transforms' own
        // roundings as noise.
        const std::vector<int32_t> stages = literal::factorise(n);
        const noise::Budget rt = noise::real_inverse(stages, noise::scaled_forward_unrounded(stages, shift));
        const double rounding_back = shift == 0 ? 0.0 : worst_rounding_back(N);
        require(exact::max_error(back, std::vector<double>(x.begin(), x.end())) <= noise::bound(rt, peak) + rounding_back);
        return;
    }
    const Block before = x;
    Block spectrum = exact<int16_t>(N);
    qz::scaled_fft_forward(&fft, x.data(), spectrum.data());
    require(x == before);
    require(spectrum == literal::scaled_forward(ref, x));
    if (in.ConsumeBool()) {
        const Block spectrum_before = spectrum;
        Block back = exact<int16_t>(N);
        qz::scaled_fft_inverse(&fft, spectrum.data(), back.data());
        require(spectrum == spectrum_before);
        require(back == literal::inverse_packed(literal::make_real_plan(N, true), spectrum));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    for (int32_t op = 0; op < 16 && in.remaining_bytes() > 0; ++op) {
        switch (in.ConsumeIntegralInRange<int32_t>(0, 2)) {
            case 0: complex_transform(in); break;
            case 1: real_transform(in); break;
            default: scaled_transform(in); break;
        }
    }
    return 0;
}
