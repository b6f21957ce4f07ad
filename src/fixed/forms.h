// The register forms of the library's kernels: which form of each family
// runs on this build, written here and nowhere else.
//
// A family is a set of kernels written once over a register form. Its
// scalar form (one value, on the primitives of fixed/primitives.h) is the
// reference, compiled on every build; each other form gives the scalar
// form's bits, and the tests compare it with the scalar form on every
// build that can run it. The forms are named for the instruction set they
// use:
//   Scalar  the reference (plain C-style arithmetic);
//   Armv6   two 16-bit values to a 32-bit word on the ARMv6 lane,
//           saturation and halfword-multiply instructions (SADD16, SMLAD,
//           SSAT, SMULWB, PKHBT, ...), emulated off ARM so that the host
//           runs and compares it too;
//   Neon    four values to a 128-bit register (ARMv7-A with NEON);
//   Sse2    four values to a 128-bit register (the x86-64 baseline);
//   Avx2    eight values to a 256-bit register (x86-64-v3).
// The families' headers define the forms; the table at the end of this
// header names, for each build, the form of each family the library runs
// (its row):
//   FFT stages, one value a register   fft_kernels::ValueLanes
//                                      (fft/register_forms.h)
//   FFT stages, several values         fft_kernels::VectorLanes
//                                      (fft/vector_forms.h)
//   FFT radix-4 stages whose columns   fft_kernels::WideLanes
//     come eight or more in a row      (fft/vector_forms.h)
//   block peak                         peak_lanes::VectorLanes
//                                      (fft/scaled_fft.cpp)
//   canceller bins: filters, gradient, bin_lanes::VectorLanes
//     powers, energies, inner products (canceller/bin_lanes.h)
//   DC notch                           bin_lanes::NotchLanes
//   frame loops                        frame_loops::ARMV6_LOOPS
//                                      (canceller/frame_loops.h)
//   frame recursions, weight update    frame_loops::ARMV6_RECURSIONS
//   gradient added as made             bin_lanes::GRADIENT_IN_PLACE
//                                      (canceller/kernels.cpp)
//   power loops                        power_lanes::VectorLanes
//                                      (fixed/power_lanes.h)
//   gain loops                         gain_lanes::VectorLanes
//                                      (suppressor/gain_lanes.h)
//   sample pairs                       sample_pairs::ARMV6_PAIRS
//                                      (fixed/sample_pairs.h)
// A bool family has two forms, Scalar (false) and Armv6 (true).
//
// The scalar row is the build configured with -DQZ_FORMS=scalar (which
// defines QZ_FORMS_SCALAR), for bisecting a form, and the wrap census
// (QZ_WRAP_CENSUS), which counts the scalar primitives. A form for a new
// instruction set is one struct in each family's header and one row of the
// table (its name, if the set is new, once in QZ_FORMS_NAMES); the
// family's test compares it with the scalar form once it is in the test's
// list of forms (README, "Adding a register form").
#pragma once

#include <stdint.h>

// --- The instruction sets of the target, detected once --------------------
// What the target can run; the forms that need an instruction set are
// compiled where it has it (and tested there) whether the table picks them
// or not.

#if defined(__arm__)
#define QZ_ISA_ARM 1
#else
#define QZ_ISA_ARM 0
#endif

#if defined(__ARM_FEATURE_SIMD32) && __ARM_FEATURE_SIMD32 && defined(__ARM_FEATURE_DSP)
#define QZ_ISA_ARMV6 1
#else
#define QZ_ISA_ARMV6 0
#endif

#if defined(__ARM_NEON)
#define QZ_ISA_NEON 1
#else
#define QZ_ISA_NEON 0
#endif

#if defined(__SSE2__)
#define QZ_ISA_SSE2 1
#else
#define QZ_ISA_SSE2 0
#endif

#if defined(__SSSE3__)
#define QZ_ISA_SSSE3 1
#else
#define QZ_ISA_SSSE3 0
#endif

#if defined(__SSE4_1__)
#define QZ_ISA_SSE4_1 1
#else
#define QZ_ISA_SSE4_1 0
#endif

#if defined(__AVX2__)
#define QZ_ISA_AVX2 1
#else
#define QZ_ISA_AVX2 0
#endif

// --- The build's row --------------------------------------------------------

#if defined(QZ_FORMS_SCALAR) || defined(QZ_WRAP_CENSUS)
#define QZ_FORMS_BUILD_SCALAR 1
#elif QZ_ISA_NEON
#define QZ_FORMS_BUILD_NEON 1
#elif QZ_ISA_ARMV6
#define QZ_FORMS_BUILD_ARMV6 1
#elif QZ_ISA_AVX2
#define QZ_FORMS_BUILD_AVX2 1
#elif QZ_ISA_SSE2
#define QZ_FORMS_BUILD_SSE2 1
#else
#define QZ_FORMS_BUILD_SCALAR 1
#endif

namespace qz {

// The forms' names, the same in every family (each family's header defines
// those it has): a new instruction set adds its name here once.
#define QZ_FORMS_NAMES \
    struct ScalarLanes;  \
    struct Armv6Lanes;   \
    struct NeonLanes;    \
    struct Sse2Lanes;    \
    struct Avx2Lanes;
namespace fft_kernels { QZ_FORMS_NAMES }
namespace peak_lanes { QZ_FORMS_NAMES }
namespace bin_lanes { QZ_FORMS_NAMES }
namespace power_lanes { QZ_FORMS_NAMES }
namespace gain_lanes { QZ_FORMS_NAMES }
#undef QZ_FORMS_NAMES

// --- The table: each build's form of each family ------------------------------

// clang-format off
#define QZ_FORMS_ROW(fft_value, fft_vector, fft_wide, peak, bins, notch, frame_loops_, recursions, in_place,    \
                     power, gain, pairs)                                                                       \
    namespace fft_kernels {                                                                                    \
    using ValueLanes = fft_value##Lanes;                                                                       \
    using VectorLanes = fft_vector##Lanes;                                                                     \
    using WideLanes = fft_wide##Lanes;                                                                         \
    }                                                                                                          \
    namespace peak_lanes { using VectorLanes = peak##Lanes; }                                                  \
    namespace bin_lanes {                                                                                      \
    using VectorLanes = bins##Lanes; using NotchLanes = notch##Lanes;                                          \
    inline constexpr bool GRADIENT_IN_PLACE = in_place;                                                        \
    }                                                                                                          \
    namespace frame_loops {                                                                                    \
    inline constexpr bool ARMV6_LOOPS = QZ_FORMS_ARMV6_##frame_loops_;                                         \
    inline constexpr bool ARMV6_RECURSIONS = QZ_FORMS_ARMV6_##recursions;                                      \
    }                                                                                                          \
    namespace power_lanes { using VectorLanes = power##Lanes; }                                                \
    namespace gain_lanes { using VectorLanes = gain##Lanes; }                                                  \
    namespace sample_pairs { inline constexpr bool ARMV6_PAIRS = QZ_FORMS_ARMV6_##pairs; }
#define QZ_FORMS_ARMV6_Scalar false
#define QZ_FORMS_ARMV6_Armv6 true

// QZ_FORMS_VECTOR is 1 where the bin, power and gain families run a form
// other than the scalar one (both are then instantiated for the tests).
//            FFT     FFT     FFT     block   canceller DC      frame   frame       gradient power  gain   sample
//            value   vector  wide    peak    bins      notch   loops   recursions  in place loops  loops  pairs
#if QZ_FORMS_BUILD_NEON
#define QZ_FORMS_VECTOR 1
QZ_FORMS_ROW( Armv6,  Neon,   Neon,   Neon,   Neon,     Armv6,  Scalar, Armv6,      true,    Neon,  Neon,  Scalar)
#elif QZ_FORMS_BUILD_ARMV6
#define QZ_FORMS_VECTOR 1
QZ_FORMS_ROW( Armv6,  Armv6,  Armv6,  Armv6,  Armv6,    Armv6,  Armv6,  Armv6,      true,    Armv6, Armv6, Armv6)
#elif QZ_FORMS_BUILD_AVX2
#define QZ_FORMS_VECTOR 1
QZ_FORMS_ROW( Scalar, Sse2,   Avx2,   Scalar, Avx2,     Scalar, Scalar, Scalar,     true,    Avx2,  Avx2,  Scalar)
#elif QZ_FORMS_BUILD_SSE2
#define QZ_FORMS_VECTOR 1
QZ_FORMS_ROW( Scalar, Sse2,   Sse2,   Scalar, Sse2,     Scalar, Scalar, Scalar,     false,   Sse2,  Sse2,  Scalar)
#else
#define QZ_FORMS_VECTOR 0
QZ_FORMS_ROW( Scalar, Scalar, Scalar, Scalar, Scalar,   Scalar, Scalar, Scalar,     false,   Scalar, Scalar, Scalar)
#endif
// clang-format on
#undef QZ_FORMS_ROW
#undef QZ_FORMS_ARMV6_Scalar
#undef QZ_FORMS_ARMV6_Armv6

// --- The loop over a family's forms ------------------------------------------

// body.template operator()<L>(i) over begin ... end - 1: groups of
// Vector::LANES values with L = Vector while they fit, then the rest one at
// a time with L = Scalar (a form of one lane takes every value itself). With
// Vector = Scalar it is the reference loop.
template <class Vector, class Scalar, class Body>
inline void for_groups(int32_t begin, int32_t end, Body&& body) {
    int32_t i = begin;
    if constexpr (Vector::LANES > 1) {
        for (; i + Vector::LANES <= end; i += Vector::LANES) body.template operator()<Vector>(i);
        for (; i < end; ++i) body.template operator()<Scalar>(i);
    } else {
        for (; i < end; ++i) body.template operator()<Vector>(i);
    }
}

}  // namespace qz
