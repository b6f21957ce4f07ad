// The state records are part of the ABI that callers compile against: their
// sizes, alignments and a few landmark offsets are pinned here for both
// targets, so that an accidental layout change fails.
#include <stddef.h>

#include <gtest/gtest.h>

#include "qzAECKernel.h"

namespace {

// Compares the compiler's sizes, alignments and field offsets of the state records with constants
// chosen by pointer width. One set of expected values is compiled in, and the first two tests read
// it, while the third checks field order and the few offsets that are the same on both targets.
// The checks are non-fatal, so one run reports each mismatch in a test.
struct Layout {
    size_t canceller_size, canceller_align, suppressor_size, suppressor_align;
    size_t canceller_transform, canceller_transform_memory, canceller_capture_started;
    size_t suppressor_linked_canceller, suppressor_transform_memory, suppressor_normalise_shift;
};

#if UINTPTR_MAX == 0xffffffffu
constexpr Layout EXPECTED{31396, 4, 14680, 4, 26492, 26524, 31392, 1588, 10556, 14676};
#else
// Values are matched to Layout's members by position, and since all are size_t, a swapped pair
// would still compile. Pointer alignment moves fields here: the canceller's transform goes from
// 26492 to 26496, the next multiple of 8.
constexpr Layout EXPECTED{31416, 8, 14712, 8, 26496, 26544, 31412, 1592, 10568, 14704};
#endif

TEST(RecordLayout, SizesAndAlignmentsArePinned) {
    EXPECT_EQ(sizeof(CancellerState), EXPECTED.canceller_size);
    EXPECT_EQ(alignof(CancellerState), EXPECTED.canceller_align);
    EXPECT_EQ(sizeof(SuppressorState), EXPECTED.suppressor_size);
    EXPECT_EQ(alignof(SuppressorState), EXPECTED.suppressor_align);
    EXPECT_EQ(sizeof(PseudoFloat), 4u);
    EXPECT_EQ(sizeof(CriticalBandBank), 1544u);
    // Three pointer-sized words: 12 bytes on the 32-bit target, 24 on the 64-bit one.
    EXPECT_EQ(sizeof(ScaledFft), 3 * sizeof(void*));
}

TEST(RecordLayout, LandmarkOffsetsArePinned) {
    EXPECT_EQ(offsetof(CancellerState, transform), EXPECTED.canceller_transform);
    EXPECT_EQ(offsetof(CancellerState, transform_memory), EXPECTED.canceller_transform_memory);
    EXPECT_EQ(offsetof(CancellerState, capture_started), EXPECTED.canceller_capture_started);
    EXPECT_EQ(offsetof(SuppressorState, linked_canceller), EXPECTED.suppressor_linked_canceller);
    EXPECT_EQ(offsetof(SuppressorState, transform_memory), EXPECTED.suppressor_transform_memory);
    EXPECT_EQ(offsetof(SuppressorState, normalise_shift), EXPECTED.suppressor_normalise_shift);
    // Plans hold pointers: their memory is pointer-aligned inside the block.
    EXPECT_EQ(offsetof(CancellerState, transform_memory) % alignof(void*), 0u);
    EXPECT_EQ(offsetof(SuppressorState, transform_memory) % alignof(void*), 0u);
}

TEST(RecordLayout, FieldsComeInTheirOrder) {
    EXPECT_EQ(offsetof(CancellerState, frame_length), 0u);
    // The less-than checks fix only relative order, so they still hold when a field between the
    // two grows.
    EXPECT_LT(offsetof(CancellerState, leak_ratio), offsetof(CancellerState, error_time));
    EXPECT_LT(offsetof(CancellerState, fixed_weights), offsetof(CancellerState, diff_avg_fast));
    EXPECT_LT(offsetof(CancellerState, dc_filter_state), offsetof(CancellerState, transform_memory));
    EXPECT_LT(offsetof(CancellerState, playback_queue), offsetof(CancellerState, playback_fill));
    EXPECT_EQ(offsetof(SuppressorState, frame_length), 0u);
    EXPECT_EQ(offsetof(SuppressorState, bands), 16u);
    EXPECT_LT(offsetof(SuppressorState, minimum_age), offsetof(SuppressorState, transform));
}

}  // namespace
