// Settings of the qzaec echo-cancel plugin, read from the module's aec.args
// (and from set_props): string keys of the qzaec. family, each a field of
// qzaec::StreamConfig, plus the plugin's own block mode. See settings_help()
// for the list and the README for a configuration fragment.
#pragma once

#include <spa/utils/dict.h>

#include <string>

#include "qzaec/stream.hpp"

namespace qzaec_spa {

// How module-echo-cancel hands the plugin its blocks.
enum class Blocks {
    quantum,  // no latency named: run() gets each quantum of the graph as it comes
    fixed,    // the plugin's fixed latency named as N/RATE: the module buffers to
              // blocks of N samples (and asks the graph for that latency)
};

struct Settings {
    qzaec::StreamConfig stream;  // stream_rate is the graph's, set by init()
    Blocks blocks = Blocks::quantum;
};

// Defaults for a desktop or device call: 16 kHz processing, 8 ms frames, a
// 64 ms echo tail, the suppressor with speech detection, a loudspeaker
// delay that follows the estimator from 0 ms (the delay between the server's
// playback and capture is not known in advance), and the server's quanta
// (the processor frames any block length itself; PipeWire 0.3.65's own
// buffering to a named block length cost cancellation in the daemon test).
Settings default_settings();

// Applies every qzaec.* key of dict to settings; keys of other families are
// left to their owners. Throws std::invalid_argument naming the key and the
// value on an unknown qzaec.* key or a value that does not parse; the ranges
// are checked when the StreamProcessor is made.
void apply(Settings& settings, const spa_dict* dict);

// "qzaec.frame_ms=8 qzaec.tail_ms=64 ...": the settings in effect, as keys.
std::string describe(const Settings& settings);

}  // namespace qzaec_spa
