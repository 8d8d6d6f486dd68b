#pragma once
// AuditEventProcessor: the collector's event processor. It reads one ONTAP audit file into event
// records (Windows event XML, ONTAP's AuditLog schema or no namespace), keeps the events newer than
// the source's watermark, runs the threat rules on each of them, and classifies batches against the
// ransomware pattern cache (which the feed updater can reload through PatternCacheTarget).
//
// Used by one thread (the collector's main thread); takes no locks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quorvelmar/audit/audit_xml.h"
#include "quorvelmar/audit/event_fields.h"
#include "quorvelmar/audit/ransomware_classifier.h"
#include "quorvelmar/audit/threat_rules.h"
#include "quorvelmar/json.h"
#include "quorvelmar/logging.h"
#include "quorvelmar/pattern_cache_target.h"
#include "quorvelmar/value.h"

namespace qv {
class TelegramAlerter;
}

namespace qv::audit {

class AuditEventProcessor : public PatternCacheTarget {
public:
    // New records in document order, and the threats raised for them in the same order.
    using ParseResult = std::pair<std::vector<AuditEventRecord>, std::vector<ThreatRecord>>;

    // `config`: the whole collector configuration; kept as given. `alerter` may be null. Sets the
    // level of the logger "PS" from processing.log_level. Throws std::invalid_argument when the
    // threat_detection section is unusable, e.g. a suspicious pattern that does not compile.
    explicit AuditEventProcessor(const Json& config, std::shared_ptr<TelegramAlerter> alerter = nullptr);
    ~AuditEventProcessor();
    AuditEventProcessor(AuditEventProcessor&&) noexcept;

    const Json& config() const { return config_; }
    const std::shared_ptr<TelegramAlerter>& telegram_alerter() const { return telegram_alerter_; }
    log::Logger& logger() const { return *logger_; }
    // EventID text -> action_type.
    const std::unordered_map<std::string, std::string>& event_mappings() const { return event_mappings_; }
    const ThreatRules& threat_rules() const { return threat_rules_; }
    const Json& threat_config() const { return threat_rules_.threat_config(); }
    const std::unordered_set<std::string>& suspicious_extensions() const { return threat_rules_.suspicious_extensions(); }
    const std::vector<RegexPattern>& suspicious_patterns() const { return threat_rules_.suspicious_patterns(); }

    // Reads the whole file and returns the events strictly newer than `last_event_time` (all
    // readable events when null) with their threats. Never throws: a file that cannot be read or
    // is not well-formed gives two empty lists and one error line; a bad event is skipped alone.
    // An EVTX file (by its signature, whatever its name) is read by parse_evtx_file.
    ParseResult parse_audit_file(const std::string& file_path, const std::string& source_name,
                                 std::optional<Instant> last_event_time = std::nullopt);

    // The records of an EVTX file after record `after_record_id` (all when null), as events of the
    // ONTAP dialect with the watermark, threats and log lines of parse_audit_file; a record without
    // a HandleID item has its record identifier as the last part of its unique_id. Corrupt and
    // recovered records are left out with one warning; a damaged file gives the records that could
    // be read and one error line. `last_record_id`: the identifier to resume a grown file after.
    // Never throws. Records are rendered by processing.reader_threads threads (1..64; default: hardware
    // threads, at most 4).
    struct EvtxParseResult {
        ParseResult parsed;
        std::optional<std::uint64_t> last_record_id;
    };
    EvtxParseResult parse_evtx_file(const std::string& file_path, const std::string& source_name,
                                    std::optional<Instant> last_event_time = std::nullopt,
                                    std::optional<std::uint64_t> after_record_id = std::nullopt);

    // The reader's steps.
    // One event element -> its record; nullopt when the event is dropped (no System element, no
    // TimeCreated, no readable SystemTime, or any failure, which is logged).
    std::optional<AuditEventRecord> _parse_event(const XmlElement& event, const std::string& source_name);
    // Data items by Name, in first-appearance order; a repeated name keeps the later text.
    Map _parse_event_data(const XmlElement& event_data) const;
    // nullopt (with a warning) when the text is not a readable ISO 8601 date-time.
    std::optional<Instant> _parse_timestamp(std::string_view time_str);
    // Converters: each takes a text or null and gives the value of its record field.
    Value _parse_ip(const Value& text) const;
    // 64-bit integer or null.
    Value _safe_int(const Value& text) const;
    Value _extract_file_path(const Value& name) const;
    Value _extract_file_extension(const Value& name) const;

    // The threat rules.
    std::vector<ThreatRecord> _detect_threats(const AuditEventRecord& record) const;
    std::vector<ThreatRecord> _detect_ransomware_indicators(const AuditEventRecord& record, const Value& file_path,
                                                            const Value& file_extension,
                                                            const Value& event_type) const;
    std::vector<ThreatRecord> _detect_bulk_operations(const AuditEventRecord& record) const;
    std::optional<ThreatRecord> _detect_suspicious_patterns(const AuditEventRecord& record,
                                                            const Value& file_path) const;

    // The ransomware pattern cache and classification (see RansomwareClassifier).
    RansomwareClassifier& ransomware_classifier() { return ransomware_; }
    const RansomwareClassifier::PatternSet& ransomware_extensions_cache() const {
        return ransomware_.ransomware_extensions_cache();
    }
    const std::optional<LocalTime>& cache_last_updated() const { return ransomware_.cache_last_updated(); }
    const std::optional<LocalTime>& _cache_load_time() const { return ransomware_._cache_load_time(); }
    int cache_update_interval() const { return ransomware_.cache_update_interval(); }
    std::vector<Map> process_events_with_ransomware_check(std::vector<Map> events, Connection* connection) {
        return ransomware_.process_events_with_ransomware_check(std::move(events), connection);
    }
    bool reload_ransomware_cache(const ConnectionProvider& provider) override {
        return ransomware_.reload_ransomware_cache(provider);
    }
    bool reload_ransomware_cache(Connection& connection) { return ransomware_.reload_ransomware_cache(connection); }
    bool reload_ransomware_cache() { return ransomware_.reload_ransomware_cache(); }
    std::size_t ransomware_cache_size() const override { return ransomware_.ransomware_extensions_cache().size(); }
    void _load_ransomware_extensions_cache(Connection* connection) {
        ransomware_._load_ransomware_extensions_cache(connection);
    }
    bool _should_update_cache() const { return ransomware_._should_update_cache(); }
    Map& _update_event_result_for_ransomware(Map& record, Connection* connection) {
        return ransomware_._update_event_result_for_ransomware(record, connection);
    }
    void _send_ransomware_telegram_alert(const Map& record, const std::string& pattern) {
        ransomware_._send_ransomware_telegram_alert(record, pattern);
    }
    bool _check_ransomware_extension(const Value& extension) const {
        return ransomware_._check_ransomware_extension(extension);
    }

private:
    struct LogLine {
        int level;
        std::string message;
    };
    // Logs now, or into `deferred_` while a file is being read (its lines are written only once
    // the whole document has proved well-formed).
    template <typename... A>
    void note(int level, fmt::format_string<A...> f, A&&... a);
    std::string action_type(const std::optional<std::string_view>& event_id_text) const;

    Json config_;
    log::Logger* logger_;
    std::shared_ptr<TelegramAlerter> telegram_alerter_;
    ThreatRules threat_rules_;
    std::unordered_map<std::string, std::string> event_mappings_;
    RansomwareClassifier ransomware_;
    std::vector<LogLine>* deferred_ = nullptr;
    struct Scratch;  // buffers reused from event to event
    std::unique_ptr<Scratch> items_scratch_;
};

std::unique_ptr<AuditEventProcessor> create_processor(const Json& config,
                                                      std::shared_ptr<TelegramAlerter> alerter = nullptr);

}  // namespace qv::audit
