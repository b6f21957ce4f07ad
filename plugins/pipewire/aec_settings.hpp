// Settings of the qzaec echo-cancel plugin, read from the module's aec.args
// (and from set_props): string keys of the qzaec. family, each a field of
// qzaec::StreamConfig, plus the plugin's own block mode. See settings_help()
// for the list and the README for a configuration fragment.
#pragma once

#include <spa/utils/dict.h>

#include <string>

#include "qzaec/stream.hpp"

namespace qzaec_spa {

enum class Blocks {
    fixed,    // the plugin names its latency; the module buffers to blocks of that length
    quantum,  // no latency named; run() gets the server's quantum, whatever it is
};

struct Settings {
    qzaec::StreamConfig stream;  // stream_rate is the graph's, set by init()
    Blocks blocks = Blocks::fixed;
};

// Defaults for a desktop or device call: 16 kHz processing, 8 ms frames, a
// 64 ms echo tail, the suppressor with speech detection, and a loudspeaker
// delay that follows the estimator from 0 ms (the delay between the server's
// playback and capture is not known in advance).
Settings default_settings();

// Applies every qzaec.* key of dict to settings; keys of other families are
// left to their owners. Throws std::invalid_argument naming the key and the
// value on an unknown qzaec.* key or a value that does not parse; the ranges
// are checked when the StreamProcessor is made.
void apply(Settings& settings, const spa_dict* dict);

// "qzaec.frame_ms=8 qzaec.tail_ms=64 ...": the settings in effect, as keys.
std::string describe(const Settings& settings);

}  // namespace qzaec_spa
