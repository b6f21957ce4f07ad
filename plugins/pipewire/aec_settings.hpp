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
    quantum,  // no latency named: the module takes the first quantum it sees as
              // its block for good (a larger quantum later loses audio)
    fixed,    // block_length named as the latency (N/RATE): the module hands
              // run() blocks of N samples and asks the graph for at most that
};

struct Settings {
    qzaec::StreamConfig stream;  // stream_rate is the graph's, set by init()
    Blocks blocks = Blocks::fixed;
    int32_t block_length = 0;  // samples at the graph's rate; 0: 1024, at most 50 ms
};

// Defaults for a desktop or device call: 16 kHz processing, 8 ms frames, a
// 64 ms echo tail, the suppressor with speech detection, a loudspeaker
// delay that follows the estimator from 0 ms (the delay between the server's
// playback and capture is not known in advance), and blocks of 1024 samples
// named to the module (PipeWire 0.3.65's module-echo-cancel keeps one block
// length for good and loses audio whenever the quantum exceeds it; a named
// block also caps the quantum the graph picks by itself).
Settings default_settings();

// Applies every qzaec.* key of dict to settings through the C++ layer's
// settings table (qzaec/settings.hpp: qzaec.KEY is the table's KEY, and
// qzaec.rate its processing_rate), plus the plugin's qzaec.blocks; keys of
// other families are left to their owners. Throws std::invalid_argument
// naming the key and the value on an unknown qzaec.* key or a value the
// table refuses (not a number, not whole, not finite, out of range); the
// frame and tail are checked against each other when the StreamProcessor is
// made.
void apply(Settings& settings, const spa_dict* dict);

// "qzaec.frame_ms=8 qzaec.tail_ms=64 ...": the settings in effect, as keys.
std::string describe(const Settings& settings);

}  // namespace qzaec_spa
