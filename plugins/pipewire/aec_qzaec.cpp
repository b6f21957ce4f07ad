// libspa-aec-qzaec: the echo canceller of PipeWire's module-echo-cancel,
// on qzaec::StreamProcessor (include/qzaec/stream.hpp). Selected with
// library.name = aec/libspa-aec-qzaec; settings from aec.args
// (aec_settings.hpp).
//
// The handle holds one StreamProcessor that run() uses. Everything that
// makes one (init, set_props, activate) runs on the caller's thread and
// hands the new processor to run() through a one-slot mailbox; run() gives
// the one it replaced back through a second slot, and the next control
// call frees it (a replacement made while that slot is still full waits
// for that call). So run() allocates nothing, takes no lock and frees
// nothing; it only swaps pointers.
#include <spa/interfaces/audio/aec.h>
#include <spa/support/log.h>
#include <spa/support/plugin.h>
#include <spa/utils/dict.h>
#include <spa/utils/hook.h>
#include <spa/utils/names.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <span>
#include <type_traits>

#include "aec_settings.hpp"

namespace {

using qzaec::StreamProcessor;
using qzaec_spa::Settings;

// Loudspeaker silence, for a run() without a loudspeaker signal.
constexpr std::size_t silence_length = 1024;

struct Plugin {
    spa_audio_aec aec;
    spa_log* log = nullptr;
    spa_hook_list hooks;

    Settings settings = qzaec_spa::default_settings();
    uint32_t rate = 0;
    std::size_t latency_samples = 0;  // the active processor's
    char latency[48] = {};

    std::unique_ptr<StreamProcessor> active;             // run()'s own
    std::atomic<StreamProcessor*> pending{nullptr};      // made by a control call, not yet taken by run()
    std::atomic<StreamProcessor*> retired{nullptr};      // replaced by run(), to be freed by a control call
    std::atomic<bool> pending_fresh{false};              // the newest processor has not run yet
    float silence[silence_length] = {};

    // Frees what run() gave back. Control calls only.
    void collect() { delete retired.exchange(nullptr, std::memory_order_acquire); }

    // Hands next to run(); a previous one it has not taken yet is dropped.
    void replace(std::unique_ptr<StreamProcessor> next) {
        collect();
        pending_fresh.store(true, std::memory_order_relaxed);
        delete pending.exchange(next.release(), std::memory_order_acq_rel);
    }

    ~Plugin() {
        delete pending.load();
        delete retired.load();
    }
};

// What lives in the host's memory (get_size() bytes): plain records, the
// handle first, and the plugin made by the factory's init.
struct Handle {
    spa_handle handle;
    Plugin* plugin;
};
static_assert(std::is_standard_layout_v<Handle>);

// The log is optional: the factory may be given an empty support list.
#define QZ_LOG(plugin, level, ...)                                          \
    do {                                                                    \
        if ((plugin).log) spa_log_lev((plugin).log, level, __VA_ARGS__);    \
    } while (0)

Plugin* plugin_of(void* object) { return static_cast<Plugin*>(object); }

// Makes a processor for settings at the plugin's rate; logs and returns
// null when the settings do not fit.
std::unique_ptr<StreamProcessor> make_processor(Plugin& p, const Settings& s, const char* call) {
    try {
        return std::make_unique<StreamProcessor>(s.stream);
    } catch (const std::exception& e) {
        QZ_LOG(p, SPA_LOG_LEVEL_ERROR, "qzaec %s: %s", call, e.what());
    } catch (...) {
        QZ_LOG(p, SPA_LOG_LEVEL_ERROR, "qzaec %s: unexpected failure", call);
    }
    return nullptr;
}

int add_listener(void* object, spa_hook* listener, const spa_audio_aec_events* events, void* data) {
    spa_hook_list_append(&plugin_of(object)->hooks, listener, events, data);
    return 0;
}

int init(void* object, const spa_dict* args, const spa_audio_info_raw* info) {
    Plugin& p = *plugin_of(object);
    if (!info || info->rate == 0) {
        QZ_LOG(p, SPA_LOG_LEVEL_ERROR, "qzaec init: no sample rate given (set audio.rate in the module's arguments)");
        return -EINVAL;
    }
    if (info->channels != 1) {
        QZ_LOG(p, SPA_LOG_LEVEL_ERROR,
                      "qzaec init: %u channels: the canceller takes one microphone and one loudspeaker channel; "
                      "set audio.channels = 1 and audio.position = [ MONO ] in the module's arguments",
                      info->channels);
        return -ENOTSUP;
    }
    Settings s = qzaec_spa::default_settings();
    try {
        qzaec_spa::apply(s, args);
    } catch (const std::exception& e) {
        QZ_LOG(p, SPA_LOG_LEVEL_ERROR, "qzaec init: %s", e.what());
        return -EINVAL;
    }
    s.stream.stream_rate = static_cast<int32_t>(info->rate);
    // The block the module is to hand run(). Its rings hold 100 ms: a block
    // and a quantum must fit.
    if (s.block_length == 0) s.block_length = std::min(1024, s.stream.stream_rate / 20);
    if (s.blocks == qzaec_spa::Blocks::fixed && (s.block_length < 1 || s.block_length > s.stream.stream_rate / 20)) {
        QZ_LOG(p, SPA_LOG_LEVEL_ERROR, "qzaec init: qzaec.block_length = %d: expected 1 ... %d samples (50 ms)",
               s.block_length, s.stream.stream_rate / 20);
        return -EINVAL;
    }
    std::unique_ptr<StreamProcessor> made = make_processor(p, s, "init");
    if (!made) return -EINVAL;

    // init() is not called while run() may be: start over.
    p.collect();
    delete p.pending.exchange(nullptr);
    p.active = std::move(made);
    p.pending_fresh.store(true, std::memory_order_relaxed);
    p.settings = s;
    p.rate = info->rate;
    const std::size_t latency = p.active->latency();
    p.latency_samples = latency;
    // module-echo-cancel reads the latency once, as its block length for
    // good (and asks the graph for at most that quantum); without one it
    // takes the first buffer it sees. The processor's own delay is not it.
    if (s.blocks == qzaec_spa::Blocks::fixed) {
        std::snprintf(p.latency, sizeof p.latency, "%d/%u", s.block_length, p.rate);
        p.aec.latency = p.latency;
    } else {
        p.aec.latency = nullptr;
    }
    QZ_LOG(p, SPA_LOG_LEVEL_INFO, "qzaec: %u Hz, output %zu samples behind the microphone, %s", p.rate, latency,
                 qzaec_spa::describe(s).c_str());
    return 0;
}

int run(void* object, const float* rec[], const float* play[], float* out[], uint32_t n_samples) {
    Plugin& p = *plugin_of(object);
    if (!p.retired.load(std::memory_order_acquire)) {
        if (StreamProcessor* next = p.pending.exchange(nullptr, std::memory_order_acq_rel)) {
            p.retired.store(p.active.release(), std::memory_order_release);
            p.active.reset(next);
        }
    }
    p.pending_fresh.store(false, std::memory_order_relaxed);
    if (!p.active) return -EIO;
    if (!rec || !rec[0] || !out || !out[0]) return -EINVAL;
    const bool no_far = !play || !play[0];
    try {
        // Without a loudspeaker signal, silence in pieces of silence_length.
        const std::size_t piece = no_far ? silence_length : n_samples;
        for (std::size_t at = 0; at < n_samples; at += piece) {
            const std::size_t n = std::min<std::size_t>(piece, n_samples - at);
            p.active->process(std::span<const float>(rec[0] + at, n),
                              std::span<const float>(no_far ? p.silence : play[0] + at, n),
                              std::span<float>(out[0] + at, n));
        }
    } catch (...) {
        return -EIO;  // not reached: the spans always agree
    }
    return 0;
}

int set_props(void* object, const spa_dict* args) {
    Plugin& p = *plugin_of(object);
    if (!p.rate) return -EIO;
    Settings s = p.settings;
    try {
        qzaec_spa::apply(s, args);
    } catch (const std::exception& e) {
        QZ_LOG(p, SPA_LOG_LEVEL_ERROR, "qzaec set_props: %s", e.what());
        return -EINVAL;
    }
    if (s.blocks != p.settings.blocks || s.block_length != p.settings.block_length) {
        QZ_LOG(p, SPA_LOG_LEVEL_WARN, "qzaec set_props: qzaec.blocks and qzaec.block_length are fixed at init; "
                                      "left as they were");
        s.blocks = p.settings.blocks;
        s.block_length = p.settings.block_length;
    }
    std::unique_ptr<StreamProcessor> made = make_processor(p, s, "set_props");
    if (!made) return -EINVAL;
    if (made->latency() != p.latency_samples) {
        // The module read the named latency at init and keeps its blocks.
        QZ_LOG(p, SPA_LOG_LEVEL_INFO, "qzaec set_props: output now %zu samples behind the microphone",
               made->latency());
        p.latency_samples = made->latency();
    }
    p.settings = s;
    p.replace(std::move(made));
    QZ_LOG(p, SPA_LOG_LEVEL_INFO, "qzaec set_props: %s", qzaec_spa::describe(s).c_str());
    return 0;
}

// A stream that starts again starts from a fresh processor: the one before
// holds the audio of the last session in its delay line and frames.
int activate(void* object) {
    Plugin& p = *plugin_of(object);
    if (!p.rate) return -EIO;
    p.collect();
    if (p.pending_fresh.load(std::memory_order_relaxed)) return 0;
    std::unique_ptr<StreamProcessor> made = make_processor(p, p.settings, "activate");
    if (!made) return -ENOMEM;
    p.replace(std::move(made));
    return 0;
}

int deactivate(void* object) {
    plugin_of(object)->collect();
    return 0;
}

constexpr spa_audio_aec_methods methods = {
    .version = 1,  // up to activate/deactivate
    .add_listener = add_listener,
    .init = init,
    .run = run,
    .set_props = set_props,
    .activate = activate,
    .deactivate = deactivate,
    .enum_props = nullptr,
    .get_params = nullptr,
    .set_params = nullptr,
};

constexpr spa_dict_item plugin_info_items[] = {{"aec.implementation", "qzaec"}};
constexpr spa_dict plugin_info = {.flags = 0, .n_items = 1, .items = plugin_info_items};

int get_interface(spa_handle* handle, const char* type, void** interface) {
    if (!handle || !type || !interface) return -EINVAL;
    if (std::strcmp(type, SPA_TYPE_INTERFACE_AUDIO_AEC) != 0) return -ENOENT;
    *interface = &reinterpret_cast<Handle*>(handle)->plugin->aec;
    return 0;
}

int clear(spa_handle* handle) {
    if (!handle) return -EINVAL;
    Handle* h = reinterpret_cast<Handle*>(handle);
    delete h->plugin;
    h->plugin = nullptr;
    return 0;
}

size_t get_size(const spa_handle_factory*, const spa_dict*) { return sizeof(Handle); }

int factory_init(const spa_handle_factory* factory, spa_handle* handle, const spa_dict*, const spa_support* support,
                 uint32_t n_support) {
    if (!factory || !handle) return -EINVAL;
    Plugin* p = new (std::nothrow) Plugin();
    if (!p) return -ENOMEM;
    Handle* h = reinterpret_cast<Handle*>(handle);
    h->handle.version = SPA_VERSION_HANDLE;
    h->handle.get_interface = get_interface;
    h->handle.clear = clear;
    h->plugin = p;
    p->log = static_cast<spa_log*>(spa_support_find(support, n_support, SPA_TYPE_INTERFACE_Log));
    spa_hook_list_init(&p->hooks);
    p->aec.iface = SPA_INTERFACE_INIT(SPA_TYPE_INTERFACE_AUDIO_AEC, SPA_VERSION_AUDIO_AEC, &methods, p);
    p->aec.name = "qzaec";
    p->aec.info = &plugin_info;
    p->aec.latency = nullptr;
    return 0;
}

constexpr spa_interface_info interfaces[] = {{SPA_TYPE_INTERFACE_AUDIO_AEC}};

int enum_interface_info(const spa_handle_factory*, const spa_interface_info** info, uint32_t* index) {
    if (!info || !index) return -EINVAL;
    if (*index >= std::size(interfaces)) return 0;
    *info = &interfaces[(*index)++];
    return 1;
}

constexpr spa_dict_item factory_info_items[] = {
    {SPA_KEY_FACTORY_AUTHOR, "libqzAECKernel developers"},
    {SPA_KEY_FACTORY_DESCRIPTION, "Echo canceller and noise/residual-echo suppressor of libqzAECKernel"}};
constexpr spa_dict factory_info = {.flags = 0, .n_items = 2, .items = factory_info_items};

constexpr spa_handle_factory factory = {
    .version = SPA_VERSION_HANDLE_FACTORY,
    .name = SPA_NAME_AEC,
    .info = &factory_info,
    .get_size = get_size,
    .init = factory_init,
    .enum_interface_info = enum_interface_info,
};

}  // namespace

extern "C" SPA_EXPORT int spa_handle_factory_enum(const spa_handle_factory** f, uint32_t* index) {
    if (!f || !index) return -EINVAL;
    if (*index > 0) return 0;
    *f = &factory;
    ++*index;
    return 1;
}
