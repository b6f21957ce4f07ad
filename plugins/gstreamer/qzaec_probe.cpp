// qzaecprobe: placed in the playback branch, passes the audio through
// unchanged and keeps the far end (its channels mixed to one) by running
// time for the qzaec elements that name it (or, unnamed, take the first).
#include <gst/audio/audio.h>
#include <gst/audio/gstaudiofilter.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common.hpp"
#include "elements.hpp"
#include "far_end.hpp"

// Starting the element publishes its far end under the element's name, caps give it a rate, and
// each buffer is mixed down and written at its running position. Stopping withdraws it and sets
// the rate to 0. The FarEnd object is the only link to the cancellers, which hold it through a
// shared pointer and read it from their own streaming threads. Whatever breaks the time axis, such
// as new caps, a restart or a flush, clears it first.
GST_DEBUG_CATEGORY_STATIC(qz_probe_debug);
#define GST_CAT_DEFAULT qz_probe_debug

namespace {

// Frames mixed per step: the mixing buffer's fixed size.
constexpr std::size_t kPiece = 1024;

struct ProbeState {
    // Lives as long as the probe, and longer if a canceller still holds it. Restarts reuse the
    // same object, so a canceller that found it earlier keeps receiving audio.
    std::shared_ptr<qzaec_gst::FarEnd> far = std::make_shared<qzaec_gst::FarEnd>();
    std::string published;  // the name it was published under, while started
    std::vector<float> mix = std::vector<float>(kPiece);
    std::int64_t next = 0;  // position after the last buffer (for buffers without a time)
};

}  // namespace

struct QzAecProbe {
    GstAudioFilter parent;
    ProbeState* state;
};

struct QzAecProbeClass {
    GstAudioFilterClass parent_class;
};

// Supplies qz_aec_probe_get_type, which the registration uses, and the parent class pointer for
// chaining up.
G_DEFINE_TYPE(QzAecProbe, qz_aec_probe, GST_TYPE_AUDIO_FILTER)

namespace {

QzAecProbe* probe_of(gpointer object) { return reinterpret_cast<QzAecProbe*>(object); }

gboolean probe_setup(GstAudioFilter* filter, const GstAudioInfo* info) {
    ProbeState& s = *probe_of(filter)->state;
    const int rate = GST_AUDIO_INFO_RATE(info);
    if (!qzaec_gst::caps_fit(filter, "qzaecprobe", info)) return FALSE;
    // Positions count samples, so old audio means nothing at a new rate: position 48000 is 1 s at
    // 48000 Hz but about 1.09 s at 44100 Hz. It is cleared before the new rate is set.
    s.far->clear();
    s.far->set_rate(rate);
    return TRUE;
}

gboolean probe_start(GstBaseTransform* trans) {
    ProbeState& s = *probe_of(trans)->state;
    // Returns a copy that must be freed. The name is kept in published, so that stopping withdraws
    // the same entry even if the element has been renamed since.
    gchar* name = gst_object_get_name(GST_OBJECT(trans));
    s.published = name ? name : "";
    g_free(name);
    s.far->clear();
    s.next = 0;
    qzaec_gst::publish(s.published, s.far);
    return TRUE;
}

gboolean probe_stop(GstBaseTransform* trans) {
    ProbeState& s = *probe_of(trans)->state;
    qzaec_gst::withdraw(s.published, s.far.get());
    // The cancellers skip their rate check while this is 0, so a stopped probe does not fail them.
    s.far->set_rate(0);
    return TRUE;
}

gboolean probe_sink_event(GstBaseTransform* trans, GstEvent* event) {
    ProbeState& s = *probe_of(trans)->state;
    // Running time may start again after a flush, so audio filed under the old positions could be
    // taken for new. The parent takes over the event, so it must not be used after the call below.
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
        s.far->clear();
        s.next = 0;
    }
    return GST_BASE_TRANSFORM_CLASS(qz_aec_probe_parent_class)->sink_event(trans, event);
}

GstFlowReturn probe_transform_ip(GstBaseTransform* trans, GstBuffer* buffer) {
    ProbeState& s = *probe_of(trans)->state;
    const GstAudioInfo& info = GST_AUDIO_FILTER(trans)->info;
    const int rate = GST_AUDIO_INFO_RATE(&info);
    const int channels = GST_AUDIO_INFO_CHANNELS(&info);
    const int bpf = GST_AUDIO_INFO_BPF(&info);
    // Before caps there is no frame size, and the division below would be by zero.
    if (rate == 0 || bpf == 0) return GST_FLOW_NOT_NEGOTIATED;

    const std::int64_t at = qzaec_gst::running_position(trans, buffer, rate, s.next);

    GstMapInfo map;
    // Mapped for reading only: in passthrough the buffer may be shared with other elements and
    // must not be changed.
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_FLOW_ERROR;
    const std::size_t frames = map.size / static_cast<std::size_t>(bpf);
    const bool is_float = GST_AUDIO_INFO_FORMAT(&info) == GST_AUDIO_FORMAT_F32LE;
    // The mix is the mean of the channels, so it cannot exceed their range: 0.5 and 0.25 give
    // 0.375.
    const float scale = 1.0f / float(channels);
    for (std::size_t done = 0; done < frames; done += kPiece) {
        const std::size_t n = std::min(kPiece, frames - done);
        for (std::size_t i = 0; i < n; ++i) {
            float sum = 0.0f;
            const std::size_t base = (done + i) * static_cast<std::size_t>(channels);
            for (int c = 0; c < channels; ++c) {
                sum += is_float ? reinterpret_cast<const float*>(map.data)[base + c]
                                : float(reinterpret_cast<const gint16*>(map.data)[base + c]) * (1.0f / 32768.0f);
            }
            s.mix[i] = channels == 1 ? sum : sum * scale;
        }
        // Each piece is filed at its own position, so a buffer at 48000 puts its second piece at
        // 49024.
        s.far->write(at + static_cast<std::int64_t>(done), std::span<const float>(s.mix.data(), n));
    }
    gst_buffer_unmap(buffer, &map);
    s.next = at + static_cast<std::int64_t>(frames);
    return GST_FLOW_OK;
}

void probe_finalize(GObject* object) {
    ProbeState* s = probe_of(object)->state;
    // Covers an element destroyed without a stop, whose entry would otherwise remain published.
    if (s) qzaec_gst::withdraw(s->published, s->far.get());
    delete s;
    G_OBJECT_CLASS(qz_aec_probe_parent_class)->finalize(object);
}

}  // namespace

static void qz_aec_probe_class_init(QzAecProbeClass* klass) {
    GST_DEBUG_CATEGORY_INIT(qz_probe_debug, "qzaecprobe", 0, "qzaec far-end probe");
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstBaseTransformClass* trans_class = GST_BASE_TRANSFORM_CLASS(klass);
    GstAudioFilterClass* filter_class = GST_AUDIO_FILTER_CLASS(klass);

    object_class->finalize = probe_finalize;
    gst_element_class_set_static_metadata(
        element_class, "qzaec far-end probe", "Generic/Audio",
        "Passes the loudspeaker signal through and hands it to qzaec elements by running time",
        "libqzAECKernel developers <maintainers@qzaec.invalid>");
    GstCaps* caps = gst_caps_from_string(QZ_GST_CAPS);
    gst_audio_filter_class_add_pad_templates(filter_class, caps);
    gst_caps_unref(caps);

    trans_class->passthrough_on_same_caps = TRUE;
    // Keeps transform_ip being called although the element is in passthrough. Without it the base
    // class would forward buffers unseen and the far end would stay empty.
    trans_class->transform_ip_on_passthrough = TRUE;
    trans_class->transform_ip = probe_transform_ip;
    trans_class->start = probe_start;
    trans_class->stop = probe_stop;
    trans_class->sink_event = probe_sink_event;
    filter_class->setup = probe_setup;
}

static void qz_aec_probe_init(QzAecProbe* self) {
    self->state = new ProbeState();
    gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), TRUE);
}
