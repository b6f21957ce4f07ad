// Shared by the frame, adaptation and end-to-end tests of the canceller: a
// canceller in a zero-filled block, and integer noise that is the same on
// every build.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include "canceller/canceller.h"
#include "test_support.h"

namespace qz_test {

inline std::unique_ptr<CancellerState> make_canceller(int32_t frame_length, int32_t filter_length) {
    auto state = std::make_unique<CancellerState>();
    qz::canceller_init(state.get(), frame_length, filter_length);
    return state;
}

// The canceller tests' name for the shared generator.
using Noise = Lcg;

}  // namespace qz_test
