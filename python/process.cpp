// qzaec.process(): a whole recording through qzaec::StreamProcessor
// (include/qzaec/stream.hpp) with the output lined up with the microphone.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qzaec/delay_estimator.hpp"
#include "qzaec/settings.hpp"
#include "qzaec/stream.hpp"

namespace py = pybind11;

namespace {

// "processing_rate, frame_ms, ...": the table's names.
std::string known_settings() {
    // The separator goes in front of a name only once out holds something, so the list neither
    // starts nor ends with a comma.
    std::string out;
    for (const qzaec::Setting& s : qzaec::stream_settings()) out += (out.empty() ? "" : ", ") + std::string(s.name);
    return out;
}

// The settings' values, checked for their Python type (TypeError) and for
// the range of the C++ type they go into (ValueError); the C++ layer then
// checks the ranges of the settings themselves.
[[noreturn]] void wrong_type(const std::string& key, py::handle v, const char* wanted) {
    // Gives the type's name as well as the value's repr, so 1.5 passed for an integer setting ends
    // in "not float (1.5)".
    throw py::type_error("qzaec.process: " + key + " must be " + wanted + ", not " +
                         py::str(py::type::handle_of(v).attr("__name__")).cast<std::string>() + " (" +
                         py::repr(v).cast<std::string>() + ")");
}

// Python's bool is a subclass of int and would pass PyIndex_Check as 0 or 1, so the number
// checkers ask here first. numpy's bool_ is a separate type that py::bool_ does not match, hence
// the second test.
bool is_text_or_bool(py::handle v) {
    return py::isinstance<py::str>(v) || py::isinstance<py::bytes>(v) || py::isinstance<py::bool_>(v) ||
           py::isinstance(v, py::module_::import("numpy").attr("bool_"));
}

// Takes whatever supports __index__, such as Python's int and numpy's integers. A float has no
// __index__ and is refused, even 3.0, rather than cut to an integer.
int32_t int_setting(const std::string& key, py::handle v, const char* unit) {
    if (is_text_or_bool(v) || !PyIndex_Check(v.ptr())) wrong_type(key, v, (std::string("an integer (") + unit + ")").c_str());
    // PyNumber_Index returns a new reference; stealing it hands that reference to i, which
    // releases it.
    const py::int_ i = py::reinterpret_steal<py::int_>(PyNumber_Index(v.ptr()));
    int overflow = 0;
    // For a value beyond long long this returns -1 and sets overflow, without raising. The -1
    // alone would pass the range test below, so overflow has to be tested too: 2**70 is caught by
    // the flag, 2**40 by the comparison with INT32_MAX.
    const long long x = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow || x < INT32_MIN || x > INT32_MAX) {
        throw py::value_error("qzaec.process: " + key + " " + py::repr(i).cast<std::string>() +
                              " is far outside its range (" + unit + ")");
    }
    return static_cast<int32_t>(x);
}

// Integers are welcome here as well as floats, and so is an object with __float__; text and bools
// are turned away first.
double number_setting(const std::string& key, py::handle v, const char* unit) {
    if (is_text_or_bool(v) || !(PyFloat_Check(v.ptr()) || PyIndex_Check(v.ptr()) ||
                                py::hasattr(v, "__float__"))) {
        wrong_type(key, v, (std::string("a number (") + unit + ")").c_str());
    }
    const double x = v.cast<double>();
    // NaN and the infinities are genuine Python floats, so the type test lets them through and
    // they need this test of their own.
    if (!std::isfinite(x)) {
        throw py::value_error("qzaec.process: " + key + " " + py::repr(v).cast<std::string>() +
                              " is not a finite number (" + unit + ")");
    }
    return x;
}

// Strict on purpose of the type: 0, 1 and None raise TypeError instead of being read by their
// truth value.
bool bool_setting(const std::string& key, py::handle v) {
    if (!py::isinstance<py::bool_>(v) && !py::isinstance(v, py::module_::import("numpy").attr("bool_"))) {
        wrong_type(key, v, "True or False");
    }
    return py::cast<bool>(v);
}

// Checks the type alone; choices serves only to word the error message.
std::string text_setting(const std::string& key, py::handle v, const char* choices) {
    if (!py::isinstance<py::str>(v)) wrong_type(key, v, (std::string("a string: ") + choices).c_str());
    return v.cast<std::string>();
}

// The rate: an integer, or a float holding a whole number of Hz.
int32_t rate_setting(py::handle v) {
    // numpy's float32 is not a subclass of Python's float, so PyFloat_Check misses it and the test
    // against numpy's floating is needed.
    if (PyFloat_Check(v.ptr()) || py::isinstance(v, py::module_::import("numpy").attr("floating"))) {
        const double x = v.cast<double>();
        if (!(std::isfinite(x) && x == std::floor(x))) {
            throw py::value_error("qzaec.process: rate " + py::repr(v).cast<std::string>() +
                                  " is not a whole number of Hz");
        }
        // Converting a double outside long long's range is undefined, so x is clamped first. The
        // limit of 1e12 is still far above INT32_MAX, so a rate of 1e300 becomes 1e12 and
        // int_setting refuses it, while 48000.0 passes as 48000.
        return int_setting("rate", py::int_(static_cast<long long>(std::clamp(x, -1e12, 1e12))), "Hz");
    }
    return int_setting("rate", v, "Hz");
}

// Float samples that are not numbers would come out as loud noise.
void require_finite(const char* name, const float* x, std::size_t n, int32_t rate) {
    // Stops at the first bad sample and names its index and time: sample 24000 at 48000 Hz is
    // reported as 0.500 s. The rate is the divisor, so it must not be zero.
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(x[i])) {
            char at[64];
            std::snprintf(at, sizeof at, "%.3f", double(i) / rate);
            throw py::value_error(std::string("qzaec.process: ") + name + "[" + std::to_string(i) + "] (" + at +
                                  " s) is " + (std::isnan(x[i]) ? "NaN" : "infinite") +
                                  ": samples must be finite numbers");
        }
    }
}

// Each value checked for its Python type here, then for its range by the
// C++ layer's settings table (qzaec/settings.hpp), as the plugin's and the
// tool's are.
// *scan: delay "auto" (the default), the delay and drift to be found over
// the whole recording before tracking starts from them.
qzaec::StreamConfig stream_config(int32_t rate, const py::kwargs& settings, bool* scan) {
    // The defaults are set before the loop over the keywords, so a keyword given by the caller
    // replaces them.
    qzaec::StreamConfig c;
    c.stream_rate = qzaec::check_stream_rate(rate, "rate");
    c.processing_rate = 16000;
    c.speech_detection = true;
    c.delay_mode = qzaec::DelayMode::track;
    *scan = true;
    for (const auto& [k, v] : settings) {
        const std::string key = py::str(k);
        // "auto" is known to this layer alone. It is passed on as "track" with *scan left true;
        // "track" and "fixed" go through unchanged and turn the scan off.
        if (key == "delay") {
            const std::string mode = text_setting(key, v, "\"auto\", \"track\" or \"fixed\"");
            if (mode != "auto" && mode != "track" && mode != "fixed") {
                throw py::value_error("qzaec.process: delay \"" + mode + "\" is not one of auto, track, fixed");
            }
            *scan = mode == "auto";
            qzaec::set_text(c, key, mode == "auto" ? "track" : mode);
            continue;
        }
        const qzaec::Setting* s = qzaec::find_setting(key);
        // Asked before the unknown-setting error, so that an old name gets its own message instead
        // of the general list.
        if (const std::string_view renamed = qzaec::renamed_setting(key); !s && !renamed.empty()) {
            throw py::type_error("qzaec.process: " + std::string(renamed));
        }
        if (!s) throw py::type_error("qzaec.process: unknown setting " + key + " (known: " + known_settings() + ")");
        // A std::string copy supplies the terminated C string that the checkers below take.
        const std::string unit(s->unit);
        switch (s->kind) {
        case qzaec::SettingKind::integer:
            // None clears an optional integer setting. For one that is not optional it goes on to
            // int_setting, which raises TypeError because None has no __index__.
            if (s->optional && v.is_none()) qzaec::clear_setting(c, key);
            else qzaec::set_number(c, key, int_setting(key, v, unit.c_str()));
            break;
        case qzaec::SettingKind::number: qzaec::set_number(c, key, number_setting(key, v, unit.c_str())); break;
        case qzaec::SettingKind::flag: qzaec::set_flag(c, key, bool_setting(key, v)); break;
        case qzaec::SettingKind::choice: {
            std::string choices;
            for (std::size_t i = 0; i < s->choices.size(); ++i) {
                // Three choices a, b and c come out as "a", "b" or "c": nothing before the first,
                // " or " before the last, a comma before those between.
                choices += std::string(i == 0 ? "" : i + 1 == s->choices.size() ? " or " : ", ") + "\"" +
                           std::string(s->choices[i].name) + "\"";
            }
            qzaec::set_text(c, key, text_setting(key, v, choices.c_str()));
            break;
        }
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
    // Called with the GIL released, so nothing in here may touch a Python object. mic, far and out
    // each hold n samples, and p must be newly made, since the counts of output samples and frames
    // both start from zero.
    const std::size_t lag = p.latency();
    // Both buffers hold the larger of lag and block, so scratch fits a step of either loop below.
    // tail_in stays zero and serves as microphone and far end alike.
    std::vector<T> tail_in(std::max(lag, block), T{}), scratch(std::max(lag, block));
    std::size_t written = 0;  // output samples placed (the first lag are dropped)
    std::uint64_t frames = 0;
    const auto step = [&](const T* m, const T* f, std::size_t count) {
        p.process(std::span<const T>(m, count), std::span<const T>(f, count), std::span<T>(scratch.data(), count));
        for (std::size_t i = 0; i < count; ++i, ++written) {
            // With a lag of 100, outputs 0 to 99 are dropped and output 100 lands in out[0]. The
            // two loops feed n + lag samples in total, which fills out to its last element.
            if (written >= lag && written - lag < n) out[written - lag] = scratch[i];
        }
        // Pushes one flag for each frame completed since the last step. Should one step complete
        // two frames, both get the flag as it stands after the second, which is why the block is
        // kept near one frame.
        for (; frames < p.frames(); ++frames) speech.push_back(p.speech() ? 1 : 0);
    };
    for (std::size_t at = 0; at < n; at += block) step(mic + at, far + at, std::min(block, n - at));
    // tail_in holds at least lag samples, so one pass is enough; with no lag there is none.
    for (std::size_t left = lag; left > 0;) {
        const std::size_t count = std::min(left, tail_in.size());
        step(tail_in.data(), tail_in.data(), count);
        left -= count;
    }
    // Flags of the frames made of the recording's own samples.
    const auto& c = p.config();
    // 48000 samples at 48000 Hz, processed at 16000 Hz in frames of 160, make 16000 samples and so
    // 100 whole frames. The 64-bit product keeps long recordings from overflowing.
    const auto whole = static_cast<std::size_t>(uint64_t(n) * uint64_t(c.processing_rate) / uint64_t(c.stream_rate) /
                                                uint64_t(p.frame_length()));
    // The silent tail can complete further frames, whose flags are cut here. Taking the minimum
    // means that resize never adds flags that were not measured.
    speech.resize(std::min(speech.size(), whole));
}

}  // namespace

// Binds one function that checks the arrays, builds the configuration, optionally scans for the
// delay, runs the samples and returns a tuple: output, speech flags, impulse response, echo delay,
// drift and latency.
void register_process(py::module_& m) {
    m.def(
        "_process",
        [](const py::object& mic_arg, const py::object& far_arg, const py::object& rate_arg,
           const py::kwargs& settings) {
            // Arrays are demanded rather than converted, so a plain list raises TypeError with the
            // argument's name.
            for (const auto& [name, a] : {std::pair{"mic", &mic_arg}, std::pair{"far", &far_arg}}) {
                if (!py::isinstance<py::array>(*a)) {
                    throw py::type_error(std::string("qzaec.process: ") + name + " must be a numpy array, not " +
                                         py::str(py::type::handle_of(*a).attr("__name__")).cast<std::string>());
                }
            }
            const auto mic = py::reinterpret_borrow<py::array>(mic_arg);
            const auto far = py::reinterpret_borrow<py::array>(far_arg);
            const int32_t rate = rate_setting(rate_arg);
            if (mic.ndim() != 1 || far.ndim() != 1) {
                throw py::type_error("qzaec.process: mic and far must be one-dimensional arrays (one channel)");
            }
            if (mic.size() != far.size()) {
                throw py::value_error("qzaec.process: mic holds " + std::to_string(mic.size()) + " samples, far " +
                                      std::to_string(far.size()));
            }
            // This one flag picks the sample type for the whole call; the test after it makes far
            // agree, so the two signals share one scale.
            const bool int16 = py::isinstance<py::array_t<int16_t>>(mic);
            if (int16 != py::isinstance<py::array_t<int16_t>>(far)) {
                throw py::type_error("qzaec.process: mic and far must both be int16 or both be float");
            }
            // Kind 'f' covers numpy's float types of any width. Integers other than int16 end
            // here, as their full scale would be unclear.
            if (!int16 && (mic.dtype().kind() != 'f' || far.dtype().kind() != 'f')) {
                throw py::type_error("qzaec.process: samples must be int16 or float (full scale at +-1), got " +
                                     py::str(mic.dtype()).cast<std::string>() + " and " +
                                     py::str(far.dtype()).cast<std::string>());
            }
            bool scan = false;
            qzaec::StreamConfig config = stream_config(rate, settings, &scan);
            // Runs on the finished set of keywords, before the scan spends time on the recording.
            qzaec::check_settings(config);
            const auto n = static_cast<std::size_t>(mic.size());
            // delay "auto": tracking starts from the delay and drift of the whole recording.
            std::optional<qzaec::StreamProcessor> processor;
            // Must be called exactly once, by the branch for the sample type: it may change config
            // and then builds the processor from it.
            const auto start = [&](auto mic_data, auto far_data) {
                // An echo_delay_ms from the caller wins over the scan, even with delay "auto".
                if (scan && !settings.contains("echo_delay_ms")) {
                    qzaec::DelayTrend trend;
                    {
                        // The scan works on raw sample pointers, so other Python threads can run
                        // meanwhile. The block ends before settings, a Python object, is consulted
                        // again.
                        py::gil_scoped_release unlocked;
                        qzaec::DelayScan s({rate, config.max_delay_ms, 0.0, 0.3});
                        s.push(std::span(mic_data, n), std::span(far_data, n));
                        trend = s.finish();
                    }
                    if (trend.found) {
                        // Without a trend the configured values stay. A found delay is capped at
                        // max_delay_ms, and a found drift is used only if the caller gave none,
                        // held within 1000 ppm either way: 1500 becomes 1000.
                        config.echo_delay_ms = std::min(trend.echo_delay_ms, config.max_delay_ms);
                        if (!settings.contains("drift_ppm")) config.drift_ppm = std::clamp(trend.drift_ppm, -1000.0, 1000.0);
                    }
                }
                processor.emplace(config);
                // The lambda's return type is deduced, so returning *processor plainly would mean
                // a copy; std::ref lets the callers bind to the one held above.
                return std::ref(*processor);
            };
            // About one frame of the processing rate per block, at the stream's rate.
            const auto block_of = [&](const qzaec::StreamProcessor& p) {
                // Rounds up: a frame of 160 at 16000 Hz is 220.5 samples at 22050 Hz and gives a
                // block of 221. The minimum of 1 keeps the loop in run() advancing.
                return static_cast<std::size_t>(std::max<int64_t>(
                    1, (int64_t(p.frame_length()) * rate + p.config().processing_rate - 1) / p.config().processing_rate));
            };
            std::vector<uint8_t> speech;
            py::array out;
            if (int16) {
                // A strided view such as x[::2] is copied into contiguous memory here. m16 and f16
                // must outlive the run, as only their raw pointers are passed on.
                const auto m16 = py::array_t<int16_t, py::array::c_style>::ensure(mic);
                const auto f16 = py::array_t<int16_t, py::array::c_style>::ensure(far);
                qzaec::StreamProcessor& p = start(m16.data(), f16.data());
                const std::size_t block = block_of(p);
                py::array_t<int16_t> o(static_cast<py::ssize_t>(n));
                // The output is allocated and its pointer taken while the GIL is still held; run()
                // then writes through the pointer alone.
                int16_t* dst = o.mutable_data();
                {
                    py::gil_scoped_release unlocked;
                    run(p, m16.data(), f16.data(), dst, n, block, speech);
                }
                out = o;
            } else {
                // forcecast lets float64 and the other widths convert to float32, the type in
                // which the samples are processed.
                const auto m32 = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(mic);
                const auto f32 = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(far);
                // Checked after the conversion, so a float64 value too large for float32, which
                // turns infinite, is caught as well.
                require_finite("mic", m32.data(), n, rate);
                require_finite("far", f32.data(), n, rate);
                qzaec::StreamProcessor& p = start(m32.data(), f32.data());
                const std::size_t block = block_of(p);
                py::array_t<float> o(static_cast<py::ssize_t>(n));
                float* dst = o.mutable_data();
                {
                    py::gil_scoped_release unlocked;
                    run(p, m32.data(), f32.data(), dst, n, block, speech);
                }
                // float32 input: the result as it is; another float type: one conversion.
                out = py::isinstance<py::array_t<float>>(mic) ? py::array(o) : py::array(o.attr("astype")(mic.dtype()));
            }
            py::array_t<bool> flags(static_cast<py::ssize_t>(speech.size()));
            std::copy(speech.begin(), speech.end(), flags.mutable_data());
            // Both branches above called start(), so the processor exists. Its response, delay and
            // drift are read after the run and describe the end of the recording.
            qzaec::StreamProcessor& p = *processor;
            const std::vector<int32_t> response = p.impulse_response();
            py::array_t<int32_t> path(static_cast<py::ssize_t>(response.size()));
            std::copy(response.begin(), response.end(), path.mutable_data());
            return py::make_tuple(out, flags, path, p.echo_delay_ms(), p.drift_ppm(), p.latency());
        },
        py::arg("mic"), py::arg("far"), py::arg("rate"));
}
