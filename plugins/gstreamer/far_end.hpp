// The far end as the probe element hands it to the processing element: the
// loudspeaker signal (mixed to one channel) at the probe's rate, placed by
// running time in a ring of fixed size.
//
// One probe writes and any number of processors read, from their own
// streaming threads, without a lock: each sample is a relaxed atomic and the
// end of what was written is published with release order. A reader asks
// for the samples of a running-time interval; what the probe has not
// written yet (the far end arriving late), or has already overwritten (more
// than the ring behind), reads as silence.
//
// Probes are found by name through a registry of the process (the one lock,
// taken only when an element starts or stops, never per buffer).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qzaec_gst {

class FarEnd {
public:
    // 2^18 samples: 5.4 s at 48 kHz, beyond the longest delay the processor
    // follows (2 s) with room for the branches' scheduling.
    static constexpr std::size_t kCapacity = std::size_t(1) << 18;

    FarEnd();

    // The probe's format; 0 before its caps are set. Any thread.
    void set_rate(int rate) { rate_.store(rate, std::memory_order_release); }
    int rate() const { return rate_.load(std::memory_order_acquire); }

    // Probe's streaming thread: samples from position `at` (samples of
    // running time at rate()). A position beyond the end fills the gap with
    // silence; one before it overwrites.
    void write(std::int64_t at, std::span<const float> samples);
    // Forgets everything written (a flush or a new segment start).
    void clear();

    // Any reader: the samples from position `at`; silence where nothing is
    // held. Returns how many came from the probe.
    std::size_t read(std::int64_t at, std::span<float> out) const;

    // Samples written so far (the end position), for tests and properties.
    std::int64_t end() const { return end_.load(std::memory_order_acquire); }

private:
    std::vector<std::atomic<float>> ring_;
    std::atomic<std::int64_t> begin_{0};  // the first position held
    std::atomic<std::int64_t> end_{0};    // one past the last position written
    std::atomic<bool> empty_{true};
    std::atomic<int> rate_{0};
};

// The registry. publish() makes the name known (a later probe of the same
// name replaces it); withdraw() forgets it if it still names that far end;
// find() by name, or the first published when name is empty.
void publish(const std::string& name, const std::shared_ptr<FarEnd>& far);
void withdraw(const std::string& name, const FarEnd* far);
std::shared_ptr<FarEnd> find(const std::string& name);

}  // namespace qzaec_gst
