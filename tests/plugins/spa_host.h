// Loads an AEC plugin the way PipeWire's module-echo-cancel does: dlopen,
// spa_handle_factory_enum for the "audio.aec" factory, the factory's init
// with a support list (empty, or a log that records every line), then
// get_interface for the AEC type; and runs it on mono float blocks.
#pragma once

#include <dlfcn.h>
#include <spa/interfaces/audio/aec.h>
#include <spa/support/log.h>
#include <spa/support/plugin.h>
#include <spa/utils/names.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qz_spa_test {

// A spa_log that keeps every line.
class RecordingLog {
public:
    // The interface holds this object's address as its callback data, so a log must stay where it
    // was built and outlive the handles given its support entry.
    RecordingLog() {
        log_.iface = SPA_INTERFACE_INIT(SPA_TYPE_INTERFACE_Log, SPA_VERSION_LOG, &methods_, this);
        // The spa_log macros compare a line's level with this one before calling a method, unless
        // the topic sets its own, so a lower level would lose the debug lines there.
        log_.level = SPA_LOG_LEVEL_TRACE;
    }
    spa_support support() { return SPA_SUPPORT_INIT(SPA_TYPE_INTERFACE_Log, &log_); }
    const std::vector<std::string>& lines() const { return lines_; }
    std::string all() const {
        std::string s;
        for (const auto& l : lines_) s += l + "\n";
        return s;
    }

private:
    // The one method that stores a line; the other three end here. A line longer than 1023
    // characters is cut to fit the buffer. The vector has no lock, so lines must come from one
    // thread at a time.
    static void logtv(void* object, spa_log_level, const spa_log_topic*, const char*, int, const char*,
                      const char* fmt, va_list args) {
        char text[1024];
        std::vsnprintf(text, sizeof text, fmt, args);
        static_cast<RecordingLog*>(object)->lines_.emplace_back(text);
    }
    static void logt(void* object, spa_log_level level, const spa_log_topic* topic, const char* file, int line,
                     const char* func, const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        logtv(object, level, topic, file, line, func, fmt, args);
        va_end(args);
    }
    // The forms without a topic pass null for it, which logtv does not read.
    static void logv(void* object, spa_log_level level, const char* file, int line, const char* func,
                     const char* fmt, va_list args) {
        logtv(object, level, nullptr, file, line, func, fmt, args);
    }
    static void log(void* object, spa_log_level level, const char* file, int line, const char* func,
                    const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        logtv(object, level, nullptr, file, line, func, fmt, args);
        va_end(args);
    }
    // The entries follow the field order of spa_log_methods, so swapping two would call a function
    // with the wrong arguments. The last, the topic initialiser, is left out.
    static constexpr spa_log_methods methods_ = {SPA_VERSION_LOG_METHODS, log, logv, logt, logtv, nullptr};
    spa_log log_{};
    std::vector<std::string> lines_;
};

// Owns the loaded library. Factories point into its image, so they and every handle made from them
// must be gone before it is closed.
class Library {
public:
    // RTLD_NOW resolves the plugin's undefined functions here, so a missing one fails the load and
    // not a later call. RTLD_LOCAL keeps its symbols from serving libraries loaded afterwards.
    explicit Library(const char* path) : dl_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (!dl_) throw std::runtime_error(std::string("dlopen: ") + dlerror());
        enum_ = reinterpret_cast<spa_handle_factory_enum_func_t>(dlsym(dl_, SPA_HANDLE_FACTORY_ENUM_FUNC_NAME));
        if (!enum_) throw std::runtime_error("no " SPA_HANDLE_FACTORY_ENUM_FUNC_NAME);
    }
    // A copy would close the same library handle a second time.
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library() { dlclose(dl_); }

    // The factory of that name, or null.
    const spa_handle_factory* factory(const char* name) const {
        const spa_handle_factory* f = nullptr;
        // The enumeration call advances index itself, so the loop has no step. It ends at 0 (no
        // more factories) or a negative error, and both give null.
        for (uint32_t index = 0; enum_(&f, &index) > 0;) {
            if (std::string(f->name) == name) return f;
        }
        return nullptr;
    }

private:
    void* dl_;
    spa_handle_factory_enum_func_t enum_ = nullptr;
};

// One handle of the AEC factory and its interface.
class Aec {
public:
    Aec(const spa_handle_factory* factory, std::vector<spa_support> support = {}) : support_(std::move(support)) {
        // The factory states the size and the handle is built inside this buffer, so memory_ must
        // not be resized once handle_ points into it.
        memory_.resize(spa_handle_factory_get_size(factory, nullptr));
        handle_ = reinterpret_cast<spa_handle*>(memory_.data());
        check(spa_handle_factory_init(factory, handle_, nullptr, support_.data(),
                                      static_cast<uint32_t>(support_.size())),
              "factory init");
        void* iface = nullptr;
        check(spa_handle_get_interface(handle_, SPA_TYPE_INTERFACE_AUDIO_AEC, &iface), "get_interface");
        aec_ = static_cast<spa_audio_aec*>(iface);
    }
    Aec(const Aec&) = delete;
    Aec& operator=(const Aec&) = delete;
    // The body runs before the members are destroyed, so the plugin can still reach its handle
    // memory and the support list while it clears.
    ~Aec() { spa_handle_clear(handle_); }

    spa_handle* handle() { return handle_; }
    spa_audio_aec* aec() { return aec_; }

    // Returns the plugin's own result and does not throw, so that a test can check a refusal. The
    // dictionary only points at the strings in args and at items, which live until this call
    // returns.
    int init(const std::map<std::string, std::string>& args, uint32_t rate, uint32_t channels = 1) {
        std::vector<spa_dict_item> items;
        for (const auto& [k, v] : args) items.push_back(SPA_DICT_ITEM_INIT(k.c_str(), v.c_str()));
        const spa_dict dict = SPA_DICT_INIT(items.data(), static_cast<uint32_t>(items.size()));
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32P;
        info.rate = rate;
        info.channels = channels;
        return spa_audio_aec_init(aec_, &dict, &info);
    }
    int set_props(const std::map<std::string, std::string>& args) {
        std::vector<spa_dict_item> items;
        for (const auto& [k, v] : args) items.push_back(SPA_DICT_ITEM_INIT(k.c_str(), v.c_str()));
        const spa_dict dict = SPA_DICT_INIT(items.data(), static_cast<uint32_t>(items.size()));
        return spa_audio_aec_set_props(aec_, &dict);
    }
    // The interface takes one pointer per channel; these arrays of one fit only an instance set up
    // with channels = 1. Each buffer holds n samples.
    int run(const float* mic, const float* far, float* out, uint32_t n) {
        const float* rec[1] = {mic};
        const float* play[1] = {far};
        float* outs[1] = {out};
        return spa_audio_aec_run(aec_, rec, play, outs, n);
    }

private:
    // SPA calls report failure as a negative errno value; zero and positive results pass.
    static void check(int res, const char* what) {
        if (res < 0) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(res));
    }
    std::vector<spa_support> support_;
    std::vector<unsigned char> memory_;
    spa_handle* handle_ = nullptr;
    spa_audio_aec* aec_ = nullptr;
};

}  // namespace qz_spa_test
