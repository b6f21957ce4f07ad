// The per-frame calls of the C++ objects allocate nothing: every operator
// new of this program is counted while frames run. (The calls make no
// diagnostic report, which the tests' recording hooks would store.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "call_scene.h"
#include "qzaec/qzaec.hpp"

namespace {
bool counting = false;
int allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
    if (counting) ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(NoAllocation, PerFrameCalls) {
    qzaec::Chain chain({.frame_length = 64, .filter_length = 512}, {.noise_attenuation_db = -20});
    qzaec::Suppressor alone({.frame_length = 64});
    qz_api_test::CallScene scene(6u);
    std::vector<int16_t> mic(64), far(64), out(64);
    std::vector<int32_t> response(static_cast<size_t>(chain.canceller().response_length())), spectrum(64);
    counting = true;
    for (int32_t f = 0; f < 200; ++f) {
        scene.next(far, mic);
        chain.process(mic, far, out);
        chain.capture(mic, out);
        chain.playback(far);
        alone.update_estimates(mic);
        alone.run(mic);
    }
    chain.canceller().impulse_response(response);
    chain.suppressor().noise_spectrum(spectrum);
    chain.suppressor().power_spectrum(spectrum);
    chain.suppressor().speech_probability();
    chain.reset();
    counting = false;
    EXPECT_EQ(allocations, 0);
}

}  // namespace
