// The qzaec Python module (_qzaec, wrapped by python/qzaec/__init__.py):
// the checked C++ objects of include/qzaec/qzaec.hpp on numpy arrays.
//
// Frame calls take one frame of int16 samples and release the GIL while the
// library runs. An object is claimed for the length of each call, so two
// threads calling one object (or a suppressor and the canceller it is linked
// to) get a RuntimeError instead of overlapping inside the library.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "arguments.h"
#include "qzaec/qzaec.hpp"

namespace py = pybind11;

// Declared outside the unnamed namespace below: inside it the name would have internal linkage,
// and the definition in process.cpp would not be found at link time.
void register_process(py::module_& m);  // process.cpp

namespace {

// Marks an object in use for one call; throws when another thread has it.
class Claim {
public:
    // Never waits: exchange() sets the flag and returns its former value in one step, so of two
    // threads arriving together exactly one sees false and goes on. The other throws and leaves
    // the flag set for its holder. The acquire here pairs with the release in the destructor, so a
    // call sees what the previous call, perhaps on another thread, wrote to the object.
    Claim(std::atomic<bool>& flag, const char* who) : flag_(&flag) {
        if (flag_->exchange(true, std::memory_order_acquire)) {
            flag_ = nullptr;
            throw std::runtime_error(std::string("qzaec: the ") + who + " is in use by another thread");
        }
    }
    // A copy would clear the flag a second time, and by then another call might hold it.
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() {
        if (flag_) flag_->store(false, std::memory_order_release);
    }

private:
    std::atomic<bool>* flag_;
};

// The atomic member makes this type neither copyable nor movable, so the init factory below hands
// pybind11 a unique_ptr. Code that touches canceller should hold a Claim on busy first, even while
// it has the GIL, because frame calls work on the object without it.
struct PyCanceller {
    explicit PyCanceller(const qzaec::CancellerConfig& config) : canceller(config) {}
    qzaec::Canceller canceller;
    std::atomic<bool> busy{false};
};

struct PySuppressor {
    explicit PySuppressor(const qzaec::SuppressorConfig& config) : suppressor(config) {}
    qzaec::Suppressor suppressor;
    // Read and written only while this suppressor's busy flag is held. It must name the same
    // canceller the library object is linked to, since SuppressorClaim uses it to decide which
    // second flag to take.
    PyCanceller* linked = nullptr;  // kept alive by the link (see link())
    std::atomic<bool> busy{false};
};

// A suppressor call's claims: the suppressor's, and the linked canceller's,
// whose block a linked suppressor reads and writes.
class SuppressorClaim {
public:
    // The suppressor is claimed before s.linked is read, so link() or unlink() on another thread
    // cannot change the pointer in between. If the canceller turns out to be busy, the exception
    // destroys the already built self_, and the suppressor is free again.
    explicit SuppressorClaim(PySuppressor& s) : self_(s.busy, "Suppressor") {
        if (s.linked) partner_.emplace(s.linked->busy, "Canceller linked to this Suppressor");
    }

private:
    Claim self_;
    // Empty when nothing is linked. Declared after self_, so it is released first. The Claim keeps
    // the address of the flag itself, so it still frees the right canceller after s.linked has
    // changed.
    std::optional<Claim> partner_;
};

using Int16Array = py::array_t<int16_t, py::array::c_style>;

// One-dimensional int16 data of a frame argument, contiguous.
Int16Array int16_frame(const py::array& a, const char* call, const char* name) {
    // The element type is checked by hand because array_t as a parameter type would let pybind11
    // convert: a float array would be cut to int16 without an error.
    if (!py::isinstance<py::array_t<int16_t>>(a) || a.ndim() != 1) {
        throw py::type_error(std::string("qzaec: ") + call + ": " + name +
                             " must be a one-dimensional int16 array, got " +
                             py::str(a.dtype()).cast<std::string>() + " with " + std::to_string(a.ndim()) +
                             " dimensions");
    }
    // Returns the same array when it is already contiguous and a contiguous copy otherwise, so a
    // strided slice such as x[::2] is accepted. Needs the GIL.
    return Int16Array::ensure(a);
}

// The span borrows the array's memory, so the array must outlive it; callers keep theirs in a
// local variable for the whole call.
std::span<const int16_t> view(const Int16Array& a) {
    return {a.data(), static_cast<std::size_t>(a.size())};
}

// Copies into a new numpy array, so the result does not change with later calls on the object. It
// allocates a Python object and therefore needs the GIL.
py::array_t<int32_t> int32_array(const std::vector<int32_t>& values) {
    py::array_t<int32_t> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// Passes both the sample counts and the milliseconds on as given; choosing between them is left to
// the Canceller constructor.
qzaec::CancellerConfig canceller_config(int32_t sample_rate, int32_t frame_length, double frame_ms,
                                        int32_t filter_length, double tail_ms) {
    return {.sample_rate = sample_rate, .frame_length = frame_length, .frame_ms = frame_ms,
            .filter_length = filter_length, .tail_ms = tail_ms};
}

}  // namespace

// The name here must match the file name of the built extension, because Python looks for an init
// function named after it.
PYBIND11_MODULE(_qzaec, m) {
    m.doc() = "Echo canceller and noise/residual-echo suppressor of libqzAECKernel";

    py::class_<PyCanceller>(m, "Canceller", R"(An adaptive echo canceller.

The frame is frame_length samples, or frame_ms milliseconds when frame_length
is 0; the echo tail is filter_length samples, or tail_ms milliseconds when
filter_length is 0 (at most 8 frames). A configuration that does not fit
raises ValueError naming the parameter and the nearest one that does.)")
        .def(py::init([](const py::object& sample_rate, const py::object& frame_length, const py::object& frame_ms,
                         const py::object& filter_length, const py::object& tail_ms) {
                 // The arguments arrive as py::object so that qz_python does the checking; an
                 // int32_t parameter would let pybind11 take True as 1. C++ leaves the order of
                 // these conversions open, so with several bad arguments it is not fixed which one
                 // is reported.
                 return std::make_unique<PyCanceller>(canceller_config(
                     qz_python::integer(sample_rate, "sample_rate"), qz_python::integer(frame_length, "frame_length"),
                     qz_python::real(frame_ms, "frame_ms"), qz_python::integer(filter_length, "filter_length"),
                     qz_python::real(tail_ms, "tail_ms")));
             }),
             py::kw_only(), py::arg("sample_rate") = 16000, py::arg("frame_length") = 0, py::arg("frame_ms") = 8.0,
             py::arg("filter_length") = 0, py::arg("tail_ms") = 64.0)
        .def(
            "process",
            [](PyCanceller& self, const py::array& mic, const py::array& speaker) {
                const Int16Array mic16 = int16_frame(mic, "Canceller.process", "mic");
                const Int16Array s = int16_frame(speaker, "Canceller.process", "speaker");
                // The output is a new array as long as mic, so the caller's mic stays unchanged.
                // It is allocated here because that needs the GIL.
                Int16Array out(mic16.size());
                std::span<int16_t> o(out.mutable_data(), static_cast<std::size_t>(out.size()));
                // From here on no Python object may be created or have its reference count
                // changed. The order of locals matters: claim is destroyed first, then unlocked
                // takes the GIL back, and only then are the arrays released. An exception from
                // Claim or the library unwinds the same way, so pybind11 holds the GIL when it
                // turns it into a Python error.
                py::gil_scoped_release unlocked;
                Claim claim(self.busy, "Canceller");
                self.canceller.process(view(mic16), view(s), o);
                return out;
            },
            py::arg("mic"), py::arg("speaker"),
            "Removes the echo of speaker (one frame, played with mic) from mic; returns the new frame.")
        .def(
            "playback",
            [](PyCanceller& self, const py::array& speaker) {
                const Int16Array s = int16_frame(speaker, "Canceller.playback", "speaker");
                py::gil_scoped_release unlocked;
                // playback(), capture() and process() claim the same flag. A playback thread that
                // overlaps a capture thread gets the RuntimeError rather than a wait, so callers
                // with two threads must take turns themselves.
                Claim claim(self.busy, "Canceller");
                self.canceller.playback(view(s));
            },
            py::arg("speaker"), "Queues the loudspeaker frame just played.")
        .def(
            "capture",
            [](PyCanceller& self, const py::array& mic) {
                const Int16Array mic16 = int16_frame(mic, "Canceller.capture", "mic");
                Int16Array out(mic16.size());
                std::span<int16_t> o(out.mutable_data(), static_cast<std::size_t>(out.size()));
                py::gil_scoped_release unlocked;
                Claim claim(self.busy, "Canceller");
                self.canceller.capture(view(mic16), o);
                return out;
            },
            py::arg("mic"), "Cancels mic against the oldest queued loudspeaker frame; returns the new frame.")
        .def(
            "reset",
            [](PyCanceller& self) {
                // This call keeps the GIL, but that alone would not keep it apart from a process()
                // running on another thread with the GIL released; the claim does.
                Claim claim(self.busy, "Canceller");
                self.canceller.reset();
            },
            "Forgets everything adapted; keeps the configuration.")
        .def(
            "impulse_response",
            [](PyCanceller& self) {
                Claim claim(self.busy, "Canceller");
                // The copy is finished before claim is released, so no other call can change the
                // response halfway through.
                return int32_array(self.canceller.impulse_response());
            },
            "The adaptive filter's impulse response (int32, the library's fixed-point scale).")
        .def_property_readonly("frame_length",
                               [](PyCanceller& self) {
                                   Claim claim(self.busy, "Canceller");
                                   return self.canceller.frame_length();
                               })
        .def_property_readonly("filter_length",
                               [](PyCanceller& self) {
                                   Claim claim(self.busy, "Canceller");
                                   return self.canceller.filter_length();
                               })
        .def_property(
            "sample_rate",
            [](PyCanceller& self) {
                Claim claim(self.busy, "Canceller");
                return self.canceller.sample_rate();
            },
            [](PyCanceller& self, const py::object& rate) {
                // Converted before the claim: __index__ may run Python code, and a refused value
                // should not have occupied the object.
                const int32_t r = qz_python::integer(rate, "sample_rate");
                Claim claim(self.busy, "Canceller");
                self.canceller.set_sample_rate(r);
            });

    py::class_<PySuppressor>(m, "Suppressor", R"(A noise and residual-echo suppressor.

The frame is frame_length samples (even), or frame_ms milliseconds when
frame_length is 0. Settings left as None keep the library's defaults;
attenuations are in dB (-60 ... 0), probabilities in percent.)")
        .def(py::init([](const py::object& sample_rate, const py::object& frame_length, const py::object& frame_ms,
                         const py::object& noise_reduction, const py::object& speech_detection,
                         const py::object& noise_attenuation_db, const py::object& echo_attenuation_db,
                         const py::object& echo_attenuation_talk_db, const py::object& onset_probability,
                         const py::object& hold_probability) {
                 using namespace qz_python;
                 // An argument left as None becomes an empty optional, which is how the library's
                 // own default survives; False or 0 is a real value and is passed on. The fields
                 // are filled one statement at a time, so the first bad argument in this order is
                 // the one reported.
                 qzaec::SuppressorConfig c;
                 c.sample_rate = integer(sample_rate, "sample_rate");
                 c.frame_length = integer(frame_length, "frame_length");
                 c.frame_ms = real(frame_ms, "frame_ms");
                 c.noise_reduction = optional_flag(noise_reduction, "noise_reduction");
                 c.speech_detection = optional_flag(speech_detection, "speech_detection");
                 c.noise_attenuation_db = optional_integer(noise_attenuation_db, "noise_attenuation_db");
                 c.echo_attenuation_db = optional_integer(echo_attenuation_db, "echo_attenuation_db");
                 c.echo_attenuation_talk_db = optional_integer(echo_attenuation_talk_db, "echo_attenuation_talk_db");
                 c.onset_probability = optional_integer(onset_probability, "onset_probability");
                 c.hold_probability = optional_integer(hold_probability, "hold_probability");
                 return std::make_unique<PySuppressor>(c);
             }),
             py::kw_only(), py::arg("sample_rate") = 16000, py::arg("frame_length") = 0, py::arg("frame_ms") = 8.0,
             py::arg("noise_reduction") = py::none(), py::arg("speech_detection") = py::none(),
             py::arg("noise_attenuation_db") = py::none(), py::arg("echo_attenuation_db") = py::none(),
             py::arg("echo_attenuation_talk_db") = py::none(), py::arg("onset_probability") = py::none(),
             py::arg("hold_probability") = py::none())
        .def(
            "run",
            [](PySuppressor& self, py::array frame) {
                // Stricter than int16_frame(), which may return a copy: here the result is written
                // into the caller's own memory, and a copy would take the enhanced samples and
                // then be dropped. A strided slice or a read-only array is therefore refused.
                if (!py::isinstance<py::array_t<int16_t>>(frame) || frame.ndim() != 1 ||
                    !(frame.flags() & py::array::c_style) || !frame.writeable()) {
                    throw py::type_error("qzaec: Suppressor.run: frame must be a writable, contiguous, "
                                         "one-dimensional int16 array (it is enhanced in place)");
                }
                std::span<int16_t> f(static_cast<int16_t*>(frame.mutable_data()),
                                     static_cast<std::size_t>(frame.size()));
                py::gil_scoped_release unlocked;
                // Also claims the linked canceller, so run() fails with RuntimeError while that
                // canceller is inside process(), and the other way round. In a linked pair the two
                // calls have to follow one another.
                SuppressorClaim claim(self);
                return self.suppressor.run(f);
            },
            py::arg("frame"),
            "Enhances frame in place (the output lags the input by one frame); returns the speech flag.")
        .def(
            "update_estimates",
            [](PySuppressor& self, const py::array& frame) {
                const Int16Array f = int16_frame(frame, "Suppressor.update_estimates", "frame");
                py::gil_scoped_release unlocked;
                SuppressorClaim claim(self);
                self.suppressor.update_estimates(view(f));
            },
            py::arg("frame"), "Updates the noise estimate from a frame that is left unchanged.")
        .def(
            "link",
            [](PySuppressor& self, PyCanceller& canceller) {
                // Taken before self.linked is compared below, so the pointer is stable for the
                // whole call.
                SuppressorClaim claim(self);  // the canceller it leaves, if any, too
                std::optional<Claim> partner;
                // Linking again to the current canceller must skip this: the claim above already
                // holds its flag, and a second Claim would find it set and throw.
                if (&canceller != self.linked) partner.emplace(canceller.busy, "Canceller");
                self.suppressor.link(canceller.canceller);
                // Set only after the library has accepted the link; if link() throws, the pointer
                // still names the previous canceller. keep_alive ties the canceller's lifetime to
                // this suppressor, so it stays alive even after unlink().
                self.linked = &canceller;
            },
            py::arg("canceller"), py::keep_alive<1, 2>(),
            "Takes the canceller's residual echo into account (same frame length).")
        .def(
            "unlink",
            [](PySuppressor& self) {
                SuppressorClaim claim(self);
                self.suppressor.unlink();
                // claim still releases the former canceller after this, as it holds the flag's
                // address and does not go through linked.
                self.linked = nullptr;
            })
        .def(
            "reset",
            [](PySuppressor& self) {
                SuppressorClaim claim(self);
                self.suppressor.reset();
            },
            "Starts again with the same settings and link.")
        .def_property_readonly("frame_length",
                               [](PySuppressor& self) {
                                   // Even a plain read takes both claims, so it can raise
                                   // RuntimeError while a frame call runs on the suppressor or its
                                   // linked canceller.
                                   SuppressorClaim claim(self);
                                   return self.suppressor.frame_length();
                               })
        .def_property_readonly("sample_rate",
                               [](PySuppressor& self) {
                                   SuppressorClaim claim(self);
                                   return self.suppressor.sample_rate();
                               })
        .def_property_readonly("speech_probability",
                               [](PySuppressor& self) {
                                   SuppressorClaim claim(self);
                                   return self.suppressor.speech_probability();
                               })
        .def("power_spectrum",
             [](PySuppressor& self) {
                 SuppressorClaim claim(self);
                 return int32_array(self.suppressor.power_spectrum());
             })
        .def("noise_spectrum",
             [](PySuppressor& self) {
                 SuppressorClaim claim(self);
                 return int32_array(self.suppressor.noise_spectrum());
             })
        .def("residual_echo_spectrum", [](PySuppressor& self) {
            SuppressorClaim claim(self);
            return int32_array(self.suppressor.residual_echo_spectrum());
        });

    // Settings as properties: read back from the library, set through the
    // checked setters.
    auto cls = py::reinterpret_borrow<py::class_<PySuppressor>>(m.attr("Suppressor"));
    // convert: a flag (True or False) or a whole number (qz_python).
#define QZ_SETTING(name, convert)                                                                \
    cls.def_property(                                                                            \
        #name,                                                                                   \
        [](PySuppressor& self) {                                                                 \
            SuppressorClaim claim(self);                                                         \
            return self.suppressor.name();                                                       \
        },                                                                                       \
        [](PySuppressor& self, const py::object& value) {                                        \
            const auto v = *qz_python::convert(value, #name);                                    \
            SuppressorClaim claim(self);                                                         \
            self.suppressor.set_##name(v);                                                       \
        })
    // Each line defines a property whose getter calls the method of that name and whose setter
    // calls set_ plus the name, here set_noise_reduction(). The macro dereferences the converter's
    // optional without a test, so a converter used here must return a value or throw, as flag and
    // whole do. Unlike in the constructor, None is refused.
    QZ_SETTING(noise_reduction, flag);
    QZ_SETTING(speech_detection, flag);
    // whole takes integers only: -12 is passed on, while -12.0 and True raise TypeError before the
    // suppressor is claimed.
    QZ_SETTING(noise_attenuation_db, whole);
    QZ_SETTING(echo_attenuation_db, whole);
    QZ_SETTING(echo_attenuation_talk_db, whole);
    QZ_SETTING(onset_probability, whole);
    QZ_SETTING(hold_probability, whole);
#undef QZ_SETTING

    register_process(m);
    // The casts give pybind11 a plain int to store, so Python code can read the limits without
    // creating an object.
    m.attr("MAX_FRAME_LENGTH") = static_cast<int>(CANCELLER_MAX_FRAME_LENGTH);
    m.attr("MAX_BLOCKS") = static_cast<int>(CANCELLER_MAX_BLOCKS);
}
