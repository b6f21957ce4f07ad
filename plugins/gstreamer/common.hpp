// What both elements share: the caps they accept, their check, and where a
// buffer stands in running time.
//
// The caps both elements accept on their pads. The template is wider than
// what qzaec processes (S16LE and F32LE, 8 ... 48 kHz), so that other
// formats and rates reach its setup and are refused there with an error
// that says why, instead of a bare negotiation failure.
#pragma once

#include <gst/audio/gstaudiofilter.h>

#include <cstdint>

#define QZ_GST_CAPS                                                               \
    "audio/x-raw, format = (string) { S16LE, F32LE, S32LE, S24LE, F64LE, U8 }, " \
    "rate = (int) [ 1, MAX ], channels = (int) [ 1, MAX ], layout = (string) interleaved"

namespace qzaec_gst {

constexpr int kMinRate = 8000;
constexpr int kMaxRate = 48000;

// Whether the elements take info; if not, posts an element error of
// filter's that names the format or rate and what to put before it.
inline bool caps_fit(GstAudioFilter* filter, const char* element, const GstAudioInfo* info) {
    const GstAudioFormat format = GST_AUDIO_INFO_FORMAT(info);
    const int rate = GST_AUDIO_INFO_RATE(info);
    if (format != GST_AUDIO_FORMAT_S16LE && format != GST_AUDIO_FORMAT_F32LE) {
        GST_ELEMENT_ERROR(filter, STREAM, FORMAT,
                          ("%s: sample format %s is not supported: use S16LE or F32LE (audioconvert)", element,
                           gst_audio_format_to_string(format)),
                          (nullptr));
        return false;
    }
    if (rate < kMinRate || rate > kMaxRate) {
        GST_ELEMENT_ERROR(filter, STREAM, FORMAT,
                          ("%s: %d Hz is outside %d ... %d Hz (audioresample)", element, rate, kMinRate, kMaxRate),
                          (nullptr));
        return false;
    }
    return true;
}

// The position of buffer's first sample in samples of running time at rate,
// or otherwise (a buffer without a time) the position after the previous one.
inline std::int64_t running_position(GstBaseTransform* trans, GstBuffer* buffer, int rate, std::int64_t otherwise) {
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(pts)) return otherwise;
    const guint64 running = gst_segment_to_running_time(&trans->segment, GST_FORMAT_TIME, pts);
    if (!GST_CLOCK_TIME_IS_VALID(running)) return otherwise;
    return static_cast<std::int64_t>(gst_util_uint64_scale_int_round(running, rate, GST_SECOND));
}

}  // namespace qzaec_gst
