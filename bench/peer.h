// The peer library the benchmarks measure against: Debian's
// webrtc-audio-processing 0.3, used only as a library (its public API), one
// object per run: echo cancellation (the full canceller, or the mobile one)
// plus noise suppression, on 10 ms frames of one channel.
#pragma once

#include <stdint.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "webrtc/modules/audio_processing/include/audio_processing.h"
#include "webrtc/modules/interface/module_common_types.h"

namespace qzbench {

enum class PeerMode { aec_ns, aecm_ns };

inline PeerMode peer_mode(const std::string& name) {
    if (name == "aec") return PeerMode::aec_ns;
    if (name == "aecm") return PeerMode::aecm_ns;
    throw std::invalid_argument("peer mode is aec or aecm, not " + name);
}

class Peer {
public:
    // stream_delay_ms: how late the echo is, as the peer's delay hint.
    Peer(PeerMode mode, int rate, int stream_delay_ms = 0)
        : apm_(webrtc::AudioProcessing::Create()), frame_length_(rate / 100), stream_delay_ms_(stream_delay_ms) {
        if (!apm_) throw std::runtime_error("peer: cannot create the processing object");
        // The 16-bit interface wants the input, output and loudspeaker rates equal.
        bool ok = apm_->Initialize(rate, rate, rate, webrtc::AudioProcessing::kMono, webrtc::AudioProcessing::kMono,
                                   webrtc::AudioProcessing::kMono) == 0;
        if (mode == PeerMode::aec_ns) {
            ok = ok && apm_->echo_cancellation()->enable_drift_compensation(false) == 0;
            ok = ok && apm_->echo_cancellation()->Enable(true) == 0;
        } else {
            ok = ok && apm_->echo_control_mobile()->set_routing_mode(webrtc::EchoControlMobile::kSpeakerphone) == 0;
            ok = ok && apm_->echo_control_mobile()->Enable(true) == 0;
        }
        ok = ok && apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate) == 0;
        ok = ok && apm_->noise_suppression()->Enable(true) == 0;
        if (!ok) throw std::runtime_error("peer: cannot configure the processing object");
        for (webrtc::AudioFrame* f : {&far_, &near_}) {
            f->sample_rate_hz_ = rate;
            f->num_channels_ = 1;
            f->samples_per_channel_ = static_cast<size_t>(frame_length_);
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    int frame_length() const { return frame_length_; }

    // One 10 ms frame: the loudspeaker signal, then the microphone's, which
    // is processed in place into out.
    void process(const int16_t* far, const int16_t* mic, int16_t* out) {
        for (int i = 0; i < frame_length_; ++i) far_.data_[i] = far[i];
        for (int i = 0; i < frame_length_; ++i) near_.data_[i] = mic[i];
        int error = apm_->AnalyzeReverseStream(&far_);
        if (error == 0) error = apm_->set_stream_delay_ms(stream_delay_ms_);
        if (error == 0) error = apm_->ProcessStream(&near_);
        if (error != 0) throw std::runtime_error("peer: processing failed with error " + std::to_string(error));
        for (int i = 0; i < frame_length_; ++i) out[i] = near_.data_[i];
    }

private:
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    int frame_length_;
    int stream_delay_ms_;
    webrtc::AudioFrame far_, near_;
};

}  // namespace qzbench
