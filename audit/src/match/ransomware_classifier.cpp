/*
 * Marks event records whose object name matches a catalogue of wildcard patterns loaded from the
 * database. A load builds a complete new PatternIndex and swaps it in through a shared pointer,
 * while each check holds the index it started with. Batches go through
 * process_events_with_ransomware_check, which hands each record to
 * update_event_result_for_ransomware, and that refreshes an aged cache before it matches. Standard
 * exceptions from loading and checking are logged here rather than passed on, so after a failed
 * load the previous patterns stay in use.
 */
#include "quorvelmar/audit/match/ransomware_classifier.h"

#include <exception>

#include "quorvelmar/audit/events/event_intent.h"
#include "quorvelmar/clock.h"
#include "quorvelmar/text.h"

namespace qv::audit {

namespace {

// Null and empty values are dropped here because the load reads each one as text without a test of
// its own.
const char* const kCatalogueQuery =
    "SELECT extension FROM velmar_extensions WHERE extension IS NOT NULL AND length(extension) > 0";

}  // namespace

// Starts with an empty index rather than a null pointer, so index_ can be used before the first
// load.
RansomwareClassifier::RansomwareClassifier(log::Logger& logger)
    : logger_(logger), index_(std::make_shared<const PatternIndex>()) {}

void RansomwareClassifier::install(PatternSet patterns, std::optional<LocalTime> loaded_at) {
    // Built before anything changes, so a failure here leaves the old cache and times in place.
    auto index = std::make_shared<const PatternIndex>(std::move(patterns));
    LocalTime now = now_local();
    index_ = std::move(index);
    cache_last_updated_ = now;
    // The load time prefers the clock passed in, which a load takes from the database.
    // cache_last_updated_ keeps the local clock, since should_update_cache subtracts it from
    // now_local().
    cache_load_time_ = loaded_at ? *loaded_at : now;
}

// With no connection or after an error the times are left alone as well, so a cache that was due
// for an update stays due and the next check tries again.
void RansomwareClassifier::load_ransomware_extensions_cache(Connection* connection) {
    if (connection == nullptr) {
        logger_.warning("No database connection available for loading ransomware extensions cache");
        return;
    }
    try {
        // Read before the catalogue in the same transaction: a pattern committed in between is
        // newer than the load time and only causes one more reload.
        Rows clock = connection->query("SELECT LOCALTIMESTAMP AS loaded_at");
        std::optional<LocalTime> loaded_at;
        if (!clock.empty() && clock.front().get("loaded_at").is_local_time())
            loaded_at = clock.front().get("loaded_at").as_local_time();
        Rows rows = connection->query(kCatalogueQuery);
        PatternSet patterns;
        patterns.reserve(rows.size());
        // Lowering before the insert makes "*.LOCKED" and "*.locked" one entry of the set.
        for (const Map& row : rows) patterns.insert(to_lower(row.get("extension").as_text()));
        install(std::move(patterns), loaded_at);
        logger_.info("🔄 Loaded {} ransomware extensions into cache", index_->size());
    } catch (const std::exception& e) {
        logger_.error("❌ Error loading ransomware extensions cache: {}", e.what());
    }
}

// The interval is in seconds and the ages in microseconds: 300 becomes 300,000,000, and an age of
// exactly that is not yet too old. The cast comes first so that the product is computed in 64
// bits.
bool RansomwareClassifier::should_update_cache() const {
    if (!cache_last_updated_) return true;
    const std::int64_t age = now_local().micros - cache_last_updated_->micros;
    return age > static_cast<std::int64_t>(cache_update_interval_) * 1'000'000;
}

bool RansomwareClassifier::reload_ransomware_cache() {
    logger_.warning("No database connection function provided for cache reload");
    return false;
}

bool RansomwareClassifier::reload_ransomware_cache(const ConnectionProvider& provider) {
    if (!provider) return reload_ransomware_cache();
    try {
        logger_.debug("🔄 Manually reloading ransomware extensions cache...");
        const std::size_t old_count = index_->size();
        {
            // The lease ends with the inner block, before the result is logged.
            ConnectionLease lease = provider();
            load_ransomware_extensions_cache(&*lease);
        }
        logger_.info("✅ Cache reloaded: {} → {} extensions", old_count, index_->size());
        return true;
    } catch (const std::exception& e) {
        logger_.error("❌ Error reloading ransomware cache: {}", e.what());
        return false;
    }
}

bool RansomwareClassifier::reload_ransomware_cache(Connection& connection) {
    try {
        logger_.debug("🔄 Manually reloading ransomware extensions cache...");
        const std::size_t old_count = index_->size();
        load_ransomware_extensions_cache(&connection);
        logger_.info("✅ Cache reloaded: {} → {} extensions", old_count, index_->size());
        return true;
    } catch (const std::exception& e) {
        logger_.error("❌ Error reloading ransomware cache: {}", e.what());
        return false;
    }
}

std::vector<Map> RansomwareClassifier::process_events_with_ransomware_check(std::vector<Map> events,
                                                                            Connection* connection) {
    try {
        // An empty index is loaded whatever its age, so a batch need not wait for the update
        // interval to pass.
        if (index_->empty()) load_ransomware_extensions_cache(connection);
        for (Map& record : events) update_event_result_for_ransomware(record, connection);
    } catch (const std::exception& e) {
        // The records are classified in place, so those done so far keep their marks.
        logger_.error("❌ Error processing events with ransomware check: {}", e.what());
    }
    return events;
}

Map& RansomwareClassifier::update_event_result_for_ransomware(Map& record, Connection* connection) {
    try {
        // Age is tested per record, so a long batch can change to a newer index part of the way
        // through.
        if (should_update_cache()) load_ransomware_extensions_cache(connection);

        const Value& name_value = record.get("object_name");
        const Value& result_value = record.get("result");
        // A null result becomes the empty string, which the eligibility test below turns away.
        const std::string current_result = result_value.is_null() ? std::string() : to_upper_ascii(result_value.as_text());
        if (logger_.enabled(log::DEBUG)) {
            logger_.debug("🔍 Checking file: {} | ext: {} | result: {}", to_display_string(name_value),
                          to_display_string(record.get("file_extension")), current_result);
        }
        if (name_value.is_null() || (name_value.is_text() && name_value.as_text().empty())) {
            logger_.debug("⏭️ Skipping ransomware check: missing filename");
            return record;
        }
        const std::string& filename = name_value.as_text();

        // The comparison is on the upper-cased text, so "Success" is eligible too. A record
        // already marked RANSOMWARE is not, which keeps its first pattern when it is processed
        // again.
        if (current_result != "CLEAN" && current_result != "SUCCESS") {
            logger_.debug("📝 Skipping (not processable): {}", current_result);
            return record;
        }

        // A snapshot: a reload replaces the index rather than changing it.
        std::shared_ptr<const PatternIndex> index = index_;
        // The hit is a view into the index; the local shared pointer keeps that text alive until
        // it is copied.
        std::optional<std::string_view> hit = index->find_match(filename);
        if (!hit) {
            logger_.debug("✅ Clean file: {}", filename);
            return record;
        }
        std::string pattern(*hit);
        std::string shown_name = filename;  // adding a field may move the record's values
        // For example, "report.docx.locked" with result "Success" and the pattern "*.locked"
        // leaves here with result "RANSOMWARE" and ransomware_pattern "*.locked".
        record.set("result", "RANSOMWARE");
        record.set("ransomware_pattern", pattern);
        logger_.warning("🦠 RANSOMWARE DETECTED: {} - {}", pattern, shown_name);
    } catch (const std::exception& e) {
        logger_.error("❌ Error checking ransomware extension: {}", e.what());
    }
    return record;
}

// Lowers the patterns as a database load does. install also stamps the current time, so the next
// check does not at once try to replace them.
void RansomwareClassifier::TEST_set_cache(const PatternSet& patterns) {
    PatternSet lowered;
    lowered.reserve(patterns.size());
    for (const std::string& p : patterns) lowered.insert(to_lower(p));
    install(std::move(lowered));
}

}  // namespace qv::audit
