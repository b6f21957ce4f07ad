// The PipeWire plugin's settings parser (plugins/pipewire/aec_settings.cpp)
// on any dictionary: keys of its family (every setting of the table, its
// own, and names it does not know), of other families and none, values of
// any bytes or texts that look like numbers (NaN, 1e300, 44100.7, " 8").
// apply() must refuse with std::invalid_argument or give settings whose
// description parses back to itself, from which a StreamProcessor at the
// graph's rate is made (or refused with std::invalid_argument) and runs a
// quantum.
#include <stdint.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "aec_settings.hpp"
#include "fuzz_support.h"
#include "qzaec/settings.hpp"

namespace {

using qz_fuzz::require;

std::string any_key(FuzzedDataProvider& in) {
    const auto settings = qzaec::stream_settings();
    switch (in.ConsumeIntegralInRange<int32_t>(0, 4)) {
        case 0: case 1: return "qzaec." + std::string(settings[in.ConsumeIntegralInRange<size_t>(0, settings.size() - 1)].name);
        case 2: {
            static const char* own[] = {"qzaec.rate", "qzaec.blocks", "qzaec.block_length", "qzaec.", "qzaec.stream_rate",
                                        "webrtc.gain_control", "", "qzaec"};
            return own[in.ConsumeIntegralInRange<size_t>(0, 7)];
        }
        default: return in.ConsumeRandomLengthString(24);
    }
}

std::string any_value(FuzzedDataProvider& in) {
    static const char* texts[] = {"nan", "inf", "-inf", "1e300", "2e15", "1e-9", "44100.7", " 8", "8 ", "", "0", "-0",
                                  "1", "true", "false", "track", "fixed", "full", "lower", "best", "quantum", "0x10",
                                  "2000", "2000.0000001", "-60", "60", "32767", "1000", "128", "1024", "0.1", "60"};
    if (in.ConsumeBool()) return texts[in.ConsumeIntegralInRange<size_t>(0, sizeof texts / sizeof texts[0] - 1)];
    return in.ConsumeRandomLengthString(32);
}

// "k=v k=v" back into a dictionary.
std::vector<std::pair<std::string, std::string>> parse(const std::string& description) {
    std::vector<std::pair<std::string, std::string>> items;
    size_t at = 0;
    while (at < description.size()) {
        size_t end = description.find(' ', at);
        if (end == std::string::npos) end = description.size();
        const std::string item = description.substr(at, end - at);
        const size_t eq = item.find('=');
        if (eq != std::string::npos) items.emplace_back(item.substr(0, eq), item.substr(eq + 1));
        at = end + 1;
    }
    return items;
}

qzaec_spa::Settings applied(const std::vector<std::pair<std::string, std::string>>& items, bool* ok) {
    std::vector<spa_dict_item> raw;
    for (const auto& [k, v] : items) raw.push_back(SPA_DICT_ITEM_INIT(k.c_str(), v.c_str()));
    const spa_dict dict = SPA_DICT_INIT(raw.data(), static_cast<uint32_t>(raw.size()));
    qzaec_spa::Settings s = qzaec_spa::default_settings();
    *ok = true;
    try {
        qzaec_spa::apply(s, &dict);
    } catch (const std::invalid_argument&) {
        *ok = false;
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<std::pair<std::string, std::string>> items;
    const size_t n = in.ConsumeIntegralInRange<size_t>(0, 24);
    for (size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) items.emplace_back(any_key(in), any_value(in));
    bool ok = false;
    qzaec_spa::Settings s = applied(items, &ok);
    if (!ok) return 0;
    const std::string description = qzaec_spa::describe(s);
    bool again_ok = false;
    const qzaec_spa::Settings again = applied(parse(description), &again_ok);
    require(again_ok && qzaec_spa::describe(again) == description);
    s.stream.stream_rate = in.ConsumeBool() ? 48000 : in.ConsumeIntegralInRange<int32_t>(1, 400000);
    try {
        qzaec::StreamProcessor p(s.stream);
        std::vector<float> mic(in.ConsumeIntegralInRange<size_t>(0, 2048), 0.25f), out(mic.size());
        p.process(mic, mic, out);
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
