/*
 * Turns a finished run into a single HTML page: a summary table, optional audio players, a stack
 * of lanes sharing one time axis, and three half-width charts. write_report fills Chart objects
 * from the run's timeline, filter and spectra, svg() turns each one into an inline drawing, and
 * the page is collected in memory before anything reaches the disk. Many axis ranges are known
 * only after the data has been scanned, so the range given to a Chart's constructor is often a
 * placeholder that later lines replace. The finished text is written under a temporary name and
 * renamed, so a failure leaves an earlier report in place.
 */
#include "report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <sstream>

#include "audio_io.h"
#include "qzaec/qzaec.hpp"
#include "report_audio.h"
#include "file_guard.h"

namespace qz_tool {

namespace {

// Stands for "no value": a gap in a Series, or no marker in a Chart. It compares unequal to
// itself, so test for it with std::isnan, not with ==.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Works one character at a time on the input, so the ampersand of an entity it has just added is
// not escaped again: "a<b" gives "a&lt;b". Apply it once only, as a second pass would turn that
// into "a&amp;lt;b".
std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// snprintf cuts the text to 47 characters and still terminates it, so a huge value loses its tail
// and does not overrun the buffer.
std::string fmt(double v, int decimals = 1) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// Takes a power or energy, hence the factor 10 and not 20. The floor of 1e-12 keeps log10 away
// from zero, so silence comes out as -120 dB and not as minus infinity.
double db(double energy) { return 10.0 * std::log10(std::max(energy, 1e-12)); }

// A step of 1, 2 or 5 times a power of ten giving about count ticks over span.
double tick_step(double span, int count) {
    // The result is never below raw, so the ticks stay near count or fewer. A span of 60 with
    // count 12 gives raw 5, p 1 and a step of 5; a span of 100 gives raw 8.33, passes 1, 2 and 5,
    // and ends at 10. The span must be positive for the logarithm.
    const double raw = span / count;
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0}) {
        if (raw <= m * p) return m * p;
    }
    return 10.0 * p;
}

// The page's drawings are scaled to the window's width (CSS), from this width.
constexpr int kWidth = 1400, kLeft = 64, kRight = 16, kTop = 12;
// Who talks (Talk), shading the time axis; the loudspeaker's waveform.
constexpr const char *kFarOnly = "#d9ecfb", *kNearOnly = "#fde3cc", *kDoubleTalk = "#e6d5f3", *kSpeakerColour = "#e377c2";

// One curve or set of bars; x and y run in parallel and need the same length. An empty name keeps
// the series out of the legend.
struct Series {
    std::vector<double> x, y;  // NaN in y breaks the line
    std::string colour;
    std::string name;
    bool bars = false;  // from the axis up (speech share, taps)
};

// Plain data for svg(), in the units of the axes. The title and notes are not drawn by svg();
// write_report puts them in the page's HTML around the drawing.
struct Chart {
    // The four numbers are the x range (a to b), then the y range (c to d).
    Chart(std::string t, std::string xl, std::string yl, double a, double b, double c, double d)
        : title(std::move(t)), x_label(std::move(xl)), y_label(std::move(yl)), x0(a), x1(b), y0(c), y1(d) {}
    std::string title, x_label, y_label;
    double x0, x1, y0, y1;
    std::vector<Series> series;
    std::vector<std::string> notes;  // below the title
    double marker_x = kNaN;          // a vertical marker (the impulse response's peak)
    struct Shade {
        double x0, x1;
        const char* colour;
    };
    std::vector<Shade> shades;  // stretches of the x axis, behind the lines
    int height = 220, width = kWidth;
    bool x_labels = true;  // tick labels and the axis name (the bottom lane of a stack only)
};


// Paints in document order, so later parts cover earlier ones: frame, shades, grid, series,
// marker, legend. Shades must therefore come before the grid and the curves, or they would hide
// them.
std::string svg(const Chart& c) {
    std::ostringstream s;
    // The bottom margin shrinks from 36 to 4 without x labels, which lets stacked lanes sit close
    // together.
    const int width = c.width, height = c.height, bottom = c.x_labels ? 36 : 4;
    const double w = width - kLeft - kRight, h = height - kTop - bottom;
    // An empty range falls back to a scale of 1, which avoids a division by zero.
    const double xs = c.x1 > c.x0 ? w / (c.x1 - c.x0) : 1.0, ys = c.y1 > c.y0 ? h / (c.y1 - c.y0) : 1.0;
    auto X = [&](double x) { return kLeft + (x - c.x0) * xs; };
    // SVG's y grows downwards, so values are flipped. They are also clamped, so that a curve
    // beyond the axis range runs along the edge and not out of the frame; X has no such clamp. For
    // a lane 118 high without labels h is 102, and a value of 0 on a range of -1 to 1 lands at 12
    // + 102 - 51 = 63.
    auto Y = [&](double y) { return kTop + h - (std::clamp(y, c.y0, c.y1) - c.y0) * ys; };
    s << "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " << width << ' ' << height << "\">\n";
    s << "<rect x=\"" << kLeft << "\" y=\"" << kTop << "\" width=\"" << w << "\" height=\"" << h
      << "\" fill=\"#fafafa\" stroke=\"#999\"/>\n";
    for (const Chart::Shade& sh : c.shades) {
        // fmt rounds to one decimal; the extra 0.05 makes the width round up, so that neighbouring
        // shades do not leave a thin gap. A width of 3.31 is written as 3.4, not 3.3.
        s << "<rect x=\"" << fmt(X(sh.x0)) << "\" y=\"" << kTop << "\" width=\"" << fmt(X(sh.x1) - X(sh.x0) + 0.05)
          << "\" height=\"" << h << "\" fill=\"" << sh.colour << "\"/>\n";
    }
    // Low lanes (under 100) get about two horizontal grid lines, as five labels would crowd each
    // other.
    const double xt = tick_step(c.x1 - c.x0, 12), yt = tick_step(c.y1 - c.y0, c.height < 100 ? 2 : 5);
    // Starts at the first multiple of the step inside the range. The 1e-9 keeps the last tick when
    // repeated addition has pushed v slightly past x1.
    for (double v = std::ceil(c.x0 / xt) * xt; v <= c.x1 + 1e-9; v += xt) {
        s << "<line x1=\"" << fmt(X(v)) << "\" y1=\"" << kTop << "\" x2=\"" << fmt(X(v)) << "\" y2=\"" << kTop + h
          << "\" stroke=\"#e4e4e4\"/>";
        if (c.x_labels) {
            s << "<text x=\"" << fmt(X(v)) << "\" y=\"" << kTop + h + 14 << "\" font-size=\"11\" text-anchor=\"middle\">"
              << fmt(v, xt < 1 ? 1 : 0) << "</text>";
        }
        s << "\n";
    }
    for (double v = std::ceil(c.y0 / yt) * yt; v <= c.y1 + 1e-9; v += yt) {
        s << "<line x1=\"" << kLeft << "\" y1=\"" << fmt(Y(v)) << "\" x2=\"" << kLeft + w << "\" y2=\"" << fmt(Y(v))
          << "\" stroke=\"#e4e4e4\"/><text x=\"" << kLeft - 6 << "\" y=\"" << fmt(Y(v) + 4)
          << "\" font-size=\"11\" text-anchor=\"end\">" << fmt(std::fabs(v) < 1e-9 * yt ? 0.0 : v, yt < 0.1 ? 2 : (yt < 1 ? 1 : 0)) << "</text>\n";
    }
    if (c.x_labels) {
        s << "<text x=\"" << kLeft + w / 2 << "\" y=\"" << height - 6 << "\" font-size=\"12\" text-anchor=\"middle\">"
          << escape(c.x_label) << "</text>\n";
    }
    s << "<text x=\"14\" y=\"" << kTop + h / 2 << "\" font-size=\"12\" text-anchor=\"middle\" transform=\"rotate(-90 14 "
      << kTop + h / 2 << ")\">" << escape(c.y_label) << "</text>\n";
    // Bars grow from zero when the range holds it, otherwise from the nearer edge. With a
    // symmetric waveform range this is the middle of the lane.
    const double base = Y(std::clamp(0.0, c.y0, c.y1));
    for (const Series& se : c.series) {
        if (se.bars) {
            s << "<path fill=\"none\" stroke=\"" << se.colour << "\" stroke-width=\"1.5\" d=\"";
            // Bars share one path element, each a move to the base and a vertical stroke, which
            // takes far less text than one element per window.
            for (std::size_t i = 0; i < se.x.size(); ++i) {
                if (std::isnan(se.y[i])) continue;
                s << 'M' << fmt(X(se.x[i])) << ' ' << fmt(base) << 'V' << fmt(Y(se.y[i]));
            }
            s << "\"/>\n";
            continue;
        }
        s << "<path fill=\"none\" stroke=\"" << se.colour << "\" stroke-width=\"1.5\" d=\"";
        // After a gap the next point starts with a move, not a line, so missing values are not
        // bridged. A single point between two gaps thus draws nothing.
        bool pen = false;
        for (std::size_t i = 0; i < se.x.size(); ++i) {
            if (std::isnan(se.y[i])) {
                pen = false;
                continue;
            }
            s << (pen ? 'L' : 'M') << fmt(X(se.x[i])) << ' ' << fmt(Y(se.y[i]));
            pen = true;
        }
        s << "\"/>\n";
    }
    if (!std::isnan(c.marker_x)) {
        s << "<line x1=\"" << fmt(X(c.marker_x)) << "\" y1=\"" << kTop << "\" x2=\"" << fmt(X(c.marker_x)) << "\" y2=\""
          << kTop + h << "\" stroke=\"#000\" stroke-dasharray=\"4 3\"/>\n";
    }
    // Legend entries sit side by side. Each moves lx on by the swatch and gap plus an estimated 7
    // units per byte of the name, since the real text width is unknown here.
    double lx = kLeft + 8;
    for (const Series& se : c.series) {
        if (se.name.empty()) continue;
        s << "<rect x=\"" << lx << "\" y=\"" << kTop + 6 << "\" width=\"12\" height=\"4\" fill=\"" << se.colour
          << "\"/><text x=\"" << lx + 16 << "\" y=\"" << kTop + 12 << "\" font-size=\"11\">" << escape(se.name)
          << "</text>\n";
        lx += 24 + 7.0 * double(se.name.size());
    }
    s << "</svg>\n";
    return s.str();
}

// The waveform envelope (min and max per window) as two bar series.
void envelope(Chart& c, const std::vector<float>& lo, const std::vector<float>& hi, double step, const std::string& colour,
              const std::string& name) {
    // Both series start at zero, one reaching up to the maximum and one down to the minimum. Only
    // the first has a name, which gives the pair a single legend entry. hi needs at least as many
    // values as lo.
    Series top{{}, {}, colour, name, true};
    Series bottom{{}, {}, colour, "", true};
    for (std::size_t i = 0; i < lo.size(); ++i) {
        // A window's bar stands at its centre: with a step of 0.1 s, window 3 is drawn at 0.35 s.
        top.x.push_back((double(i) + 0.5) * step);
        top.y.push_back(hi[i]);
        bottom.x.push_back((double(i) + 0.5) * step);
        bottom.y.push_back(lo[i]);
    }
    c.series.push_back(std::move(top));
    c.series.push_back(std::move(bottom));
}


// Power per bin (share of full scale squared) of one unit of the suppressor's
// noise estimate at this rate and frame: a white noise at -40 dBFS spreads
// 1e-4 over the bins; its estimate tells the units.
double noise_scale(int rate, int frame) {
    qzaec::SuppressorConfig sc;
    sc.sample_rate = rate;
    sc.frame_length = frame;
    qzaec::Suppressor suppressor(sc);
    // The fixed seed gives the same noise, and so the same scale, in every call with the same rate
    // and frame. The deviation of 0.01 of full scale is a power of 1e-4, the -40 dBFS named above.
    std::mt19937 random(7);
    std::normal_distribution<double> normal(0.0, 0.01 * 32768.0);
    std::vector<int16_t> x(static_cast<std::size_t>(frame));
    // Feeds 15 seconds of noise, so that the estimate can settle before it is read: 937 frames at
    // 16000 Hz with frames of 256.
    for (int k = 0; k < 15 * rate / frame; ++k) {
        for (auto& v : x) v = static_cast<int16_t>(std::lrint(std::clamp(normal(random), -32768.0, 32767.0)));
        suppressor.run(x);
    }
    const std::vector<int32_t> estimate = suppressor.noise_spectrum();
    double mean = 0.0;
    // Leaves out the first and the last bin, the band's edges, and averages the others.
    for (int k = 1; k + 1 < frame; ++k) mean += double(estimate[static_cast<std::size_t>(k)]);
    mean /= std::max(1, frame - 2);
    // For a frame of 256 each bin should hold 1e-4 / 256 = 3.9e-7; if the mean estimate were 100,
    // one unit would be worth 3.9e-9. An estimate of zero has no usable scale and falls back to 1.
    return mean > 0.0 ? 1e-4 / double(frame) / mean : 1.0;
}

// The stretches of one kind of talk, as shades of the time axis.
void shade_talk(Chart& c, const std::vector<Talk>& talk, double step) {
    static const std::pair<Talk, const char*> colours[] = {
        {Talk::far_only, kFarOnly}, {Talk::near_only, kNearOnly}, {Talk::both, kDoubleTalk}};
    // Joins equal neighbours into one rectangle: far_only in windows 3 to 5 with a step of 0.5 s
    // becomes one shade from 1.5 to 3.0 s. A kind that is not in the table is passed over and
    // stays unshaded.
    for (std::size_t i = 0; i < talk.size();) {
        std::size_t j = i;
        while (j < talk.size() && talk[j] == talk[i]) ++j;
        for (const auto& [kind, colour] : colours) {
            if (talk[i] == kind) c.shades.push_back({double(i) * step, double(j) * step, colour});
        }
        i = j;
    }
}

}  // namespace

// Call it once the run is over and the audio tracks are complete, since building the players
// closes their encoders. It throws ToolError when the file cannot be written.
void write_report(const std::string& path, const ReportInfo& info, const RunResult& r) {
    const Timeline& t = r.timeline;
    const double step = double(t.window) / info.stream_rate;  // seconds per window
    // At least one window long, so that a run without any audio still has a time axis of positive
    // length.
    const double duration = std::max(step, double(t.mic_energy.size()) * step);

    // The call on one time axis: a stack of lanes, shaded by who talks.
    Chart mic{"", "time (s)", "microphone", 0, duration, -1, 1};
    envelope(mic, t.mic_min, t.mic_max, step, "#1f77b4", "microphone");
    Chart far{"", "time (s)", "loudspeaker", 0, duration, -1, 1};
    envelope(far, t.far_min, t.far_max, step, kSpeakerColour, "loudspeaker (as played, before the delay line)");
    Chart out{"", "time (s)", "output", 0, duration, -1, 1};
    envelope(out, t.out_min, t.out_max, step, "#ff7f0e", "output");
    // The microphone and the output on one scale, so that what was removed shows.
    float peak = 1e-4f, far_peak = 1e-4f;
    // The minimum is negated so that both sides count as magnitudes. The start value of 1e-4 keeps
    // the range open for a silent signal.
    for (std::size_t i = 0; i < t.mic_min.size(); ++i) peak = std::max({peak, -t.mic_min[i], t.mic_max[i]});
    for (std::size_t i = 0; i < t.far_min.size(); ++i) far_peak = std::max({far_peak, -t.far_min[i], t.far_max[i]});
    // The shared scale comes from the microphone alone; output beyond it is cut at the lane's edge
    // by svg().
    mic.y0 = out.y0 = -peak;
    mic.y1 = out.y1 = peak;
    far.y0 = -far_peak;
    far.y1 = far_peak;

    Chart erle{"", "time (s)", "echo reduction, dB", 0, duration, 0, 10};
    Series e{{}, {}, "#2ca02c", "echo reduction while the loudspeaker plays: microphone / output", false};
    double loudest = 0.0;
    for (double v : t.far_energy) loudest = std::max(loudest, v);
    // Below this energy the loudspeaker counts as silent: 30 dB under its loudest window, or a
    // mean square of 1e-6 summed over the window, whichever is higher. With a loudest window of 40
    // and 1600 samples per window that is max(0.04, 0.0016) = 0.04.
    const double floor = std::max(loudest * 1e-3, double(t.window) * 1e-6);
    double top = 10.0;
    for (std::size_t i = 0; i < t.mic_energy.size(); ++i) {
        e.x.push_back((double(i) + 0.5) * step);
        // An output of exactly zero is left out too: db() would floor it at -120 dB, and the ratio
        // would stretch the axis without meaning anything.
        if (t.far_energy[i] > floor && t.out_energy[i] > 0.0) {
            const double v = db(t.mic_energy[i]) - db(t.out_energy[i]);
            e.y.push_back(v);
            top = std::max(top, v);
        } else {
            e.y.push_back(kNaN);
        }
    }
    // Rounds up to a full ten, so a best value of 23.4 dB gives an axis to 30. It never falls
    // under 10, and negative values lie on the bottom edge.
    erle.y1 = std::ceil(top / 10.0) * 10.0;
    erle.series.push_back(std::move(e));

    Chart delay{"", "time (s)", "delay, ms", 0, duration, 0, 10};
    Series d{{}, {}, "#9467bd", "loudspeaker delay line in use", false};
    double dmax = 10.0;
    for (std::size_t i = 0; i < t.delay_ms.size(); ++i) {
        d.x.push_back((double(i) + 0.5) * step);
        d.y.push_back(t.delay_ms[i]);
        dmax = std::max(dmax, double(t.delay_ms[i]));
    }
    // Leaves a tenth of headroom before rounding up: a largest delay of 80 ms becomes 88 and the
    // axis ends at 90.
    delay.y1 = std::ceil(dmax * 1.1 / 10.0) * 10.0;
    delay.series.push_back(std::move(d));

    Chart speech{"", "time (s)", "speech flag", 0, duration, 0, 1};
    Series sp{{}, {}, "#17becf", "the suppressor's speech flag: share of frames (its speech-probability decision)", true};
    for (std::size_t i = 0; i < t.speech.size(); ++i) {
        sp.x.push_back((double(i) + 0.5) * step);
        sp.y.push_back(t.speech[i]);
    }
    speech.series.push_back(std::move(sp));

    // The order here is the order on the page. The speech lane must stay last, as it alone carries
    // the time labels for the stack.
    std::vector<Chart*> lanes{&mic, &far, &out, &erle, &delay, &speech};
    for (Chart* lane : lanes) {
        shade_talk(*lane, t.talk, step);
        lane->height = 118;
        lane->x_labels = false;
    }
    delay.height = speech.height = 90;
    speech.x_labels = true;
    // Makes up for the larger bottom margin (36 instead of 4), so that the plot area stays as high
    // as the delay lane's: 122 - 12 - 36 = 74 and 90 - 12 - 4 = 74.
    speech.height += 32;

    std::vector<std::string> time_notes{
        "over the whole call: echo reduction " + fmt(r.echo_reduction_db) + " dB in " + fmt(r.active_seconds) +
        " s of loudspeaker activity"};
    if (r.drift_ppm != 0.0) time_notes.push_back("delay gliding at the end with a clock drift of " + fmt(r.drift_ppm, 0) + " ppm");
    for (const auto& m : r.moves) {
        // Positions and delays of a move are counted in samples at the processing rate, not the
        // stream rate: at 16000 Hz a from of 800 reads as 50.0 ms.
        time_notes.push_back("delay jump at " + fmt(double(m.sample) / info.processing_rate) + " s: " +
                             fmt(1000.0 * m.from / info.processing_rate) + " ms to " +
                             fmt(1000.0 * m.to / info.processing_rate) + " ms (estimate " + fmt(m.estimate_ms, 2) +
                             " ms, confidence " + fmt(m.confidence, 2) + ")");
    }

    Chart ir{"Echo path as the canceller estimated it (behind the delay line)", "ms", "tap", 0, 1, -1, 1};
    Series taps{{}, {}, "#d62728", "filter taps", true};
    double biggest = 0.0;
    std::size_t at = 0;
    for (std::size_t k = 0; k < r.impulse_response.size(); ++k) {
        const double v = r.impulse_response[k];
        taps.x.push_back(1000.0 * double(k) / info.processing_rate);
        taps.y.push_back(v);
        // The strict comparison keeps the first of several equally large taps, so the marker shows
        // the earliest.
        if (std::fabs(v) > biggest) biggest = std::fabs(v), at = k;
    }
    // A filter that is all zero, or empty, is divided by 1 and drawn flat, with the marker at 0
    // ms.
    if (biggest == 0.0) biggest = 1.0;
    for (double& v : taps.y) v /= biggest;
    ir.x1 = std::max(1.0, 1000.0 * double(r.impulse_response.size()) / info.processing_rate);
    ir.y_label = "tap / peak";
    ir.marker_x = 1000.0 * double(at) / info.processing_rate;
    // The filter sits behind the delay line, so the two delays add up: tap 48 at 16000 Hz is 3 ms,
    // and with a delay line of 40 ms the echo arrives after 43 ms.
    ir.notes.push_back("peak at " + fmt(ir.marker_x, 2) + " ms into the filter: the echo's main arrival is " +
                       fmt(r.delay_ms + ir.marker_x, 2) + " ms behind the speaker signal (delay line " +
                       fmt(r.delay_ms, 2) + " ms + " + fmt(ir.marker_x, 2) + " ms)");
    ir.series.push_back(std::move(taps));

    // The suppressor's noise estimate in dBFS per bin (RMS re full scale):
    // its scale taken from the estimate of a white noise of known level.
    Chart noise{"Noise spectrum as the suppressor estimated it", "Hz", "dBFS per bin", 0, info.processing_rate / 2.0,
                -100, -20};
    Series ns{{}, {}, "#8c564b", "noise", false};
    double nlo = 1e300, nhi = -1e300, total = 0.0;
    const std::size_t bins = r.noise_spectrum.size();
    // The number of bins is passed as the frame length, so the calibration runs with the same
    // frame size as the estimate it scales. An empty spectrum skips that work.
    const double scale = bins ? noise_scale(info.processing_rate, static_cast<int>(bins)) : 1.0;
    for (std::size_t k = 0; k < bins; ++k) {
        const double power = std::max(0.0, double(r.noise_spectrum[k])) * scale;
        const double v = db(std::max(power, 1e-13));
        // Sums linear power; decibels cannot be added, so the total is converted only for the
        // note.
        total += power;
        ns.x.push_back(bins > 1 ? double(k) * info.processing_rate / 2.0 / double(bins - 1) : 0.0);
        ns.y.push_back(v);
        nlo = std::min(nlo, v);
        nhi = std::max(nhi, v);
    }
    if (bins) {
        noise.y1 = std::ceil(nhi / 10.0) * 10.0;
        // Shows at most 80 dB: with a highest bin of -23 and a lowest of -120 dB the axis runs
        // from -100 to -20, and anything lower rests on its bottom edge.
        noise.y0 = std::max(std::floor(nlo / 10.0) * 10.0, noise.y1 - 80.0);
        noise.notes.push_back("bins of " + fmt(info.processing_rate / 2.0 / double(bins), 1) +
                              " Hz; the noise over all of them: " + fmt(db(total)) +
                              " dBFS (RMS re full scale; the scale set by the estimate of a white noise of known level)");
    } else {
        noise.notes.push_back("no suppressor in this run");
    }
    noise.series.push_back(std::move(ns));

    // The signals' spectra over the whole stream band, to its Nyquist frequency.
    Chart spectrum{"Spectrum of the microphone and the output (long-term average)", "Hz", "dB", 0,
                   info.stream_rate / 2.0, -100, 0};
    if (info.stream_rate > info.processing_rate) {
        spectrum.notes.push_back("below " + fmt(info.processing_rate / 2.0, 0) +
                                 " Hz processed by the canceller and suppressor; above it (--band full, the default) "
                                 "the microphone under a gain that follows what they did");
    }
    double slo = 1e300, shi = -1e300;
    for (const auto* power : {&r.mic_spectrum, &r.out_spectrum}) {
        const bool is_mic = power == &r.mic_spectrum;
        Series line{{}, {}, is_mic ? "#1f77b4" : "#ff7f0e", is_mic ? "microphone" : "output", false};
        const std::size_t count = power->size();
        // Skips the constant component at k = 0, which would otherwise pull the range. This also
        // means that spectra of zero or one value never reach the division by count - 1.
        for (std::size_t k = 1; k < count; ++k) {
            const double v = db((*power)[k]);
            line.x.push_back(double(k) * info.stream_rate / 2.0 / double(count - 1));
            line.y.push_back(v);
            slo = std::min(slo, v);
            shi = std::max(shi, v);
        }
        spectrum.series.push_back(std::move(line));
    }
    // Without any values shi stays below slo, and the chart keeps its starting range of -100 to 0.
    if (shi > slo) {
        spectrum.y1 = std::ceil(shi / 10.0) * 10.0;
        spectrum.y0 = std::max(std::floor(slo / 10.0) * 10.0, spectrum.y1 - 120.0);
    }
    spectrum.y_label = "dB (relative)";

    // Half the drawing width for charts that sit in columns: the CSS stretches each to its column,
    // and a full-width drawing would have its text shrunk there.
    for (Chart* c : {&ir, &noise, &spectrum}) c->width = kWidth / 2;

    std::ostringstream page;
    page << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n<title>"
         << escape(info.title)
         << "</title>\n<style>body{font-family:sans-serif;margin:16px 24px;color:#222;background:#fff}"
            "h1{font-size:20px;margin:4px 0 10px}h2{font-size:15px;margin:18px 0 4px}"
            "p.note{margin:2px 0;font-size:12px;color:#555}"
            "table{border-collapse:collapse;font-size:13px}td{padding:2px 12px 2px 0;vertical-align:top}"
            "td:first-child{color:#555;white-space:nowrap}svg{display:block;width:100%;height:auto}"
            ".top{display:flex;flex-wrap:wrap;gap:12px 40px;align-items:flex-start}"
            ".players{display:grid;grid-template-columns:auto auto;gap:6px 10px;align-items:center;font-size:13px}"
            ".key span{display:inline-block;width:14px;height:10px;margin:0 4px 0 14px;border:1px solid #bbb}"
            ".grid{display:grid;grid-template-columns:repeat(auto-fit,minmax(560px,1fr));gap:0 28px}"
            "</style>\n</head><body>\n<h1>"
         << escape(info.title) << "</h1>\n<div class=\"top\"><table>\n";
    for (const auto& [k, v] : info.facts) page << "<tr><td>" << escape(k) << "</td><td>" << escape(v) << "</td></tr>\n";
    page << "</table>\n";
    if (info.audio) {
        // The data URIs need no escaping, as base64 uses none of the characters that HTML treats
        // specially.
        page << "<div class=\"players\"><b>listen</b><span></span>"
             << "<span>microphone</span><audio controls preload=\"metadata\" src=\"" << info.audio->microphone.data_uri()
             << "\"></audio>\n<span>output</span><audio controls preload=\"metadata\" src=\""
             << info.audio->output.data_uri() << "\"></audio>\n"
             << "<span></span><span class=\"note\" style=\"font-size:12px;color:#555\">Opus, about 16 kbit/s, in the page"
             << "</span></div>\n";
    }
    page << "</div>\n<h2>The call, on one time axis</h2>\n";
    page << "<p class=\"note key\">shaded from the signals' levels (not the canceller's decisions):"
         << "<span style=\"background:" << kFarOnly << "\"></span>far end alone"
         << "<span style=\"background:" << kNearOnly << "\"></span>near end alone"
         << "<span style=\"background:" << kDoubleTalk << "\"></span>double talk"
         << " &mdash; the loudspeaker plays where its level is within 30 dB of its loudest and above -60 dBFS; the near "
            "end talks where the output is 10 dB above its floor and, while the loudspeaker plays, within 10 dB of "
            "the microphone</p>\n";
    for (const auto& n : time_notes) page << "<p class=\"note\">" << escape(n) << "</p>\n";
    for (const Chart* c : lanes) page << svg(*c);
    page << "<div class=\"grid\">\n";
    for (const Chart* c : {&ir, &noise, &spectrum}) {
        page << "<div><h2>" << escape(c->title) << "</h2>\n";
        for (const auto& n : c->notes) page << "<p class=\"note\">" << escape(n) << "</p>\n";
        page << svg(*c) << "</div>\n";
    }
    page << "</div>\n";
    const double minutes = duration / 60.0;
    // The page states its own size, so the bytes so far are taken before this line is added; 160
    // allows roughly for the line itself and the closing tags.
    const std::size_t size = static_cast<std::size_t>(page.tellp()) + 160;
    page << "<p class=\"note\">this page: " << fmt(double(size) / 1024.0, 0) << " KiB for " << fmt(duration, 1)
         << " s of audio (" << fmt(double(size) / 1024.0 / std::max(minutes, 1e-9), 0) << " KiB per minute)</p>\n";
    page << "</body></html>\n";

    // The page goes through a temporary file beside the target as well.
    const std::string text = page.str();
    const std::filesystem::path target(path);
    // The temporary file lies in the target's own directory because rename cannot cross file
    // systems. "out/run.html" gives "out/.run.html.qzaec-XXXXXX", and a bare file name goes to the
    // current directory.
    std::string temp = (target.has_parent_path() ? target.parent_path().string() : std::string(".")) + "/." +
                       target.filename().string() + ".qzaec-XXXXXX";
    Temporary guard;
    const int fd = guard.create(temp);
    if (fd < 0) throw ToolError("cannot write the report '" + path + "': " + std::strerror(errno));
    ::fchmod(fd, 0644);
    std::size_t done = 0;
    // write may take only part of the data, so the loop goes on from what was accepted.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            // errno is saved before close and unlink, which may overwrite it. A write of zero
            // bytes sets no errno and is reported as a full disk.
            const int err = n < 0 ? errno : ENOSPC;
            ::close(fd);
            ::unlink(temp.c_str());
            throw ToolError("cannot write the report '" + path + "': " + std::strerror(err));
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result decides whether the
    // rename happens at all. The target is thus replaced only after every byte was accepted.
    if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        throw ToolError("cannot write the report '" + path + "': " + std::strerror(err));
    }
}

}  // namespace qz_tool
