#pragma once
// RansomwareUpdater: keeps the "remote" rows of the pattern catalogue (velmar_extensions) in step
// with a text feed on a background thread: download with retries, the merge into the catalogue
// (PatternCatalogue), a JSON backup before each merge that adds rows, and the scheduler. It is
// the boundary where failures become log lines (all under "RA") and neutral results: nothing it
// offers throws.
//
// Locking: one re-entrant lock is held for a whole update cycle (downloads and back-off sleeps
// included); the merge itself also takes the catalogue's advisory lock. The settings are read at
// each cycle and each attempt, so apply_settings reaches a running thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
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
#include "quorvelmar/settings_reader.h"
#include "quorvelmar/value.h"

namespace qv {

// The `ransomware_auto_update` section, one field per key.
struct UpdaterSettings {
    bool enabled = true;                  // enabled (default on)
    std::vector<std::string> feed_urls;   // feed_urls: a list or one address (default: the built-in ones)
    int max_retries = 3;                  // max_retries: attempts per address
    double timeout_seconds = 30.0;        // timeout_seconds: connect and read time-out per attempt
    double check_interval_minutes = 1.0;  // health_check_interval_minutes, else check_interval_minutes
    bool backup_before_update = true;     // backup_before_update
    int backup_keep = 30;                 // backup_keep: newest backups kept, 0 keeps all

    // Values that could not be read and fell back to their default, one line each; the updater
    // logs them under "RA" when it takes these settings.
    std::vector<std::string> warnings;

    // `section`: the ransomware_auto_update member of a configuration (absent: every default).
    // Throws SettingsError "ransomware_auto_update: not a map" for a section that is no map; a
    // value that cannot be read falls back to its default with a warning (feed_urls, the
    // interval, backup_keep). Numbers may be written as texts ("0.5").
    static UpdaterSettings read(SettingsNode section);
    // The same over a section on its own.
    static UpdaterSettings parse(const Json& section);

    bool operator==(const UpdaterSettings&) const = default;
};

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

    // `settings`: the `ransomware_auto_update` section; its warnings are logged here. `backup_dir`: where the catalogue backups
    // go (the core passes backups/ransomware_extensions, relative to its working directory);
    // created when the first backup is written. `audit_processor`, when given, has its cache
    // reloaded after each merge; not owned, and it must outlive this object. Touches neither the
    // network nor the database, and starts no thread.
    RansomwareUpdater(ConnectionProvider db_connection_func, const UpdaterSettings& settings, std::filesystem::path backup_dir,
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

    // Takes a reloaded section: every setting applies from the next cycle (the addresses, the
    // retries, the backup settings) or the next attempt and wait (time-out, interval). `enabled`
    // is the owner's to act on (start or stop); it is recorded for get_status.
    void apply_settings(const UpdaterSettings& settings);

    struct CycleResult {
        bool ok = false;
        std::int64_t added = 0;  // rows this cycle's merge inserted
    };
    // One update cycle. `force` skips the unchanged-content shortcut only.
    CycleResult run_cycle(bool force = false);
    bool update_extensions(bool force = false) { return run_cycle(force).ok; }

    // Catalogue counts for the status line: a failure is logged and reads 0.
    std::int64_t get_extensions_count();         // source "remote"
    std::int64_t get_manual_extensions_count();  // source "manual"
    std::int64_t get_total_extensions_count();   // every source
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
    std::vector<std::string> feed_urls() const;      // the addresses in the order tried
    const std::filesystem::path& backup_dir() const;

    // For tests
    // Single steps of the cycle.
    std::optional<std::string> TEST_download_with_retry(const std::string& url);
    std::vector<std::string> TEST_parse_extensions(std::string_view content);

private:
    std::thread update_thread_;
    bool stop_timed_out_ = false;  // the last stop gave up waiting for the thread
};

}  // namespace qv
