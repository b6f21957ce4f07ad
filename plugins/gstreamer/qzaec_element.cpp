// qzaec: placed in the capture branch, cleans the microphone (one channel of
// it, written back to every channel) with qzaec::StreamProcessor against the
// far end of its probe, lined up by running time; the delay tracker finds
// the echo's lateness behind that.
//
// The processor and the scratch buffers are made when the caps are set; a
// buffer allocates nothing and takes no lock (the probe is found once, when
// the caps are set). Settings are properties, read when the caps are set:
// change them in the NULL or READY state. What the processor reports (the
// delay in use, the echo reduction, the speech flag) is kept in atomics that
// the read-only properties return, and, when stats-interval-ms is set, also
// posted as "qzaec" element messages (which allocate, on the streaming thread).
#include <gst/audio/audio.h>
#include <gst/audio/gstaudiofilter.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common.hpp"
#include "elements.hpp"
#include "far_end.hpp"
#include "qzaec/qzaec.hpp"
#include "qzaec/settings.hpp"
#include "qzaec/stream.hpp"

// Caps turn the properties into a working canceller: aec_setup builds the processor and buffers
// and takes hold of a probe's far end, aec_transform_ip runs each buffer through them in pieces,
// and aec_stop lets them go. One AecState per element joins the two sides: settings are copied out
// under the object lock at setup, and figures come back through atomics. aec_query adds the
// processor's latency to the pipeline's answer. The settings properties are generated from the
// library's table, so their ids follow its rows. The probe has to be started before caps arrive
// here, since starting is what publishes it.
GST_DEBUG_CATEGORY_STATIC(qz_aec_debug);
#define GST_CAT_DEFAULT qz_aec_debug

namespace {

// Frames handled per step: the scratch buffers' fixed size.
constexpr std::size_t kPiece = 1024;

enum Property : guint {
    // GObject reserves property id 0, so the real ids start at 1. PROP_FIRST_SETTING has to stay
    // last: install_settings counts upwards from it, one id per table row, and an entry placed
    // after it would collide with a row.
    PROP_0,
    PROP_PROBE,
    PROP_CHANNEL,
    PROP_STATS_INTERVAL_MS,
    // read only
    PROP_DELAY_IN_USE_MS,
    PROP_DRIFT_PPM,
    PROP_ECHO_REDUCTION_DB,
    PROP_SPEECH,
    PROP_FRAMES,
    PROP_SPEECH_FRAMES,
    PROP_LATENCY_SAMPLES,
    // the C++ layer's settings (qzaec/settings.hpp), in the table's order
    PROP_FIRST_SETTING,
};

// Written by the streaming side and read by aec_get_property, aec_query and post_stats. Each
// figure is atomic by itself but the set is not, so a reader may see some values from one buffer
// and others from the next.
struct Stats {
    std::atomic<double> delay_ms{0.0};
    std::atomic<double> drift_ppm{0.0};
    std::atomic<double> echo_reduction_db{0.0};
    std::atomic<bool> speech{false};
    std::atomic<guint64> frames{0};
    std::atomic<guint64> speech_frames{0};
    std::atomic<guint64> latency{0};
};

// One per element, from qz_aec_init to aec_finalize. The settings outlive a stop, while the
// processor and the far end do not.
struct AecState {
    // Settings (element lock).
    std::string probe;  // empty: the first probe of the process
    guint channel = 0;
    qzaec::StreamConfig config;
    guint active_channel = 0;  // channel, as the caps were set
    guint stats_interval_ms = 0;

    // Made when the caps are set.
    std::unique_ptr<qzaec::StreamProcessor> processor;
    // A shared hold, so the far end stays valid for the streaming thread even if the probe element
    // is stopped or destroyed meanwhile.
    std::shared_ptr<qzaec_gst::FarEnd> far;
    // The rate the processor was built for, 0 after aec_stop. Positions, smoothing and the message
    // interval are all counted with it.
    int rate = 0;
    bool is_float = false;
    // Scratch of kPiece frames each. Only the set that matches is_float carries the microphone and
    // output, but far_f is filled for both formats because the far end is read as float.
    std::vector<float> mic_f, far_f, out_f;
    std::vector<gint16> mic_s, far_s, out_s;
    std::int64_t next = 0;       // position after the last buffer (buffers without a time)
    // Both are kept in squared 16-bit sample units, whatever the stream's format, so that one
    // floor suits both.
    double mic_energy = 0.0, out_energy = 0.0;  // smoothed, for the echo reduction
    // Frames since the last statistics message. It advances only while an interval is set.
    std::uint64_t since_stats = 0;

    Stats stats;

    // install_settings also builds an AecState to read defaults from, so what is set here is what
    // the properties advertise as their defaults.
    AecState() {
        config.delay_mode = qzaec::DelayMode::track;  // the delay behind the running times is not known
        config.echo_delay_ms = -1.0;
    }
};

}  // namespace

// GObject allocates this as plain memory and runs no C++ constructors, which is why the C++
// members sit behind a pointer. The parent must stay first, because the casts between the types
// rely on a shared address.
struct QzAec {
    GstAudioFilter parent;
    AecState* state;
};

struct QzAecClass {
    GstAudioFilterClass parent_class;
};

// Defines qz_aec_get_type and qz_aec_parent_class, and declares qz_aec_class_init and qz_aec_init
// as static functions. Those two must therefore keep their names and stay outside the unnamed
// namespace.
G_DEFINE_TYPE(QzAec, qz_aec, GST_TYPE_AUDIO_FILTER)

namespace {

QzAec* aec_of(gpointer object) { return reinterpret_cast<QzAec*>(object); }

// The settings' rows, by property id.
const qzaec::Setting* setting_of(guint id) {
    const auto rows = qzaec::stream_settings();
    // The lower bound is tested first because the subtraction is unsigned and would wrap for a
    // smaller id. PROP_FIRST_SETTING + 2 gives rows[2]; an id past the table gives null, and the
    // callers then try the fixed properties. The pointer is used after rows has gone, so the table
    // itself must outlive this call.
    return id >= PROP_FIRST_SETTING && id - PROP_FIRST_SETTING < rows.size() ? &rows[id - PROP_FIRST_SETTING] : nullptr;
}

// What an optional setting left empty stands for: the library's default,
// read once from a suppressor made with none given.
double library_default(const qzaec::Setting& row) {
    struct Defaults {
        double noise, echo, echo_talk;
    };
    // Built on the first call only, and C++ makes that initialisation thread-safe, so later
    // property reads do not construct another suppressor.
    static const Defaults d = [] {
        qzaec::Suppressor fresh;
        return Defaults{double(fresh.noise_attenuation_db()), double(fresh.echo_attenuation_db()),
                        double(fresh.echo_attenuation_talk_db())};
    }();
    if (row.name == "noise_attenuation_db") return d.noise;
    if (row.name == "echo_attenuation_db") return d.echo;
    if (row.name == "echo_attenuation_talk_db") return d.echo_talk;
    // An optional setting with none of the names above reads as its minimum, so a new one with
    // another default needs its own line here.
    return row.min;
}

// Used both for reading a property and for its advertised default, so an unset option shows the
// same number in both places.
double value_of(const qzaec::StreamConfig& c, const qzaec::Setting& row) {
    const std::optional<double> v = row.get(c);
    return v ? *v : library_default(row);
}

// GST_PARAM_MUTABLE_READY only documents when a change is meant to happen; nothing enforces it. A
// value set while playing is stored, and the processor sees it when caps are next set.
constexpr GParamFlags kSetting = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
constexpr GParamFlags kReport = GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);

void aec_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    AecState& s = *aec_of(object)->state;
    GST_OBJECT_LOCK(object);
    // The setters may throw. Catching here keeps the exception out of GObject's C frames and makes
    // sure the unlock at the end is reached.
    try {
        if (const qzaec::Setting* row = setting_of(id)) {
            const std::string name(row->name);
            switch (row->kind) {
            case qzaec::SettingKind::integer: qzaec::set_number(s.config, name, g_value_get_int(value)); break;
            case qzaec::SettingKind::number: qzaec::set_number(s.config, name, g_value_get_double(value)); break;
            case qzaec::SettingKind::flag: qzaec::set_flag(s.config, name, g_value_get_boolean(value)); break;
            case qzaec::SettingKind::choice: {
                const int code = g_value_get_enum(value);
                // The property carries the enum's number but set_text wants the name, so the code
                // is looked up in the row. A code that matches no choice leaves the setting as it
                // was.
                for (const auto& choice : row->choices) {
                    if (choice.code == code) qzaec::set_text(s.config, name, choice.name);
                }
                break;
            }
            }
        } else {
            switch (id) {
            case PROP_PROBE: {
                const gchar* name = g_value_get_string(value);
                // A null string is stored as empty, which selects the first probe. The getter
                // turns empty back into null.
                s.probe = name ? name : "";
                break;
            }
            case PROP_CHANNEL: s.channel = g_value_get_uint(value); break;
            case PROP_STATS_INTERVAL_MS: s.stats_interval_ms = g_value_get_uint(value); break;
            default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
            }
        }
    } catch (const std::exception& e) {
        GST_WARNING_OBJECT(object, "%s", e.what());
        g_warning("qzaec: %s", e.what());
    }
    GST_OBJECT_UNLOCK(object);
}

void aec_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    AecState& s = *aec_of(object)->state;
    GST_OBJECT_LOCK(object);
    if (const qzaec::Setting* row = setting_of(id)) {
        // Every kind passes through a double here and is cast back to the property's own type.
        // Flags read as true for anything but 0.
        const double v = value_of(s.config, *row);
        switch (row->kind) {
        case qzaec::SettingKind::integer: g_value_set_int(value, int(v)); break;
        case qzaec::SettingKind::number: g_value_set_double(value, v); break;
        case qzaec::SettingKind::flag: g_value_set_boolean(value, v != 0.0); break;
        case qzaec::SettingKind::choice: g_value_set_enum(value, int(v)); break;
        }
    } else {
        switch (id) {
        case PROP_PROBE: g_value_set_string(value, s.probe.empty() ? nullptr : s.probe.c_str()); break;
        case PROP_CHANNEL: g_value_set_uint(value, s.channel); break;
        case PROP_STATS_INTERVAL_MS: g_value_set_uint(value, s.stats_interval_ms); break;
        case PROP_DELAY_IN_USE_MS: g_value_set_double(value, s.stats.delay_ms.load()); break;
        case PROP_DRIFT_PPM: g_value_set_double(value, s.stats.drift_ppm.load()); break;
        case PROP_ECHO_REDUCTION_DB: g_value_set_double(value, s.stats.echo_reduction_db.load()); break;
        case PROP_SPEECH: g_value_set_boolean(value, s.stats.speech.load()); break;
        case PROP_FRAMES: g_value_set_uint64(value, s.stats.frames.load()); break;
        case PROP_SPEECH_FRAMES: g_value_set_uint64(value, s.stats.speech_frames.load()); break;
        case PROP_LATENCY_SAMPLES: g_value_set_uint64(value, s.stats.latency.load()); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
        }
    }
    GST_OBJECT_UNLOCK(object);
}

// Runs each time caps are set, so a change of format also starts a new processor that has learned
// nothing yet. Each failure posts an element error and returns FALSE, which refuses the caps.
gboolean aec_setup(GstAudioFilter* filter, const GstAudioInfo* info) {
    AecState& s = *aec_of(filter)->state;
    const int rate = GST_AUDIO_INFO_RATE(info);
    const int channels = GST_AUDIO_INFO_CHANNELS(info);
    const GstAudioFormat format = GST_AUDIO_INFO_FORMAT(info);
    if (!qzaec_gst::caps_fit(filter, "qzaec", info)) return FALSE;

    // Takes a consistent copy and lets go of the lock before the slow work: finding the probe and
    // building the processor.
    GST_OBJECT_LOCK(filter);
    qzaec::StreamConfig config = s.config;
    const std::string probe = s.probe;
    const guint channel = s.channel;
    GST_OBJECT_UNLOCK(filter);
    // take_channel indexes with this number unchecked, so it must lie inside a frame. With a mono
    // microphone, channel 0 passes and channel 1 is refused.
    if (channel >= guint(channels)) {
        GST_ELEMENT_ERROR(filter, STREAM, FORMAT,
                          ("qzaec: channel %u chosen, but the microphone has %d channel%s (channel 0 ... %d)", channel,
                           channels, channels == 1 ? "" : "s", channels - 1),
                          (nullptr));
        return FALSE;
    }

    std::shared_ptr<qzaec_gst::FarEnd> far = qzaec_gst::find(probe);
    if (!far) {
        if (probe.empty()) {
            GST_ELEMENT_ERROR(filter, CORE, FAILED,
                              ("qzaec: no qzaecprobe element in this process: put one in the playback branch"),
                              (nullptr));
        } else {
            GST_ELEMENT_ERROR(filter, CORE, FAILED,
                              ("qzaec: no qzaecprobe named \"%s\" in this process (probe property)", probe.c_str()),
                              (nullptr));
        }
        return FALSE;
    }

    // The negotiated rate replaces whatever rate the copied settings held.
    config.stream_rate = rate;
    try {
        // The constructor throws on settings it cannot use, and its text becomes the element
        // error. The buffers are sized here so that aec_transform_ip never has to grow them.
        s.processor = std::make_unique<qzaec::StreamProcessor>(config);
        s.mic_f.assign(kPiece, 0.0f), s.far_f.assign(kPiece, 0.0f), s.out_f.assign(kPiece, 0.0f);
        s.mic_s.assign(kPiece, 0), s.far_s.assign(kPiece, 0), s.out_s.assign(kPiece, 0);
    } catch (const std::exception& e) {
        s.processor.reset();
        GST_ELEMENT_ERROR(filter, LIBRARY, SETTINGS, ("%s", e.what()), (nullptr));
        return FALSE;
    }
    s.far = std::move(far);
    s.rate = rate;
    // Streaming uses this copy, already checked against the channel count. A later write to the
    // channel property cannot move the index under a running stream.
    s.active_channel = channel;
    s.is_float = format == GST_AUDIO_FORMAT_F32LE;
    s.next = 0;
    s.mic_energy = s.out_energy = 0.0;
    s.since_stats = 0;
    // Must be stored before the latency message below, since the pipeline answers that message
    // with a query that reads this value.
    s.stats.latency.store(s.processor->latency());
    // The latency changed: let the pipeline ask again.
    gst_element_post_message(GST_ELEMENT(filter), gst_message_new_latency(GST_OBJECT(filter)));
    return TRUE;
}

// Without a processor aec_transform_ip answers not-negotiated until aec_setup runs again. The
// figures in Stats are left alone, so the last ones can still be read.
gboolean aec_stop(GstBaseTransform* trans) {
    AecState& s = *aec_of(trans)->state;
    s.processor.reset();
    s.far.reset();
    s.rate = 0;
    return TRUE;
}

gboolean aec_query(GstBaseTransform* trans, GstPadDirection direction, GstQuery* query) {
    // The parent asks upstream first, and this element then adds its own share. Only latency
    // queries from the source pad are changed; the rest keep the parent's answer.
    const gboolean answered = GST_BASE_TRANSFORM_CLASS(qz_aec_parent_class)->query(trans, direction, query);
    if (!answered || direction != GST_PAD_SRC || GST_QUERY_TYPE(query) != GST_QUERY_LATENCY) return answered;
    AecState& s = *aec_of(trans)->state;
    const int rate = GST_AUDIO_FILTER(trans)->info.rate;
    // No caps yet means no rate to convert with, and the scaling below would divide by zero.
    if (rate <= 0) return answered;
    gboolean live = FALSE;
    GstClockTime min = 0, max = GST_CLOCK_TIME_NONE;
    gst_query_parse_latency(query, &live, &min, &max);
    // Samples to nanoseconds: 480 samples at 48000 Hz add 10 ms.
    const GstClockTime ours = gst_util_uint64_scale_int_round(s.stats.latency.load(), GST_SECOND, rate);
    min += ours;
    // GST_CLOCK_TIME_NONE stands for no upper limit and is the largest 64-bit value, so adding to
    // it would wrap round to a small limit.
    if (GST_CLOCK_TIME_IS_VALID(max)) max += ours;
    gst_query_set_latency(query, live, min, max);
    return TRUE;
}

// The microphone channel out of an interleaved buffer, and the cleaned one
// into every channel.
template <typename T>
void take_channel(const T* in, int channels, guint channel, std::size_t n, T* out) {
    // Samples are interleaved: in stereo, channel 1 of frame 3 is at 3 * 2 + 1 = 7.
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i * std::size_t(channels) + channel];
}

template <typename T>
void put_everywhere(const T* in, int channels, std::size_t n, T* out) {
    for (std::size_t i = 0; i < n; ++i) std::fill_n(out + i * std::size_t(channels), channels, in[i]);
}

// Clamped before rounding because full scale does not fit: 1.0 gives 32768 and becomes 32767,
// while 0.5 gives 16384 and -1.0 gives -32768.
gint16 to_int16(float x) { return gint16(std::lrint(std::clamp(x * 32768.0f, -32768.0f, 32767.0f))); }

template <typename T>
double energy(const T* x, std::size_t n) {
    double e = 0.0;
    for (std::size_t i = 0; i < n; ++i) e += double(x[i]) * double(x[i]);
    return e;
}

// The message takes ownership of the structure, and posting takes the message, so there is nothing
// to free here.
void post_stats(GstBaseTransform* trans, const Stats& st) {
    GstStructure* fields = gst_structure_new(
        "qzaec", "delay-ms", G_TYPE_DOUBLE, st.delay_ms.load(), "drift-ppm", G_TYPE_DOUBLE, st.drift_ppm.load(),
        "echo-reduction-db", G_TYPE_DOUBLE, st.echo_reduction_db.load(), "speech", G_TYPE_BOOLEAN, st.speech.load(),
        "frames", G_TYPE_UINT64, st.frames.load(), "speech-frames", G_TYPE_UINT64, st.speech_frames.load(),
        nullptr);
    gst_element_post_message(GST_ELEMENT(trans), gst_message_new_element(GST_OBJECT(trans), fields));
}

// Cleans one buffer in place. The checks that can refuse it come before the mapping, and once it
// is mapped both the normal and the exception path unmap it.
GstFlowReturn aec_transform_ip(GstBaseTransform* trans, GstBuffer* buffer) {
    AecState& s = *aec_of(trans)->state;
    if (!s.processor) return GST_FLOW_NOT_NEGOTIATED;
    const GstAudioInfo& info = GST_AUDIO_FILTER(trans)->info;
    const int channels = GST_AUDIO_INFO_CHANNELS(&info);
    const int bpf = GST_AUDIO_INFO_BPF(&info);

    const int far_rate = s.far->rate();
    // Checked on every buffer because the probe may get its caps, or new ones, after this element
    // did. A rate of 0 means the probe has none at the moment, for instance after its stop, and is
    // no error.
    if (far_rate != 0 && far_rate != s.rate) {
        GST_ELEMENT_ERROR(trans, STREAM, FORMAT,
                          ("qzaec: its probe runs at %d Hz and the microphone at %d Hz: put audioresample before "
                           "the probe or the processor so that both run at one rate",
                           far_rate, s.rate),
                          (nullptr));
        return GST_FLOW_ERROR;
    }

    // The buffer's place on the running-time axis, counted in samples. The probe files its audio
    // through the same function, so equal positions mean equal running times.
    const std::int64_t at = qzaec_gst::running_position(trans, buffer, s.rate, s.next);

    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READWRITE)) return GST_FLOW_ERROR;
    const std::size_t frames = map.size / static_cast<std::size_t>(bpf);
    double mic_e = 0.0, out_e = 0.0;
    try {
        // A buffer may be longer than the scratch space: 2500 frames are handled as 1024, 1024 and
        // 452. The far end's position moves on by the same count.
        for (std::size_t done = 0; done < frames; done += kPiece) {
            const std::size_t n = std::min(kPiece, frames - done);
            s.far->read(at + static_cast<std::int64_t>(done), std::span<float>(s.far_f.data(), n));
            // An index in samples, not frames: the second piece of a stereo buffer starts at 1024
            // * 2 = 2048.
            const std::size_t first = done * std::size_t(channels);
            if (s.is_float) {
                float* data = reinterpret_cast<float*>(map.data) + first;
                take_channel(data, channels, s.active_channel, n, s.mic_f.data());
                s.processor->process(std::span<const float>(s.mic_f.data(), n), std::span<const float>(s.far_f.data(), n),
                                     std::span<float>(s.out_f.data(), n));
                put_everywhere(s.out_f.data(), channels, n, data);
                // Scales float energy to 16-bit units: a sample of 1/32768 counts as 1, the same
                // as an integer sample of 1.
                mic_e += energy(s.mic_f.data(), n) * (32768.0 * 32768.0);
                out_e += energy(s.out_f.data(), n) * (32768.0 * 32768.0);
            } else {
                gint16* data = reinterpret_cast<gint16*>(map.data) + first;
                take_channel(data, channels, s.active_channel, n, s.mic_s.data());
                // The far end is stored as float, so it is converted for the processor's 16-bit
                // overload.
                for (std::size_t i = 0; i < n; ++i) s.far_s[i] = to_int16(s.far_f[i]);
                s.processor->process(std::span<const gint16>(s.mic_s.data(), n),
                                     std::span<const gint16>(s.far_s.data(), n), std::span<gint16>(s.out_s.data(), n));
                put_everywhere(s.out_s.data(), channels, n, data);
                mic_e += energy(s.mic_s.data(), n);
                out_e += energy(s.out_s.data(), n);
            }
        }
    } catch (const std::exception& e) {
        gst_buffer_unmap(buffer, &map);
        GST_ELEMENT_ERROR(trans, LIBRARY, FAILED, ("%s", e.what()), (nullptr));
        return GST_FLOW_ERROR;
    }
    gst_buffer_unmap(buffer, &map);
    // The position expected of the next buffer, used if that one has no time: 480 frames at 48000
    // lead to 48480.
    s.next = at + static_cast<std::int64_t>(frames);

    // The echo reduction: microphone over output energy, smoothed over about
    // half a second (a floor keeps silence from reading as a large figure).
    const double keep = std::exp(-double(frames) / (0.5 * s.rate));
    const double floor = 1.0 * double(frames);
    s.mic_energy = keep * s.mic_energy + mic_e;
    s.out_energy = keep * s.out_energy + out_e;
    Stats& st = s.stats;
    // With both energies at zero the floors cancel and this reads 0 dB. Well above the floor, 100
    // times the energy at the microphone reads 20 dB.
    st.echo_reduction_db.store(10.0 * std::log10((s.mic_energy + floor) / (s.out_energy + floor)));
    st.delay_ms.store(s.processor->delay_ms());
    st.drift_ppm.store(s.processor->drift_ppm());
    st.speech.store(s.processor->speech());
    st.frames.store(s.processor->frames());
    st.speech_frames.store(s.processor->speech_frames());

    if (s.stats_interval_ms > 0) {
        s.since_stats += frames;
        // Compares without dividing: 200 ms at 48000 Hz needs 9600 frames. The count restarts from
        // zero, so the interval is rounded up to whole buffers: with 1024 frames each, a message
        // goes out after 10240, about 213 ms.
        if (s.since_stats * 1000 >= std::uint64_t(s.stats_interval_ms) * std::uint64_t(s.rate)) {
            s.since_stats = 0;
            post_stats(trans, st);
        }
    }
    return GST_FLOW_OK;
}

void aec_finalize(GObject* object) {
    // The state goes first, because the parent's finalize ends with the instance itself being
    // freed.
    delete aec_of(object)->state;
    G_OBJECT_CLASS(qz_aec_parent_class)->finalize(object);
}

// "delay_ms" -> "delay-ms"; "QzAec" + "DelayMs" for an enum's type.
std::string property_name(std::string_view name) {
    std::string out(name);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

std::string type_name(std::string_view name) {
    std::string out = "QzAec";
    bool upper = true;
    for (const char ch : name) {
        // An underscore is dropped and raises the next letter. The cast below is needed because
        // toupper is undefined for negative char values.
        if (ch == '_') {
            upper = true;
            continue;
        }
        out += upper ? char(std::toupper(static_cast<unsigned char>(ch))) : ch;
        upper = false;
    }
    return out;
}

// One property per row of the settings table, with its range, unit and
// default as the table and the library have them. The names, blurbs and
// enum tables live as long as the process (as GObject classes do).
GParamSpec* setting_param(const qzaec::Setting& row, const qzaec::StreamConfig& defaults) {
    const std::string name = property_name(row.name);
    std::string blurb(row.help);
    if (!row.unit.empty()) blurb += std::string(", ") + std::string(row.unit);
    if (!row.zero_means.empty()) blurb += " (0: from " + property_name(row.zero_means) + ")";
    const gchar* n = g_intern_string(name.c_str());
    const gchar* b = g_intern_string(blurb.c_str());
    const double d = value_of(defaults, row);
    const auto flags = GParamFlags(G_PARAM_READWRITE | GST_PARAM_MUTABLE_READY);
    switch (row.kind) {
    case qzaec::SettingKind::integer:
        // Where 0 means "take it from another setting", the range has to reach down to 0, even if
        // the table's minimum is higher.
        return g_param_spec_int(n, n, b, row.zero_means.empty() ? int(row.min) : 0, int(row.max), int(d), flags);
    case qzaec::SettingKind::number: return g_param_spec_double(n, n, b, row.min, row.max, d, flags);
    case qzaec::SettingKind::flag: return g_param_spec_boolean(n, n, b, d != 0.0, flags);
    case qzaec::SettingKind::choice: {
        // One entry more than there are choices: the parentheses zero it, and GObject stops at
        // that empty entry. The type system keeps the pointer, so the array is deliberately not
        // freed.
        auto* values = new GEnumValue[row.choices.size() + 1]();
        for (std::size_t i = 0; i < row.choices.size(); ++i) {
            const gchar* choice = g_intern_string(std::string(row.choices[i].name).c_str());
            values[i] = {row.choices[i].code, choice, choice};
        }
        const GType type = g_enum_register_static(g_intern_string(type_name(row.name).c_str()), values);
        return g_param_spec_enum(n, n, b, type, int(d), flags);
    }
    }
    return nullptr;
}

void install_settings(GObjectClass* k) {
    g_object_class_install_property(
        k, PROP_PROBE,
        g_param_spec_string("probe", "Probe", "Name of the qzaecprobe element that holds the far end (none: the first "
                                              "probe in the process)",
                            nullptr, kSetting));
    g_object_class_install_property(
        k, PROP_CHANNEL,
        g_param_spec_uint("channel", "Channel", "Microphone channel cleaned (0 first); the output carries it in "
                                                "every channel",
                          0, 63, 0, kSetting));
    g_object_class_install_property(
        k, PROP_STATS_INTERVAL_MS,
        g_param_spec_uint("stats-interval-ms", "Statistics interval",
                          "ms between \"qzaec\" element messages with the figures below (0: none)", 0, 60000, 0,
                          kSetting));
    // Defaults come from a fresh AecState, not a bare StreamConfig, so they include what its
    // constructor changes.
    const AecState fresh;
    guint id = PROP_FIRST_SETTING;
    // Ids are handed out in table order, which is what setting_of relies on to get back from an id
    // to its row.
    for (const qzaec::Setting& row : qzaec::stream_settings()) {
        g_object_class_install_property(k, id++, setting_param(row, fresh.config));
    }

    g_object_class_install_property(
        k, PROP_DELAY_IN_USE_MS,
        g_param_spec_double("delay-in-use-ms", "Delay in use", "ms the loudspeaker signal is delayed now", 0.0,
                            G_MAXDOUBLE, 0.0, kReport));
    g_object_class_install_property(
        k, PROP_DRIFT_PPM,
        g_param_spec_double("drift-ppm", "Drift", "ppm of clock drift the delay glides along (0: none)", -G_MAXDOUBLE,
                            G_MAXDOUBLE, 0.0, kReport));
    g_object_class_install_property(
        k, PROP_ECHO_REDUCTION_DB,
        g_param_spec_double("echo-reduction-db", "Echo reduction",
                            "dB, microphone over output energy over the last half second", -G_MAXDOUBLE, G_MAXDOUBLE,
                            0.0, kReport));
    g_object_class_install_property(
        k, PROP_SPEECH,
        g_param_spec_boolean("speech", "Speech", "The suppressor's speech flag for the last frame", FALSE, kReport));
    g_object_class_install_property(
        k, PROP_FRAMES, g_param_spec_uint64("frames", "Frames", "Frames processed", 0, G_MAXUINT64, 0, kReport));
    g_object_class_install_property(
        k, PROP_SPEECH_FRAMES,
        g_param_spec_uint64("speech-frames", "Speech frames", "Frames the suppressor flagged as speech", 0,
                            G_MAXUINT64, 0, kReport));
    g_object_class_install_property(
        k, PROP_LATENCY_SAMPLES,
        g_param_spec_uint64("latency-samples", "Latency", "Samples the output lags the microphone (also in the "
                                                          "latency query)",
                            0, G_MAXUINT64, 0, kReport));
}

}  // namespace

static void qz_aec_class_init(QzAecClass* klass) {
    GST_DEBUG_CATEGORY_INIT(qz_aec_debug, "qzaec", 0, "qzaec echo canceller");
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstBaseTransformClass* trans_class = GST_BASE_TRANSFORM_CLASS(klass);
    GstAudioFilterClass* filter_class = GST_AUDIO_FILTER_CLASS(klass);

    // The accessors must be in place before install_settings, because GObject refuses a readable
    // or writable property on a class without them.
    object_class->set_property = aec_set_property;
    object_class->get_property = aec_get_property;
    object_class->finalize = aec_finalize;
    install_settings(object_class);

    gst_element_class_set_static_metadata(
        element_class, "qzaec echo canceller", "Filter/Effect/Audio",
        "Removes the loudspeaker echo (its qzaecprobe's far end) and noise from the microphone",
        "libqzAECKernel developers <maintainers@qzaec.invalid>");
    GstCaps* caps = gst_caps_from_string(QZ_GST_CAPS);
    gst_audio_filter_class_add_pad_templates(filter_class, caps);
    // The pad templates hold their own reference to the caps, so this one is given back.
    gst_caps_unref(caps);

    trans_class->transform_ip = aec_transform_ip;
    trans_class->stop = aec_stop;
    trans_class->query = aec_query;
    filter_class->setup = aec_setup;
}

static void qz_aec_init(QzAec* self) {
    self->state = new AecState();
    // In-place mode makes the base class call transform_ip with a writable buffer, which the
    // cleaned samples overwrite.
    gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
}
