// The qzaec report: one self-contained HTML page (inline SVG, no script,
// no font or image from anywhere) showing what a run did.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "report_audio.h"
#include "session.h"

namespace qz_tool {

struct ReportInfo {
    std::string title;                                   // "qzaec process: mic.wav"
    std::vector<std::pair<std::string, std::string>> facts;  // the summary table, in order
    int stream_rate = 16000;
    int processing_rate = 16000;
    ReportAudio* audio = nullptr;  // the players' tracks, when the page has them
};

// Writes the page to path through the atomic output rules (temporary file,
// rename); throws ToolError when it cannot.
void write_report(const std::string& path, const ReportInfo& info, const RunResult& run);

}  // namespace qz_tool
