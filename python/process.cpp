// qzaec.process(): a whole recording through qzaec::StreamProcessor
// (include/qzaec/stream.hpp) with the output lined up with the microphone.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "qzaec/stream.hpp"

namespace py = pybind11;

namespace {

constexpr const char* known_settings =
    "processing_rate, frame_ms, frame_length, tail_ms, filter_length, suppress, speech_detection, "
    "noise_attenuation_db, echo_attenuation_db, echo_attenuation_talk_db, delay, delay_ms, max_delay_ms, "
    "track_interval_s, resampler, band";

qzaec::StreamConfig stream_config(int32_t rate, const py::kwargs& settings) {
    qzaec::StreamConfig c;
    c.stream_rate = rate;
    c.processing_rate = 16000;
    c.speech_detection = true;
    for (const auto& [k, v] : settings) {
        const std::string key = py::str(k);
        if (key == "processing_rate") c.processing_rate = v.cast<int32_t>();
        else if (key == "frame_ms") c.frame_ms = v.cast<double>(), c.frame_length = 0;
        else if (key == "frame_length") c.frame_length = v.cast<int32_t>();
        else if (key == "tail_ms") c.tail_ms = v.cast<double>(), c.filter_length = 0;
        else if (key == "filter_length") c.filter_length = v.cast<int32_t>();
        else if (key == "suppress") c.suppress = v.cast<bool>();
        else if (key == "speech_detection") c.speech_detection = v.cast<bool>();
        else if (key == "noise_attenuation_db") c.noise_attenuation_db = v.cast<int32_t>();
        else if (key == "echo_attenuation_db") c.echo_attenuation_db = v.cast<int32_t>();
        else if (key == "echo_attenuation_talk_db") c.echo_attenuation_talk_db = v.cast<int32_t>();
        else if (key == "delay_ms") c.delay_ms = v.cast<double>();
        else if (key == "max_delay_ms") c.max_delay_ms = v.cast<double>();
        else if (key == "track_interval_s") c.track_interval_s = v.cast<double>();
        else if (key == "delay") {
            const std::string mode = py::str(v);
            if (mode == "track") c.delay_mode = qzaec::DelayMode::track;
            else if (mode == "fixed") c.delay_mode = qzaec::DelayMode::fixed;
            else throw py::value_error("qzaec.process: delay must be \"track\" or \"fixed\", not \"" + mode + "\"");
        } else if (key == "resampler") {
            const std::string q = py::str(v);
            if (q == "fastest") c.resampler_quality = qzaec::ResamplerQuality::fastest;
            else if (q == "medium") c.resampler_quality = qzaec::ResamplerQuality::medium;
            else if (q == "best") c.resampler_quality = qzaec::ResamplerQuality::best;
            else throw py::value_error("qzaec.process: resampler must be fastest, medium or best, not \"" + q + "\"");
        } else if (key == "band") {
            const std::string b = py::str(v);
            if (b == "full") c.band = qzaec::Band::full;
            else if (b == "lower") c.band = qzaec::Band::lower;
            else throw py::value_error("qzaec.process: band must be \"full\" or \"lower\", not \"" + b + "\"");
        } else {
            throw py::type_error("qzaec.process: unknown setting " + key + " (known: " + known_settings + ")");
        }
    }
    return c;
}

// Runs the samples through p in blocks of about one frame, so the speech
// flag can be read after each frame; then latency() samples of silence,
// so the output comes out whole and lined up with the microphone.
template <typename T>
void run(qzaec::StreamProcessor& p, const T* mic, const T* far, T* out, std::size_t n, std::size_t block,
         std::vector<uint8_t>& speech) {
    const std::size_t lag = p.latency();
    std::vector<T> tail_in(std::max(lag, block), T{}), scratch(std::max(lag, block));
    std::size_t written = 0;  // output samples placed (the first lag are dropped)
    std::uint64_t frames = 0;
    const auto step = [&](const T* m, const T* f, std::size_t count) {
        p.process(std::span<const T>(m, count), std::span<const T>(f, count), std::span<T>(scratch.data(), count));
        for (std::size_t i = 0; i < count; ++i, ++written) {
            if (written >= lag && written - lag < n) out[written - lag] = scratch[i];
        }
        for (; frames < p.frames(); ++frames) speech.push_back(p.speech() ? 1 : 0);
    };
    for (std::size_t at = 0; at < n; at += block) step(mic + at, far + at, std::min(block, n - at));
    for (std::size_t left = lag; left > 0;) {
        const std::size_t count = std::min(left, tail_in.size());
        step(tail_in.data(), tail_in.data(), count);
        left -= count;
    }
    // Flags of the frames made of the recording's own samples.
    const auto& c = p.config();
    const auto whole = static_cast<std::size_t>(uint64_t(n) * uint64_t(c.processing_rate) / uint64_t(c.stream_rate) /
                                                uint64_t(p.frame_length()));
    speech.resize(std::min(speech.size(), whole));
}

}  // namespace

void register_process(py::module_& m) {
    m.def(
        "_process",
        [](const py::array& mic, const py::array& far, int32_t rate, const py::kwargs& settings) {
            if (mic.ndim() != 1 || far.ndim() != 1) {
                throw py::type_error("qzaec.process: mic and far must be one-dimensional arrays (one channel)");
            }
            if (mic.size() != far.size()) {
                throw py::value_error("qzaec.process: mic holds " + std::to_string(mic.size()) + " samples, far " +
                                      std::to_string(far.size()));
            }
            const bool int16 = py::isinstance<py::array_t<int16_t>>(mic);
            if (int16 != py::isinstance<py::array_t<int16_t>>(far)) {
                throw py::type_error("qzaec.process: mic and far must both be int16 or both be float");
            }
            if (!int16 && (mic.dtype().kind() != 'f' || far.dtype().kind() != 'f')) {
                throw py::type_error("qzaec.process: samples must be int16 or float (full scale at +-1), got " +
                                     py::str(mic.dtype()).cast<std::string>() + " and " +
                                     py::str(far.dtype()).cast<std::string>());
            }
            qzaec::StreamProcessor p(stream_config(rate, settings));
            const auto n = static_cast<std::size_t>(mic.size());
            // About one frame of the processing rate per block, at the stream's rate.
            const auto block = static_cast<std::size_t>(
                std::max<int64_t>(1, (int64_t(p.frame_length()) * rate + p.config().processing_rate - 1) /
                                         p.config().processing_rate));
            std::vector<uint8_t> speech;
            py::array out;
            if (int16) {
                const auto m16 = py::array_t<int16_t, py::array::c_style>::ensure(mic);
                const auto f16 = py::array_t<int16_t, py::array::c_style>::ensure(far);
                py::array_t<int16_t> o(static_cast<py::ssize_t>(n));
                int16_t* dst = o.mutable_data();
                {
                    py::gil_scoped_release unlocked;
                    run(p, m16.data(), f16.data(), dst, n, block, speech);
                }
                out = o;
            } else {
                const auto m32 = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(mic);
                const auto f32 = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(far);
                py::array_t<float> o(static_cast<py::ssize_t>(n));
                float* dst = o.mutable_data();
                {
                    py::gil_scoped_release unlocked;
                    run(p, m32.data(), f32.data(), dst, n, block, speech);
                }
                out = o.attr("astype")(mic.dtype());
            }
            py::array_t<bool> flags(static_cast<py::ssize_t>(speech.size()));
            std::copy(speech.begin(), speech.end(), flags.mutable_data());
            const std::vector<int32_t> response = p.impulse_response();
            py::array_t<int32_t> path(static_cast<py::ssize_t>(response.size()));
            std::copy(response.begin(), response.end(), path.mutable_data());
            return py::make_tuple(out, flags, path, p.delay_ms(), p.latency());
        },
        py::arg("mic"), py::arg("far"), py::arg("rate"));
}
