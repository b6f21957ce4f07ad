// CPU cost of the GStreamer elements per buffer: a spoken call pushed in
// 10 ms buffers through appsrc ! qzaecprobe ! fakesink (the far end) and
// appsrc ! qzaec ! fakesink (the microphone), both buffers of each 10 ms in
// turn, against StreamProcessor alone on the same blocks. Process CPU time
// (every thread), so the elements' and GStreamer's own work are both in it.
//
//   gst_buffer_cost [seconds]    (an uninstrumented Release tree)
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "elements.hpp"
#include "far_end.hpp"
#include "qzaec/stream.hpp"
#include "signals.h"

namespace {

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

GstBuffer* buffer_of(const std::vector<int16_t>& x, std::size_t at, std::size_t n, int rate) {
    GstBuffer* b = gst_buffer_new_memdup(x.data() + at, n * sizeof(int16_t));
    GST_BUFFER_PTS(b) = gst_util_uint64_scale_int(at, GST_SECOND, rate);
    GST_BUFFER_DURATION(b) = gst_util_uint64_scale_int(n, GST_SECOND, rate);
    return b;
}

// Microseconds of CPU per 10 ms buffer through the pair.
double pipeline_cost(const qz_signals::Scene& call, int rate) {
    const std::string caps = "audio/x-raw,format=S16LE,channels=1,layout=interleaved,rate=" + std::to_string(rate);
    const std::string launch = "appsrc name=far format=time caps=\"" + caps +
                               "\" ! qzaecprobe name=p ! fakesink sync=false async=false appsrc name=mic format=time "
                               "caps=\"" + caps + "\" ! qzaec probe=p ! fakesink name=out sync=false async=false";
    GstElement* pipeline = gst_parse_launch(launch.c_str(), nullptr);
    GstElement* far = gst_bin_get_by_name(GST_BIN(pipeline), "far");
    GstElement* mic = gst_bin_get_by_name(GST_BIN(pipeline), "mic");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    const std::size_t n = std::size_t(rate / 100);
    std::size_t buffers = 0;
    const double start = cpu_seconds();
    for (std::size_t at = 0; at + n <= call.microphone.size(); at += n, ++buffers) {
        gst_app_src_push_buffer(GST_APP_SRC(far), buffer_of(call.speaker, at, n, rate));
        gst_app_src_push_buffer(GST_APP_SRC(mic), buffer_of(call.microphone, at, n, rate));
    }
    gst_app_src_end_of_stream(GST_APP_SRC(far));
    gst_app_src_end_of_stream(GST_APP_SRC(mic));
    GstBus* bus = gst_element_get_bus(pipeline);
    // Both branches at their end: the pipeline's EOS.
    if (GstMessage* m = gst_bus_timed_pop_filtered(bus, 600 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR))) {
        gst_message_unref(m);
    }
    const double spent = cpu_seconds() - start;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    for (GstElement* e : {far, mic}) gst_object_unref(e);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    return 1e6 * spent / double(buffers);
}

double processor_cost(const qz_signals::Scene& call, int rate) {
    qzaec::StreamConfig c;
    c.stream_rate = rate;
    c.delay_mode = qzaec::DelayMode::track;
    qzaec::StreamProcessor p(c);
    const std::size_t n = std::size_t(rate / 100);
    std::vector<int16_t> out(n);
    std::size_t buffers = 0;
    const double start = cpu_seconds();
    for (std::size_t at = 0; at + n <= call.microphone.size(); at += n, ++buffers) {
        p.process(std::span(call.microphone).subspan(at, n), std::span(call.speaker).subspan(at, n), out);
    }
    return 1e6 * (cpu_seconds() - start) / double(buffers);
}

}  // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "qzaec", "qzaec elements", qz_gst_register_elements,
                               "0", "GPL", "qzaec", "qzaec", "bench");
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    std::printf("%-8s %22s %22s\n", "rate", "elements, us/10 ms", "StreamProcessor alone");
    for (const int rate : {16000, 48000}) {
        const qz_signals::Scene call = qz_signals::make_scene(rate, seconds, 5, 120.0);
        const double alone = processor_cost(call, rate);
        const double pair = pipeline_cost(call, rate);
        std::printf("%-8d %22.1f %22.1f\n", rate, pair, alone);
    }
    return 0;
}
