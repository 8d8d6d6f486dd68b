// EVTX path: any bytes as an EVTX file, read whole into records. Besides the sanitizers, checks
// what the store and the resume point rely on: every record has its 32 fields in order, no text
// that PostgreSQL would refuse, integers within their columns, raw_event_data in the JSON writer's
// layout, unique keys ending in a handle or a record number; a read resumed after the last record
// read delivers nothing.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_records.h"
#include "quorvelmar/audit/audit_processor.h"
#include "quorvelmar/audit/read/evtx_reader.h"
#include "quorvelmar/json.h"
#include "quorvelmar/logging.h"

namespace {

using qv::fuzz::check;
using qv::fuzz::DiscardOutput;

qv::audit::AuditEventProcessor& processor() {
    static auto p = [] {
        qv::log::set_outputs({std::make_shared<DiscardOutput>()});
        qv::Json config = qv::parse_json(R"({
            "processing": {"log_level": "DEBUG", "reader_threads": 1},
            "threat_detection": {"file_extension_monitoring": ["crypted", "locked"],
                                 "suspicious_patterns": ["decrypt", "readme.*\\.txt$"]}})");
        return qv::audit::create_processor(qv::audit::ProcessorSettings::parse(config));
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

    qv::audit::AuditEventProcessor::EvtxRead result;
    try {
        result = processor().read_evtx(path, path, "fuzz", std::nullopt, std::nullopt, 1);
    } catch (const std::exception&) {
        return 0;  // the collector reports it as one error line
    }
    const auto parsed = std::make_pair(result.read.events, result.read.threats);
    const std::optional<std::uint64_t> last = result.last_record_id;
    for (const auto& record : parsed.first) {
        check(record.size() == qv::audit::kEventFields.size(), "32 fields");
        qv::fuzz::check_event_record(record);
        const std::string& key = record.get("unique_id").as_text();
        const qv::Value& handle = record.get("handle_id");
        const std::string tail = handle.is_null() ? std::string() : std::string(handle.as_text());
        check(handle.is_null() ? key.find_last_not_of("0123456789") < key.size() - 1
                               : key.size() >= tail.size() && key.compare(key.size() - tail.size(), tail.size(), tail) == 0,
              "unique_id ends in the handle or the record number");
    }
    for (const auto& threat : parsed.second) {
        qv::fuzz::check_threat_record(threat);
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
