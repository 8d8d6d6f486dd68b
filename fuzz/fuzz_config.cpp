// The configuration loader on any file content: a load error (ConfigError) or a value that every
// writer and comparison handles, never a crash; the settings lookups of the programs on it.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_json_common.h"
#include "quorvelmar/config.h"

namespace {

const std::string& scratch_path() {
    static const std::string path = "/tmp/qv-fuzz-config-" + std::to_string(::getpid()) + ".json";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv;
    {
        std::FILE* f = std::fopen(scratch_path().c_str(), "wb");
        if (!f) return 0;
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    Json config;
    try {
        config = load_json_config(scratch_path());
    } catch (const ConfigError&) {
        return 0;
    } catch (const std::runtime_error&) {
        return 0;  // bytes that are not UTF-8: the reader's own error
    }
    fuzz::check_parsed(config);
    for (auto path : {std::initializer_list<std::string_view>{"processing", "schedule_interval_seconds"},
                      {"core", "health_check_interval_seconds"}, {"alerting", "telegram", "enabled"},
                      {"database", "port"}}) {
        if (const Json* v = json_find(config, path)) {
            (void)is_truthy(*v);
            (void)read_number(*v);
            (void)format_json_number(*v);
        }
    }
    (void)json_text_or(config, {"alerting", "telegram", "bot_token"}, "");
    return 0;
}
