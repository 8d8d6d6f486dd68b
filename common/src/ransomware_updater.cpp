/*
 * Keeps the catalogue's remote patterns in step with a downloaded feed, either on a background
 * thread or when a caller asks for a cycle. A cycle tries the feed addresses in turn, turns the
 * text into patterns, compares it with the last merged feed, merges, and then has the audit
 * processor reload its cache. All state the thread needs sits in one shared object, and the public
 * class mostly forwards to it. One mutex makes cycles run one after another, a second guards stop
 * and thread end, and the settings and the processor pointer each have their own.
 */
#include "quorvelmar/ransomware_updater.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quorvelmar/clock.h"
#include "quorvelmar/extension_feed.h"
#include "quorvelmar/logging.h"
#include "quorvelmar/pattern_catalogue.h"
#include "quorvelmar/settings_reader.h"
#include "quorvelmar/text.h"
#include "quorvelmar/time_format.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// How long a stop, or the destructor, waits for the thread before giving up on joining it.
constexpr auto kStopWait = std::chrono::seconds(5);
// Beyond this a back-off sleep would overflow the clock's duration type.
constexpr double kMaxBackoffSeconds = 86400.0;
// A whole transfer may take this many read time-outs: a server that drips its answer must not
// hold the update cycle (and with it the catalogue lock) for ever.
constexpr double kTransferTimeoutFactor = 10.0;
// Marks "no merge yet" in last_update, which is a plain atomic integer and so has no empty state
// of its own.
constexpr std::int64_t kNoTime = INT64_MIN;
// Feed entries named in one warning line; the rest are only counted.
constexpr std::size_t kNamedEntries = 5;
// Both names new backups and selects the files that may be deleted, so after a change of prefix
// the earlier backups would no longer be counted or removed.
constexpr std::string_view kBackupPrefix = "extensions_backup_";

// The value as written; nullptr when absent or null.
const Json* given(const SettingsNode& node) { return node.present() ? node.raw() : nullptr; }

// Absent, null or non-numeric gives 3. Fractions are cut towards zero, so 2.9 becomes 2, and the
// clamp comes before the cast because converting an out-of-range double to int is undefined.
int read_max_retries(const SettingsNode& node) {
    const Json* v = given(node);
    std::optional<double> n = v ? read_number(*v) : std::nullopt;
    if (!n) return 3;
    return static_cast<int>(std::clamp(std::trunc(*n), static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
}

// The first key that is present and not null decides. If its value is not a number the result is 1
// minute with a warning; the second key is not tried as a substitute.
double read_interval(const SettingsNode& section, std::vector<std::string>& warnings) {
    const Json* chosen = nullptr;
    for (std::string_view key : {"health_check_interval_minutes", "check_interval_minutes"})
        if (!chosen) chosen = given(section[key]);
    if (!chosen) return 1.0;
    if (std::optional<double> n = read_number(*chosen)) return *n;
    warnings.emplace_back("Invalid ransomware auto-update interval value");
    return 1.0;
}

// A single string counts as a list of one. In an array, items that are not strings are dropped
// without a warning, and an array that yields none stays empty: the built-in addresses stand in
// only when the value is absent, null or of another type.
std::vector<std::string> read_feed_urls(const SettingsNode& node, std::vector<std::string>& warnings) {
    const Json* v = given(node);
    std::vector<std::string> urls;
    if (v && v->is_string()) {
        urls.push_back(v->get<std::string>());
    } else if (v && v->is_array()) {
        for (const Json& item : *v)
            if (item.is_string()) urls.push_back(item.get<std::string>());
    } else {
        if (v) warnings.emplace_back("⚠️ feed_urls is not a list of addresses; using the built-in feed addresses");
        urls.emplace_back(RansomwareUpdater::PRIMARY_URL);
        for (std::string_view u : RansomwareUpdater::BACKUP_URLS) urls.emplace_back(u);
    }
    return urls;
}

// 12 and 12.0 are accepted; 12.5, -1 and anything above INT_MAX give 30 with a warning. The range
// is tested before the cast. A result of 0 means that old backups are never removed.
int read_backup_keep(const SettingsNode& node, std::vector<std::string>& warnings) {
    const Json* v = given(node);
    if (!v) return 30;
    std::optional<double> n = read_number(*v);
    if (n && *n >= 0 && *n <= INT_MAX && std::trunc(*n) == *n) return static_cast<int>(*n);
    warnings.emplace_back("⚠️ backup_keep is not a whole number of at least 0; keeping the newest 30 backups");
    return 30;
}

// For example 404 gives "404 Client Error: Not Found", while a code outside the table, such as
// 418, gives just "418 Client Error". The one caller passes codes from 400 to 599, so the split at
// 500 is enough.
std::string status_error_text(long status) {
    static const std::pair<long, const char*> reasons[] = {
        {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {408, "Request Timeout"}, {410, "Gone"}, {429, "Too Many Requests"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"},
    };
    std::string text = fmt::format("{} {} Error", status, status < 500 ? "Client" : "Server");
    for (const auto& [code, reason] : reasons)
        if (code == status) text += fmt::format(": {}", reason);
    return text;
}

// Feed entries for a log line: quoted, NUL shown as "\0", the first few named and the rest counted.
std::string named_entries(const std::vector<std::string>& entries) {
    std::string out;
    for (std::size_t i = 0; i < entries.size() && i < kNamedEntries; ++i) {
        if (i > 0) out += ", ";
        out += '\'';
        for (char c : entries[i]) {
            if (c == '\0') out += "\\0";
            else out += c;
        }
        out += '\'';
    }
    // With 7 entries, five are quoted and " and 2 more" follows.
    if (entries.size() > kNamedEntries) out += fmt::format(" and {} more", entries.size() - kNamedEntries);
    return out;
}

// Closes the file on the error paths of write_file, where the result of fclose no longer matters.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Replaces the whole file, and throws with the path if opening, writing or closing fails.
void write_file(const std::string& path, const std::string& text) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) throw std::system_error(errno, std::generic_category(), path);
    if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size())
        throw std::system_error(errno, std::generic_category(), path);
    // Buffered data may reach the disk only at the close, so its result is checked. release()
    // takes the file from the guard first; otherwise it would be closed twice.
    if (std::fclose(file.release()) != 0) throw std::system_error(errno, std::generic_category(), path);
}

}  // namespace

// Problems are collected in `warnings` rather than logged, as there is no logger here; the
// constructor and apply_settings write them out. The retry count and the time-out fall back to
// their defaults without a warning.
UpdaterSettings UpdaterSettings::read(SettingsNode section) {
    section.map();
    UpdaterSettings s;
    s.enabled = section["enabled"].truth(true);
    s.feed_urls = read_feed_urls(section["feed_urls"], s.warnings);
    s.max_retries = read_max_retries(section["max_retries"]);
    s.timeout_seconds = given(section["timeout_seconds"]) ? read_number(*section["timeout_seconds"].raw()).value_or(30.0) : 30.0;
    s.check_interval_minutes = read_interval(section, s.warnings);
    s.backup_before_update = section["backup_before_update"].truth(true);
    s.backup_keep = read_backup_keep(section["backup_keep"], s.warnings);
    return s;
}

// Wraps the bare section in a document with one key, so that both ways in go through the same
// read().
UpdaterSettings UpdaterSettings::parse(const Json& section) {
    const Json document = {{"ransomware_auto_update", section}};
    SettingsReader reader(document);
    return read(reader.root()["ransomware_auto_update"]);
}

// Everything the update thread touches lives here, co-owned by the thread, so that the thread can
// outlive the RansomwareUpdater after a stop that timed out.
struct RansomwareUpdater::State {
    State(ConnectionProvider provider, const UpdaterSettings& s, fs::path backups, PatternCacheTarget* target,
          std::shared_ptr<HttpClient> client)
        : db_connection_func(std::move(provider)),
          catalogue(db_connection_func),
          backup_dir(std::move(backups)),
          audit_processor(target),
          logger(log::get_logger("RA")),
          http(std::move(client)),
          settings(s),
          max_retries(s.max_retries),
          timeout_seconds(s.timeout_seconds),
          check_interval_minutes(s.check_interval_minutes) {}

    // Must stay declared before `catalogue`, which is built from it: members are initialised in
    // declaration order.
    ConnectionProvider db_connection_func;
    PatternCatalogue catalogue;
    const fs::path backup_dir;
    // Cleared when the owning object goes, so a detached thread stops reaching the processor.
    std::mutex audit_processor_mutex;
    // Not owned, and may be null. Read and cleared only under the mutex above.
    PatternCacheTarget* audit_processor;
    log::Logger& logger;
    std::shared_ptr<HttpClient> http;

    // The settings as last applied; the scalars the thread reads mid-cycle are atomics beside it.
    mutable std::mutex settings_mutex;
    // A cycle copies this once at its start, so its addresses and backup choices cannot change
    // halfway.
    UpdaterSettings settings;

    // The stop event, and the end of the thread, under one mutex.
    std::mutex event_mutex;
    // Serves two kinds of waiter, those sleeping until a stop and those waiting for the thread to
    // end, hence notify_all on both events.
    std::condition_variable event_changed;
    bool stop_requested = false;
    std::atomic<bool> cancel_downloads{false};  // a stop cuts the download in progress short
    // Stays true after the first start. Started and not done means running; not started at all is
    // reported as null by get_status.
    bool thread_started = false;
    bool thread_done = false;

    // Held from the first log line of a cycle to its result, downloads and back-off included, so a
    // second caller can wait a long time for it.
    std::recursive_mutex lock;  // a whole update cycle
    // Local time in microseconds of the last successful merge. A cycle that finds nothing to do
    // leaves it alone.
    std::atomic<std::int64_t> last_update{kNoTime};
    // Fingerprint of the last feed content that was merged. It lives in memory only, so the first
    // successful download after a start goes on to the merge.
    std::optional<std::uint64_t> last_hash;  // under `lock`
    // Counted and reset by the scheduler loop alone; cycles run by a caller do not touch it.
    std::atomic<int> consecutive_failures{0};
    std::atomic<int> max_retries;
    std::atomic<double> timeout_seconds;
    std::atomic<double> check_interval_minutes;

    UpdaterSettings current_settings() const {
        std::lock_guard g(settings_mutex);
        return settings;
    }

    // Takes effect at different moments. A running cycle keeps its copied addresses and backup
    // choices, but the retry count is read for each address, the time-out for each attempt and the
    // interval at the next sleep; a sleep already begun keeps its old length.
    void apply(const UpdaterSettings& s) {
        {
            std::lock_guard g(settings_mutex);
            settings = s;
        }
        max_retries = s.max_retries;
        timeout_seconds = s.timeout_seconds;
        check_interval_minutes = s.check_interval_minutes;
    }

    // --- stop event and thread end

    void request_stop() {
        {
            // Setting the flag under the mutex closes the gap in which a waiter has tested the
            // flag but is not yet asleep and would miss the notification.
            std::lock_guard g(event_mutex);
            stop_requested = true;
            cancel_downloads = true;
        }
        event_changed.notify_all();
    }

    bool stopping() {
        std::lock_guard g(event_mutex);
        return stop_requested;
    }

    // Waits `seconds` or until a stop, whichever comes first.
    void wait_for_stop(double seconds) {
        std::unique_lock g(event_mutex);
        if (!(seconds > 0)) return;
        // Very long waits, such as an infinite interval, have no time limit, because converting
        // them to the clock's duration could overflow. A stop still ends them.
        if (seconds > 1e9) {
            event_changed.wait(g, [&] { return stop_requested; });
        } else {
            event_changed.wait_for(g, std::chrono::duration<double>(seconds), [&] { return stop_requested; });
        }
    }

    // False means the time ran out first. A zero time-out merely asks whether the thread has
    // ended.
    bool wait_thread_done(std::chrono::steady_clock::duration timeout) {
        std::unique_lock g(event_mutex);
        return event_changed.wait_for(g, timeout, [&] { return thread_done; });
    }

    void thread_main() {
        try {
            update_loop();
        } catch (...) {
            // update_loop catches what it can; nothing may leave a thread.
        }
        {
            // Set as the last step of the thread, so a join after this flag is seen returns almost
            // at once.
            std::lock_guard g(event_mutex);
            thread_done = true;
        }
        event_changed.notify_all();
    }

    // --- scheduler and cycle

    void update_loop() {
        // The cycle comes before the wait, so the first check runs as soon as the thread starts.
        while (!stopping()) {
            try {
                logger.debug("🔍 Checking for ransomware extensions updates...");
                if (run_cycle(false).ok) {
                    consecutive_failures = 0;
                } else {
                    int failures = ++consecutive_failures;
                    // Logged at the fifth failure in a row and again at each one after it, until a
                    // cycle succeeds.
                    if (failures >= 5) logger.error("❌ {} consecutive update failures", failures);
                }
            } catch (const std::exception& e) {
                logger.error("❌ Unexpected error in update loop: {}", e.what());
                ++consecutive_failures;
            }
            wait_for_stop(check_interval_minutes.load() * 60.0);
        }
    }

    // The feed's entries as patterns, without those the catalogue must not hold: entries with a
    // NUL (a text column cannot store one) and entries that would match every name.
    std::vector<std::string> usable_patterns(const std::vector<std::string>& entries) {
        std::vector<std::string> patterns, with_nul, refused;
        for (const std::string& entry : entries) {
            if (entry.find('\0') != std::string::npos) {
                with_nul.push_back(entry);
                continue;
            }
            std::string pattern = PatternCatalogue::feed_pattern(entry);
            // Tested on the finished pattern rather than on the entry, since the pattern is what
            // names are matched against.
            if (PatternCatalogue::matches_every_name(pattern)) {
                refused.push_back(entry);
                continue;
            }
            patterns.push_back(std::move(pattern));
        }
        if (!with_nul.empty())
            logger.warning("⚠️ Skipped {} feed entries holding a NUL character: {}", with_nul.size(), named_entries(with_nul));
        if (!refused.empty())
            logger.warning("⚠️ Refused {} feed entries that would match every file name: {}", refused.size(),
                           named_entries(refused));
        return patterns;
    }

    // `force` only skips the "content unchanged" shortcut. Whether existing remote rows are
    // removed depends on the feed's own marker. Exceptions derived from std::exception end here in
    // a log line, so callers see a failed cycle through the result.
    CycleResult run_cycle(bool force) {
        std::lock_guard guard(lock);
        try {
            const UpdaterSettings s = current_settings();
            logger.info("🔄 Starting ransomware extensions update check...");
            log::get_logger("CR").info("{}", std::string(34, '='));

            std::optional<std::string> text;
            // The first address that yields text wins; the later ones are fallbacks, not further
            // sources to combine.
            for (const std::string& url : s.feed_urls) {
                logger.debug("📡 Fetching extensions from remote source...");
                text = download_with_retry(url);
                if (text) break;
            }
            if (!text) {
                logger.error("❌ Failed to download from all URLs");
                return {};
            }

            FeedContent feed = strip_force_update_marker(*text);
            text.reset();
            if (feed.force_update)
                logger.info("⚡ Detected ##force-update## in remote database. Will clear remote extensions before update.");

            // Nothing is removed unless the feed yields at least one pattern to put in its place.
            std::vector<std::string> patterns = usable_patterns(parse_extensions(feed.content));
            if (patterns.empty()) {
                logger.warning("⚠️ No extensions found in downloaded content");
                return {};
            }
            // Taken from the content without the marker, and only compared within this process,
            // which suits std::hash: its values need not agree between programs.
            const std::uint64_t fingerprint = std::hash<std::string_view>{}(feed.content);

            // These helpers give 0 when the query fails. For the remote count that leads to the
            // merge rather than to the early return, so a failed count cannot pass for an
            // up-to-date catalogue.
            const std::int64_t current_count = get_extensions_count();
            const std::int64_t manual_count = get_manual_extensions_count();
            const std::int64_t total_count = get_total_extensions_count();
            const auto entry_count = static_cast<std::int64_t>(patterns.size());
            logger.info("📊 Extensions count - Remote DB: {}, Manual DB: {}, Total DB: {}, Remote Source: {}",
                        current_count, manual_count, total_count, entry_count);
            if (std::optional<Map> latest = get_latest_extension()) {
                logger.info("📋 Latest extension: '{}' from {} ({})", to_display_string(latest->get("extension")),
                            to_display_string(latest->get("source")), to_display_string(latest->get("created_at")));
            }

            // With an unchanged feed of 100 patterns, 100 remote rows end the cycle here and 98
            // rows go on to the merge. A feed whose 100 patterns include 2 repeats therefore
            // merges each time. The first branch only logs: a remote count of 0 leads to a merge
            // without removal, since only the marker is passed on as `replace`.
            if (feed.force_update || current_count == 0) {
                logger.info("⚡ Force update triggered (by ##force-update## or remote count=0). Will update extensions now.");
            } else if (!force && last_hash == fingerprint) {
                if (current_count == entry_count) {
                    logger.info("✅ Database is up to date");
                    return {true, 0};
                }
                // Repeats in the feed, rows removed by hand or a merge that failed: the merge adds
                // only what is missing, so running it heals the catalogue.
                logger.info("✅ Content unchanged, but will verify database consistency");
            }

            std::optional<std::int64_t> added_count = merge(patterns, feed.force_update, s);
            // Leaving before last_hash is set means the same content is not taken for merged in
            // the next cycle.
            if (!added_count) return {};
            // Runs after the merge so that the processor loads the new rows. A failed reload is
            // logged but leaves the cycle a success.
            reload_cache_after_merge();
            last_update = now_local().micros;
            last_hash = fingerprint;

            const std::int64_t final_count = get_extensions_count();
            const std::int64_t final_total = get_total_extensions_count();
            logger.info("✅ Update completed: {} new extensions added", *added_count);
            logger.info("📊 Remote extensions: {}, Total extensions (all sources): {}", final_count, final_total);
            return {true, *added_count};
        } catch (const std::exception& e) {
            logger.error("❌ Error during extension update: {}", e.what());
            return {};
        }
    }

    // Holds the mutex for the whole reload, so the destructor cannot clear the pointer, and the
    // processor's owner cannot go on to destroy it, while it is in use.
    void reload_cache_after_merge() {
        std::lock_guard g(audit_processor_mutex);
        if (!audit_processor) return;
        try {
            std::size_t old_size = audit_processor->ransomware_cache_size();
            audit_processor->reload_ransomware_cache(db_connection_func);
            std::size_t new_size = audit_processor->ransomware_cache_size();
            logger.info("🔄 Cache reloaded: {} → {} extensions", old_size, new_size);
        } catch (const std::exception& e) {
            logger.error("❌ Failed to reload cache: {}", e.what());
        }
    }

    // The rows added; nullopt when the merge failed and was rolled back.
    std::optional<std::int64_t> merge(const std::vector<std::string>& patterns, bool replace, const UpdaterSettings& s) {
        try {
            const std::string description = "Auto-updated " + format_local_minutes(now_local());
            // Stays empty when backups are turned off. The lambda refers to this call's arguments,
            // so it must not be kept beyond the merge.
            std::function<void(Connection&)> backup;
            if (s.backup_before_update) backup = [&](Connection& conn) { create_backup(conn, s.backup_keep); };
            PatternCatalogue::MergeResult r = catalogue.merge_remote(patterns, replace, description, backup);
            if (replace) logger.info("🗑️ Removed {} remote extensions before update (force-update)", r.removed);
            if (r.added == 0) logger.info("✅ No new extensions to add");
            else logger.info("📈 Added {} new extensions to database", r.added);
            return r.added;
        } catch (const std::exception& e) {
            logger.error("❌ Database update error: {}", e.what());
            return std::nullopt;
        }
    }

    // Reads through the connection that the merge hands over. Its own errors end in a warning
    // instead of reaching the merge, so an unwritable directory does not by itself hold up the
    // update.
    void create_backup(Connection& cursor, int keep) {
        try {
            fs::create_directories(backup_dir);
            const std::string backup_file =
                (backup_dir / (std::string(kBackupPrefix) + format_local_compact(now_local()) + ".json")).string();
            Json rows = Json::array();
            // Covers rows of all sources, not just the remote ones that the merge may replace.
            for (const Map& row : cursor.query("SELECT extension, source, description, created_at FROM velmar_extensions")) {
                Json item = Json::object();
                item["extension"] = to_json(row.get("extension"));
                item["source"] = to_json(row.get("source"));
                item["description"] = to_json(row.get("description"));
                item["created_at"] = to_json(row.get("created_at"));  // timestamps as ISO text
                rows.push_back(std::move(item));
            }
            write_file(backup_file, to_json_text_indented(rows, 2));
            logger.debug("💾 Backup created: {}", backup_file);
        } catch (const std::exception& e) {
            logger.warning("⚠️ Failed to create backup: {}", e.what());
            // Without a new backup the old ones are left alone, so repeated failures cannot use up
            // the good copies.
            return;
        }
        if (keep > 0) remove_old_backups(static_cast<std::size_t>(keep));
    }

    // Keeps the newest `keep` backups; the time stamp in the names sorts them oldest first.
    void remove_old_backups(std::size_t keep) {
        try {
            std::vector<fs::path> files;
            for (const fs::directory_entry& e : fs::directory_iterator(backup_dir)) {
                const std::string name = e.path().filename().string();
                // The directory may hold other files; only regular files with both the prefix and
                // the suffix are candidates for deletion.
                if (starts_with(name, kBackupPrefix) && ends_with(name, ".json") && e.is_regular_file()) files.push_back(e.path());
            }
            if (files.size() <= keep) return;
            std::sort(files.begin(), files.end());
            // With 33 files and keep = 30 this removes indexes 0 to 2, the oldest three. Adding
            // `keep` on the left avoids a subtraction on unsigned values.
            for (std::size_t i = 0; i + keep < files.size(); ++i) {
                fs::remove(files[i]);
                logger.debug("🗑️ Old backup removed: {}", files[i].string());
            }
        } catch (const std::exception& e) {
            logger.warning("⚠️ Failed to remove old backups: {}", e.what());
        }
    }

    // --- download and parsing

    std::optional<std::string> download_with_retry(const std::string& url) {
        // Read once for each address. Zero or a negative number means no request is made and the
        // address counts as failed.
        const int attempts = max_retries.load();
        for (int attempt = 0; attempt < attempts; ++attempt) {
            const int attempt_number = attempt + 1;
            try {
                const double timeout = timeout_seconds.load();
                // Thrown inside the try, so a bad time-out is logged and uses up an attempt like
                // any other error. Since the value is read again each time, corrected settings can
                // rescue a later attempt.
                if (!(timeout > 0) || !std::isfinite(timeout))
                    throw std::invalid_argument(fmt::format("timeout_seconds must be a positive number, not {}", timeout));
                HttpOptions options;
                options.connect_timeout_seconds = timeout;
                options.read_timeout_seconds = timeout;
                // With a time-out of 30 seconds the whole transfer may take 300.
                options.timeout_seconds = timeout * kTransferTimeoutFactor;
                options.follow_redirects = true;
                // request_stop sets this flag, which is why it belongs to the shared state and not
                // to this call.
                options.cancel = &cancel_downloads;
                HttpResponse response = http->get(url, options);
                // An error page must not be parsed as a feed. Throwing sends it through the same
                // retry path as a network failure, so even a 404 is tried again.
                if (response.status >= 400 && response.status <= 599) throw HttpError(status_error_text(response.status));
                std::string content = decode_feed_body(response.body, response.content_type);
                // A blank body counts as a failed attempt. The trimming is only for the test; the
                // content is returned as decoded.
                if (!trim(content).empty()) return content;
                logger.warning("⚠️ Empty response from remote source");
            } catch (const HttpError& e) {
                if (e.timed_out())
                    logger.warning("⏰ Timeout on attempt {}/{}", attempt_number, attempts);
                else
                    logger.warning("🌐 Network error on attempt {}/{}: {}", attempt_number, attempts, e.what());
            } catch (const std::exception& e) {
                logger.warning("❌ Unexpected error on attempt {}/{}: {}", attempt_number, attempts, e.what());
            } catch (...) {
                logger.warning("❌ Unexpected error on attempt {}/{}: {}", attempt_number, attempts, "unknown error");
            }
            // No sleep follows the last attempt. Three attempts pause 1 and then 2 seconds; the
            // doubling meets the one-day cap at attempt index 17, where 2^17 = 131072 exceeds
            // 86400.
            if (attempt < attempts - 1) {
                // A stop ends the back-off, and the retries with it.
                wait_for_stop(std::min(std::ldexp(1.0, attempt), kMaxBackoffSeconds));
                if (stopping()) break;
            }
        }
        // The cycle takes this as the sign to try the next address.
        return std::nullopt;
    }

    // An error while parsing gives an empty list, which the cycle treats like a feed without
    // entries, and the catalogue stays as it is.
    std::vector<std::string> parse_extensions(std::string_view content) {
        try {
            std::vector<std::string> entries = parse_feed_entries(content);
            logger.debug("📋 Parsed {} extensions from content", entries.size());
            // Only a warning: the header lines stay skipped even when they look like entries.
            if (const auto lost = entry_like_header_lines(content); !lost.empty())
                logger.warning("⚠️ The feed's first {} lines are skipped as its header, but these look like entries: "
                               "{} (a feed without the header loses them)",
                               FEED_HEADER_LINES, fmt::join(lost, ", "));
            return entries;
        } catch (const std::exception& e) {
            logger.error("❌ Error parsing extensions: {}", e.what());
            return {};
        }
    }

    // --- counts for the cycle's lines and the core's status line

    template <typename F>
    std::int64_t count_or_zero(F&& count, const char* error_line) {
        // Counting serves log and status lines as well as the cycle, so a database error is logged
        // with the given prefix and becomes 0 instead of ending the caller's work.
        try {
            return count();
        } catch (const std::exception& e) {
            logger.error("{}{}", error_line, e.what());
            return 0;
        }
    }

    std::int64_t get_extensions_count() {
        return count_or_zero([&] { return catalogue.count("remote"); }, "❌ Error getting extensions count: ");
    }
    std::int64_t get_manual_extensions_count() {
        return count_or_zero([&] { return catalogue.count("manual"); }, "❌ Error getting manual extensions count: ");
    }
    std::int64_t get_total_extensions_count() {
        return count_or_zero([&] { return catalogue.count(); }, "❌ Error getting total extensions count: ");
    }

    // Used for one log line, so an error is reported and otherwise treated as having no row to
    // show.
    std::optional<Map> get_latest_extension() {
        try {
            return catalogue.latest();
        } catch (const std::exception& e) {
            logger.error("❌ Error getting latest extension: {}", e.what());
            return std::nullopt;
        }
    }

    // Does not take the cycle's lock, so it can answer while a long download is running. If
    // anything fails, the map holds a single "error" entry in place of the usual keys.
    Map get_status() {
        try {
            Map counts = catalogue.count_by_source();
            std::int64_t total = 0;
            // A count that is not an integer adds nothing to the total.
            for (const auto& [source, n] : counts) total += n.is_int() ? n.as_int() : 0;

            const std::int64_t updated = last_update.load();
            // Three answers: null before the first start, true while the thread runs, false once
            // it has ended.
            Value thread_running;
            {
                std::lock_guard g(event_mutex);
                if (thread_started) thread_running = !thread_done;
            }
            Map status;
            status.push_back("auto_update_enabled", current_settings().enabled);
            // Null until a merge has succeeded in this process.
            status.push_back("last_update", updated == kNoTime ? Value() : Value(format_iso_local(LocalTime{updated})));
            status.push_back("check_interval_minutes", check_interval_minutes.load());
            status.push_back("consecutive_failures", consecutive_failures.load());
            status.push_back("thread_running", thread_running);
            status.push_back("extension_counts", std::move(counts));
            status.push_back("total_extensions", total);
            return status;
        } catch (const std::exception& e) {
            logger.error("❌ Error getting status: {}", e.what());
            return Map{{"error", e.what()}};
        }
    }
};

RansomwareUpdater::RansomwareUpdater(ConnectionProvider db_connection_func, const UpdaterSettings& settings,
                                     fs::path backup_dir, PatternCacheTarget* audit_processor,
                                     std::shared_ptr<HttpClient> http)
    : state_(std::make_shared<State>(std::move(db_connection_func), settings, std::move(backup_dir), audit_processor,
                                     std::move(http))),
      check_interval_minutes(state_->check_interval_minutes),
      timeout_seconds(state_->timeout_seconds),
      consecutive_failures(state_->consecutive_failures) {
    for (const std::string& line : settings.warnings) state_->logger.warning("{}", line);
}

// Waits up to five seconds for the thread, or not at all if stop_auto_update has already waited in
// vain. A thread still busy is detached; it holds its own share of the state, so that state
// outlives this object.
RansomwareUpdater::~RansomwareUpdater() {
    state_->request_stop();
    if (update_thread_.joinable()) {
        auto wait = stop_timed_out_ ? std::chrono::steady_clock::duration::zero()
                                    : std::chrono::steady_clock::duration(kStopWait);
        if (state_->wait_thread_done(wait))
            update_thread_.join();
        else
            update_thread_.detach();
    }
    // Taking the mutex waits for a cache reload in progress. From here on a detached thread finds
    // null and leaves the processor alone.
    std::lock_guard g(state_->audit_processor_mutex);
    state_->audit_processor = nullptr;
}

// Does nothing when updates are disabled or a thread is still running, which includes one that has
// been told to stop but has not finished its cycle.
void RansomwareUpdater::start_auto_update() {
    State& s = *state_;
    if (!s.current_settings().enabled) {
        s.logger.info("🔄 Auto-update is disabled in configuration");
        return;
    }
    {
        std::lock_guard g(s.event_mutex);
        if (s.thread_started && !s.thread_done) {
            s.logger.warning("⚠️ Auto-update thread is already running");
            return;
        }
    }
    s.logger.info("🚀 Starting auto-update scheduler (every {} minutes)", s.check_interval_minutes.load());
    // Assigning to a std::thread that is still joinable would terminate the program. The check
    // above ensures the old thread is done, so this join is short.
    if (update_thread_.joinable()) update_thread_.join();  // a thread that has ended
    {
        // The previous run's stop has to be cleared before the new thread exists; otherwise its
        // loop would end at the first test.
        std::lock_guard g(s.event_mutex);
        s.stop_requested = false;
        s.cancel_downloads = false;
        s.thread_started = true;
        s.thread_done = false;
    }
    stop_timed_out_ = false;
    // Captures the shared state and not `this`, which may be gone before the thread is.
    update_thread_ = std::thread([state = state_] { state->thread_main(); });
}

void RansomwareUpdater::stop_auto_update() {
    state_->logger.info("🛑 Stopping auto-update scheduler...");
    // Ends a sleep between cycles or a back-off at once and asks a running download to break off;
    // other steps of a cycle run to their end.
    state_->request_stop();
    if (update_thread_.joinable()) {
        if (state_->wait_thread_done(kStopWait))
            update_thread_.join();
        else
            stop_timed_out_ = true;  // it ends by itself after its cycle
    }
    state_->logger.info("✅ Auto-update scheduler stopped");
}

// Neither starts nor stops the thread: `enabled` is looked at only when start_auto_update is
// called.
void RansomwareUpdater::apply_settings(const UpdaterSettings& settings) {
    for (const std::string& line : settings.warnings) state_->logger.warning("{}", line);
    state_->apply(settings);
}

// Runs on the caller's thread and first waits for a cycle already in progress.
RansomwareUpdater::CycleResult RansomwareUpdater::run_cycle(bool force) { return state_->run_cycle(force); }

std::int64_t RansomwareUpdater::get_extensions_count() { return state_->get_extensions_count(); }
std::int64_t RansomwareUpdater::get_manual_extensions_count() { return state_->get_manual_extensions_count(); }
std::int64_t RansomwareUpdater::get_total_extensions_count() { return state_->get_total_extensions_count(); }
Map RansomwareUpdater::get_status() { return state_->get_status(); }

int RansomwareUpdater::max_retries() const { return state_->max_retries.load(); }

std::optional<LocalTime> RansomwareUpdater::last_update() const {
    std::int64_t micros = state_->last_update.load();
    if (micros == kNoTime) return std::nullopt;
    return LocalTime{micros};
}

// Needs the cycle's lock, so during a cycle this call blocks until the cycle is over.
std::optional<std::uint64_t> RansomwareUpdater::last_hash() const {
    std::lock_guard guard(state_->lock);
    return state_->last_hash;
}

// Returns a copy made under the settings mutex, which a later apply_settings does not alter.
std::vector<std::string> RansomwareUpdater::feed_urls() const { return state_->current_settings().feed_urls; }
// The path is const from construction on, so the reference can be handed out without a lock.
const fs::path& RansomwareUpdater::backup_dir() const { return state_->backup_dir; }

// Goes straight to the download without the cycle's lock, with the same retries and pauses as in a
// real cycle.
std::optional<std::string> RansomwareUpdater::TEST_download_with_retry(const std::string& url) {
    return state_->download_with_retry(url);
}
std::vector<std::string> RansomwareUpdater::TEST_parse_extensions(std::string_view content) {
    return state_->parse_extensions(content);
}

}  // namespace qv
