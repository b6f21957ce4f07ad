/*
 * Keeps a probe's samples in a ring indexed by running-time position and lets readers look that
 * ring up by name. The writer stores samples first and then moves the held interval [begin, end),
 * which readers check for each position, so a position outside it yields zero. The registry holds
 * weak references, so a ring lives only as long as its shared owners.
 */
#include "far_end.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace qzaec_gst {

namespace {

// A reader keeps this far from the writer's end of the ring, so the slots
// it reads are not the ones being written next.
constexpr std::int64_t kGuard = FarEnd::kCapacity / 4;
// 262144 - 65536 = 196608 positions, about 4.1 s at 48 kHz.
constexpr std::int64_t kHeld = std::int64_t(FarEnd::kCapacity) - kGuard;

struct Registry {
    std::mutex lock;
    std::vector<std::pair<std::string, std::weak_ptr<FarEnd>>> entries;  // in publishing order
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

FarEnd::FarEnd() : ring_(kCapacity) {
    for (auto& s : ring_) s.store(0.0f, std::memory_order_relaxed);
}

void FarEnd::write(std::int64_t at, std::span<const float> samples) {
    const std::int64_t n = static_cast<std::int64_t>(samples.size());
    const std::size_t mask = kCapacity - 1;
    std::int64_t begin = begin_.load(std::memory_order_relaxed);
    std::int64_t end = end_.load(std::memory_order_relaxed);
    // With end at 1000, a write at 197608 restarts the interval there; one at 197607 still
    // zero-fills the 196607 positions between.
    if (empty_.load(std::memory_order_relaxed) || at >= end + kHeld || at + n <= end - kHeld) {
        // The first samples, or so far from the last that nothing held is near.
        begin = end = at;
        empty_.store(false, std::memory_order_relaxed);
    }
    // Slots in the gap still hold samples from an earlier lap, so they must be zeroed before end
    // passes them.
    for (std::int64_t p = end; p < at; ++p) ring_[static_cast<std::size_t>(p) & mask].store(0.0f, std::memory_order_relaxed);
    for (std::int64_t i = 0; i < n; ++i) {
        ring_[static_cast<std::size_t>(at + i) & mask].store(samples[static_cast<std::size_t>(i)], std::memory_order_relaxed);
    }
    end = std::max(end, at + n);
    begin = std::max(std::min(begin, at), end - kHeld);
    begin_.store(begin, std::memory_order_release);
    end_.store(end, std::memory_order_release);
}

void FarEnd::clear() {
    // The ring keeps its old samples; the empty interval hides them, and this flag makes the next
    // write restart at its own position.
    empty_.store(true, std::memory_order_relaxed);
    begin_.store(0, std::memory_order_release);
    end_.store(0, std::memory_order_release);
}

std::size_t FarEnd::read(std::int64_t at, std::span<float> out) const {
    const std::int64_t end = end_.load(std::memory_order_acquire);
    const std::int64_t begin = std::max(begin_.load(std::memory_order_acquire), end - kHeld);
    const std::size_t mask = kCapacity - 1;
    std::size_t got = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::int64_t p = at + static_cast<std::int64_t>(i);
        if (p >= begin && p < end) {
            out[i] = ring_[static_cast<std::size_t>(p) & mask].load(std::memory_order_relaxed);
            // Zeros that filled a gap lie inside the interval and count too.
            ++got;
        } else {
            out[i] = 0.0f;
        }
    }
    return got;
}

void publish(const std::string& name, const std::shared_ptr<FarEnd>& far) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    // A republished name moves to the back, which changes what an empty name finds.
    std::erase_if(r.entries, [&](const auto& e) { return e.first == name || e.second.expired(); });
    r.entries.emplace_back(name, far);
}

void withdraw(const std::string& name, const FarEnd* far) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    std::erase_if(r.entries, [&](const auto& e) {
        const auto held = e.second.lock();
        // Comparing the pointer keeps a stopping probe from removing a later one that took its
        // name.
        return !held || (e.first == name && held.get() == far);
    });
}

std::shared_ptr<FarEnd> find(const std::string& name) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    for (const auto& [n, weak] : r.entries) {
        if (name.empty() || n == name) {
            if (auto far = weak.lock()) return far;
        }
    }
    return nullptr;
}

}  // namespace qzaec_gst
