#include "aec_settings.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace qzaec_spa {

namespace {

constexpr const char* prefix = "qzaec.";

[[noreturn]] void refuse(const char* key, const char* value, const char* expected) {
    throw std::invalid_argument(std::string("qzaec: ") + key + " = \"" + value + "\": " + expected);
}

double number(const char* key, const char* value) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(value, &end);
    if (end == value || *end != '\0' || errno != 0 || !std::isfinite(v)) refuse(key, value, "not a number");
    return v;
}

int32_t integer(const char* key, const char* value) {
    const double v = number(key, value);
    if (v != std::floor(v) || v < -2147483648.0 || v > 2147483647.0) refuse(key, value, "not a whole number");
    return static_cast<int32_t>(v);
}

bool boolean(const char* key, const char* value) {
    if (!std::strcmp(value, "true") || !std::strcmp(value, "1")) return true;
    if (!std::strcmp(value, "false") || !std::strcmp(value, "0")) return false;
    refuse(key, value, "expected true or false");
}

template <typename E, std::size_t N>
E choice(const char* key, const char* value, const std::pair<const char*, E> (&names)[N], const char* expected) {
    for (const auto& [name, e] : names) {
        if (!std::strcmp(value, name)) return e;
    }
    refuse(key, value, expected);
}

constexpr std::pair<const char*, qzaec::DelayMode> delay_modes[] = {{"track", qzaec::DelayMode::track},
                                                                    {"fixed", qzaec::DelayMode::fixed}};
constexpr std::pair<const char*, qzaec::ResamplerQuality> qualities[] = {
    {"fastest", qzaec::ResamplerQuality::fastest},
    {"medium", qzaec::ResamplerQuality::medium},
    {"best", qzaec::ResamplerQuality::best}};
constexpr std::pair<const char*, qzaec::Band> bands[] = {{"full", qzaec::Band::full}, {"lower", qzaec::Band::lower}};
constexpr std::pair<const char*, Blocks> block_modes[] = {{"quantum", Blocks::quantum}, {"fixed", Blocks::fixed}};

template <typename E, std::size_t N>
const char* name_of(E e, const std::pair<const char*, E> (&names)[N]) {
    for (const auto& [name, v] : names) {
        if (v == e) return name;
    }
    return "?";
}

}  // namespace

Settings default_settings() {
    Settings s;
    s.stream.processing_rate = 16000;
    s.stream.frame_ms = 8.0;
    s.stream.tail_ms = 64.0;
    s.stream.suppress = true;
    s.stream.speech_detection = true;
    s.stream.delay_mode = qzaec::DelayMode::track;
    s.stream.delay_ms = 0.0;
    return s;
}

void apply(Settings& settings, const spa_dict* dict) {
    if (!dict) return;
    qzaec::StreamConfig& c = settings.stream;
    for (uint32_t i = 0; i < dict->n_items; ++i) {
        const char* key = dict->items[i].key;
        const char* value = dict->items[i].value ? dict->items[i].value : "";
        if (!key || std::strncmp(key, prefix, std::strlen(prefix)) != 0) continue;
        const char* k = key + std::strlen(prefix);
        if (!std::strcmp(k, "rate")) c.processing_rate = integer(key, value);
        else if (!std::strcmp(k, "frame_ms")) c.frame_ms = number(key, value), c.frame_length = 0;
        else if (!std::strcmp(k, "frame_length")) c.frame_length = integer(key, value);
        else if (!std::strcmp(k, "tail_ms")) c.tail_ms = number(key, value), c.filter_length = 0;
        else if (!std::strcmp(k, "filter_length")) c.filter_length = integer(key, value);
        else if (!std::strcmp(k, "suppress")) c.suppress = boolean(key, value);
        else if (!std::strcmp(k, "speech_detection")) c.speech_detection = boolean(key, value);
        else if (!std::strcmp(k, "noise_attenuation_db")) c.noise_attenuation_db = integer(key, value);
        else if (!std::strcmp(k, "echo_attenuation_db")) c.echo_attenuation_db = integer(key, value);
        else if (!std::strcmp(k, "echo_attenuation_talk_db")) c.echo_attenuation_talk_db = integer(key, value);
        else if (!std::strcmp(k, "delay")) c.delay_mode = choice(key, value, delay_modes, "expected track or fixed");
        else if (!std::strcmp(k, "delay_ms")) c.delay_ms = number(key, value);
        else if (!std::strcmp(k, "max_delay_ms")) c.max_delay_ms = number(key, value);
        else if (!std::strcmp(k, "track_interval_s")) c.track_interval_s = number(key, value);
        else if (!std::strcmp(k, "resampler"))
            c.resampler_quality = choice(key, value, qualities, "expected fastest, medium or best");
        else if (!std::strcmp(k, "band")) c.band = choice(key, value, bands, "expected full or lower");
        else if (!std::strcmp(k, "blocks"))
            settings.blocks = choice(key, value, block_modes, "expected quantum or fixed");
        else if (!std::strcmp(k, "block_length")) settings.block_length = integer(key, value);
        else
            refuse(key, value,
                   "unknown setting (known: rate, frame_ms, frame_length, tail_ms, filter_length, suppress, "
                   "speech_detection, noise_attenuation_db, echo_attenuation_db, echo_attenuation_talk_db, delay, "
                   "delay_ms, max_delay_ms, track_interval_s, resampler, band, blocks, block_length)");
    }
}

std::string describe(const Settings& settings) {
    const qzaec::StreamConfig& c = settings.stream;
    char text[512];
    std::snprintf(text, sizeof text,
                  "qzaec.rate=%d qzaec.frame_ms=%g qzaec.tail_ms=%g qzaec.suppress=%s qzaec.speech_detection=%s "
                  "qzaec.delay=%s qzaec.delay_ms=%g qzaec.max_delay_ms=%g qzaec.resampler=%s qzaec.band=%s qzaec.blocks=%s",
                  c.processing_rate, c.frame_ms, c.tail_ms, c.suppress ? "true" : "false",
                  c.speech_detection ? "true" : "false", name_of(c.delay_mode, delay_modes), c.delay_ms,
                  c.max_delay_ms, name_of(c.resampler_quality, qualities), name_of(c.band, bands),
                  name_of(settings.blocks, block_modes));
    std::string out = text;
    if (settings.blocks == Blocks::fixed && settings.block_length) out += " qzaec.block_length=" + std::to_string(settings.block_length);
    if (c.frame_length) out += " qzaec.frame_length=" + std::to_string(c.frame_length);
    if (c.filter_length) out += " qzaec.filter_length=" + std::to_string(c.filter_length);
    for (const auto& [name, db] : {std::pair{"noise_attenuation_db", &c.noise_attenuation_db},
                                   std::pair{"echo_attenuation_db", &c.echo_attenuation_db},
                                   std::pair{"echo_attenuation_talk_db", &c.echo_attenuation_talk_db}}) {
        if (*db) out += std::string(" qzaec.") + name + "=" + std::to_string(**db);
    }
    return out;
}

}  // namespace qzaec_spa
