// Whole-file reader: any bytes as an audit file. Besides the sanitizers, checks what the store
// relies on: every record has its fields in order, no text that PostgreSQL would refuse (NUL,
// invalid UTF-8), integers within their columns, raw_event_data exactly in the JSON writer's layout.
// The file and the in-memory reader must agree on the events of a document.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_records.h"
#include "quorvelmar/audit/audit_processor.h"
#include "quorvelmar/audit/read/audit_xml.h"
#include "quorvelmar/json.h"
#include "quorvelmar/logging.h"

namespace {

using qv::fuzz::check;
using qv::fuzz::DiscardOutput;

qv::audit::AuditEventProcessor& processor() {
    static auto p = [] {
        qv::log::set_outputs({std::make_shared<DiscardOutput>()});
        qv::Json config = qv::parse_json(R"({
            "processing": {"log_level": "DEBUG"},
            "threat_detection": {"file_extension_monitoring": ["crypted", "", "locked"],
                                 "suspicious_patterns": ["decrypt", "^/a", "(x+x+)+$", "readme.*\\.txt$"]}})");
        return qv::audit::create_processor(qv::audit::ProcessorSettings::parse(config));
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
        qv::fuzz::check_event_record(record);
    }
    for (const auto& threat : threats) {
        qv::fuzz::check_threat_record(threat);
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
