// Whole-file reader: any bytes as an audit file. Besides the sanitizers, checks what the store
// relies on: every record has its fields in order, no text that PostgreSQL would refuse (NUL,
// invalid UTF-8), integers within their columns, raw_event_data exactly in the JSON writer's layout.
// The file and the in-memory reader must agree on the events of a document.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quorvelmar/audit/audit_processor.h"
#include "quorvelmar/audit/audit_xml.h"
#include "quorvelmar/json.h"
#include "quorvelmar/logging.h"
#include "quorvelmar/text.h"

namespace {

class DiscardOutput : public qv::log::Output {
public:
    DiscardOutput() : Output(qv::log::DEBUG) {}

protected:
    void write(const qv::log::Record&) override {}
};

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

bool storable_text(const std::string& s) { return s.find('\0') == std::string::npos && qv::is_valid_utf8(s); }

void check_value(const qv::Value& v) {
    if (v.is_text()) check(storable_text(v.as_text()), "storable text");
    if (v.is_list())
        for (const auto& item : v.as_list()) check_value(item);
    if (v.is_map())
        for (const auto& [k, item] : v.as_map()) {
            check(storable_text(k), "storable key");
            check_value(item);
        }
}

qv::audit::AuditEventProcessor& processor() {
    static auto p = [] {
        qv::log::set_outputs({std::make_shared<DiscardOutput>()});
        qv::Json config = qv::parse_json(R"({
            "processing": {"log_level": "DEBUG"},
            "threat_detection": {"file_extension_monitoring": ["crypted", "", "locked"],
                                 "suspicious_patterns": ["decrypt", "^/a", "(x+x+)+$", "readme.*\\.txt$"]}})");
        return qv::audit::create_processor(config);
    }();
    return *p;
}

const std::string& input_path() {
    static const std::string path = "/tmp/fuzz_audit_file." + std::to_string(getpid()) + ".xml";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = input_path();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    auto [events, threats] = processor().parse_audit_file(path, "fuzz", std::nullopt);
    for (const auto& record : events) {
        check(record.size() == qv::audit::kEventFields.size(), "all record fields");
        std::size_t i = 0;
        for (const auto& [key, value] : record) {
            check(key == qv::audit::kEventFields[i++], "field order");
            check_value(value);
        }
        check(record.get("time_created").is_instant(), "time_created is an instant");
        for (const char* name : {"event_id", "user_port"}) {
            const qv::Value& v = record.get(name);
            check(v.is_null() || (v.is_int() && v.as_int() >= INT32_MIN && v.as_int() <= INT32_MAX), "int32 column");
        }
        const std::string& raw = record.get("raw_event_data").as_text();
        check(qv::to_json_text(qv::parse_json(raw)) == raw, "raw_event_data layout");
    }
    for (const auto& threat : threats) {
        // The reader adds the key of the finding's event for the store.
        check(threat.size() == qv::audit::kThreatFields.size() + 1 && threat.contains("event_unique_id"),
              "10 threat fields and event_unique_id");
        for (const auto& [key, value] : threat) check_value(value);
    }

    // The in-memory reader sees the same events of the same document.
    std::size_t file_events = 0, memory_events = 0;
    bool file_ok = true, memory_ok = true;
    try {
        qv::audit::read_audit_events(path, [&](const qv::audit::XmlElement&, qv::audit::EventDialect) { ++file_events; });
    } catch (const qv::audit::XmlError&) {
        file_ok = false;
    }
    try {
        qv::audit::read_audit_events_from_memory(
            std::string_view(reinterpret_cast<const char*>(data), size),
            [&](const qv::audit::XmlElement&, qv::audit::EventDialect) { ++memory_events; });
    } catch (const qv::audit::XmlError&) {
        memory_ok = false;
    }
    check(file_ok == memory_ok, "file and memory readers agree on well-formedness");
    if (file_ok) check(file_events == memory_events, "file and memory readers agree on events");
    if (!file_ok) check(events.empty() && threats.empty(), "a broken document gives nothing");
    return 0;
}
