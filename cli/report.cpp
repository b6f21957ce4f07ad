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
#include <sstream>

#include "audio_io.h"
#include "file_guard.h"

namespace qz_tool {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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

std::string fmt(double v, int decimals = 1) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

double db(double energy) { return 10.0 * std::log10(std::max(energy, 1e-12)); }

// A step of 1, 2 or 5 times a power of ten giving about count ticks over span.
double tick_step(double span, int count) {
    const double raw = span / count;
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0}) {
        if (raw <= m * p) return m * p;
    }
    return 10.0 * p;
}

struct Series {
    std::vector<double> x, y;  // NaN in y breaks the line
    std::string colour;
    std::string name;
    bool bars = false;  // from the axis up (speech share, taps)
};

struct Chart {
    Chart(std::string t, std::string xl, std::string yl, double a, double b, double c, double d)
        : title(std::move(t)), x_label(std::move(xl)), y_label(std::move(yl)), x0(a), x1(b), y0(c), y1(d) {}
    std::string title, x_label, y_label;
    double x0, x1, y0, y1;
    std::vector<Series> series;
    std::vector<std::string> notes;  // below the title
    double marker_x = kNaN;          // a vertical marker (the impulse response's peak)
};

constexpr int kWidth = 960, kHeight = 220, kLeft = 64, kRight = 16, kTop = 12, kBottom = 36;

std::string svg(const Chart& c) {
    std::ostringstream s;
    const double w = kWidth - kLeft - kRight, h = kHeight - kTop - kBottom;
    const double xs = c.x1 > c.x0 ? w / (c.x1 - c.x0) : 1.0, ys = c.y1 > c.y0 ? h / (c.y1 - c.y0) : 1.0;
    auto X = [&](double x) { return kLeft + (x - c.x0) * xs; };
    auto Y = [&](double y) { return kTop + h - (std::clamp(y, c.y0, c.y1) - c.y0) * ys; };
    s << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << kHeight
      << "\" viewBox=\"0 0 " << kWidth << ' ' << kHeight << "\">\n";
    s << "<rect x=\"" << kLeft << "\" y=\"" << kTop << "\" width=\"" << w << "\" height=\"" << h
      << "\" fill=\"#fafafa\" stroke=\"#999\"/>\n";
    const double xt = tick_step(c.x1 - c.x0, 8), yt = tick_step(c.y1 - c.y0, 4);
    for (double v = std::ceil(c.x0 / xt) * xt; v <= c.x1 + 1e-9; v += xt) {
        s << "<line x1=\"" << fmt(X(v)) << "\" y1=\"" << kTop << "\" x2=\"" << fmt(X(v)) << "\" y2=\"" << kTop + h
          << "\" stroke=\"#e4e4e4\"/><text x=\"" << fmt(X(v)) << "\" y=\"" << kTop + h + 14
          << "\" font-size=\"11\" text-anchor=\"middle\">" << fmt(v, xt < 1 ? 1 : 0) << "</text>\n";
    }
    for (double v = std::ceil(c.y0 / yt) * yt; v <= c.y1 + 1e-9; v += yt) {
        s << "<line x1=\"" << kLeft << "\" y1=\"" << fmt(Y(v)) << "\" x2=\"" << kLeft + w << "\" y2=\"" << fmt(Y(v))
          << "\" stroke=\"#e4e4e4\"/><text x=\"" << kLeft - 6 << "\" y=\"" << fmt(Y(v) + 4)
          << "\" font-size=\"11\" text-anchor=\"end\">" << fmt(v, yt < 1 ? 1 : 0) << "</text>\n";
    }
    s << "<text x=\"" << kLeft + w / 2 << "\" y=\"" << kHeight - 6 << "\" font-size=\"12\" text-anchor=\"middle\">"
      << escape(c.x_label) << "</text>\n";
    s << "<text x=\"14\" y=\"" << kTop + h / 2 << "\" font-size=\"12\" text-anchor=\"middle\" transform=\"rotate(-90 14 "
      << kTop + h / 2 << ")\">" << escape(c.y_label) << "</text>\n";
    const double base = Y(std::clamp(0.0, c.y0, c.y1));
    for (const Series& se : c.series) {
        if (se.bars) {
            s << "<path fill=\"none\" stroke=\"" << se.colour << "\" stroke-width=\"1.5\" d=\"";
            for (std::size_t i = 0; i < se.x.size(); ++i) {
                if (std::isnan(se.y[i])) continue;
                s << 'M' << fmt(X(se.x[i])) << ' ' << fmt(base) << 'V' << fmt(Y(se.y[i]));
            }
            s << "\"/>\n";
            continue;
        }
        s << "<path fill=\"none\" stroke=\"" << se.colour << "\" stroke-width=\"1.5\" d=\"";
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
    Series top{{}, {}, colour, name, true};
    Series bottom{{}, {}, colour, "", true};
    for (std::size_t i = 0; i < lo.size(); ++i) {
        top.x.push_back((double(i) + 0.5) * step);
        top.y.push_back(hi[i]);
        bottom.x.push_back((double(i) + 0.5) * step);
        bottom.y.push_back(lo[i]);
    }
    c.series.push_back(std::move(top));
    c.series.push_back(std::move(bottom));
}

}  // namespace

void write_report(const std::string& path, const ReportInfo& info, const RunResult& r) {
    const Timeline& t = r.timeline;
    const double step = double(t.window) / info.stream_rate;  // seconds per window
    const double duration = std::max(step, double(t.mic_energy.size()) * step);
    std::vector<std::string> charts;

    Chart mic{"Microphone", "time (s)", "amplitude", 0, duration, -1, 1};
    envelope(mic, t.mic_min, t.mic_max, step, "#1f77b4", "microphone");
    Chart out{"Output", "time (s)", "amplitude", 0, duration, -1, 1};
    envelope(out, t.out_min, t.out_max, step, "#ff7f0e", "output");
    // Both on the microphone's scale, so that what was removed shows.
    float peak = 1e-4f;
    for (std::size_t i = 0; i < t.mic_min.size(); ++i) peak = std::max({peak, -t.mic_min[i], t.mic_max[i]});
    mic.y0 = out.y0 = -peak;
    mic.y1 = out.y1 = peak;

    Chart erle{"Echo reduction while the speaker plays", "time (s)", "dB", 0, duration, 0, 10};
    Series e{{}, {}, "#2ca02c", "microphone / output", false};
    double loudest = 0.0;
    for (double v : t.far_energy) loudest = std::max(loudest, v);
    const double floor = std::max(loudest * 1e-3, double(t.window) * 1e-6);
    double top = 10.0;
    for (std::size_t i = 0; i < t.mic_energy.size(); ++i) {
        e.x.push_back((double(i) + 0.5) * step);
        if (t.far_energy[i] > floor && t.out_energy[i] > 0.0) {
            const double v = db(t.mic_energy[i]) - db(t.out_energy[i]);
            e.y.push_back(v);
            top = std::max(top, v);
        } else {
            e.y.push_back(kNaN);
        }
    }
    erle.y1 = std::ceil(top / 10.0) * 10.0;
    erle.y0 = std::min(0.0, erle.y0);
    erle.series.push_back(std::move(e));
    erle.notes.push_back("over the whole call: " + fmt(r.echo_reduction_db) + " dB in " + fmt(r.active_seconds) +
                         " s of loudspeaker activity");

    Chart delay{"Loudspeaker delay line", "time (s)", "ms", 0, duration, 0, 10};
    Series d{{}, {}, "#9467bd", "delay in use", false};
    double dmax = 10.0;
    for (std::size_t i = 0; i < t.delay_ms.size(); ++i) {
        d.x.push_back((double(i) + 0.5) * step);
        d.y.push_back(t.delay_ms[i]);
        dmax = std::max(dmax, double(t.delay_ms[i]));
    }
    delay.y1 = std::ceil(dmax * 1.1 / 10.0) * 10.0;
    delay.series.push_back(std::move(d));
    if (r.drift_ppm != 0.0) delay.notes.push_back("gliding at the end with a clock drift of " + fmt(r.drift_ppm, 0) + " ppm");
    for (const auto& m : r.moves) {
        delay.notes.push_back("jump at " + fmt(double(m.sample) / info.processing_rate) + " s: " +
                              fmt(1000.0 * m.from / info.processing_rate) + " ms to " +
                              fmt(1000.0 * m.to / info.processing_rate) + " ms (estimate " + fmt(m.estimate_ms, 2) +
                              " ms, confidence " + fmt(m.confidence, 2) + ")");
    }

    Chart speech{"Speech flag", "time (s)", "share of frames", 0, duration, 0, 1};
    Series sp{{}, {}, "#17becf", "speech", true};
    for (std::size_t i = 0; i < t.speech.size(); ++i) {
        sp.x.push_back((double(i) + 0.5) * step);
        sp.y.push_back(t.speech[i]);
    }
    speech.series.push_back(std::move(sp));

    Chart ir{"Echo path as the canceller estimated it (behind the delay line)", "ms", "tap", 0, 1, -1, 1};
    Series taps{{}, {}, "#d62728", "filter taps", true};
    double biggest = 0.0;
    std::size_t at = 0;
    for (std::size_t k = 0; k < r.impulse_response.size(); ++k) {
        const double v = r.impulse_response[k];
        taps.x.push_back(1000.0 * double(k) / info.processing_rate);
        taps.y.push_back(v);
        if (std::fabs(v) > biggest) biggest = std::fabs(v), at = k;
    }
    if (biggest == 0.0) biggest = 1.0;
    for (double& v : taps.y) v /= biggest;
    ir.x1 = std::max(1.0, 1000.0 * double(r.impulse_response.size()) / info.processing_rate);
    ir.y_label = "tap / peak";
    ir.marker_x = 1000.0 * double(at) / info.processing_rate;
    ir.notes.push_back("peak at " + fmt(ir.marker_x, 2) + " ms into the filter: the echo's main arrival is " +
                       fmt(r.delay_ms + ir.marker_x, 2) + " ms behind the speaker signal (delay line " +
                       fmt(r.delay_ms, 2) + " ms + " + fmt(ir.marker_x, 2) + " ms)");
    ir.series.push_back(std::move(taps));

    Chart noise{"Noise spectrum estimate", "Hz", "dB", 0, info.processing_rate / 2.0, -10, 10};
    Series ns{{}, {}, "#8c564b", "noise power", false};
    double nlo = 1e300, nhi = -1e300;
    const std::size_t bins = r.noise_spectrum.size();
    for (std::size_t k = 0; k < bins; ++k) {
        const double v = 10.0 * std::log10(std::max(1.0, double(r.noise_spectrum[k])));
        ns.x.push_back(bins > 1 ? double(k) * info.processing_rate / 2.0 / double(bins - 1) : 0.0);
        ns.y.push_back(v);
        nlo = std::min(nlo, v);
        nhi = std::max(nhi, v);
    }
    if (bins) {
        noise.y0 = std::floor(nlo / 10.0) * 10.0;
        noise.y1 = std::max(noise.y0 + 10.0, std::ceil(nhi / 10.0) * 10.0);
    } else {
        noise.notes.push_back("no suppressor in this run");
    }
    noise.y_label = "dB (library units)";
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
    for (const auto* spec : {&r.mic_spectrum, &r.out_spectrum}) {
        const bool is_mic = spec == &r.mic_spectrum;
        Series line{{}, {}, is_mic ? "#1f77b4" : "#ff7f0e", is_mic ? "microphone" : "output", false};
        const std::size_t count = spec->size();
        for (std::size_t k = 1; k < count; ++k) {
            const double v = db((*spec)[k]);
            line.x.push_back(double(k) * info.stream_rate / 2.0 / double(count - 1));
            line.y.push_back(v);
            slo = std::min(slo, v);
            shi = std::max(shi, v);
        }
        spectrum.series.push_back(std::move(line));
    }
    if (shi > slo) {
        spectrum.y1 = std::ceil(shi / 10.0) * 10.0;
        spectrum.y0 = std::max(std::floor(slo / 10.0) * 10.0, spectrum.y1 - 120.0);
    }
    spectrum.y_label = "dB (relative)";

    std::ostringstream page;
    page << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>" << escape(info.title)
         << "</title>\n<style>body{font-family:sans-serif;margin:24px;color:#222;background:#fff}"
            "h1{font-size:20px}h2{font-size:15px;margin:22px 0 4px}p.note{margin:2px 0;font-size:12px;color:#555}"
            "table{border-collapse:collapse;font-size:13px}td{padding:2px 12px 2px 0;vertical-align:top}"
            "td:first-child{color:#555}</style>\n</head><body>\n<h1>"
         << escape(info.title) << "</h1>\n<table>\n";
    for (const auto& [k, v] : info.facts) page << "<tr><td>" << escape(k) << "</td><td>" << escape(v) << "</td></tr>\n";
    page << "</table>\n";
    for (const Chart* c : {&mic, &out, &erle, &delay, &speech, &ir, &noise, &spectrum}) {
        page << "<h2>" << escape(c->title) << "</h2>\n";
        for (const auto& n : c->notes) page << "<p class=\"note\">" << escape(n) << "</p>\n";
        page << svg(*c);
    }
    page << "</body></html>\n";

    // The page goes through a temporary file beside the target as well.
    const std::string text = page.str();
    const std::filesystem::path target(path);
    std::string temp = (target.has_parent_path() ? target.parent_path().string() : std::string(".")) + "/." +
                       target.filename().string() + ".qzaec-XXXXXX";
    Temporary guard;
    const int fd = guard.create(temp);
    if (fd < 0) throw ToolError("cannot write the report '" + path + "': " + std::strerror(errno));
    ::fchmod(fd, 0644);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            const int err = n < 0 ? errno : ENOSPC;
            ::close(fd);
            ::unlink(temp.c_str());
            throw ToolError("cannot write the report '" + path + "': " + std::strerror(err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        throw ToolError("cannot write the report '" + path + "': " + std::strerror(err));
    }
}

}  // namespace qz_tool
