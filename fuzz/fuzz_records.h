#pragma once
// What the fuzz targets over the audit readers check on every record a read delivers: what the
// store relies on. The caller checks the record's field count first.

#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "quorvelmar/audit/events/event_fields.h"
#include "quorvelmar/json.h"
#include "quorvelmar/logging.h"
#include "quorvelmar/text.h"

namespace qv::fuzz {

// The log lines of a read go nowhere.
class DiscardOutput : public log::Output {
public:
    DiscardOutput() : Output(log::DEBUG) {}

protected:
    void write(const log::Record&) override {}
};

// No text that PostgreSQL would refuse (NUL, invalid UTF-8).
inline bool storable_text(const std::string& s) { return s.find('\0') == std::string::npos && is_valid_utf8(s); }

inline void check_value(const Value& v) {
    if (v.is_text()) check(storable_text(v.as_text()), "storable text");
    if (v.is_list())
        for (const auto& item : v.as_list()) check_value(item);
    if (v.is_map())
        for (const auto& [k, item] : v.as_map()) {
            check(storable_text(k), "storable key");
            check_value(item);
        }
}

// Fields in order with storable values, integers within their columns, raw_event_data exactly in
// the JSON writer's layout.
inline void check_event_record(const audit::AuditEventRecord& record) {
    std::size_t i = 0;
    for (const auto& [key, value] : record) {
        check(key == audit::kEventFields[i++], "field order");
        check_value(value);
    }
    check(record.get("time_created").is_instant(), "time_created is an instant");
    for (const char* name : {"event_id", "user_port"}) {
        const Value& v = record.get(name);
        check(v.is_null() || (v.is_int() && v.as_int() >= INT32_MIN && v.as_int() <= INT32_MAX), "int32 column");
    }
    const std::string& raw = record.get("raw_event_data").as_text();
    check(to_json_text(parse_json(raw)) == raw, "raw_event_data layout");
}

inline void check_threat_record(const audit::ThreatRecord& threat) {
    // The reader adds the key of the finding's event for the store.
    check(threat.size() == audit::kThreatFields.size() + 1 && threat.contains("event_unique_id"),
          "10 threat fields and event_unique_id");
    for (const auto& [key, value] : threat) check_value(value);
}

}  // namespace qv::fuzz
