#pragma once
// RansomwareUpdater: keeps the "remote" rows of the pattern catalogue (velmar_extensions) in step
// with a text feed on a background thread, and offers the operations that manage the catalogue by
// hand. Every database access goes through the connection provider it was given; all lines are
// logged under "RA".
//
// Locking: one re-entrant lock is held for a whole update cycle (downloads and back-off sleeps
// included) and by add/remove/clear; the counts, listing, search and status take no lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quorvelmar/database.h"
#include "quorvelmar/http_client.h"
#include "quorvelmar/json.h"
#include "quorvelmar/pattern_cache_target.h"
#include "quorvelmar/value.h"

namespace qv {

class RansomwareUpdater {
    struct State;
    std::shared_ptr<State> state_;  // shared with the update thread

public:
    // Built-in feed addresses, tried in this order. They name a placeholder host: operators set
    // `feed_urls` (a list of http, https or file addresses, tried in list order) to their feed.
    static constexpr std::string_view PRIMARY_URL = "https://feed.quorvelmar.invalid/ransomware_database.txt";
    static constexpr std::array<std::string_view, 2> BACKUP_URLS = {
        "https://mirror1.feed.quorvelmar.invalid/ransomware_db.txt",
        "https://mirror2.feed.quorvelmar.invalid/ransomware_db.txt",
    };

    // `config`: the `ransomware_auto_update` section, kept as it is now (later reloads do not
    // reach it). `audit_processor`, when given, has its cache reloaded after each merge and each
    // catalogue change; not owned, and it must outlive this object. Touches neither the network
    // nor the database, and starts no thread.
    RansomwareUpdater(ConnectionProvider db_connection_func, const Json& config,
                      PatternCacheTarget* audit_processor = nullptr,
                      std::shared_ptr<HttpClient> http = make_http_client());
    // Stops the thread, waiting at most 5 seconds (none when stop_auto_update already waited in
    // vain). A thread still inside a cycle then runs on detached until the cycle ends; it holds
    // only state it co-owns and no longer reaches `audit_processor`.
    ~RansomwareUpdater();
    RansomwareUpdater(const RansomwareUpdater&) = delete;
    RansomwareUpdater& operator=(const RansomwareUpdater&) = delete;

    // Starts the scheduler thread: one cycle at once, then one per `check_interval_minutes`.
    // Does nothing when `enabled` is off or a thread is alive.
    void start_auto_update();
    // Ends a wait at once; a cycle in progress runs to its end. Waits at most 5 seconds.
    void stop_auto_update();
    // One update cycle; true on success. `force` skips the unchanged-content shortcut only.
    bool update_extensions(bool force = false);

    // Catalogue counts: no lock; a failure is logged and reads 0.
    std::int64_t get_extensions_count();         // source "remote"
    std::int64_t get_manual_extensions_count();  // source "manual"
    std::int64_t get_total_extensions_count();   // every source

    // Manual catalogue changes, under the lock. Patterns are brought to their normal form
    // ("LOCK", ".lock", " *.Lock " -> "*.lock").
    bool add_extension_manual(std::string_view extension,
                              const std::optional<std::string>& description = std::nullopt);
    bool remove_extension_manual(std::string_view extension);  // every source
    std::int64_t remove_all_extensions();
    // Rows {extension, source, description, created_at}. Lets database errors through.
    std::vector<Map> get_all_extensions();
    // ILIKE '%keyword%' ("%" and "_" act as wildcards); created_at as ISO text. Empty on failure.
    std::vector<Map> search_extension(std::string_view keyword);
    bool force_reload_cache();
    Map get_extensions_by_source();  // source -> row count; empty on failure
    // auto_update_enabled, last_update, check_interval_minutes, consecutive_failures,
    // thread_running, extension_counts, total_extensions; {error} on failure.
    Map get_status();

    // Written by the core's main thread while the update thread reads them.
    std::atomic<double>& check_interval_minutes;  // minutes; read before each wait
    std::atomic<double>& timeout_seconds;         // connect and read time-out; read at each attempt
    std::atomic<int>& consecutive_failures;

    int max_retries() const;
    std::optional<LocalTime> last_update() const;    // end of the last cycle that reached the merge
    std::optional<std::uint64_t> last_hash() const;  // takes the lock
    const Json& config() const;
    const std::vector<std::string>& feed_urls() const;  // the addresses in the order tried

    // Steps of the cycle, usable on their own.
    void _update_loop();  // runs on the calling thread until a stop
    std::int64_t _update_database(const std::vector<std::string>& extensions);
    void _create_backup(Connection& cursor);
    std::optional<std::string> _download_with_retry(const std::string& url);
    std::vector<std::string> _parse_extensions(std::string_view content);
    std::optional<Map> _get_latest_extension();

private:
    std::thread update_thread_;
    bool stop_timed_out_ = false;  // the last stop gave up waiting for the thread
};

}  // namespace qv
