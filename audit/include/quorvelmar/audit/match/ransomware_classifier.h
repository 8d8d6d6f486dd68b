#pragma once
// The collector's ransomware pattern cache and the classification of audit events against it.
// The patterns of velmar_extensions are held in memory, lower-cased, and reloaded when they are more
// than cache_update_interval seconds old at the moment of use, or on demand. An event whose
// object_name matches a pattern gets result "RANSOMWARE", the field ransomware_pattern and a
// warning; its finding is made after the batch is stored (audit/rules/findings.h).
//
// Single-threaded: only the collector's main thread uses it. Every failure is logged under the
// given logger and ends in a neutral result; nothing is thrown to the caller.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvelmar/audit/match/pattern_index.h"
#include "quorvelmar/database.h"
#include "quorvelmar/logging.h"
#include "quorvelmar/value.h"

namespace qv::audit {

class RansomwareClassifier {
public:
    using PatternSet = PatternIndex::PatternSet;

    explicit RansomwareClassifier(log::Logger& logger = log::get_logger("PS"));

    // The cached patterns; the reference is valid until the next load replaces them.
    const PatternSet& ransomware_extensions_cache() const { return index_->patterns(); }
    // Local wall-clock time of the last successful load; null before the first one.
    const std::optional<LocalTime>& cache_last_updated() const { return cache_last_updated_; }
    // The database's LOCALTIMESTAMP in the transaction of the last load from the catalogue (the
    // program's clock for a cache set without one): the catalogue's created_at is written in the
    // server's zone, so a pattern is newer than the cache when its created_at is later than this,
    // whatever the zones of the hosts.
    const std::optional<LocalTime>& cache_load_time() const { return cache_load_time_; }
    int cache_update_interval() const { return cache_update_interval_; }

    // Classifies each record in place and returns the list. `connection` serves the loads that an
    // empty or stale cache needs; it may be null (the load then only warns).
    std::vector<Map> process_events_with_ransomware_check(std::vector<Map> events, Connection* connection);

    // True when a load was attempted (also when the load itself failed and kept the old patterns);
    // false without a provider, or when the provider could not lend a connection.
    bool reload_ransomware_cache(const ConnectionProvider& provider);
    bool reload_ransomware_cache(Connection& connection);
    bool reload_ransomware_cache();

    // For tests
    // Whether the cache is due for a load at the next record.
    bool TEST_should_update_cache() const { return should_update_cache(); }
    // Puts `patterns` (lower-cased) in place as though loaded now, for benchmarks and tests that
    // need no catalogue.
    void TEST_set_cache(const PatternSet& patterns);

private:
    // Replaces the cache with the catalogue's patterns; on failure keeps the old cache and times.
    void load_ransomware_extensions_cache(Connection* connection);
    bool should_update_cache() const;
    Map& update_event_result_for_ransomware(Map& record, Connection* connection);
    void install(PatternSet patterns, std::optional<LocalTime> loaded_at = std::nullopt);

    log::Logger& logger_;
    std::shared_ptr<const PatternIndex> index_;
    std::optional<LocalTime> cache_last_updated_;
    std::optional<LocalTime> cache_load_time_;
    int cache_update_interval_ = 300;
};

}  // namespace qv::audit
