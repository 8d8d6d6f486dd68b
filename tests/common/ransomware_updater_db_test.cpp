// The feed updater against the real catalogue table: update cycles fed by a fake feed server on
// 127.0.0.1, the backup files, the scheduler, settings applied at a reload, and the failures it
// turns into log lines.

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
#include "quorvelmar/pattern_catalogue.h"
#include "quorvelmar/ransomware_updater.h"
#include "quorvelmar/text.h"
#include "quorvelmar/time_format.h"
#include "support/fake_http_server.h"
#include "support/log_capture.h"
#include "support/test_database.h"

namespace qv {
namespace {

// Relative, as the core passes it: under the working directory.
const std::filesystem::path kBackups = "backups/ransomware_extensions";

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeResponse;
using test::LogCapture;
using Strings = std::vector<std::string>;

// Counted in microseconds: 1,767,323,045 seconds since the epoch times one million.
constexpr std::int64_t kStart = 1'767'323'045'000'000LL;  // 2026-01-02T03:04:05Z

// Builds a feed body with four comment lines on top and one entry per line. Entries are written
// unchanged, so tests can pass padding, upper case, blanks and repeats for the parser to deal
// with.
std::string feed(std::initializer_list<const char*> entries) {
    std::string text = "# Ransomware extensions\n# one per line\n# updated daily\n# end of header\n";
    for (const char* e : entries) text.append(e).push_back('\n');
    return text;
}

// Binary mode keeps the bytes as they are on disk, which the byte-for-byte backup comparison
// needs. A file that can't be opened reads as an empty string.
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
        // The rows are counted through the lease the updater's provider hands out, so the size
        // shows what that connection sees at reload time. Repeated patterns count once per row.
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

// Gives each test a database, a feed server, a log capture and a private working directory.
// Members are destroyed in reverse order, so manager_, declared last, goes before the database it
// was configured for.
class UpdaterDb : public ::testing::Test {
protected:
    explicit UpdaterDb(test::Cluster cluster = test::Cluster::shared) : db(cluster) {}
    void SetUp() override {
        // The old directory has to be remembered before the switch, because TearDown returns to
        // it. Process id and test name keep parallel runs apart, and remove_all clears what an
        // aborted run with the same name left behind.
        old_dir_ = fs::current_path();
        work_dir_ = fs::temp_directory_path() /
                    ("qv_updater_" + std::to_string(::getpid()) + "_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(work_dir_);
        fs::create_directories(work_dir_);
        fs::current_path(work_dir_);  // backups go under the working directory
        manager_ = std::make_unique<QuorVelmarDB>(qv::DatabaseSettings::parse(db.config()));
        // Updaters and catalogues in the tests are built from this provider, so it must be filled
        // before a test body runs.
        provider = manager_->connection_provider();
    }
    void TearDown() override {
        // Leave the directory first, then delete it; otherwise the process would be left with a
        // working directory that no longer exists.
        fs::current_path(old_dir_);
        fs::remove_all(work_dir_);
    }

    Json config(Json extra = Json::object()) const {
        Json cfg = Json::object();
        cfg["feed_urls"] = Json::array({server.url() + "/feed.txt"});
        // One attempt per address, so a failing address costs one request and the request counts
        // in the tests stay predictable.
        cfg["max_retries"] = 1;
        cfg["timeout_seconds"] = 5;
        // Applied last, so a key in `extra` replaces the default of the same name and other keys
        // are added beside the defaults.
        for (auto& [k, v] : extra.items()) cfg[k] = v;
        return cfg;
    }
    void serve(const std::string& text) { server.set_response("/feed.txt", FakeResponse::text(text)); }

    // extension|source|description, in insertion order.
    Strings rows() const {
        // A NULL column is shown as the text NULL, which keeps the three fields in place when a
        // row is compared as one string.
        Strings out;
        for (const auto& r : db.query("SELECT extension, source, description FROM velmar_extensions ORDER BY id"))
            out.push_back(r[0].value_or("NULL") + "|" + r[1].value_or("NULL") + "|" + r[2].value_or("NULL"));
        return out;
    }
    long count(const std::string& where) const {
        // The condition is pasted into the SQL as it stands, so pass literals only. COUNT(*)
        // yields a row even when nothing matches, which is why the result is dereferenced without
        // a check.
        return std::stol(*db.scalar("SELECT COUNT(*) FROM velmar_extensions WHERE " + where));
    }
    std::vector<fs::path> backups() const {
        std::vector<fs::path> out;
        // Before the first backup the directory doesn't exist, and iterating over it would throw;
        // tests get an empty list instead.
        if (!fs::exists("backups/ransomware_extensions")) return out;
        for (const auto& e : fs::directory_iterator("backups/ransomware_extensions")) out.push_back(e.path());
        // Directory order is unspecified. The names carry a timestamp, so sorting them also puts
        // the backups in order of age.
        std::sort(out.begin(), out.end());
        return out;
    }
    Strings warnings() const {
        Strings out;
        for (const auto& r : logs.records_of("RA"))
            if (r.level == log::WARNING) out.push_back(r.message);
        return out;
    }
    std::string backup_name() const {
        // Uses the time of this call, not that of the cycle. It names the right file only while
        // the clock stands still, so tests that use it install a ScopedClock first.
        return "backups/ransomware_extensions/extensions_backup_" + format_local_compact(now_local()) + ".json";
    }
    PatternCatalogue catalogue() const { return PatternCatalogue(provider); }
    // The description stops at the minute, so cycles a few seconds apart within one minute write
    // the same text.
    std::string auto_description() const { return "Auto-updated " + format_local_minutes(now_local()); }

    test::TestDatabase db;
    FakeHttpServer server;
    LogCapture logs;
    ConnectionProvider provider;
    // Stands at kStart until a test advances it, and has an effect only in tests that install it
    // through ScopedClock.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Instant{kStart});

private:
    fs::path old_dir_, work_dir_;
    std::unique_ptr<QuorVelmarDB> manager_;
};

// --- update cycle

TEST_F(UpdaterDb, FirstCycleMergesEveryEntryThenTheSameFeedIsUpToDate) {
    ScopedClock fixed(clock);
    // ".enc" and "..LOCK" lose their dots; "*.*", "?" and "." would match every name and are refused.
    serve(feed({"  *.LOCK ", "enc", ".enc", "*.*", "enc", "# comment", "", "?", "..LOCK", "."}));
    // Of the ten lines passed to feed(), the comment and the blank one are dropped, which leaves
    // the 8 parsed entries in the log. Three of these are refused, and 5 go on to the merge.
    RansomwareUpdater u(provider, UpdaterSettings::parse(config()), kBackups);
    ASSERT_TRUE(u.update_extensions());

    const std::string d = auto_description();
    // Repeats are not folded: "enc", ".enc" and "enc" give three *.enc rows, and "..LOCK" gives a
    // second *.lock. The rows keep the order of the feed.
    EXPECT_EQ(rows(), (Strings{"*.lock|remote|" + d, "*.enc|remote|" + d, "*.enc|remote|" + d, "*.enc|remote|" + d,
                               "*.lock|remote|" + d}));
    EXPECT_TRUE(logs.contains("CR", log::INFO, "=================================="));
    // The whole list is compared, so both order and wording count. The feed has no marker here;
    // the force line appears because the remote count is 0. "*.*" is reported as '*' because
    // parsing has already removed its leading "*.".
    EXPECT_EQ(logs.messages("RA"), (Strings{
                                       "🔄 Starting ransomware extensions update check...",
                                       "📡 Fetching extensions from remote source...",
                                       "📋 Parsed 8 extensions from content",
                                       "⚠️ Refused 3 feed entries that would match every file name: '*', '?', '.'",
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
    // Without this step a last_update wrongly renewed by the second cycle would equal the old one,
    // and the last check of this test could not tell them apart.
    clock->advance_seconds(60);
    ASSERT_TRUE(u.update_extensions());
    EXPECT_TRUE(logs.contains("RA", log::INFO, "✅ Database is up to date"));
    EXPECT_FALSE(logs.contains("RA", log::INFO, "✅ Update completed: 0 new extensions added"));
    bool latest_logged = false;
    // The middle of this line is left open; only its fixed beginning and closing bracket are
    // compared.
    for (const auto& m : logs.messages("RA")) latest_logged |= starts_with(m, "📋 Latest extension: '") && ends_with(m, ")");
    EXPECT_TRUE(latest_logged);
    EXPECT_EQ(rows().size(), 5u);
    EXPECT_EQ(backups().size(), 1u);
    EXPECT_NE(u.last_update(), now_local());  // not a merge: last_update stays
}

TEST_F(UpdaterDb, UnchangedFeedWithMissingRowsIsMergedAgain) {
    serve(feed({"lock", "enc"}));
    RansomwareUpdater u(provider, UpdaterSettings::parse(config(Json{{"backup_before_update", false}})), kBackups);
    ASSERT_TRUE(u.update_extensions());
    // The feed text stays the same, but the table now holds one of its two patterns. An unchanged
    // feed alone must not end the cycle; the rows have to be compared as well.
    db.query("DELETE FROM velmar_extensions WHERE extension = '*.lock'");
    logs.clear();
    ASSERT_TRUE(u.update_extensions());
    EXPECT_TRUE(logs.contains("RA", log::INFO, "✅ Content unchanged, but will verify database consistency"));
    EXPECT_TRUE(logs.contains("RA", log::INFO, "📈 Added 1 new extensions to database"));
    // One row survived and one was added again, giving 2; the surviving *.enc must not be inserted
    // a second time.
    EXPECT_EQ(count("source = 'remote'"), 2);
}

TEST_F(UpdaterDb, ForcedCycleSkipsTheShortcutAndAddsNothingNew) {
    serve(feed({"lock", "enc"}));
    RansomwareUpdater u(provider, UpdaterSettings::parse(config()), kBackups);
    ASSERT_TRUE(u.update_extensions());
    // Remembered so that the list can be compared after the forced cycle.
    const auto files = backups();
    logs.clear();
    // The argument forces the cycle past the "up to date" exit although feed and rows agree. It
    // then finds nothing to add and still counts as a success, with 0 in its closing line.
    ASSERT_TRUE(u.update_extensions(true));
    EXPECT_FALSE(logs.contains("RA", log::INFO, "✅ Database is up to date"));
    EXPECT_TRUE(logs.contains("RA", log::INFO, "✅ No new extensions to add"));
    EXPECT_TRUE(logs.contains("RA", log::INFO, "✅ Update completed: 0 new extensions added"));
    EXPECT_EQ(rows().size(), 2u);
    EXPECT_EQ(backups(), files);  // no new patterns: no backup
}

TEST_F(UpdaterDb, MergeComparesOnlyWithRemoteRows) {
    RansomwareUpdater u(provider, UpdaterSettings::parse(config(Json{{"backup_before_update", false}})), kBackups);
    // A manual row doesn't stand in for a remote one. The cycle below still inserts *.lock with
    // source remote, so the pattern appears twice under different sources.
    ASSERT_TRUE(catalogue().add("*.lock", std::string("by hand")));
    serve(feed({"lock", "new"}));
    ASSERT_TRUE(u.update_extensions());
    const std::string d = auto_description();
    EXPECT_EQ(rows(), (Strings{"*.lock|manual|by hand", "*.lock|remote|" + d, "*.new|remote|" + d}));
    EXPECT_TRUE(logs.contains("RA", log::INFO,
                              "📊 Extensions count - Remote DB: 0, Manual DB: 1, Total DB: 1, Remote Source: 2"));

    // A changed feed adds only what the remote rows lack, repeats included.
    serve(feed({"lock", "new", "third", "third"}));
    ASSERT_TRUE(u.update_extensions());
    // *.lock and *.new already have remote rows. "third" has none, and as repeats are compared
    // with the table and not with each other, both of its lines are inserted: 2 added.
    EXPECT_TRUE(logs.contains("RA", log::INFO, "📈 Added 2 new extensions to database"));
    EXPECT_EQ(count("extension = '*.third' AND source = 'remote'"), 2);
}

TEST_F(UpdaterDb, ForceUpdateMarkerReplacesRemoteRowsAndKeepsManualOnes) {
    ScopedClock fixed(clock);
    RansomwareUpdater u(provider, UpdaterSettings::parse(config()), kBackups);
    ASSERT_TRUE(catalogue().add("*.keep"));
    serve(feed({"a", "b", "c"}));
    ASSERT_TRUE(u.update_extensions());
    // Backup names go down to the second. Without this step the second cycle would write to the
    // first one's file, and the count of two backups below would fail.
    clock->advance_seconds(1);

    // The marker is indented and ends in CRLF here, so it has to be recognised after trimming.
    serve("  ##force-update##\r\n" + feed({"b", "d"}));
    logs.clear();
    ASSERT_TRUE(u.update_extensions());
    EXPECT_TRUE(logs.contains(
        "RA", log::INFO, "⚡ Detected ##force-update## in remote database. Will clear remote extensions before update."));
    EXPECT_TRUE(logs.contains("RA", log::INFO, "🗑️ Removed 3 remote extensions before update (force-update)"));
    EXPECT_TRUE(logs.contains("RA", log::INFO,
                              "⚡ Force update triggered (by ##force-update## or remote count=0). Will update extensions now."));
    const std::string d = auto_description();
    // Three remote rows go and two come in beside the manual one, 3 in all. *.b was in the old
    // feed too, but is deleted and inserted afresh, so it sorts after *.keep by id.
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
    // The clock hasn't moved and the feed is the same, so only the marker can cause this merge. It
    // removes the 2 rows of the previous cycle and inserts the same two patterns again.
    ASSERT_TRUE(u.update_extensions());
    EXPECT_TRUE(logs.contains("RA", log::INFO, "🗑️ Removed 2 remote extensions before update (force-update)"));
    EXPECT_EQ(count("source = 'remote'"), 2);
}

TEST_F(UpdaterDb, MarkerWithoutUsableEntriesKeepsTheRemoteRowsAndFails) {
    RansomwareUpdater u(provider, UpdaterSettings::parse(config(Json{{"backup_before_update", false}})), kBackups);
    ASSERT_TRUE(catalogue().add("*.keep"));
    serve(feed({"a", "b"}));
    ASSERT_TRUE(u.update_extensions());
    // Two ways to end up with nothing to merge: a marker on its own, and a marker whose entries
    // would all match every name. In both, the usable entries must be known before any row is
    // deleted, or the catalogue would lose its remote part.
    for (const std::string& marked : {std::string("##force-update##\n"), "##force-update##\n" + feed({"*.*", "?"})}) {
        serve(marked);
        logs.clear();
        EXPECT_FALSE(u.update_extensions());
        EXPECT_TRUE(logs.contains("RA", log::WARNING, "⚠️ No extensions found in downloaded content"));
        // With two remote rows present, a deletion would have logged exactly this line.
        EXPECT_FALSE(logs.contains("RA", log::INFO, "🗑️ Removed 2 remote extensions before update (force-update)"));
        EXPECT_EQ(count("source = 'remote'"), 2);
        EXPECT_EQ(count("source = 'manual'"), 1);
    }
}

// A marked feed whose merge fails: the deletion of the remote rows goes back with it, the cycle
// fails without a success line, and the scheduler counts the failure.
TEST_F(UpdaterDb, MarkerWithAFailedMergeKeepsTheRemoteRows) {
    RansomwareUpdater u(provider, UpdaterSettings::parse(config()), kBackups);
    serve(feed({"a", "b", "c"}));
    ASSERT_TRUE(u.update_extensions());
    // The trigger makes the database itself reject one pattern, so the failure comes in the middle
    // of the merge, after the remote rows have been deleted in the same transaction.
    db.query("CREATE FUNCTION refuse_boom() RETURNS trigger LANGUAGE plpgsql AS "
             "$$ BEGIN IF NEW.extension = '*.boom' THEN RAISE EXCEPTION 'boom refused'; END IF; RETURN NEW; END $$;"
             "CREATE TRIGGER refuse_boom BEFORE INSERT ON velmar_extensions FOR EACH ROW EXECUTE FUNCTION refuse_boom()");
    serve("##force-update##\n" + feed({"b", "boom"}));
    logs.clear();
    EXPECT_FALSE(u.update_extensions());
    bool failure_logged = false;
    // The message carries the database's own text after a fixed beginning, so the prefix and the
    // trigger's words are checked separately.
    for (const auto& r : logs.records_of("RA"))
        failure_logged |= r.level == log::ERROR && starts_with(r.message, "❌ Database update error: ") &&
                          r.message.find("boom refused") != std::string::npos;
    EXPECT_TRUE(failure_logged);
    EXPECT_FALSE(logs.contains("RA", log::INFO, "✅ Update completed: 0 new extensions added"));
    for (const auto& m : logs.messages("RA")) EXPECT_FALSE(starts_with(m, "✅ Update completed")) << m;
    // All of *.a, *.b and *.c are back. Had the deletion been committed by itself, at most the new
    // *.b would be left.
    EXPECT_EQ(count("source = 'remote'"), 3);

    Json cfg = config();
    // The first scheduled cycle starts at once and the next would be an hour away, so exactly one
    // failure can be counted within this test.
    cfg["check_interval_minutes"] = 60;
    RansomwareUpdater scheduled(provider, UpdaterSettings::parse(cfg), kBackups);
    scheduled.start_auto_update();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls for the first failure with a limit of 20 seconds, so a scheduler that never runs a
    // cycle fails the check below and doesn't hang the test.
    while (scheduled.consecutive_failures.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    scheduled.stop_auto_update();
    EXPECT_EQ(scheduled.consecutive_failures.load(), 1);
    EXPECT_EQ(count("source = 'remote'"), 3);
}

TEST_F(UpdaterDb, BackupFileLayoutByteForByte) {
    ScopedClock fixed(clock);
    // The rows cover the cases the writer has to treat differently: quotes, a backslash and a tab,
    // characters beyond ASCII, a NULL description, and times with and without a fraction.
    db.query("INSERT INTO velmar_extensions (extension, source, description, created_at) VALUES "
             "('*.lock', 'manual', 'Café € 😀 \"quoted\" back\\slash' || chr(9) || 'tab', '2026-01-02 03:04:05.123456'),"
             "('*.old', 'remote', NULL, '2026-01-02 03:04:05'),"
             "('*.ünï', 'remote', 'Автообновление', '2025-12-31 23:59:59.000001')");
    serve(feed({"new"}));
    RansomwareUpdater u(provider, UpdaterSettings::parse(config()), kBackups);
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
    // Two remote rows existed and *.new joined them. The new row is absent from the expected text
    // because the backup is written before the insert.
    EXPECT_EQ(count("source = 'remote'"), 3);
}

TEST_F(UpdaterDb, TwoMergesInOneSecondLeaveOneBackupOfTheStateBeforeTheSecond) {
    ScopedClock fixed(clock);
    RansomwareUpdater u(provider, UpdaterSettings::parse(config()), kBackups);
    serve(feed({"a"}));
    ASSERT_TRUE(u.update_extensions());
    serve(feed({"a", "b"}));
    ASSERT_TRUE(u.update_extensions());
    // The clock stands still, so both cycles use the same file name and the second replaces the
    // first. The file that held "[]" now holds *.a, the state before *.b was added.
    ASSERT_EQ(backups().size(), 1u);
    const std::string text = read_file(backup_name());
    EXPECT_NE(text.find("\"*.a\""), std::string::npos);
    EXPECT_EQ(text.find("\"*.b\""), std::string::npos);
    EXPECT_EQ(count("source = 'remote'"), 2);
}

TEST_F(UpdaterDb, BackupSwitchedOffOrImpossible) {
    serve(feed({"a"}));
    RansomwareUpdater off(provider, UpdaterSettings::parse(config(Json{{"backup_before_update", false}})), kBackups);
    ASSERT_TRUE(off.update_extensions());
    // With backups off, not even the parent directory may be created.
    EXPECT_FALSE(fs::exists("backups"));
    EXPECT_EQ(count("source = 'remote'"), 1);

    // A file where the directory should be: the backup fails, the merge goes on.
    { std::ofstream("backups") << "not a directory"; }
    serve(feed({"a", "b"}));
    // A new updater with backups on, working against the same table. *.a is already there as a
    // remote row, so only *.b is left to add.
    RansomwareUpdater on(provider, UpdaterSettings::parse(config()), kBackups);
    ASSERT_TRUE(on.update_extensions());
    bool warned = false;
    // What follows the prefix is the error text of the failed file operation, so only the
    // beginning is compared.
    for (const auto& r : logs.records_of("RA"))
        warned |= r.level == log::WARNING && starts_with(r.message, "⚠️ Failed to create backup: ");
    EXPECT_TRUE(warned);
    EXPECT_TRUE(logs.contains("RA", log::INFO, "📈 Added 1 new extensions to database"));
    EXPECT_EQ(count("source = 'remote'"), 2);
}

TEST_F(UpdaterDb, AddressesAreTriedInOrderUntilOneDelivers) {
    server.set_response("/primary.txt", FakeResponse::text("gone", 404));
    // This address answers successfully but with nothing except white space, which has to count as
    // not delivered, just like the 404 before it.
    server.set_response("/backup1.txt", FakeResponse::text("  \n\n"));
    server.set_response("/backup2.txt", FakeResponse::text(feed({"lock"})));
    Json cfg = config(Json{{"backup_before_update", false}});
    cfg["feed_urls"] = Json::array({server.url() + "/primary.txt", server.url() + "/backup1.txt",
                                    server.url() + "/backup2.txt", server.url() + "/never.txt"});
    RansomwareUpdater u(provider, UpdaterSettings::parse(cfg), kBackups);
    ASSERT_TRUE(u.update_extensions());
    Strings paths;
    for (const auto& r : server.requests()) paths.push_back(r.path);
    // Each failing address is asked once because max_retries is 1, and the search stops at the
    // first usable body, so /never.txt is not requested.
    EXPECT_EQ(paths, (Strings{"/primary.txt", "/backup1.txt", "/backup2.txt"}));
    EXPECT_EQ(rows().size(), 1u);

    // Now the third address fails too and the cycle goes on to /never.txt. Its single request
    // below comes from this second cycle alone.
    server.set_response("/backup2.txt", FakeResponse::text("", 500));
    logs.clear();
    EXPECT_FALSE(u.update_extensions());
    EXPECT_TRUE(logs.contains("RA", log::ERROR, "❌ Failed to download from all URLs"));
    EXPECT_EQ(server.requests_to("/never.txt").size(), 1u);
    // A failed download ends the cycle before the table is touched, so the row of the first cycle
    // stays.
    EXPECT_EQ(rows().size(), 1u);
}

// A text column cannot hold NUL: such entries are skipped, named in one warning (the first five,
// then a count), and the rest is merged.
TEST_F(UpdaterDb, EntriesHoldingNulAreSkippedAndTheRestMerged) {
    std::string text = feed({"good"});
    // The explicit length is needed: built from the bare literal, the string would end at the NUL
    // and the entry would become a harmless "ba".
    text += std::string("ba\0d\n", 5);
    // Adds n1 to n6, each ending in a NUL. With "ba\0d" that makes 7 entries: the warning names
    // five of them and counts n5 and n6 as "and 2 more".
    for (char digit = '1'; digit <= '6'; ++digit) {
        text.push_back('n');
        text.push_back(digit);
        text.push_back('\0');
        text.push_back('\n');
    }
    // A good entry after the bad ones shows that reading goes on past them.
    text += "other\n";
    serve(text);
    RansomwareUpdater u(provider, UpdaterSettings::parse(config(Json{{"backup_before_update", false}})), kBackups);
    EXPECT_TRUE(u.update_extensions());
    // Comparing the full list of warnings also proves that the skipped entries share one line. The
    // NUL is printed as a backslash and a zero, so it can't cut the message short.
    EXPECT_EQ(warnings(), Strings{"⚠️ Skipped 7 feed entries holding a NUL character: 'ba\\0d', 'n1\\0', 'n2\\0', 'n3\\0', "
                                  "'n4\\0' and 2 more"});
    EXPECT_TRUE(logs.contains("RA", log::INFO, "✅ Update completed: 2 new extensions added"));
    EXPECT_EQ(count("source = 'remote'"), 2);
    EXPECT_EQ(count("extension IN ('*.good', '*.other')"), 2);
}

// The merge waits for the catalogue lock of another process (here: a transaction of the test's
// own) and reports only the rows it inserted.
TEST_F(UpdaterDb, TheMergeWaitsForTheCatalogueLock) {
    serve(feed({"a", "b"}));
    RansomwareUpdater u(provider, UpdaterSettings::parse(config(Json{{"backup_before_update", false}})), kBackups);
    // A database object of its own stands for the other process: the lock must be held by a
    // different session, since a session doesn't block on an advisory lock it already holds.
    QuorVelmarDB other(qv::DatabaseSettings::parse(db.config()));
    ConnectionLease holder = other.get_connection();
    // A transaction-level advisory lock has no unlock call; it lasts until the commit below.
    holder->query("SELECT pg_advisory_xact_lock($1::bigint)", {Value(PatternCatalogue::LOCK_KEY)});
    // Not yet committed, so the cycle can't see this *.a until the lock is released.
    holder->execute("INSERT INTO velmar_extensions (extension, source) VALUES ('*.a', 'remote')");
    auto cycle = std::async(std::launch::async, [&] { return u.run_cycle(true); });
    // Still running after a second means that the cycle is blocked. It runs on another thread
    // because this one has to stay free to commit.
    EXPECT_EQ(cycle.wait_for(1s), std::future_status::timeout);
    holder->commit();  // the other process's merge ends
    RansomwareUpdater::CycleResult result = cycle.get();
    EXPECT_TRUE(result.ok);
    // The feed holds *.a and *.b, but *.a became visible with the commit. A result of 1 requires
    // the existing rows to be read after the lock is obtained; a list read earlier would lead to a
    // second *.a.
    EXPECT_EQ(result.added, 1);
    EXPECT_EQ(rows().size(), 2u);
}

// --- scheduler with the database

TEST_F(UpdaterDb, SchedulerMergesAtOnceAndReportsItsThread) {
    serve(feed({"a", "b"}));
    RansomwareUpdater u(provider, UpdaterSettings::parse(config(Json{{"check_interval_minutes", 60}, {"backup_before_update", false}})), kBackups);
    Map before = u.get_status();
    // thread_running has three states: null before any start, true while the scheduler runs, and
    // false once it has been stopped.
    EXPECT_TRUE(before.get("thread_running").is_null());
    EXPECT_TRUE(before.get("last_update").is_null());

    u.start_auto_update();
    // last_update is set by a merge, so it serves as the sign that the first scheduled cycle got
    // through. The limit keeps a stuck scheduler from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!u.last_update() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(u.last_update());
    Map running = u.get_status();
    EXPECT_EQ(running.get("thread_running"), Value(true));
    EXPECT_EQ(running.get("last_update"), Value(format_iso_local(*u.last_update())));
    EXPECT_EQ(running.get("total_extensions"), Value(2));
    EXPECT_EQ(u.consecutive_failures.load(), 0);

    u.stop_auto_update();
    EXPECT_EQ(u.get_status().get("thread_running"), Value(false));
    // One request in total: the first cycle ran without waiting for the interval, and the stop
    // came long before the 60 minutes were up.
    EXPECT_EQ(server.request_count(), 1u);
}

// --- catalogue operations

// A reload hands every setting to the running updater: the next cycle uses the new addresses and
// retries, the next wait the new interval.
TEST_F(UpdaterDb, AppliedSettingsReachTheNextCycle) {
    server.set_response("/old.txt", FakeResponse::text(feed({"old"})));
    server.set_response("/new.txt", FakeResponse::text(feed({"old", "new"})));
    Json cfg = config(Json{{"backup_before_update", false}});
    cfg["feed_urls"] = Json::array({server.url() + "/old.txt"});
    RansomwareUpdater u(provider, UpdaterSettings::parse(cfg), kBackups);
    ASSERT_TRUE(u.update_extensions());

    // The first new address has no response set up, so the cycle has to use its retries there
    // before it reaches /new.txt.
    cfg["feed_urls"] = Json::array({server.url() + "/missing.txt", server.url() + "/new.txt"});
    cfg["max_retries"] = 2;
    cfg["check_interval_minutes"] = 7;
    cfg["timeout_seconds"] = 3;
    // Applied to the same updater, which keeps what it remembers from its first cycle; only the
    // settings change.
    u.apply_settings(UpdaterSettings::parse(cfg));
    EXPECT_EQ(u.feed_urls(), (Strings{server.url() + "/missing.txt", server.url() + "/new.txt"}));
    EXPECT_EQ(u.max_retries(), 2);
    EXPECT_EQ(u.check_interval_minutes.load(), 7.0);
    EXPECT_EQ(u.timeout_seconds.load(), 3.0);
    ASSERT_TRUE(u.update_extensions());
    // Two requests to the failing address show the new retry count at work, and /old.txt staying
    // at one shows that the old list is no longer used.
    EXPECT_EQ(server.requests_to("/missing.txt").size(), 2u);
    EXPECT_EQ(server.requests_to("/old.txt").size(), 1u);
    // *.old came from the first cycle and is in the new feed too, so only *.new is added.
    EXPECT_EQ(count("source = 'remote'"), 2);

    cfg["enabled"] = false;
    u.apply_settings(UpdaterSettings::parse(cfg));
    EXPECT_EQ(u.get_status().get("auto_update_enabled"), Value(false));
}

// backup_keep: after each backup only the newest N stay, the oldest go first; 0 keeps all.
TEST_F(UpdaterDb, OnlyTheNewestBackupsAreKept) {
    ScopedClock fixed(clock);
    fs::create_directories(kBackups);
    { std::ofstream(kBackups / "notes.txt") << "not a backup"; }
    // Two backups older than any this test will write. They should be the first to go, while
    // notes.txt must survive because it is not a backup.
    for (const char* stamp : {"20250101_000000", "20250102_000000"})
        std::ofstream(kBackups / (std::string("extensions_backup_") + stamp + ".json")) << "[]";
    RansomwareUpdater u(provider, UpdaterSettings::parse(config(Json{{"backup_keep", 2}})), kBackups);
    Strings entries;
    for (const char* e : {"a", "b", "c"}) {
        entries.push_back(e);
        // feed() takes a fixed list, so the growing feed is put together by hand with the same
        // four header lines.
        std::string text = "# h\n# h\n# h\n# h\n";
        for (const auto& x : entries) text += x + "\n";
        serve(text);
        // Gives each backup its own second and so its own name. With two kept, the first cycle
        // drops the 20250101 file, the second drops 20250102, and the third drops the first
        // cycle's own backup.
        clock->advance_seconds(1);
        ASSERT_TRUE(u.update_extensions());
    }
    Strings names;
    for (const auto& p : backups()) names.push_back(p.filename().string());
    ASSERT_EQ(names.size(), 3u) << "two backups and the other file";
    // "extensions_..." sorts before "notes.txt", so the two backups take places 0 and 1 with the
    // newest at 1.
    EXPECT_EQ(names[2], "notes.txt");
    EXPECT_EQ(names[1], fs::path(backup_name()).filename().string());
    EXPECT_GT(names[0], "extensions_backup_2025");
    EXPECT_FALSE(fs::exists(kBackups / "extensions_backup_20250101_000000.json"));

    RansomwareUpdater keep_all(provider, UpdaterSettings::parse(config(Json{{"backup_keep", 0}})), kBackups);
    serve(feed({"a", "b", "c", "d"}));
    clock->advance_seconds(1);
    ASSERT_TRUE(keep_all.update_extensions());
    // The two kept backups, the new one and notes.txt make 4; with the limit at 0 nothing is
    // removed.
    EXPECT_EQ(backups().size(), 4u);
}


TEST_F(UpdaterDb, CountsAndStatus) {
    RansomwareUpdater u(provider, UpdaterSettings::parse(parse_json(R"({"enabled": false, "check_interval_minutes": 2.5})")), kBackups);
    // Besides the two usual sources there is an "imported" row, which belongs to neither count but
    // has to be part of the total: 2 remote, 1 manual, 4 in all.
    db.query("INSERT INTO velmar_extensions (extension, source, description, created_at) VALUES "
             "('*.lock', 'manual', 'hand', '2026-01-02 03:04:05.5'),"
             "('*.LOCKED', 'remote', NULL, '2026-01-02 03:04:06'),"
             "('*.enc', 'remote', 'feed', '2026-01-02 03:04:07'),"
             "('*.x_y', 'imported', NULL, '2026-01-02 03:04:08')");
    EXPECT_EQ(u.get_extensions_count(), 2);
    EXPECT_EQ(u.get_manual_extensions_count(), 1);
    EXPECT_EQ(u.get_total_extensions_count(), 4);

    Map status = u.get_status();
    Strings keys;
    for (const auto& [k, v] : status) keys.push_back(k);
    // Compared as a list, so the order of the keys is fixed along with their names.
    EXPECT_EQ(keys, (Strings{"auto_update_enabled", "last_update", "check_interval_minutes", "consecutive_failures",
                             "thread_running", "extension_counts", "total_extensions"}));
    EXPECT_EQ(status.get("auto_update_enabled"), Value(false));
    EXPECT_EQ(status.get("check_interval_minutes"), Value(2.5));
    EXPECT_EQ(status.get("consecutive_failures"), Value(0));
    // Grouped by the source values found in the table, so "imported" gets an entry of its own
    // without being known beforehand.
    const Map& counts = status.get("extension_counts").as_map();
    EXPECT_EQ(counts.size(), 3u);
    EXPECT_EQ(counts.get("remote"), Value(2));
    EXPECT_EQ(counts.get("manual"), Value(1));
    EXPECT_EQ(counts.get("imported"), Value(1));
    EXPECT_EQ(status.get("total_extensions"), Value(4));
}

TEST_F(UpdaterDb, AttachedCacheIsReloadedAfterEveryMerge) {
    FakeCache cache;
    RansomwareUpdater u(provider, UpdaterSettings::parse(config(Json{{"backup_before_update", false}})), kBackups, &cache);
    // Added straight to the catalogue, which doesn't touch the cache: the size before the first
    // merge is still 0. The reload then finds this manual row and the two remote ones, hence 0 →
    // 3.
    ASSERT_TRUE(catalogue().add("*.lock"));
    serve(feed({"a", "b"}));
    ASSERT_TRUE(u.update_extensions());
    EXPECT_TRUE(logs.contains("RA", log::INFO, "🔄 Cache reloaded: 0 → 3 extensions"));
    EXPECT_EQ(cache.ransomware_cache_size(), 3u);
    serve(feed({"a", "b", "c"}));
    ASSERT_TRUE(u.update_extensions());
    EXPECT_TRUE(logs.contains("RA", log::INFO, "🔄 Cache reloaded: 3 → 4 extensions"));
    // One reload for each of the two merges, and none for the direct add.
    EXPECT_EQ(cache.reloads.load(), 2);
}

// Stops its database server, so it gets a cluster of its own.
class UpdaterDbOwnCluster : public UpdaterDb {
protected:
    UpdaterDbOwnCluster() : UpdaterDb(test::Cluster::own) {}
};

TEST_F(UpdaterDbOwnCluster, DatabaseUnreachable) {
    // Built while the server is still up, so the failures below come from later calls and not from
    // construction.
    RansomwareUpdater u(provider, UpdaterSettings::parse(config()), kBackups);
    db.stop_server();
    // Starts the server again when the test body is left by any path, also after an exception, and
    // before the fixture's own clean-up runs.
    struct Restart {
        const test::TestDatabase& db;
        ~Restart() { db.start_server(); }
    } restart{db};

    Map status = u.get_status();
    // On failure the status is reduced to a single error text; none of the usual keys are present,
    // so callers can't count on them.
    EXPECT_EQ(status.size(), 1u);
    EXPECT_TRUE(status.get("error").is_text());
    // The counts report 0 and log the error rather than throw, which means that a 0 alone doesn't
    // tell an empty table from an unreachable one.
    EXPECT_EQ(u.get_extensions_count(), 0);
    EXPECT_EQ(u.get_total_extensions_count(), 0);

    for (const char* prefix : {"❌ Error getting status: ", "❌ Error getting extensions count: ",
                               "❌ Error getting total extensions count: "}) {
        bool seen = false;
        for (const auto& r : logs.records_of("RA")) seen |= r.level == log::ERROR && starts_with(r.message, prefix);
        EXPECT_TRUE(seen) << prefix;
    }

    // A cycle whose feed arrives but whose database is gone: counts read 0, the merge fails, and
    // so does the cycle, without a success line.
    serve(feed({"a"}));
    // Clears the errors logged by the direct calls above, so those found below must come from the
    // cycle.
    logs.clear();
    EXPECT_FALSE(u.update_extensions());
    bool seen = false;
    // This error is logged on the way, but the cycle goes on: the merge's own error, looked for
    // next, is what makes it fail.
    for (const auto& r : logs.records_of("RA")) seen |= r.level == log::ERROR && starts_with(r.message, "❌ Error getting latest extension: ");
    EXPECT_TRUE(seen);
    seen = false;
    for (const auto& r : logs.records_of("RA")) seen |= r.level == log::ERROR && starts_with(r.message, "❌ Database update error: ");
    EXPECT_TRUE(seen);
    EXPECT_FALSE(logs.contains("RA", log::INFO, "✅ Update completed: 0 new extensions added"));
}

}  // namespace
}  // namespace qv
