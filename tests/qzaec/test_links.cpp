// The link rule of qzaec.hpp: a suppressor never keeps a pointer to a freed
// canceller block (the host tree runs this under AddressSanitizer, with the
// library's own code instrumented), links follow moved objects, and a
// moved chain computes what an unmoved one does.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "call_scene.h"
#include "qzaec/qzaec.hpp"

namespace {

using qz_api_test::CallScene;

// The canceller the suppressor's block links to, as the library sees it.
CancellerState* kernel_link(qzaec::Suppressor& s) {
    CancellerState* linked = nullptr;
    Aec32DB096B_35F0_48c7_B2F9_66DB04A561FE(s.state(), SUPPRESSOR_GET_LINKED_CANCELLER, &linked);
    return linked;
}

// Runs frames of a call through a canceller (when given) and a suppressor.
void run_frames(qzaec::Canceller* c, qzaec::Suppressor& s, CallScene& scene, int32_t frames) {
    const size_t l = static_cast<size_t>(s.frame_length());
    std::vector<int16_t> mic(l), far(l), out(l);
    for (int32_t f = 0; f < frames; ++f) {
        scene.next(far, mic);
        if (c) {
            c->process(mic, far, out);
        } else {
            std::copy(mic.begin(), mic.end(), out.begin());
        }
        s.run(out);
    }
}

TEST(Links, SuppressorOutlivingItsCancellerIsUnlinked) {
    qzaec::Suppressor s({.frame_length = 64});
    CallScene scene(1u);
    {
        qzaec::Canceller c({.frame_length = 64, .filter_length = 256});
        s.link(c);
        EXPECT_EQ(s.linked(), &c);
        EXPECT_EQ(kernel_link(s), c.state());
        run_frames(&c, s, scene, 20);
    }
    EXPECT_EQ(s.linked(), nullptr);
    EXPECT_EQ(kernel_link(s), nullptr);
    run_frames(nullptr, s, scene, 20);  // would read the freed block if still linked
    EXPECT_EQ(s.residual_echo_spectrum(), std::vector<int32_t>(64, 0));
}

TEST(Links, AssigningOverALinkedCancellerUnlinks) {
    qzaec::Suppressor s({.frame_length = 64});
    qzaec::Canceller c({.frame_length = 64, .filter_length = 64});
    s.link(c);
    c = qzaec::Canceller({.frame_length = 64, .filter_length = 128});
    EXPECT_EQ(s.linked(), nullptr);
    EXPECT_EQ(kernel_link(s), nullptr);
    CallScene scene(2u);
    run_frames(&c, s, scene, 10);
}

TEST(Links, SeveralSuppressorsOnOneCanceller) {
    std::optional<qzaec::Canceller> c(std::in_place, qzaec::CancellerConfig{.frame_length = 32, .filter_length = 64});
    qzaec::Suppressor a({.frame_length = 32}), b({.frame_length = 32});
    std::optional<qzaec::Suppressor> middle(std::in_place, qzaec::SuppressorConfig{.frame_length = 32});
    a.link(*c);
    middle->link(*c);
    b.link(*c);
    middle.reset();  // leaves the list from the middle
    b.link(*c);      // linking again to the same canceller changes nothing
    EXPECT_EQ(a.linked(), &*c);
    EXPECT_EQ(b.linked(), &*c);
    CallScene scene(4u);
    run_frames(&*c, a, scene, 5);
    run_frames(&*c, b, scene, 5);
    c.reset();
    EXPECT_EQ(a.linked(), nullptr);
    EXPECT_EQ(b.linked(), nullptr);
    EXPECT_EQ(kernel_link(a), nullptr);
    EXPECT_EQ(kernel_link(b), nullptr);
    run_frames(nullptr, a, scene, 5);
    run_frames(nullptr, b, scene, 5);
}

TEST(Links, LinksFollowMovedObjects) {
    qzaec::Canceller c({.frame_length = 64, .filter_length = 256});
    qzaec::Suppressor s({.frame_length = 64});
    s.link(c);
    CancellerState* block = c.state();
    qzaec::Canceller c2(std::move(c));
    EXPECT_EQ(c2.state(), block);  // the block did not move
    EXPECT_EQ(s.linked(), &c2);
    qzaec::Suppressor s2(std::move(s));
    EXPECT_EQ(s2.linked(), &c2);
    EXPECT_EQ(s.linked(), nullptr);
    EXPECT_EQ(kernel_link(s2), block);
    s2.unlink();
    EXPECT_EQ(kernel_link(s2), nullptr);
    s2.link(c2);
    qzaec::Suppressor other({.frame_length = 64});
    other = std::move(s2);
    EXPECT_EQ(other.linked(), &c2);
    qzaec::Canceller c3;  // 128-sample frames
    EXPECT_THROW(other.link(c3), std::invalid_argument);
    EXPECT_EQ(other.linked(), &c2);  // a refused link keeps the old one
}

// A chain moved back and forth (construction, then assignment over a fresh
// linked chain) gives the output of one that stays.
TEST(Links, MovedChainsComputeWhatAnUnmovedOneDoes) {
    const qzaec::CancellerConfig config{.frame_length = 80, .filter_length = 320};
    qzaec::Chain still(config);
    std::optional<qzaec::Chain> moving(std::in_place, config), spare;
    CallScene scene(9u);
    std::vector<int16_t> mic(80), far(80), out_still(80), out_moving(80);
    int32_t echo_frames = 0;
    for (int32_t f = 0; f < 300; ++f) {
        scene.next(far, mic);
        if (f % 30 == 29) {
            spare.emplace(std::move(*moving));
            moving.emplace(config);
            *moving = std::move(*spare);
            spare.reset();
        }
        ASSERT_EQ(still.process(mic, far, out_still), moving->process(mic, far, out_moving));
        ASSERT_EQ(out_still, out_moving) << "frame " << f;
        ASSERT_EQ(moving->suppressor().linked(), &moving->canceller());
        const std::vector<int32_t> residual = still.suppressor().residual_echo_spectrum();
        ASSERT_EQ(residual, moving->suppressor().residual_echo_spectrum());
        echo_frames += residual != std::vector<int32_t>(80, 0);
    }
    EXPECT_GT(echo_frames, 100);  // the link is in use
}

}  // namespace
