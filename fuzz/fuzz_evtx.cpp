// EVTX path: any bytes as an EVTX file, read whole into records. Besides the sanitizers, checks
// what the store and the resume point rely on: every record has its 32 fields in order, no text
// that PostgreSQL would refuse, integers within their columns, raw_event_data in the JSON writer's
// layout, unique keys ending in a handle or a record number; a read resumed after the last record
// read delivers nothing.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quorvelmar/audit/audit_processor.h"
#include "quorvelmar/audit/evtx_reader.h"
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
}

qv::audit::AuditEventProcessor& processor() {
    static auto p = [] {
        qv::log::set_outputs({std::make_shared<DiscardOutput>()});
        qv::Json config = qv::parse_json(R"({
            "processing": {"log_level": "DEBUG", "reader_threads": 1},
            "threat_detection": {"file_extension_monitoring": ["crypted", "locked"],
                                 "suspicious_patterns": ["decrypt", "readme.*\\.txt$"]}})");
        return qv::audit::create_processor(config);
    }();
    return *p;
}

const std::string& input_path() {
    static const std::string path = "/tmp/fuzz_evtx." + std::to_string(getpid()) + ".evtx";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = input_path();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    const auto result = processor().parse_evtx_file(path, "fuzz");
    const auto& parsed = result.parsed;
    const std::optional<std::uint64_t> last = result.last_record_id;
    for (const auto& record : parsed.first) {
        check(record.size() == qv::audit::kEventFields.size(), "32 fields");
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
        const std::string& key = record.get("unique_id").as_text();
        const qv::Value& handle = record.get("handle_id");
        const std::string tail = handle.is_null() ? std::string() : std::string(handle.as_text());
        check(handle.is_null() ? key.find_last_not_of("0123456789") < key.size() - 1
                               : key.size() >= tail.size() && key.compare(key.size() - tail.size(), tail.size(), tail) == 0,
              "unique_id ends in the handle or the record number");
    }
    for (const auto& threat : parsed.second) {
        // The reader adds the key of the finding's event for the store.
        check(threat.size() == qv::audit::kThreatFields.size() + 1 && threat.contains("event_unique_id"),
              "10 threat fields and event_unique_id");
        for (const auto& [key, value] : threat) check_value(value);
    }
    if (last) {
        std::size_t more = 0;
        qv::audit::read_evtx_events(path, last, [&](const qv::audit::XmlElement&, std::uint64_t id) {
            check(id > *last, "resumed read delivers only newer records");
            ++more;
        });
        check(more == 0, "nothing after the last record read");
    }
    return 0;
}
