// The feed updater against the real catalogue table: update cycles fed by a fake feed server on
// 127.0.0.1, the backup file, the scheduler, and the manual catalogue operations.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "quorvelmar/clock.h"
#include "quorvelmar/database.h"
#include "quorvelmar/ransomware_updater.h"
#include "quorvelmar/text.h"
#include "quorvelmar/time_format.h"
#include "support/fake_http_server.h"
#include "support/log_capture.h"
#include "support/test_database.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeResponse;
using test::LogCapture;
using Strings = std::vector<std::string>;

constexpr std::int64_t kStart = 1'767'323'045'000'000LL;  // 2026-01-02T03:04:05Z

std::string feed(std::initializer_list<const char*> entries) {
    std::string text = "# Ransomware extensions\n# one per line\n# updated daily\n# end of header\n";
    for (const char* e : entries) text.append(e).push_back('\n');
    return text;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Stands in for the collector's pattern cache: reloads through the provider it is given.
class FakeCache : public PatternCacheTarget {
public:
    bool reload_ransomware_cache(const ConnectionProvider& provider) override {
        ConnectionLease conn = provider();
        size_ = conn->query("SELECT extension FROM velmar_extensions").size();
        ++reloads;
        return true;
    }
    std::size_t ransomware_cache_size() const override { return size_; }

    std::atomic<int> reloads{0};

private:
    std::atomic<std::size_t> size_{0};
};

class UpdaterDb : public ::testing::Test {
protected:
    explicit UpdaterDb(test::Cluster cluster = test::Cluster::shared) : db(cluster) {}
    void SetUp() override {
        old_dir_ = fs::current_path();
        work_dir_ = fs::temp_directory_path() /
                    ("qv_updater_" + std::to_string(::getpid()) + "_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(work_dir_);
        fs::create_directories(work_dir_);
        fs::current_path(work_dir_);  // backups go under the working directory
        manager_ = std::make_unique<QuorVelmarDB>(db.config());
        provider = manager_->connection_provider();
    }
    void TearDown() override {
        fs::current_path(old_dir_);
        fs::remove_all(work_dir_);
    }

    Json config(Json extra = Json::object()) const {
        Json cfg = Json::object();
        cfg["feed_urls"] = Json::array({server.url() + "/feed.txt"});
        cfg["max_retries"] = 1;
        cfg["timeout_seconds"] = 5;
        for (auto& [k, v] : extra.items()) cfg[k] = v;
        return cfg;
    }
    void serve(const std::string& text) { server.set_response("/feed.txt", FakeResponse::text(text)); }

    // extension|source|description, in insertion order.
    Strings rows() const {
        Strings out;
        for (const auto& r : db.query("SELECT extension, source, description FROM velmar_extensions ORDER BY id"))
            out.push_back(r[0].value_or("NULL") + "|" + r[1].value_or("NULL") + "|" + r[2].value_or("NULL"));
        return out;
    }
    long count(const std::string& where) const {
        return std::stol(*db.scalar("SELECT COUNT(*) FROM velmar_extensions WHERE " + where));
    }
    std::vector<fs::path> backups() const {
        std::vector<fs::path> out;
        if (!fs::exists("backups/ransomware_extensions")) return out;
        for (const auto& e : fs::directory_iterator("backups/ransomware_extensions")) out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string backup_name() const {
        return "backups/ransomware_extensions/extensions_backup_" + format_local_compact(now_local()) + ".json";
    }
    std::string auto_description() const { return "Auto-updated " + format_local_minutes(now_local()); }

    test::TestDatabase db;
    FakeHttpServer server;
    LogCapture logs;
    ConnectionProvider provider;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Instant{kStart});

private:
    fs::path old_dir_, work_dir_;
    std::unique_ptr<QuorVelmarDB> manager_;
};

// --- update cycle

TEST_F(UpdaterDb, FirstCycleMergesEveryEntryThenTheSameFeedIsUpToDate) {
    ScopedClock fixed(clock);
    serve(feed({"  *.LOCK ", "enc", ".enc", "*.*", "enc", "# comment", ""}));
    RansomwareUpdater u(provider, config());
    ASSERT_TRUE(u.update_extensions());

    const std::string d = auto_description();
    EXPECT_EQ(rows(), (Strings{"*.lock|remote|" + d, "*.enc|remote|" + d, "*..enc|remote|" + d, "*|remote|" + d,
                               "*.enc|remote|" + d}));
    EXPECT_TRUE(logs.contains("CR", log::INFO, "=================================="));
    EXPECT_EQ(logs.messages("RA"), (Strings{
                                       "🔄 Starting ransomware extensions update check...",
                                       "📡 Fetching extensions from remote source...",
                                       "📋 Parsed 5 extensions from content",
                                       "📊 Extensions count - Remote DB: 0, Manual DB: 0, Total DB: 0, Remote Source: 5",
                                       "⚡ Force update triggered (by ##force-update## or remote count=0). Will update extensions now.",
                                       "💾 Backup created: " + backup_name(),
                                       "📈 Added 5 new extensions to database",
                                       "✅ Update completed: 5 new extensions added",
                                       "📊 Remote extensions: 5, Total extensions (all sources): 5",
                                   }));
    EXPECT_EQ(u.last_update(), now_local());
    EXPECT_TRUE(u.last_hash());
    ASSERT_EQ(backups().size(), 1u);
    EXPECT_EQ(read_file(backups()[0]), "[]");  // the catalogue before the merge

    logs.clear();
    clock->advance_seconds(60);
    ASSERT_TRUE(u.update_extensions());
    EXPECT_TRUE(logs.contains("RA", log::INFO, "✅ Database is up to date"));
    EXPECT_FALSE(logs.contains("RA", log::INFO, "✅ Update completed: 0 new extensions added"));
    bool latest_logged = false;
    for (const auto& m : logs.messages("RA")) latest_logged |= starts_with(m, "📋 Latest extension: '") && ends_with(m, ")");
    EXPECT_TRUE(latest_logged);
    EXPECT_EQ(rows().size(), 5u);
    EXPECT_EQ(backups().size(), 1u);
    EXPECT_NE(u.last_update(), now_local());  // not a merge: last_update stays
}

TEST_F(UpdaterDb, UnchangedFeedWithMissingRowsIsMergedAgain) {
    serve(feed({"lock", "enc"}));
    RansomwareUpdater u(provider, config(Json{{"backup_before_update", false}}));
    ASSERT_TRUE(u.update_extensions());
    db.query("DELETE FROM velmar_extensions WHERE extension = '*.lock'");
    logs.clear();
    ASSERT_TRUE(u.update_extensions());
    EXPECT_TRUE(logs.contains("RA", log::INFO, "✅ Content unchanged, but will verify database consistency"));
    EXPECT_TRUE(logs.contains("RA", log::INFO, "📈 Added 1 new extensions to database"));
    EXPECT_EQ(count("source = 'remote'"), 2);
}

TEST_F(UpdaterDb, ForcedCycleSkipsTheShortcutAndAddsNothingNew) {
    serve(feed({"lock", "enc"}));
    RansomwareUpdater u(provider, config());
    ASSERT_TRUE(u.update_extensions());
    const auto files = backups();
    logs.clear();
    ASSERT_TRUE(u.update_extensions(true));
    EXPECT_FALSE(logs.contains("RA", log::INFO, "✅ Database is up to date"));
    EXPECT_TRUE(logs.contains("RA", log::INFO, "✅ No new extensions to add"));
    EXPECT_TRUE(logs.contains("RA", log::INFO, "✅ Update completed: 0 new extensions added"));
    EXPECT_EQ(rows().size(), 2u);
    EXPECT_EQ(backups(), files);  // no new patterns: no backup
}

TEST_F(UpdaterDb, MergeComparesOnlyWithRemoteRows) {
    RansomwareUpdater u(provider, config(Json{{"backup_before_update", false}}));
    ASSERT_TRUE(u.add_extension_manual("lock", std::string("by hand")));
    serve(feed({"lock", "new"}));
    ASSERT_TRUE(u.update_extensions());
    const std::string d = auto_description();
    EXPECT_EQ(rows(), (Strings{"*.lock|manual|by hand", "*.lock|remote|" + d, "*.new|remote|" + d}));
    EXPECT_TRUE(logs.contains("RA", log::INFO,
                              "📊 Extensions count - Remote DB: 0, Manual DB: 1, Total DB: 1, Remote Source: 2"));

    // A changed feed adds only what the remote rows lack, repeats included.
    serve(feed({"lock", "new", "third", "third"}));
    ASSERT_TRUE(u.update_extensions());
    EXPECT_TRUE(logs.contains("RA", log::INFO, "📈 Added 2 new extensions to database"));
    EXPECT_EQ(count("extension = '*.third' AND source = 'remote'"), 2);
}

TEST_F(UpdaterDb, ForceUpdateMarkerReplacesRemoteRowsAndKeepsManualOnes) {
    ScopedClock fixed(clock);
    RansomwareUpdater u(provider, config());
    ASSERT_TRUE(u.add_extension_manual("keep"));
    serve(feed({"a", "b", "c"}));
    ASSERT_TRUE(u.update_extensions());
    clock->advance_seconds(1);

    serve("  ##force-update##\r\n" + feed({"b", "d"}));
    logs.clear();
    ASSERT_TRUE(u.update_extensions());
    EXPECT_TRUE(logs.contains(
        "RA", log::INFO, "⚡ Detected ##force-update## in remote database. Will clear remote extensions before update."));
    EXPECT_TRUE(logs.contains("RA", log::INFO, "🗑️ Removed 3 remote extensions before update (force-update)"));
    EXPECT_TRUE(logs.contains("RA", log::INFO,
                              "⚡ Force update triggered (by ##force-update## or remote count=0). Will update extensions now."));
    const std::string d = auto_description();
    ASSERT_EQ(rows().size(), 3u);
    EXPECT_TRUE(starts_with(rows()[0], "*.keep|manual|Manually added "));
    EXPECT_EQ(rows()[1], "*.b|remote|" + d);
    EXPECT_EQ(rows()[2], "*.d|remote|" + d);

    // This cycle's backup was taken after the deletion: the manual row only.
    ASSERT_EQ(backups().size(), 2u);
    const std::string second = read_file(backup_name());
    EXPECT_NE(second.find("\"extension\": \"*.keep\""), std::string::npos);
    EXPECT_EQ(second.find("remote"), std::string::npos);

    // The same marked feed again forces the same replacement (the marker wins over the shortcut).
    logs.clear();
    ASSERT_TRUE(u.update_extensions());
    EXPECT_TRUE(logs.contains("RA", log::INFO, "🗑️ Removed 2 remote extensions before update (force-update)"));
    EXPECT_EQ(count("source = 'remote'"), 2);
}

TEST_F(UpdaterDb, MarkerAloneClearsRemoteRowsAndFails) {
    RansomwareUpdater u(provider, config(Json{{"backup_before_update", false}}));
    ASSERT_TRUE(u.add_extension_manual("keep"));
    serve(feed({"a", "b"}));
    ASSERT_TRUE(u.update_extensions());
    serve("##force-update##\n");
    EXPECT_FALSE(u.update_extensions());
    EXPECT_TRUE(logs.contains("RA", log::WARNING, "⚠️ No extensions found in downloaded content"));
    EXPECT_EQ(count("source = 'remote'"), 0);
    EXPECT_EQ(count("source = 'manual'"), 1);
}

TEST_F(UpdaterDb, BackupFileLayoutByteForByte) {
    ScopedClock fixed(clock);
    db.query("INSERT INTO velmar_extensions (extension, source, description, created_at) VALUES "
             "('*.lock', 'manual', 'Café € 😀 \"quoted\" back\\slash' || chr(9) || 'tab', '2026-01-02 03:04:05.123456'),"
             "('*.old', 'remote', NULL, '2026-01-02 03:04:05'),"
             "('*.ünï', 'remote', 'Автообновление', '2025-12-31 23:59:59.000001')");
    serve(feed({"new"}));
    RansomwareUpdater u(provider, config());
    ASSERT_TRUE(u.update_extensions(true));
    const std::string expected =
        "[\n"
        "  {\n"
        "    \"extension\": \"*.lock\",\n"
        "    \"source\": \"manual\",\n"
        "    \"description\": \"Caf\\u00e9 \\u20ac \\ud83d\\ude00 \\\"quoted\\\" back\\\\slash\\ttab\",\n"
        "    \"created_at\": \"2026-01-02T03:04:05.123456\"\n"
        "  },\n"
        "  {\n"
        "    \"extension\": \"*.old\",\n"
        "    \"source\": \"remote\",\n"
        "    \"description\": null,\n"
        "    \"created_at\": \"2026-01-02T03:04:05\"\n"
        "  },\n"
        "  {\n"
        "    \"extension\": \"*.\\u00fcn\\u00ef\",\n"
        "    \"source\": \"remote\",\n"
        "    \"description\": \"\\u0410\\u0432\\u0442\\u043e\\u043e\\u0431\\u043d\\u043e\\u0432\\u043b\\u0435\\u043d\\u0438\\u0435\",\n"
        "    \"created_at\": \"2025-12-31T23:59:59.000001\"\n"
        "  }\n"
        "]";
    ASSERT_EQ(backups(), std::vector<fs::path>{fs::path(backup_name())});
    EXPECT_EQ(read_file(backup_name()), expected);
    EXPECT_TRUE(logs.contains("RA", log::DEBUG, "💾 Backup created: " + backup_name()));
    EXPECT_EQ(count("source = 'remote'"), 3);
}

TEST_F(UpdaterDb, TwoMergesInOneSecondLeaveOneBackupOfTheStateBeforeTheSecond) {
    ScopedClock fixed(clock);
    RansomwareUpdater u(provider, config());
    serve(feed({"a"}));
    ASSERT_TRUE(u.update_extensions());
    serve(feed({"a", "b"}));
    ASSERT_TRUE(u.update_extensions());
    ASSERT_EQ(backups().size(), 1u);
    const std::string text = read_file(backup_name());
    EXPECT_NE(text.find("\"*.a\""), std::string::npos);
    EXPECT_EQ(text.find("\"*.b\""), std::string::npos);
    EXPECT_EQ(count("source = 'remote'"), 2);
}

TEST_F(UpdaterDb, BackupSwitchedOffOrImpossible) {
    serve(feed({"a"}));
    RansomwareUpdater off(provider, config(Json{{"backup_before_update", false}}));
    ASSERT_TRUE(off.update_extensions());
    EXPECT_FALSE(fs::exists("backups"));
    EXPECT_EQ(count("source = 'remote'"), 1);

    // A file where the directory should be: the backup fails, the merge goes on.
    { std::ofstream("backups") << "not a directory"; }
    serve(feed({"a", "b"}));
    RansomwareUpdater on(provider, config());
    ASSERT_TRUE(on.update_extensions());
    bool warned = false;
    for (const auto& r : logs.records_of("RA"))
        warned |= r.level == log::WARNING && starts_with(r.message, "⚠️ Failed to create backup: ");
    EXPECT_TRUE(warned);
    EXPECT_TRUE(logs.contains("RA", log::INFO, "📈 Added 1 new extensions to database"));
    EXPECT_EQ(count("source = 'remote'"), 2);
}

TEST_F(UpdaterDb, AddressesAreTriedInOrderUntilOneDelivers) {
    server.set_response("/primary.txt", FakeResponse::text("gone", 404));
    server.set_response("/backup1.txt", FakeResponse::text("  \n\n"));
    server.set_response("/backup2.txt", FakeResponse::text(feed({"lock"})));
    Json cfg = config(Json{{"backup_before_update", false}});
    cfg["feed_urls"] = Json::array({server.url() + "/primary.txt", server.url() + "/backup1.txt",
                                    server.url() + "/backup2.txt", server.url() + "/never.txt"});
    RansomwareUpdater u(provider, cfg);
    ASSERT_TRUE(u.update_extensions());
    Strings paths;
    for (const auto& r : server.requests()) paths.push_back(r.path);
    EXPECT_EQ(paths, (Strings{"/primary.txt", "/backup1.txt", "/backup2.txt"}));
    EXPECT_EQ(rows().size(), 1u);

    server.set_response("/backup2.txt", FakeResponse::text("", 500));
    logs.clear();
    EXPECT_FALSE(u.update_extensions());
    EXPECT_TRUE(logs.contains("RA", log::ERROR, "❌ Failed to download from all URLs"));
    EXPECT_EQ(server.requests_to("/never.txt").size(), 1u);
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(UpdaterDb, FailedMergeStoresNothingButTheCycleSucceeds) {
    std::string text = feed({"good"});
    text += std::string("ba\0d\n", 5);
    text += "other\n";
    serve(text);
    RansomwareUpdater u(provider, config(Json{{"backup_before_update", false}}));
    EXPECT_TRUE(u.update_extensions());
    EXPECT_TRUE(logs.contains("RA", log::ERROR, "❌ Database update error: a feed entry holds a NUL character"));
    EXPECT_TRUE(logs.contains("RA", log::INFO, "✅ Update completed: 0 new extensions added"));
    EXPECT_TRUE(u.last_hash());
    EXPECT_EQ(rows().size(), 0u);
}

TEST_F(UpdaterDb, CatalogueChangeWaitsForARunningCycle) {
    FakeResponse slow = FakeResponse::text(feed({"a", "b"}));
    slow.delay = 1500ms;
    server.set_response("/feed.txt", slow);
    RansomwareUpdater u(provider, config(Json{{"backup_before_update", false}}));
    std::atomic<bool> cycle_done{false};
    auto cycle = std::async(std::launch::async, [&] {
        bool ok = u.update_extensions();
        cycle_done = true;
        return ok;
    });
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    // Reads take no lock: they answer while the cycle downloads.
    EXPECT_EQ(u.get_total_extensions_count(), 0);
    EXPECT_TRUE(u.search_extension("").empty());
    EXPECT_FALSE(cycle_done.load());
    // A change waits for the whole cycle.
    EXPECT_TRUE(u.add_extension_manual("z"));
    EXPECT_TRUE(cycle_done.load());
    EXPECT_TRUE(cycle.get());
    Strings r = rows();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_TRUE(starts_with(r[0], "*.a|remote|"));
    EXPECT_TRUE(starts_with(r[1], "*.b|remote|"));
    EXPECT_TRUE(starts_with(r[2], "*.z|manual|"));
}

// --- scheduler with the database

TEST_F(UpdaterDb, SchedulerMergesAtOnceAndReportsItsThread) {
    serve(feed({"a", "b"}));
    RansomwareUpdater u(provider, config(Json{{"check_interval_minutes", 60}, {"backup_before_update", false}}));
    Map before = u.get_status();
    EXPECT_TRUE(before.get("thread_running").is_null());
    EXPECT_TRUE(before.get("last_update").is_null());

    u.start_auto_update();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!u.last_update() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(u.last_update());
    Map running = u.get_status();
    EXPECT_EQ(running.get("thread_running"), Value(true));
    EXPECT_EQ(running.get("last_update"), Value(format_iso_local(*u.last_update())));
    EXPECT_EQ(running.get("total_extensions"), Value(2));
    EXPECT_EQ(u.consecutive_failures.load(), 0);

    u.stop_auto_update();
    EXPECT_EQ(u.get_status().get("thread_running"), Value(false));
    EXPECT_EQ(server.request_count(), 1u);
}

// --- catalogue operations

TEST_F(UpdaterDb, ManualAddUsesTheNormalFormAndTestsBothSources) {
    ScopedClock fixed(clock);
    RansomwareUpdater u(provider, config());
    struct Case {
        const char* argument;
        bool added;
        const char* stored;
    };
    const std::vector<Case> cases = {
        {"LOCK", true, "*.lock"},       {".lock", false, "*.lock"},    {" *.Lock ", false, "*.lock"},
        {"..lock", false, "*.lock"},    {"file.lock", true, "*.file.lock"}, {"*lock", true, "*.*lock"},
        {"", true, "*."},               {"  ", false, "*."},
    };
    for (const auto& c : cases) {
        logs.clear();
        EXPECT_EQ(u.add_extension_manual(c.argument), c.added) << c.argument;
        if (c.added) {
            EXPECT_TRUE(logs.contains("RA", log::INFO, std::string("✅ Manual extension added: ") + c.stored)) << c.argument;
            EXPECT_TRUE(logs.contains("RA", log::INFO, "ℹ️ Cache will be updated when main system starts"));
        } else {
            EXPECT_TRUE(logs.contains("RA", log::INFO, std::string("Extension '") + c.stored + "' already exists"))
                << c.argument;
        }
    }
    EXPECT_EQ(rows(), (Strings{"*.lock|manual|Manually added " + format_local_minutes(now_local()),
                               "*.file.lock|manual|Manually added " + format_local_minutes(now_local()),
                               "*.*lock|manual|Manually added " + format_local_minutes(now_local()),
                               "*.|manual|Manually added " + format_local_minutes(now_local())}));

    // A description is kept; an empty one is replaced.
    EXPECT_TRUE(u.add_extension_manual("given", std::string("Seen at a customer")));
    EXPECT_TRUE(u.add_extension_manual("blank", std::string("")));
    EXPECT_EQ(rows()[4], "*.given|manual|Seen at a customer");
    EXPECT_EQ(rows()[5], "*.blank|manual|Manually added " + format_local_minutes(now_local()));

    // A pattern that exists only as a remote row is not added by hand.
    db.query("INSERT INTO velmar_extensions (extension, source) VALUES ('*.feed', 'remote')");
    EXPECT_FALSE(u.add_extension_manual("FEED"));
    EXPECT_EQ(count("extension = '*.feed'"), 1);
}

TEST_F(UpdaterDb, RemoveAndClear) {
    RansomwareUpdater u(provider, config());
    db.query("INSERT INTO velmar_extensions (extension, source) VALUES "
             "('*.lock', 'manual'), ('*.lock', 'remote'), ('*.locked', 'remote'), ('*.enc', 'remote')");
    EXPECT_TRUE(u.remove_extension_manual("LOCK"));
    EXPECT_TRUE(logs.contains("RA", log::INFO, "✅ Manual extension removed: *.lock"));
    EXPECT_TRUE(logs.contains("RA", log::INFO, "ℹ️ Cache will be updated when main system starts"));
    EXPECT_EQ(count("extension = '*.lock'"), 0);
    EXPECT_EQ(count("TRUE"), 2);

    EXPECT_FALSE(u.remove_extension_manual(".nothing"));
    EXPECT_TRUE(logs.contains("RA", log::INFO, "Extension '*.nothing' not found"));

    EXPECT_EQ(u.remove_all_extensions(), 2);
    EXPECT_TRUE(logs.contains("RA", log::INFO, "✅ Removed all extensions from database (2 rows)"));
    EXPECT_EQ(u.remove_all_extensions(), 0);
    EXPECT_TRUE(logs.contains("RA", log::INFO, "✅ Removed all extensions from database (0 rows)"));
    EXPECT_EQ(count("TRUE"), 0);
    EXPECT_EQ(u.get_extensions_count(), 0);
}

TEST_F(UpdaterDb, ListingSearchCountsAndStatus) {
    RansomwareUpdater u(provider, parse_json(R"({"enabled": false, "check_interval_minutes": 2.5})"));
    db.query("INSERT INTO velmar_extensions (extension, source, description, created_at) VALUES "
             "('*.lock', 'manual', 'hand', '2026-01-02 03:04:05.5'),"
             "('*.LOCKED', 'remote', NULL, '2026-01-02 03:04:06'),"
             "('*.enc', 'remote', 'feed', '2026-01-02 03:04:07'),"
             "('*.x_y', 'imported', NULL, '2026-01-02 03:04:08')");

    std::vector<Map> all = u.get_all_extensions();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0], (Map{{"extension", "*.lock"}, {"source", "manual"}, {"description", "hand"},
                           {"created_at", LocalTime{micros_from_civil({2026, 1, 2, 3, 4, 5, 500000})}}}));
    EXPECT_TRUE(all[1].get("description").is_null());

    auto extensions_of = [](const std::vector<Map>& entries) {
        Strings out;
        for (const auto& e : entries) out.push_back(e.get("extension").as_text());
        return out;
    };
    std::vector<Map> found = u.search_extension("  LOCK ");
    EXPECT_EQ(extensions_of(found), (Strings{"*.lock", "*.LOCKED"}));
    EXPECT_EQ(found[0].get("created_at"), Value("2026-01-02T03:04:05.500000"));
    EXPECT_EQ(found[1].get("created_at"), Value("2026-01-02T03:04:06"));
    EXPECT_EQ(u.search_extension("").size(), 4u);
    EXPECT_EQ(extensions_of(u.search_extension("l_ck")), (Strings{"*.lock", "*.LOCKED"}));  // "_" is a wildcard
    EXPECT_EQ(extensions_of(u.search_extension("x\\_")), Strings{"*.x_y"});                // "\" escapes it
    EXPECT_TRUE(u.search_extension("zzz").empty());

    EXPECT_EQ(u.get_extensions_count(), 2);
    EXPECT_EQ(u.get_manual_extensions_count(), 1);
    EXPECT_EQ(u.get_total_extensions_count(), 4);
    Map by_source = u.get_extensions_by_source();
    EXPECT_EQ(by_source.size(), 3u);
    EXPECT_EQ(by_source.get("remote"), Value(2));
    EXPECT_EQ(by_source.get("manual"), Value(1));
    EXPECT_EQ(by_source.get("imported"), Value(1));

    std::optional<Map> latest = u._get_latest_extension();
    ASSERT_TRUE(latest);
    EXPECT_EQ(*latest, (Map{{"extension", "*.x_y"}, {"source", "imported"}, {"created_at", "2026-01-02T03:04:08"}}));

    Map status = u.get_status();
    Strings keys;
    for (const auto& [k, v] : status) keys.push_back(k);
    EXPECT_EQ(keys, (Strings{"auto_update_enabled", "last_update", "check_interval_minutes", "consecutive_failures",
                             "thread_running", "extension_counts", "total_extensions"}));
    EXPECT_EQ(status.get("auto_update_enabled"), Value(false));
    EXPECT_EQ(status.get("check_interval_minutes"), Value(2.5));
    EXPECT_EQ(status.get("consecutive_failures"), Value(0));
    EXPECT_EQ(status.get("extension_counts"), Value(by_source));
    EXPECT_EQ(status.get("total_extensions"), Value(4));

    db.query("DELETE FROM velmar_extensions");
    EXPECT_FALSE(u._get_latest_extension());
}

TEST_F(UpdaterDb, AttachedCacheIsReloadedAfterEveryChange) {
    FakeCache cache;
    RansomwareUpdater u(provider, config(Json{{"backup_before_update", false}}), &cache);
    ASSERT_TRUE(u.add_extension_manual("lock"));
    EXPECT_TRUE(logs.contains("RA", log::INFO, "🔄 Cache updated with new extension: *.lock"));
    EXPECT_FALSE(logs.contains("RA", log::INFO, "ℹ️ Cache will be updated when main system starts"));
    EXPECT_EQ(cache.ransomware_cache_size(), 1u);

    serve(feed({"a", "b"}));
    ASSERT_TRUE(u.update_extensions());
    EXPECT_TRUE(logs.contains("RA", log::INFO, "🔄 Cache reloaded: 1 → 3 extensions"));

    db.query("INSERT INTO velmar_extensions (extension, source) VALUES ('*.c', 'manual')");
    EXPECT_TRUE(u.force_reload_cache());
    EXPECT_TRUE(logs.contains("RA", log::INFO, "🔄 Cache force reloaded: 3 → 4 extensions"));

    ASSERT_TRUE(u.remove_extension_manual("a"));
    EXPECT_TRUE(logs.contains("RA", log::INFO, "🔄 Cache updated after removing: *.a"));
    ASSERT_EQ(u.remove_all_extensions(), 3);
    EXPECT_TRUE(logs.contains("RA", log::INFO, "🔄 Cache updated after removing all extensions"));
    EXPECT_EQ(cache.ransomware_cache_size(), 0u);
    EXPECT_EQ(cache.reloads.load(), 5);

    RansomwareUpdater without(provider, config());
    EXPECT_FALSE(without.force_reload_cache());
    EXPECT_TRUE(logs.contains("RA", log::WARNING, "⚠️ No audit processor available for cache reload"));
}

// Stops its database server, so it gets a cluster of its own.
class UpdaterDbOwnCluster : public UpdaterDb {
protected:
    UpdaterDbOwnCluster() : UpdaterDb(test::Cluster::own) {}
};

TEST_F(UpdaterDbOwnCluster, DatabaseUnreachable) {
    RansomwareUpdater u(provider, config());
    db.stop_server();
    struct Restart {
        const test::TestDatabase& db;
        ~Restart() { db.start_server(); }
    } restart{db};

    EXPECT_TRUE(u.get_extensions_by_source().empty());
    EXPECT_TRUE(u.search_extension("lock").empty());
    Map status = u.get_status();
    EXPECT_EQ(status.size(), 1u);
    EXPECT_TRUE(status.get("error").is_text());
    EXPECT_ANY_THROW(u.get_all_extensions());
    EXPECT_EQ(u.get_extensions_count(), 0);
    EXPECT_EQ(u.get_total_extensions_count(), 0);
    EXPECT_FALSE(u._get_latest_extension());
    EXPECT_FALSE(u.add_extension_manual("lock"));
    EXPECT_FALSE(u.remove_extension_manual("lock"));
    EXPECT_EQ(u.remove_all_extensions(), 0);

    for (const char* prefix : {"❌ Error getting extensions by source: ", "❌ Error searching extensions: ",
                               "❌ Error getting status: ", "❌ Error getting extensions count: ",
                               "❌ Error getting total extensions count: ", "❌ Error getting latest extension: ",
                               "❌ Error adding manual extension: ", "❌ Error removing manual extension: ",
                               "❌ Error removing all extensions: "}) {
        bool seen = false;
        for (const auto& r : logs.records_of("RA")) seen |= r.level == log::ERROR && starts_with(r.message, prefix);
        EXPECT_TRUE(seen) << prefix;
    }

    // A cycle whose feed arrives but whose database is gone: counts read 0, the merge fails.
    serve(feed({"a"}));
    EXPECT_TRUE(u.update_extensions());
    EXPECT_TRUE(logs.contains("RA", log::INFO, "✅ Update completed: 0 new extensions added"));
}

}  // namespace
}  // namespace qv
