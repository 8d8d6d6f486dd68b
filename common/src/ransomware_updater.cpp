#include "quorvelmar/ransomware_updater.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <unordered_set>

#include <fmt/format.h>

#include "quorvelmar/clock.h"
#include "quorvelmar/extension_feed.h"
#include "quorvelmar/logging.h"
#include "quorvelmar/text.h"
#include "quorvelmar/time_format.h"

namespace qv {

namespace {

constexpr auto kStopWait = std::chrono::seconds(5);
constexpr const char* kBackupDir = "backups/ransomware_extensions";
// Beyond this a back-off sleep would overflow the clock's duration type.
constexpr double kMaxBackoffSeconds = 86400.0;
// A whole transfer may take this many read time-outs: a server that drips its answer must not
// hold the update cycle (and with it the catalogue lock) for ever.
constexpr double kTransferTimeoutFactor = 10.0;
constexpr std::int64_t kNoTime = INT64_MIN;

const Json& member_or_null(const Json& config, std::string_view key) {
    static const Json null_json;
    const Json* v = json_find(config, {key});
    return v ? *v : null_json;
}

bool setting_on(const Json& config, std::string_view key) {
    const Json* v = json_find(config, {key});
    return v ? is_truthy(*v) : true;
}

int read_max_retries(const Json& config) {
    std::optional<double> n = read_number(member_or_null(config, "max_retries"));
    if (!n) return 3;
    return static_cast<int>(std::clamp(std::trunc(*n), static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
}

double read_timeout(const Json& config) {
    return read_number(member_or_null(config, "timeout_seconds")).value_or(30.0);
}

double read_interval(const Json& config, const log::Logger& logger) {
    const Json* chosen = nullptr;
    for (std::string_view key : {"health_check_interval_minutes", "check_interval_minutes"}) {
        const Json& v = member_or_null(config, key);
        if (!v.is_null()) {
            chosen = &v;
            break;
        }
    }
    if (!chosen) return 1.0;
    if (std::optional<double> n = read_number(*chosen)) return *n;
    logger.warning("Invalid ransomware auto-update interval value");
    return 1.0;
}

std::vector<std::string> read_feed_urls(const Json& config, const log::Logger& logger) {
    const Json& v = member_or_null(config, "feed_urls");
    std::vector<std::string> urls;
    if (v.is_string()) {
        urls.push_back(v.get<std::string>());
    } else if (v.is_array()) {
        for (const Json& item : v)
            if (item.is_string()) urls.push_back(item.get<std::string>());
    } else {
        if (!v.is_null()) logger.warning("⚠️ feed_urls is not a list of addresses; using the built-in feed addresses");
        urls.emplace_back(RansomwareUpdater::PRIMARY_URL);
        for (std::string_view u : RansomwareUpdater::BACKUP_URLS) urls.emplace_back(u);
    }
    return urls;
}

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

// The pattern of a feed entry: "*." in front unless the entry already begins with "*".
std::string feed_pattern(const std::string& entry) { return starts_with(entry, "*") ? entry : "*." + entry; }

// The normal form of a manual pattern: lower case, trimmed, leading dots dropped, "*." in front.
std::string manual_pattern(std::string_view argument) {
    std::string lowered = to_lower(argument);
    std::string_view p = trim(lowered);
    while (!p.empty() && p.front() == '.') p.remove_prefix(1);
    return starts_with(p, "*.") ? std::string(p) : "*." + std::string(p);
}

// A timestamp as ISO text ("+00:00" only for zone-aware values); other values unchanged.
Value iso_value(const Value& v) {
    if (v.is_local_time()) return format_iso_local(v.as_local_time());
    if (v.is_instant()) return format_iso_utc(v.as_instant());
    return v;
}

Map catalogue_entry(const Map& row, bool iso_time) {
    Map entry;
    entry.push_back("extension", row.get("extension"));
    entry.push_back("source", row.get("source"));
    entry.push_back("description", row.get("description"));
    entry.push_back("created_at", iso_time ? iso_value(row.get("created_at")) : row.get("created_at"));
    return entry;
}

std::int64_t as_count(const Rows& rows) {
    if (rows.empty() || rows.front().empty()) return 0;
    const Value& v = rows.front().begin()->second;
    return v.is_int() ? v.as_int() : v.is_real() ? static_cast<std::int64_t>(v.as_real()) : 0;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

void write_file(const std::string& path, const std::string& text) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) throw std::system_error(errno, std::generic_category(), path);
    if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size())
        throw std::system_error(errno, std::generic_category(), path);
    if (std::fclose(file.release()) != 0) throw std::system_error(errno, std::generic_category(), path);
}

}  // namespace

// Everything the update thread touches lives here, co-owned by the thread, so that the thread can
// outlive the RansomwareUpdater after a stop that timed out.
struct RansomwareUpdater::State {
    State(ConnectionProvider provider, const Json& cfg, PatternCacheTarget* target, std::shared_ptr<HttpClient> client)
        : db_connection_func(std::move(provider)),
          config(cfg.is_object() ? cfg : Json::object()),
          audit_processor(target),
          logger(log::get_logger("RA")),
          http(std::move(client)),
          urls(read_feed_urls(config, logger)),
          max_retries(read_max_retries(config)),
          timeout_seconds(read_timeout(config)),
          check_interval_minutes(read_interval(config, logger)) {}

    ConnectionProvider db_connection_func;
    const Json config;
    // Cleared when the owning object goes, so a detached thread stops reaching the processor.
    std::mutex audit_processor_mutex;
    PatternCacheTarget* audit_processor;
    log::Logger& logger;
    std::shared_ptr<HttpClient> http;
    const std::vector<std::string> urls;

    // The stop event, and the end of the thread, under one mutex.
    std::mutex event_mutex;
    std::condition_variable event_changed;
    bool stop_requested = false;
    bool thread_started = false;
    bool thread_done = false;

    std::recursive_mutex lock;  // a whole update cycle; manual catalogue changes
    std::atomic<std::int64_t> last_update{kNoTime};
    std::optional<std::uint64_t> last_hash;  // under `lock`
    std::atomic<int> consecutive_failures{0};
    const int max_retries;
    std::atomic<double> timeout_seconds;
    std::atomic<double> check_interval_minutes;

    // --- stop event and thread end

    void request_stop() {
        {
            std::lock_guard g(event_mutex);
            stop_requested = true;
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
        if (seconds > 1e9) {
            event_changed.wait(g, [&] { return stop_requested; });
        } else {
            event_changed.wait_for(g, std::chrono::duration<double>(seconds), [&] { return stop_requested; });
        }
    }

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
            std::lock_guard g(event_mutex);
            thread_done = true;
        }
        event_changed.notify_all();
    }

    // --- scheduler and cycle

    void update_loop() {
        while (!stopping()) {
            try {
                logger.debug("🔍 Checking for ransomware extensions updates...");
                if (update_extensions(false)) {
                    consecutive_failures = 0;
                } else {
                    int failures = ++consecutive_failures;
                    if (failures >= 5) logger.error("❌ {} consecutive update failures", failures);
                }
            } catch (const std::exception& e) {
                logger.error("❌ Unexpected error in update loop: {}", e.what());
                ++consecutive_failures;
            }
            wait_for_stop(check_interval_minutes.load() * 60.0);
        }
    }

    bool update_extensions(bool force) {
        std::lock_guard guard(lock);
        try {
            logger.info("🔄 Starting ransomware extensions update check...");
            log::get_logger("CR").info("{}", std::string(34, '='));

            std::optional<std::string> text;
            for (const std::string& url : urls) {
                logger.debug("📡 Fetching extensions from remote source...");
                text = download_with_retry(url);
                if (text) break;
            }
            if (!text) {
                logger.error("❌ Failed to download from all URLs");
                return false;
            }

            FeedContent feed = strip_force_update_marker(*text);
            text.reset();
            if (feed.force_update) {
                logger.info("⚡ Detected ##force-update## in remote database. Will clear remote extensions before update.");
                remove_remote_rows();
            }

            std::vector<std::string> extensions = parse_extensions(feed.content);
            if (extensions.empty()) {
                logger.warning("⚠️ No extensions found in downloaded content");
                return false;
            }
            const std::uint64_t fingerprint = std::hash<std::string_view>{}(feed.content);

            const std::int64_t current_count = get_extensions_count();
            const std::int64_t manual_count = get_manual_extensions_count();
            const std::int64_t total_count = get_total_extensions_count();
            const auto entry_count = static_cast<std::int64_t>(extensions.size());
            logger.info("📊 Extensions count - Remote DB: {}, Manual DB: {}, Total DB: {}, Remote Source: {}",
                        current_count, manual_count, total_count, entry_count);
            if (std::optional<Map> latest = get_latest_extension()) {
                logger.info("📋 Latest extension: '{}' from {} ({})", to_display_string(latest->get("extension")),
                            to_display_string(latest->get("source")), to_display_string(latest->get("created_at")));
            }

            if (feed.force_update || current_count == 0) {
                logger.info("⚡ Force update triggered (by ##force-update## or remote count=0). Will update extensions now.");
            } else if (!force && last_hash == fingerprint) {
                if (current_count == entry_count) {
                    logger.info("✅ Database is up to date");
                    return true;
                }
                // Repeats in the feed, rows removed by hand or a merge that failed: the merge adds
                // only what is missing, so running it heals the catalogue.
                logger.info("✅ Content unchanged, but will verify database consistency");
            }

            const std::int64_t added_count = update_database(extensions);
            reload_cache_after_merge();
            last_update = now_local().micros;
            last_hash = fingerprint;

            const std::int64_t final_count = get_extensions_count();
            const std::int64_t final_total = get_total_extensions_count();
            logger.info("✅ Update completed: {} new extensions added", added_count);
            logger.info("📊 Remote extensions: {}, Total extensions (all sources): {}", final_count, final_total);
            return true;
        } catch (const std::exception& e) {
            logger.error("❌ Error during extension update: {}", e.what());
            return false;
        }
    }

    void remove_remote_rows() {
        try {
            ConnectionLease conn = db_connection_func();
            long deleted = conn->execute("DELETE FROM velmar_extensions WHERE source = 'remote'");
            conn->commit();
            logger.info("🗑️ Removed {} remote extensions before update (force-update)", deleted);
        } catch (const std::exception& e) {
            logger.error("❌ Error removing remote extensions for force-update: {}", e.what());
        }
    }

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

    std::int64_t update_database(const std::vector<std::string>& extensions) {
        try {
            ConnectionLease conn = db_connection_func();
            std::unordered_set<std::string> existing;
            for (const Map& row : conn->query("SELECT extension FROM velmar_extensions WHERE source = 'remote'")) {
                const Value& v = row.get("extension");
                if (v.is_text()) existing.insert(v.as_text());
            }
            List fresh;
            for (const std::string& entry : extensions) {
                std::string pattern = feed_pattern(entry);
                if (existing.count(pattern)) continue;
                // A text column cannot hold NUL; refuse rather than let a driver cut the pattern short.
                if (pattern.find('\0') != std::string::npos)
                    throw std::invalid_argument("a feed entry holds a NUL character");
                fresh.emplace_back(std::move(pattern));
            }
            if (fresh.empty()) {
                logger.info("✅ No new extensions to add");
                return 0;
            }
            if (setting_on(config, "backup_before_update")) create_backup(*conn);

            const auto added_count = static_cast<std::int64_t>(fresh.size());
            const std::string description = "Auto-updated " + format_local_minutes(now_local());
            conn->execute(
                "INSERT INTO velmar_extensions (extension, source, description) "
                "SELECT e.pattern, 'remote', $2 FROM unnest($1::text[]) WITH ORDINALITY AS e(pattern, n) ORDER BY e.n",
                {Value(std::move(fresh)), Value(description)});
            conn->commit();
            logger.info("📈 Added {} new extensions to database", added_count);
            return added_count;
        } catch (const std::exception& e) {
            logger.error("❌ Database update error: {}", e.what());
            return 0;
        }
    }

    void create_backup(Connection& cursor) {
        try {
            std::filesystem::create_directories(kBackupDir);
            const std::string backup_file = (std::filesystem::path(kBackupDir) /
                                             ("extensions_backup_" + format_local_compact(now_local()) + ".json"))
                                                .string();
            Json rows = Json::array();
            for (const Map& row : cursor.query("SELECT extension, source, description, created_at FROM velmar_extensions")) {
                Json item = Json::object();
                item["extension"] = to_json(row.get("extension"));
                item["source"] = to_json(row.get("source"));
                item["description"] = to_json(row.get("description"));
                item["created_at"] = to_json(iso_value(row.get("created_at")));
                rows.push_back(std::move(item));
            }
            write_file(backup_file, to_json_text_indented(rows, 2));
            logger.debug("💾 Backup created: {}", backup_file);
        } catch (const std::exception& e) {
            logger.warning("⚠️ Failed to create backup: {}", e.what());
        }
    }

    // --- download and parsing

    std::optional<std::string> download_with_retry(const std::string& url) {
        for (int attempt = 0; attempt < max_retries; ++attempt) {
            const int attempt_number = attempt + 1;
            try {
                const double timeout = timeout_seconds.load();
                if (!(timeout > 0) || !std::isfinite(timeout))
                    throw std::invalid_argument(fmt::format("timeout_seconds must be a positive number, not {}", timeout));
                HttpOptions options;
                options.connect_timeout_seconds = timeout;
                options.read_timeout_seconds = timeout;
                options.timeout_seconds = timeout * kTransferTimeoutFactor;
                options.follow_redirects = true;
                HttpResponse response = http->get(url, options);
                if (response.status >= 400 && response.status <= 599) throw HttpError(status_error_text(response.status));
                std::string content = decode_feed_body(response.body, response.content_type);
                if (!trim(content).empty()) return content;
                logger.warning("⚠️ Empty response from remote source");
            } catch (const HttpError& e) {
                if (e.timed_out())
                    logger.warning("⏰ Timeout on attempt {}/{}", attempt_number, max_retries);
                else
                    logger.warning("🌐 Network error on attempt {}/{}: {}", attempt_number, max_retries, e.what());
            } catch (const std::exception& e) {
                logger.warning("❌ Unexpected error on attempt {}/{}: {}", attempt_number, max_retries, e.what());
            } catch (...) {
                logger.warning("❌ Unexpected error on attempt {}/{}: {}", attempt_number, max_retries, "unknown error");
            }
            if (attempt < max_retries - 1) {
                double backoff = std::min(std::ldexp(1.0, attempt), kMaxBackoffSeconds);
                std::this_thread::sleep_for(std::chrono::duration<double>(backoff));
            }
        }
        return std::nullopt;
    }

    std::vector<std::string> parse_extensions(std::string_view content) {
        try {
            std::vector<std::string> entries = parse_feed_entries(content);
            logger.debug("📋 Parsed {} extensions from content", entries.size());
            return entries;
        } catch (const std::exception& e) {
            logger.error("❌ Error parsing extensions: {}", e.what());
            return {};
        }
    }

    // --- counts

    std::int64_t count_rows(const char* sql, const char* error_line) {
        try {
            ConnectionLease conn = db_connection_func();
            return as_count(conn->query(sql));
        } catch (const std::exception& e) {
            logger.error("{}{}", error_line, e.what());
            return 0;
        }
    }

    std::int64_t get_extensions_count() {
        return count_rows("SELECT COUNT(*) FROM velmar_extensions WHERE source = 'remote'",
                          "❌ Error getting extensions count: ");
    }
    std::int64_t get_manual_extensions_count() {
        return count_rows("SELECT COUNT(*) FROM velmar_extensions WHERE source = 'manual'",
                          "❌ Error getting manual extensions count: ");
    }
    std::int64_t get_total_extensions_count() {
        return count_rows("SELECT COUNT(*) FROM velmar_extensions", "❌ Error getting total extensions count: ");
    }

    std::optional<Map> get_latest_extension() {
        try {
            ConnectionLease conn = db_connection_func();
            Rows rows = conn->query(
                "SELECT extension, source, created_at FROM velmar_extensions "
                "ORDER BY created_at DESC NULLS LAST LIMIT 1");
            if (rows.empty()) return std::nullopt;
            Map latest;
            latest.push_back("extension", rows.front().get("extension"));
            latest.push_back("source", rows.front().get("source"));
            latest.push_back("created_at", iso_value(rows.front().get("created_at")));
            return latest;
        } catch (const std::exception& e) {
            logger.error("❌ Error getting latest extension: {}", e.what());
            return std::nullopt;
        }
    }

    // --- catalogue operations

    // After a committed change: reload an attached processor's cache on this thread.
    void catalogue_cache_hook(const std::string& message) {
        std::lock_guard g(audit_processor_mutex);
        if (audit_processor) {
            audit_processor->reload_ransomware_cache(db_connection_func);
            logger.info("{}", message);
        } else {
            logger.info("ℹ️ Cache will be updated when main system starts");
        }
    }

    bool add_extension_manual(std::string_view argument, const std::optional<std::string>& description) {
        std::lock_guard guard(lock);
        try {
            const std::string extension = manual_pattern(argument);
            ConnectionLease conn = db_connection_func();
            if (!conn->query("SELECT 1 FROM velmar_extensions WHERE extension = $1 LIMIT 1", {Value(extension)}).empty()) {
                logger.info("Extension '{}' already exists", extension);
                return false;
            }
            const std::string text = description && !description->empty()
                                         ? *description
                                         : "Manually added " + format_local_minutes(now_local());
            conn->execute("INSERT INTO velmar_extensions (extension, source, description) VALUES ($1, 'manual', $2)",
                          {Value(extension), Value(text)});
            conn->commit();
            catalogue_cache_hook("🔄 Cache updated with new extension: " + extension);
            logger.info("✅ Manual extension added: {}", extension);
            return true;
        } catch (const std::exception& e) {
            logger.error("❌ Error adding manual extension: {}", e.what());
            return false;
        }
    }

    bool remove_extension_manual(std::string_view argument) {
        std::lock_guard guard(lock);
        try {
            const std::string extension = manual_pattern(argument);
            ConnectionLease conn = db_connection_func();
            long deleted = conn->execute("DELETE FROM velmar_extensions WHERE extension = $1", {Value(extension)});
            if (deleted <= 0) {
                logger.info("Extension '{}' not found", extension);
                return false;
            }
            conn->commit();
            catalogue_cache_hook("🔄 Cache updated after removing: " + extension);
            logger.info("✅ Manual extension removed: {}", extension);
            return true;
        } catch (const std::exception& e) {
            logger.error("❌ Error removing manual extension: {}", e.what());
            return false;
        }
    }

    std::int64_t remove_all_extensions() {
        std::lock_guard guard(lock);
        try {
            ConnectionLease conn = db_connection_func();
            long deleted = conn->execute("DELETE FROM velmar_extensions");
            conn->commit();
            catalogue_cache_hook("🔄 Cache updated after removing all extensions");
            logger.info("✅ Removed all extensions from database ({} rows)", deleted);
            return deleted;
        } catch (const std::exception& e) {
            logger.error("❌ Error removing all extensions: {}", e.what());
            return 0;
        }
    }

    std::vector<Map> get_all_extensions() {
        ConnectionLease conn = db_connection_func();
        std::vector<Map> entries;
        for (const Map& row : conn->query("SELECT extension, source, description, created_at FROM velmar_extensions"))
            entries.push_back(catalogue_entry(row, false));
        return entries;
    }

    std::vector<Map> search_extension(std::string_view keyword) {
        try {
            const std::string lowered = to_lower(keyword);
            std::string pattern = "%";
            pattern.append(trim(lowered)).push_back('%');
            ConnectionLease conn = db_connection_func();
            std::vector<Map> entries;
            for (const Map& row : conn->query(
                     "SELECT extension, source, description, created_at FROM velmar_extensions WHERE extension ILIKE $1",
                     {Value(pattern)}))
                entries.push_back(catalogue_entry(row, true));
            return entries;
        } catch (const std::exception& e) {
            logger.error("❌ Error searching extensions: {}", e.what());
            return {};
        }
    }

    bool force_reload_cache() {
        std::lock_guard g(audit_processor_mutex);
        try {
            if (!audit_processor) {
                logger.warning("⚠️ No audit processor available for cache reload");
                return false;
            }
            std::size_t old_size = audit_processor->ransomware_cache_size();
            bool reloaded = audit_processor->reload_ransomware_cache(db_connection_func);
            std::size_t new_size = audit_processor->ransomware_cache_size();
            if (!reloaded) {
                logger.error("❌ Failed to force reload cache");
                return false;
            }
            logger.info("🔄 Cache force reloaded: {} → {} extensions", old_size, new_size);
            return true;
        } catch (const std::exception& e) {
            logger.error("❌ Error force reloading cache: {}", e.what());
            return false;
        }
    }

    // Throws on a database failure.
    Map count_by_source() {
        ConnectionLease conn = db_connection_func();
        Map counts;
        for (const Map& row : conn->query("SELECT source, COUNT(*) AS n FROM velmar_extensions GROUP BY source")) {
            const Value& source = row.get("source");
            counts.set(source.is_text() ? source.as_text() : to_display_string(source), row.get("n"));
        }
        return counts;
    }

    Map get_extensions_by_source() {
        try {
            return count_by_source();
        } catch (const std::exception& e) {
            logger.error("❌ Error getting extensions by source: {}", e.what());
            return {};
        }
    }

    Map get_status() {
        try {
            Map counts = count_by_source();
            std::int64_t total = 0;
            for (const auto& [source, n] : counts) total += n.is_int() ? n.as_int() : 0;

            const Json* enabled = json_find(config, {"enabled"});
            const std::int64_t updated = last_update.load();
            Value thread_running;
            {
                std::lock_guard g(event_mutex);
                if (thread_started) thread_running = !thread_done;
            }
            Map status;
            status.push_back("auto_update_enabled", enabled ? from_json(*enabled) : Value(true));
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

RansomwareUpdater::RansomwareUpdater(ConnectionProvider db_connection_func, const Json& config,
                                     PatternCacheTarget* audit_processor, std::shared_ptr<HttpClient> http)
    : state_(std::make_shared<State>(std::move(db_connection_func), config, audit_processor, std::move(http))),
      check_interval_minutes(state_->check_interval_minutes),
      timeout_seconds(state_->timeout_seconds),
      consecutive_failures(state_->consecutive_failures) {}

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
    std::lock_guard g(state_->audit_processor_mutex);
    state_->audit_processor = nullptr;
}

void RansomwareUpdater::start_auto_update() {
    State& s = *state_;
    if (!setting_on(s.config, "enabled")) {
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
    if (update_thread_.joinable()) update_thread_.join();  // a thread that has ended
    {
        std::lock_guard g(s.event_mutex);
        s.stop_requested = false;
        s.thread_started = true;
        s.thread_done = false;
    }
    stop_timed_out_ = false;
    update_thread_ = std::thread([state = state_] { state->thread_main(); });
}

void RansomwareUpdater::stop_auto_update() {
    state_->logger.info("🛑 Stopping auto-update scheduler...");
    state_->request_stop();
    if (update_thread_.joinable()) {
        if (state_->wait_thread_done(kStopWait))
            update_thread_.join();
        else
            stop_timed_out_ = true;  // it ends by itself after its cycle
    }
    state_->logger.info("✅ Auto-update scheduler stopped");
}

bool RansomwareUpdater::update_extensions(bool force) { return state_->update_extensions(force); }

std::int64_t RansomwareUpdater::get_extensions_count() { return state_->get_extensions_count(); }
std::int64_t RansomwareUpdater::get_manual_extensions_count() { return state_->get_manual_extensions_count(); }
std::int64_t RansomwareUpdater::get_total_extensions_count() { return state_->get_total_extensions_count(); }

bool RansomwareUpdater::add_extension_manual(std::string_view extension, const std::optional<std::string>& description) {
    return state_->add_extension_manual(extension, description);
}
bool RansomwareUpdater::remove_extension_manual(std::string_view extension) {
    return state_->remove_extension_manual(extension);
}
std::int64_t RansomwareUpdater::remove_all_extensions() { return state_->remove_all_extensions(); }
std::vector<Map> RansomwareUpdater::get_all_extensions() { return state_->get_all_extensions(); }
std::vector<Map> RansomwareUpdater::search_extension(std::string_view keyword) {
    return state_->search_extension(keyword);
}
bool RansomwareUpdater::force_reload_cache() { return state_->force_reload_cache(); }
Map RansomwareUpdater::get_extensions_by_source() { return state_->get_extensions_by_source(); }
Map RansomwareUpdater::get_status() { return state_->get_status(); }

int RansomwareUpdater::max_retries() const { return state_->max_retries; }

std::optional<LocalTime> RansomwareUpdater::last_update() const {
    std::int64_t micros = state_->last_update.load();
    if (micros == kNoTime) return std::nullopt;
    return LocalTime{micros};
}

std::optional<std::uint64_t> RansomwareUpdater::last_hash() const {
    std::lock_guard guard(state_->lock);
    return state_->last_hash;
}

const Json& RansomwareUpdater::config() const { return state_->config; }
const std::vector<std::string>& RansomwareUpdater::feed_urls() const { return state_->urls; }

void RansomwareUpdater::_update_loop() { state_->update_loop(); }
std::int64_t RansomwareUpdater::_update_database(const std::vector<std::string>& extensions) {
    return state_->update_database(extensions);
}
void RansomwareUpdater::_create_backup(Connection& cursor) { state_->create_backup(cursor); }
std::optional<std::string> RansomwareUpdater::_download_with_retry(const std::string& url) {
    return state_->download_with_retry(url);
}
std::vector<std::string> RansomwareUpdater::_parse_extensions(std::string_view content) {
    return state_->parse_extensions(content);
}
std::optional<Map> RansomwareUpdater::_get_latest_extension() { return state_->get_latest_extension(); }

}  // namespace qv
