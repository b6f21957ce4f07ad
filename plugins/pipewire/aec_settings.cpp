/*
 * Turns the string entries of a PipeWire dictionary into a Settings value, and a Settings value
 * back into one line of text. apply() overwrites just the fields its keys name, so what
 * default_settings() put in the others stays. The block keys are parsed here, while the remaining
 * prefixed keys go to the qzaec settings table. Refusals from either route end in refuse(), which
 * throws with the full key and the value. Parsing and printing share block_modes, so a mode is
 * read and written under the same name.
 */
#include "aec_settings.hpp"

#include <cstring>
#include <stdexcept>
#include <string_view>

#include "qzaec/settings.hpp"

namespace qzaec_spa {

namespace {

constexpr const char* prefix = "qzaec.";

[[noreturn]] void refuse(const char* key, const char* value, const std::string& why) {
    throw std::invalid_argument(std::string("qzaec: ") + key + " = \"" + value + "\": " + why);
}

// The plugin's own key for a setting of the table (the README's qzaec.rate).
std::string_view table_name(std::string_view key) { return key == "rate" ? "processing_rate" : key; }

constexpr std::pair<const char*, Blocks> block_modes[] = {{"quantum", Blocks::quantum}, {"fixed", Blocks::fixed}};

// A whole number within an int32_t, for the plugin's own block_length.
int32_t whole(const char* key, const char* value) {
    // strtod() must consume the whole text: an empty value leaves end at value and "12x" stops at
    // the x, so both are refused, while "1e3" passes as 1000.
    char* end = nullptr;
    const double v = std::strtod(value, &end);
    if (end == value || *end != '\0') refuse(key, value, "not a number");
    try {
        return static_cast<int32_t>(qzaec::check_integer(key, v, -2147483648.0, 2147483647.0, ""));
    } catch (const qzaec::SettingError& e) {
        // refuse() is [[noreturn]], so this path needs no return value.
        refuse(key, value, e.reason());
    }
}

std::string known_keys() {
    std::string out;
    for (const qzaec::Setting& s : qzaec::stream_settings()) {
        out += std::string(s.name == "processing_rate" ? "rate" : s.name) + ", ";
    }
    return out + "blocks, block_length";
}

}  // namespace

Settings default_settings() {
    Settings s;
    s.stream.processing_rate = 16000;
    // At 16000 Hz, 8 ms is 128 samples, and the 64 ms tail spans 8 such frames.
    s.stream.frame_ms = 8.0;
    s.stream.tail_ms = 64.0;
    s.stream.suppress = true;
    s.stream.speech_detection = true;
    s.stream.delay_mode = qzaec::DelayMode::track;
    s.stream.echo_delay_ms = -1.0;  // not known: found from the signals
    return s;
}

void apply(Settings& settings, const spa_dict* dict) {
    if (!dict) return;
    for (uint32_t i = 0; i < dict->n_items; ++i) {
        const char* key = dict->items[i].key;
        // A null value becomes empty text, since strcmp() and strtod() need a real string.
        const char* value = dict->items[i].value ? dict->items[i].value : "";
        if (!key || std::strncmp(key, prefix, std::strlen(prefix)) != 0) continue;
        const char* k = key + std::strlen(prefix);
        if (!std::strcmp(k, "blocks")) {
            bool known = false;
            for (const auto& [name, mode] : block_modes) {
                if (!std::strcmp(value, name)) settings.blocks = mode, known = true;
            }
            if (!known) refuse(key, value, "not one of quantum, fixed");
            continue;
        }
        if (!std::strcmp(k, "block_length")) {  // its range depends on the graph's rate (aec_qzaec.cpp)
            settings.block_length = whole(key, value);
            continue;
        }
        try {
            // A refusal ends the loop at once; entries earlier in dict have already changed
            // settings.
            qzaec::set_text(settings.stream, table_name(k), value);
        } catch (const qzaec::SettingError& e) {
            const std::string_view renamed = qzaec::renamed_setting(table_name(k));
            refuse(key, value, !renamed.empty()    ? std::string(renamed)
                               : e.value().empty() ? "unknown setting (known: " + known_keys() + ")"
                                                   : e.reason());
        }
    }
}

std::string describe(const Settings& settings) {
    std::string out = qzaec::describe_settings(settings.stream, prefix);
    for (const auto& [name, mode] : block_modes) {
        if (mode == settings.blocks) out += std::string(" qzaec.blocks=") + name;
    }
    // A length of 0 stands for the default and is not printed.
    if (settings.blocks == Blocks::fixed && settings.block_length) out += " qzaec.block_length=" + std::to_string(settings.block_length);
    return out;
}

}  // namespace qzaec_spa
