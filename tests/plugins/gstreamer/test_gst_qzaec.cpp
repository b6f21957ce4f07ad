// The GStreamer elements in pipelines built here: the far end through
// appsrc ! qzaecprobe ! fakesink, the microphone through appsrc ! qzaec !
// appsink, in one pipeline, with timestamped buffers. The elements are
// registered in this process (the plugin file is checked by gst-inspect in
// the installed tree, see CMakeLists.txt).
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "elements.hpp"
#include "far_end.hpp"
#include "qzaec/stream.hpp"
#include "signals.h"

namespace {

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        gst_init(nullptr, nullptr);
        ASSERT_TRUE(gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "qzaec", "qzaec elements (test)",
                                               qz_gst_register_elements, "0", "GPL", "qzaec", "qzaec", "test"));
    }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

struct Call {
    int rate = 16000;
    std::vector<int16_t> mic, far;
    int far_only_end = 0;  // far end alone before this sample (near-end talk after)
};

Call make_call(int rate, double seconds, double late_ms, uint32_t seed) {
    const qz_signals::Scene s = qz_signals::make_scene(rate, seconds, seed, late_ms);
    return {rate, s.microphone, s.speaker, s.double_talk_start};
}

struct Options {
    const char* format = "S16LE";
    int mic_rate = 0;   // 0: the call's
    int far_rate = 0;   // 0: the call's
    int channels = 1;   // of the microphone (the call's in every channel, scaled per channel)
    double buffer_ms = 10.0;
    double far_offset_ms = 0.0;  // the far end's running times, later (+) or earlier (-) than the microphone's
    std::string properties;      // of qzaec, as in gst-launch-1.0
};

struct Result {
    std::vector<int16_t> out;    // S16LE, channel 0
    std::vector<float> out_f;    // F32LE, every channel interleaved
    std::string error;           // the first error message, empty if none
    std::uint64_t latency = 0;   // latency-samples after the run
    GstClockTime reported = GST_CLOCK_TIME_NONE;  // the src pad's latency query, minimum
    int stats_messages = 0;
};

std::string caps_text(const char* format, int rate, int channels) {
    return "audio/x-raw,format=" + std::string(format) + ",rate=" + std::to_string(rate) +
           ",channels=" + std::to_string(channels) + ",layout=interleaved" +
           (channels > 2 ? ",channel-mask=(bitmask)0" : "");  // unpositioned
}

GstBuffer* buffer_of(const void* data, std::size_t bytes, GstClockTime pts, GstClockTime duration) {
    GstBuffer* b = gst_buffer_new_memdup(data, bytes);
    GST_BUFFER_PTS(b) = pts;
    GST_BUFFER_DURATION(b) = duration;
    return b;
}

// Bytes of frames [at, at + n) of x in the format, channels copies (channel c scaled by 1 / (c + 1)).
std::vector<std::uint8_t> samples_of(const std::vector<int16_t>& x, std::size_t at, std::size_t n, const char* format,
                                     int channels) {
    const bool is_float = !std::strcmp(format, "F32LE");
    std::vector<std::uint8_t> bytes(n * std::size_t(channels) * (is_float ? 4 : 2));
    for (std::size_t i = 0; i < n; ++i) {
        for (int c = 0; c < channels; ++c) {
            const std::size_t k = i * std::size_t(channels) + std::size_t(c);
            const int16_t v = static_cast<int16_t>(x[at + i] / (c + 1));
            if (is_float) {
                const float f = float(v) / 32768.0f;
                std::memcpy(bytes.data() + 4 * k, &f, 4);
            } else {
                std::memcpy(bytes.data() + 2 * k, &v, 2);
            }
        }
    }
    return bytes;
}

Result run(const Call& call, const Options& o) {
    const int mic_rate = o.mic_rate ? o.mic_rate : call.rate;
    const int far_rate = o.far_rate ? o.far_rate : call.rate;
    const std::string launch =
        "appsrc name=farsrc format=time caps=\"" + caps_text(o.format, far_rate, 1) +
        "\" ! qzaecprobe name=probe0 ! fakesink sync=false async=false "
        "appsrc name=micsrc format=time caps=\"" + caps_text(o.format, mic_rate, o.channels) +
        "\" ! qzaec name=aec probe=probe0 " + o.properties + " ! appsink name=out sync=false async=false";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
    Result r;
    if (!pipeline) {
        r.error = error ? error->message : "no pipeline";
        g_clear_error(&error);
        return r;
    }
    GstElement* farsrc = gst_bin_get_by_name(GST_BIN(pipeline), "farsrc");
    GstElement* micsrc = gst_bin_get_by_name(GST_BIN(pipeline), "micsrc");
    GstElement* aec = gst_bin_get_by_name(GST_BIN(pipeline), "aec");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);

    const bool is_float = !std::strcmp(o.format, "F32LE");
    const std::size_t n = static_cast<std::size_t>(std::lround(o.buffer_ms * call.rate / 1000.0));
    const GstClockTime duration = gst_util_uint64_scale_int(n, GST_SECOND, call.rate);
    const auto offset = static_cast<GstClockTimeDiff>(o.far_offset_ms * GST_MSECOND);

    auto pump_bus = [&](GstClockTime wait) {
        while (GstMessage* m = gst_bus_timed_pop(bus, wait)) {
            if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR && r.error.empty()) {
                GError* e = nullptr;
                gst_message_parse_error(m, &e, nullptr);
                r.error = e->message;
                g_clear_error(&e);
            } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ELEMENT &&
                       gst_structure_has_name(gst_message_get_structure(m), "qzaec")) {
                ++r.stats_messages;
            }
            gst_message_unref(m);
            wait = 0;
        }
    };
    auto drain = [&](GstClockTime wait) {
        while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), wait)) {
            GstBuffer* b = gst_sample_get_buffer(s);
            GstMapInfo map;
            gst_buffer_map(b, &map, GST_MAP_READ);
            if (is_float) {
                const float* f = reinterpret_cast<const float*>(map.data);
                r.out_f.insert(r.out_f.end(), f, f + map.size / 4);
            } else {
                const int16_t* s16 = reinterpret_cast<const int16_t*>(map.data);
                for (std::size_t i = 0; i < map.size / 2; i += std::size_t(o.channels)) r.out.push_back(s16[i]);
            }
            gst_buffer_unmap(b, &map);
            gst_sample_unref(s);
            wait = 0;
        }
    };

    std::shared_ptr<qzaec_gst::FarEnd> far;
    std::size_t far_at = 0;  // the far end's next buffer
    for (std::size_t at = 0; at + n <= call.mic.size() && r.error.empty(); at += n) {
        // As two live branches run: the far end's buffers up to the microphone's time first, each
        // taken by the probe, then the microphone's, processed, before the next.
        const auto mic_pts = GstClockTimeDiff(gst_util_uint64_scale_int(at, GST_SECOND, call.rate));
        for (; far_at + n <= call.far.size(); far_at += n) {
            const GstClockTimeDiff far_pts =
                GstClockTimeDiff(gst_util_uint64_scale_int(far_at, GST_SECOND, call.rate)) + offset;
            if (far_pts > mic_pts) break;
            if (far_pts < 0) continue;
            const auto bytes = samples_of(call.far, far_at, n, o.format, 1);
            gst_app_src_push_buffer(GST_APP_SRC(farsrc),
                                    buffer_of(bytes.data(), bytes.size(), GstClockTime(far_pts), duration));
            if (!far) far = qzaec_gst::find("probe0");
            const auto want = static_cast<std::int64_t>(
                                  gst_util_uint64_scale_int_round(GstClockTime(far_pts), far_rate, GST_SECOND)) +
                              std::int64_t(n) * far_rate / call.rate;
            for (int tries = 0; far && far->end() < want && tries < 20000; ++tries) g_usleep(50);
        }
        const auto bytes = samples_of(call.mic, at, n, o.format, o.channels);
        gst_app_src_push_buffer(GST_APP_SRC(micsrc),
                                buffer_of(bytes.data(), bytes.size(), gst_util_uint64_scale_int(at, GST_SECOND, call.rate), duration));
        // In step, as two live branches run: the microphone's buffer out before the next far-end one.
        const std::size_t want_out = (at + n) * (is_float ? std::size_t(o.channels) : 1);
        for (int tries = 0; r.error.empty() && (is_float ? r.out_f.size() : r.out.size()) < want_out && tries < 2000; ++tries) {
            drain(GST_MSECOND);
            pump_bus(0);
        }
        pump_bus(0);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(farsrc));
    gst_app_src_end_of_stream(GST_APP_SRC(micsrc));
    while (r.error.empty() && !gst_app_sink_is_eos(GST_APP_SINK(sink))) {
        drain(10 * GST_MSECOND);
        pump_bus(0);
    }
    drain(0);
    pump_bus(0);

    GstPad* src = gst_element_get_static_pad(aec, "src");
    GstQuery* q = gst_query_new_latency();
    if (gst_pad_query(src, q)) gst_query_parse_latency(q, nullptr, &r.reported, nullptr);
    gst_query_unref(q);
    gst_object_unref(src);
    guint64 latency = 0;
    g_object_get(aec, "latency-samples", &latency, nullptr);
    r.latency = latency;

    gst_element_set_state(pipeline, GST_STATE_NULL);
    for (GstElement* e : {farsrc, micsrc, aec, sink}) gst_object_unref(e);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    return r;
}

// The same call through qzaec::StreamProcessor, in the same blocks.
std::vector<int16_t> reference(const Call& call, double buffer_ms, const qzaec::StreamConfig& config) {
    qzaec::StreamProcessor p(config);
    const std::size_t n = static_cast<std::size_t>(std::lround(buffer_ms * call.rate / 1000.0));
    std::vector<int16_t> out;
    std::vector<int16_t> block(n);
    for (std::size_t at = 0; at + n <= call.mic.size(); at += n) {
        p.process(std::span(call.mic).subspan(at, n), std::span(call.far).subspan(at, n), block);
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

qzaec::StreamConfig element_defaults(int rate) {
    qzaec::StreamConfig c;
    c.stream_rate = rate;
    c.delay_mode = qzaec::DelayMode::track;
    c.echo_delay_ms = -1.0;
    return c;
}

// Echo removed where the far end plays alone (its last 3 s, after 3 s at least),
// the output taken latency samples later.
double echo_removed_db(const Call& call, const std::vector<int16_t>& out, std::size_t latency) {
    const int to = call.far_only_end, from = std::max(call.rate * 3, to - call.rate * 3);
    std::vector<int16_t> aligned(call.mic.size(), 0);
    for (std::size_t i = 0; i + latency < out.size() && i < aligned.size(); ++i) aligned[i] = out[i + latency];
    return qz_signals::energy_db(call.mic, from, to) - qz_signals::energy_db(aligned, from, to);
}

struct Case {
    int rate;
    double buffer_ms;
    double late_ms;
};

class Pipeline : public ::testing::TestWithParam<Case> {};

// The pair computes what the stream processor computes on the same signals,
// bit for bit: the probe's far end meets the microphone by running time.
TEST_P(Pipeline, MatchesTheStreamProcessorBitForBit) {
    const Case c = GetParam();
    const Call call = make_call(c.rate, 8.0, c.late_ms, 41);
    const Result r = run(call, {.buffer_ms = c.buffer_ms});
    ASSERT_EQ(r.error, "");
    const std::vector<int16_t> want = reference(call, c.buffer_ms, element_defaults(c.rate));
    ASSERT_EQ(r.out.size(), want.size());
    EXPECT_TRUE(r.out == want);
    EXPECT_EQ(r.latency, qzaec::StreamProcessor(element_defaults(c.rate)).latency());
    EXPECT_EQ(r.reported, gst_util_uint64_scale_int_round(r.latency, GST_SECOND, c.rate));
    EXPECT_GT(echo_removed_db(call, r.out, r.latency), 20.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, Pipeline,
                         ::testing::Values(Case{16000, 10.0, 120.0}, Case{16000, 20.0, 300.0},
                                           Case{48000, 10.0, 120.0}, Case{48000, 20.0, 40.0}),
                         [](const auto& info) {
                             return std::to_string(info.param.rate) + "Hz_" +
                                    std::to_string(int(info.param.buffer_ms)) + "ms_" +
                                    std::to_string(int(info.param.late_ms)) + "ms_late";
                         });

// The far end's running times off from the microphone's by up to a few
// hundred ms, later or earlier: the tracker finds the echo behind them, up
// to 488 ms late (the far end's steady pitch first lends a lag 332 ms off
// a confidence; the line leaves it within 3 s).
TEST(PipelineOffsets, FarEndLateOrEarly) {
    const Call call = make_call(16000, 12.0, 150.0, 43);
    for (const double offset : {-330.0, -250.0, -120.0, 0.0, 150.0}) {
        SCOPED_TRACE(offset);
        const Result r = run(call, {.far_offset_ms = offset});
        ASSERT_EQ(r.error, "");
        // What the processor meets at each microphone sample: the far end moved by the offset.
        Call moved = call;
        const auto shift = static_cast<std::ptrdiff_t>(std::lround(offset * call.rate / 1000.0));
        for (std::ptrdiff_t i = 0; i < std::ptrdiff_t(call.far.size()); ++i) {
            const std::ptrdiff_t from = i - shift;
            moved.far[std::size_t(i)] = from >= 0 && from < std::ptrdiff_t(call.far.size()) ? call.far[std::size_t(from)] : 0;
        }
        EXPECT_TRUE(r.out == reference(moved, 10.0, element_defaults(call.rate)));
        const double removed = echo_removed_db(call, r.out, r.latency);
        std::printf("  far end %+4.0f ms off (echo %3.0f ms late): echo removed %.1f dB\n", offset, 158.0 - offset, removed);
        EXPECT_GT(removed, 18.0);
    }
}

// F32LE, three microphone channels, the second cleaned: its cleaned signal
// in every channel, the float path's bits.
TEST(PipelineChannels, ChosenChannelCleanedIntoEveryChannel) {
    const Call call = make_call(48000, 4.0, 80.0, 47);
    const Result r = run(call, {.format = "F32LE", .channels = 3, .properties = "channel=1 stats-interval-ms=1000"});
    ASSERT_EQ(r.error, "");
    qzaec::StreamProcessor p(element_defaults(48000));
    const std::size_t n = 480;
    std::vector<float> mic(n), far(n), out(n), want;
    for (std::size_t at = 0; at + n <= call.mic.size(); at += n) {
        for (std::size_t i = 0; i < n; ++i) {
            mic[i] = float(int16_t(call.mic[at + i] / 2)) / 32768.0f;
            far[i] = float(call.far[at + i]) / 32768.0f;
        }
        p.process(mic, far, out);
        want.insert(want.end(), out.begin(), out.end());
    }
    ASSERT_EQ(r.out_f.size(), 3 * want.size());
    bool same = true;
    for (std::size_t i = 0; i < want.size(); ++i) {
        for (std::size_t c = 0; c < 3; ++c) same = same && r.out_f[3 * i + c] == want[i];
    }
    EXPECT_TRUE(same);
    EXPECT_GE(r.stats_messages, 3);
}

// What the processor cannot take is an element error that says why.
TEST(PipelineRefusals, ElementErrors) {
    const Call call = make_call(16000, 1.0, 0.0, 53);
    const struct {
        Options options;
        const char* says;
    } cases[] = {
        {{.mic_rate = 96000, .far_rate = 96000}, "96000 Hz is outside 8000 ... 48000 Hz"},
        {{.format = "S32LE"}, "sample format S32LE is not supported"},
        {{.properties = "probe=nowhere"}, "no qzaecprobe named \"nowhere\""},
        {{.far_rate = 8000}, "its probe runs at 8000 Hz and the microphone at 16000 Hz"},
        {{.properties = "channel=2"}, "channel 2 chosen, but the microphone has 1 channel"},
        {{.properties = "frame-ms=16"}, "frame_ms 16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        Options o = c.options;
        // A caps the probe refuses would stop the far branch first; the far end stays valid there.
        const Result r = run(call, o);
        EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
    }
}

}  // namespace
