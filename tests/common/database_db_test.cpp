// The database manager against the throwaway PostgreSQL: pool and lend, statement runners and
// value conversions, batch insert, watermark, single inserts, health check, close.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "quorvelmar/clock.h"
#include "dashboard_stats.h"
#include "quorvelmar/database.h"
#include "quorvelmar/logging.h"
#include "quorvelmar/schema_migrations.h"
#include "quorvelmar/time_format.h"
#include "support/test_database.h"

namespace qv {
namespace {

using ::testing::HasSubstr;

// Microseconds since the Unix epoch. Rows dated from here lie years behind the server's clock, so
// they stay out of the one-hour window of the health check unless a test gives them a newer time.
constexpr std::int64_t kBase = 1'709'280'000'000'000LL;  // 2024-03-01T08:00:00Z
// One hour in microseconds, to be added to kBase or to now_utc().micros. The value does not fit in
// 32 bits, hence the 64-bit type.
constexpr std::int64_t kHour = 3'600'000'000LL;

// Collects the records of logger DB for one test.
class LogCapture {
public:
    // The sink is attached for the life of this object, so a test sees what was logged after the
    // capture was built. Tests that count lines therefore build it just before the call under
    // test.
    LogCapture() : out_(std::make_shared<Sink>()) { log::add_output(out_); }
    // Detaching in the destructor also covers a failed ASSERT, which returns early, and an
    // exception, so a sink does not go on collecting during the next case.
    ~LogCapture() { log::remove_output(out_); }

    // Matches the level exactly: a call for INFO leaves out warnings and errors. The result is a
    // copy made under the lock, so the caller can index it while other threads go on logging.
    std::vector<std::string> lines(int level) const {
        std::lock_guard lock(out_->mutex);
        std::vector<std::string> result;
        for (const auto& r : out_->records)
            if (r.logger == "DB" && r.level == level) result.push_back(r.message);
        return result;
    }
    // Takes the DB records of whatever level, for the test that expects complete silence and not
    // just the absence of errors.
    std::vector<std::string> all() const {
        std::lock_guard lock(out_->mutex);
        std::vector<std::string> result;
        for (const auto& r : out_->records)
            if (r.logger == "DB") result.push_back(r.message);
        return result;
    }

private:
    // Holds the records behind a mutex which the writer and both readers take, since a record may
    // be written from a thread other than the test's, such as the one started with std::async
    // below.
    struct Sink : log::Output {
        Sink() : Output(log::DEBUG) {}
        void write(const log::Record& r) override {
            std::lock_guard lock(mutex);
            records.push_back(r);
        }
        mutable std::mutex mutex;
        std::vector<log::Record> records;
    };
    std::shared_ptr<Sink> out_;
};

// Builds a record with six columns filled. The tests add or erase keys to get nulls, wrong types
// or odd columns. raw_event_data is given as JSON text and not as a Map, so it can be compared
// letter by letter after storage.
Map event(const std::string& uid, const std::string& source, std::int64_t micros) {
    Map m;
    m.set("unique_id", uid);
    m.set("time_created", Instant{micros});
    m.set("event_id", 4663);
    m.set("source_system", source);
    m.set("object_name", "(vol1);/dept/a.docx");
    m.set("raw_event_data", R"({"event_id": "4663"})");
    return m;
}

// The ids are the prefix plus the index, and the times rise by one microsecond: events(3, "w")
// gives w0 to w2, the newest at kBase + 2. The same arguments give the same keys and times again,
// which the duplicate tests depend on when they resubmit a batch.
std::vector<Map> events(int n, const std::string& prefix, const std::string& source = "filer-a") {
    std::vector<Map> out;
    for (int i = 0; i < n; ++i) out.push_back(event(prefix + std::to_string(i), source, kBase + i));
    return out;
}

// The order of the members matters. tdb comes first because db is built from its config, and since
// members are destroyed in reverse, the manager lets go of its connections before the database
// object goes away.
class DatabaseTest : public ::testing::Test {
protected:
    test::TestDatabase tdb;
    QuorVelmarDB db{qv::DatabaseSettings::parse(tdb.config())};
};

// ---- construction -----------------------------------------------------------------------------

TEST(DatabaseConstruction, FirstMissingKeyIsNamed) {
    test::TestDatabase tdb;
    // drop lists the keys removed from the database section, and named is the one the error has to
    // mention.
    struct Case {
        std::vector<std::string> drop;
        std::string named;
    };
    // The cases with several keys gone fix the order of the checks: without user and password the
    // message names user, and without host, port and database it names host.
    for (const Case& c : {Case{{"password"}, "password"}, Case{{"user", "password"}, "user"},
                          Case{{"host", "port", "database"}, "host"}, Case{{"database"}, "database"}}) {
        Json config = tdb.config();
        for (const auto& k : c.drop) config["database"].erase(k);
        // Built anew for each case, so the count of one error line below covers this construction
        // alone.
        LogCapture log;
        try {
            QuorVelmarDB db(qv::DatabaseSettings::parse(config));
            // ADD_FAILURE records the failure and lets the loop go on, so one wrong case does not
            // hide the others.
            ADD_FAILURE() << "constructed without " << c.named;
        } catch (const DatabaseError& e) {
            EXPECT_THAT(e.what(), HasSubstr("'" + c.named + "'"));
            ASSERT_EQ(log.lines(log::ERROR).size(), 1u);
            EXPECT_EQ(log.lines(log::ERROR)[0], std::string("Failed to initialize connection pool: ") + e.what());
        }
    }
    // With no database section at all the failure still has to be a DatabaseError, not an
    // exception of the JSON library.
    LogCapture log;
    EXPECT_THROW(QuorVelmarDB db(qv::DatabaseSettings::parse(Json::object())), DatabaseError);
}

TEST(DatabaseConstruction, ReadyLineAndRefusedLogin) {
    test::TestDatabase tdb;
    {
        LogCapture log;
        Json config = tdb.config();
        config["database"]["port"] = std::stoi(test::pg_settings().port);  // integer port serves too
        QuorVelmarDB db(qv::DatabaseSettings::parse(config));
        // Comparing the whole vector also proves that construction logs no second INFO line.
        EXPECT_EQ(log.lines(log::INFO), std::vector<std::string>{"🔗 QuorVelmar DB ready"});
    }
    // A fresh copy of the config, so the integer port set above is not carried over and the
    // password is the one difference from a working setup.
    Json config = tdb.config();
    config["database"]["password"] = "wrong";
    LogCapture log;
    // The bad login has to show while the manager is being built, not at the first borrow, so the
    // constructor must really open a connection. The text checked below comes from the server,
    // which means the test cluster has to ask for passwords.
    EXPECT_THROW(QuorVelmarDB db(qv::DatabaseSettings::parse(config)), DatabaseError);
    ASSERT_EQ(log.lines(log::ERROR).size(), 1u);
    EXPECT_THAT(log.lines(log::ERROR)[0], HasSubstr("Failed to initialize connection pool: "));
    EXPECT_THAT(log.lines(log::ERROR)[0], HasSubstr("password authentication failed"));
}

// ---- scoped lend --------------------------------------------------------------------------------

TEST_F(DatabaseTest, LeaseRollsBackWhatWasNotCommitted) {
    {
        // The commit covers what ran before it. The second insert opens a new transaction on the
        // same connection, and that one is still open when the lease goes out of scope, so it must
        // be rolled back.
        ConnectionLease lease = db.get_connection();
        lease->execute("INSERT INTO velmar_system_logs (message) VALUES ($1)", {"kept"});
        lease->commit();
        lease->execute("INSERT INTO velmar_system_logs (message) VALUES ($1)", {"left open"});
    }
    // Here the lease is destroyed by stack unwinding and not by a normal scope end. The rollback
    // has to happen on this path too, and the borrower's own exception must come through
    // unchanged.
    try {
        ConnectionLease lease = db.get_connection();
        lease->execute("INSERT INTO velmar_system_logs (message) VALUES ($1)", {"scope failed"});
        throw std::runtime_error("borrower failed");
    } catch (const std::runtime_error&) {
    }
    // Read through the test database's own connection, which sees committed rows alone. Either of
    // the other two messages showing up would mean that returning a lease commits.
    EXPECT_EQ(tdb.query("SELECT message FROM velmar_system_logs"), (std::vector<test::SqlRow>{{"kept"}}));
    // The returned connections carry no transaction: a fresh lend sees an idle session.
    for (int i = 0; i < 3; ++i) {
        ConnectionLease lease = db.get_connection();
        EXPECT_EQ(lease->query("SELECT count(*) AS n FROM velmar_system_logs")[0].get("n"), Value(1));
    }
}

// pg_backend_pid() names the server process behind a session, so different pids prove that the
// leases do not share a connection, and with it a transaction.
TEST_F(DatabaseTest, NestedLendsHoldDistinctConnections) {
    ConnectionLease outer = db.get_connection();
    Value outer_pid = outer->query("SELECT pg_backend_pid() AS pid")[0].get("pid");
    {
        ConnectionLease inner = db.get_connection();
        Value inner_pid = inner->query("SELECT pg_backend_pid() AS pid")[0].get("pid");
        EXPECT_NE(outer_pid, inner_pid);
        // The provider is a callable that lends from the same pool. Its lease is taken while outer
        // and inner are still out, so it must not hand out the connection that inner holds.
        auto provider = db.connection_provider();
        ConnectionLease third = provider();
        EXPECT_NE(third->query("SELECT pg_backend_pid() AS pid")[0].get("pid"), inner_pid);
    }
    // Moving a lease carries the borrowed session along: the same pid has to answer through the
    // new object.
    ConnectionLease moved = std::move(outer);
    EXPECT_EQ(moved->query("SELECT pg_backend_pid() AS pid")[0].get("pid"), outer_pid);
}

TEST_F(DatabaseTest, BorrowBeyondTenWaitsForAReturn) {
    std::vector<ConnectionLease> held;
    // Ten leases are held at once, and the ten distinct pids below show that the pool really
    // opened ten sessions before the limit is tested.
    for (int i = 0; i < 10; ++i) held.push_back(db.get_connection());
    std::set<std::int64_t> pids;
    for (auto& l : held) pids.insert(l->query("SELECT pg_backend_pid() AS pid")[0].get("pid").as_int());
    EXPECT_EQ(pids.size(), 10u);

    // The borrow blocks, so it needs a thread of its own. Without std::launch::async the call
    // could be deferred, and wait_for would then report deferred instead of timeout.
    auto eleventh = std::async(std::launch::async, [&] {
        ConnectionLease l = db.get_connection();
        return l->query("SELECT 1 AS one")[0].get("one");
    });
    // Still waiting after 300 ms means that the borrow neither failed nor opened an eleventh
    // connection.
    EXPECT_EQ(eleventh.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // Destroying one lease returns its connection, which has to wake the waiting thread. The ten
    // seconds below are just a generous upper bound; a working pool answers at once.
    held.pop_back();
    ASSERT_EQ(eleventh.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(eleventh.get(), Value(1));
}

// ---- statement runners and value conversions ----------------------------------------------------

TEST_F(DatabaseTest, ValuesRoundTripThroughParametersAndResults) {
    // The two times have different fractions, .123456 and .654321 seconds, so a loss of
    // microseconds or a mix-up of the two columns would show.
    const Instant t{kBase + 123'456};
    const LocalTime lt{kBase + 654'321};
    // Each element tests a rule of the array text form: a bare NULL is null while the quoted one
    // is text, commas and braces separate elements unless quoted, quotes and backslashes need
    // escaping, and an empty or space-padded text has to keep its form.
    const List tricky{Value("plain"), Value(), Value("NULL"), Value("a,b"), Value("{brace}"), Value("q\"uote"),
                      Value("back\\slash"), Value(""), Value(" spaced "), Value("é😀")};
    const std::string json = R"({"name": "Zoë 😀", "esc": "\u00e9", "n": [1, 2.5, null]})";
    // $4 is used twice with different casts. $5 to $8 and $10 carry no cast, so their type in the
    // result comes from how the parameter itself was sent: 42 as an integer, 9'000'000'000 as one
    // wider than 32 bits, 0.1 as a floating number.
    Rows rows = db.execute_query(
        "SELECT $1::timestamptz AS t, $2::timestamp AS lt, $3::text[] AS arr, $4::json AS j, $4::jsonb AS jb, "
        "$5 AS i, $6 AS big, $7 AS r, $8 AS b, $9::text AS nul, 2.50::numeric AS num, 7::int2 AS small, "
        "$10 AS txt, '{}'::text[] AS empty, ARRAY[[1,2],[3,4]] AS grid",
        {t, lt, tricky, json, 42, 9'000'000'000LL, 0.1, true, Value(), "O'Brien; DROP TABLE x"});
    ASSERT_EQ(rows.size(), 1u);
    const Map& r = rows[0];
    std::vector<std::string> labels;
    for (const auto& [k, v] : r) labels.push_back(k);
    // The labels have to come in the order of the select list, so a result row keeps its columns
    // in query order and does not sort them by name.
    EXPECT_EQ(labels, (std::vector<std::string>{"t", "lt", "arr", "j", "jb", "i", "big", "r", "b", "nul", "num", "small",
                                                "txt", "empty", "grid"}));
    EXPECT_EQ(r.get("t"), Value(t));
    EXPECT_EQ(r.get("lt"), Value(lt));
    EXPECT_EQ(r.get("arr"), Value(tricky));
    EXPECT_EQ(r.get("j"), Value(json));  // json keeps the text as written
    EXPECT_TRUE(r.get("jb").is_text());
    EXPECT_EQ(nlohmann::json::parse(r.get("jb").as_text()), nlohmann::json::parse(json));  // jsonb reorders members
    EXPECT_EQ(r.get("i"), Value(42));
    EXPECT_EQ(r.get("big"), Value(9'000'000'000LL));
    EXPECT_EQ(r.get("r"), Value(0.1));
    EXPECT_EQ(r.get("b"), Value(true));
    EXPECT_TRUE(r.get("nul").is_null());
    // A numeric is read back as a floating number, so the trailing zero of 2.50 is gone.
    EXPECT_EQ(r.get("num"), Value(2.5));
    EXPECT_EQ(r.get("small"), Value(7));
    EXPECT_EQ(r.get("txt"), Value("O'Brien; DROP TABLE x"));
    EXPECT_EQ(r.get("empty"), Value(List{}));
    // An array of two dimensions becomes a list of lists, one inner list per row of the grid.
    EXPECT_EQ(r.get("grid"), Value(List{Value(List{1, 2}), Value(List{3, 4})}));
}

TEST_F(DatabaseTest, InstantsReadBackInAnySessionZone) {
    // SET TIME ZONE acts on one session, so both statements have to go through the same lease.
    ConnectionLease lease = db.get_connection();
    lease->execute("SET TIME ZONE 'Asia/Kathmandu'");
    // The server writes the instant in the session's zone: 08:00:00.000007 UTC is shown as
    // 13:45:00.000007+05:45. Reading it back has to apply the offset with its minutes; taking the
    // hours alone would be 45 minutes off.
    Rows rows = lease->query("SELECT $1::timestamptz AS t, $1::timestamptz::text AS shown", {Instant{kBase + 7}});
    EXPECT_EQ(rows[0].get("t"), Value(Instant{kBase + 7}));
    EXPECT_THAT(rows[0].get("shown").as_text(), HasSubstr("+05:45"));
}

TEST_F(DatabaseTest, ExecuteQueryNeverCommitsAndLogsFailures) {
    // The insert runs and RETURNING yields an id, yet the row is gone afterwards because
    // execute_query does not commit. A statement that writes has to go through execute_insert to
    // last.
    Rows rows = db.execute_query("INSERT INTO velmar_system_logs (message) VALUES ($1) RETURNING id", {"gone"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].get("id").is_int());
    EXPECT_EQ(tdb.count("velmar_system_logs"), 0);

    LogCapture log;
    EXPECT_THROW(db.execute_query("SELECT * FROM no_such_table"), DatabaseError);
    ASSERT_EQ(log.lines(log::ERROR).size(), 1u);
    EXPECT_THAT(log.lines(log::ERROR)[0], HasSubstr("Query failed: "));
    EXPECT_THAT(log.lines(log::ERROR)[0], HasSubstr("no_such_table"));
}

TEST_F(DatabaseTest, ExecuteInsertReturnsFirstColumnElseRowCount) {
    // RETURNING names two columns, and the result is the first one of the row. Without RETURNING
    // the result is the number of rows affected, so the same call can mean an id or a count
    // depending on the SQL.
    Value id = db.execute_insert("INSERT INTO velmar_system_logs (message) VALUES ($1) RETURNING id, message", {"a"});
    ASSERT_TRUE(id.is_int());
    EXPECT_EQ(tdb.scalar("SELECT message FROM velmar_system_logs WHERE id = " + std::to_string(id.as_int())), "a");
    EXPECT_EQ(db.execute_insert("INSERT INTO velmar_system_logs (message) VALUES ($1)", {"b"}), Value(1));
    EXPECT_EQ(db.execute_insert("INSERT INTO velmar_system_logs (message) VALUES ($1), ($2)", {"c", "d"}), Value(2));
    // A statement that matches nothing gives 0, not null. The count of 4 below is then a, b, c and
    // d, which also shows that these calls were committed.
    EXPECT_EQ(db.execute_insert("DELETE FROM velmar_system_logs WHERE message = 'nothing'"), Value(0));
    EXPECT_EQ(tdb.count("velmar_system_logs"), 4);

    // Named parameters; a repeated name binds one value, %% is a literal percent.
    Map named{{"msg", "it's 100% \"quoted\""}, {"cat", "Core"}};
    // cat is used twice but given once. The %% in the SQL becomes a single percent, so details
    // reads Core 5%, while the percent sign inside the msg value stays as it is because values are
    // not part of the SQL text.
    EXPECT_EQ(db.execute_insert("INSERT INTO velmar_system_logs (message, category, details) "
                                "VALUES (%(msg)s, %(cat)s, %(cat)s || ' 5%%') RETURNING category",
                                named),
              Value("Core"));
    EXPECT_EQ(tdb.query("SELECT message, details FROM velmar_system_logs WHERE category = 'Core'"),
              (std::vector<test::SqlRow>{{"it's 100% \"quoted\"", "Core 5%"}}));

    LogCapture log;
    // One call fails for a name that the map does not hold, the other for a value the column's
    // type refuses. Both must give the same exception type and one log line with the same prefix.
    EXPECT_THROW(db.execute_insert("INSERT INTO velmar_system_logs (message) VALUES (%(missing)s)", Map{}), DatabaseError);
    EXPECT_THROW(db.execute_insert("INSERT INTO velmar_events (event_id) VALUES ($1)", {"not a number"}), DatabaseError);
    ASSERT_EQ(log.lines(log::ERROR).size(), 2u);
    for (const auto& line : log.lines(log::ERROR)) EXPECT_THAT(line, HasSubstr("Insert failed: "));
    EXPECT_EQ(tdb.count("velmar_events"), 0);
}

// ---- batch insert ----------------------------------------------------------------------------

// The batch insert and the watermark on both layouts of velmar_events: partitioned by time with
// the key (unique_id, time_created), as sql/schema.sql makes it, and one table with the key
// unique_id, as an installation before the partitioning migration has it. Records that repeat a
// key repeat its time too, as the reader's keys do (the key holds the time).
class EventTableTest : public ::testing::TestWithParam<std::string> {
protected:
    // The body runs after tdb and db are built, so the manager is already connected when the table
    // is replaced. The old layout comes from the first two entries of schema_migrations(), picked
    // by position: putting an entry before them would change what this fixture builds.
    EventTableTest() {
        if (GetParam() == "unpartitioned") {
            tdb.query("DROP TABLE velmar_events");
            tdb.query(schema_migrations()[0].sql);
            tdb.query(schema_migrations()[1].sql);
        }
    }
    bool partitioned() const { return GetParam() == "partitioned"; }

    test::TestDatabase tdb;
    QuorVelmarDB db{qv::DatabaseSettings::parse(tdb.config())};
};

// The last argument turns the parameter into the suffix of the test name, so a run shows
// /partitioned or /unpartitioned instead of an index. Such names may hold letters, digits and
// underscores alone.
INSTANTIATE_TEST_SUITE_P(Layouts, EventTableTest, ::testing::Values("partitioned", "unpartitioned"),
                         [](const auto& info) { return info.param; });

TEST_P(EventTableTest, BatchOf501IsTwoChunksUnderOneCommit) {
    std::vector<Map> data = events(501, "e");
    // The last record (alone in the second chunk) repeats the first one's key: skipped, not counted.
    data.back().set("unique_id", "e0");
    // The time has to be repeated as well: in the partitioned layout the key is id plus time, and
    // e0 with the time kBase + 500 would count as a new row.
    data.back().set("time_created", Instant{kBase});
    data.back().set("source_system", "the duplicate");
    LogCapture log;
    EXPECT_EQ(db.TEST_execute_batch_insert("velmar_events", data), 500);
    // The log line gives the rows stored, 500, not the 501 submitted, and there is one line for
    // the call, not one per chunk.
    EXPECT_EQ(log.lines(log::INFO), std::vector<std::string>{"💾 DB: +500 rows"});
    EXPECT_EQ(tdb.count("velmar_events"), 500);
    // Every row was written by the same transaction, and the first copy of e0 won.
    EXPECT_EQ(tdb.scalar("SELECT count(DISTINCT xmin::text) FROM velmar_events"), "1");
    EXPECT_EQ(tdb.scalar("SELECT time_created = '2024-03-01T08:00:00Z' FROM velmar_events WHERE unique_id = 'e0'"), "t");
    EXPECT_EQ(tdb.scalar("SELECT source_system FROM velmar_events WHERE unique_id = 'e0'"), "filer-a");
    // ids follow the input order
    EXPECT_EQ(tdb.scalar("SELECT bool_and(ok) FROM (SELECT unique_id = 'e' || (row_number() OVER (ORDER BY id) - 1) AS ok "
                         "FROM velmar_events) s"),
              "t");
}

TEST_P(EventTableTest, BatchSkipsStoredDuplicatesAndKeepsTheRest) {
    ASSERT_EQ(db.TEST_execute_batch_insert("velmar_events", events(3, "d")), 3);
    // d0 to d2 have the same ids and times as the stored rows, so just d3 and d4 are new.
    std::vector<Map> again = events(5, "d");
    // A stored row wins over a later copy with other contents: the conflict rule skips and does
    // not update.
    again[1].set("source_system", "changed");
    EXPECT_EQ(db.TEST_execute_batch_insert("velmar_events", again), 2);  // the rows inserted, not those submitted
    EXPECT_EQ(tdb.count("velmar_events"), 5);
    EXPECT_EQ(tdb.scalar("SELECT count(*) FROM velmar_events WHERE source_system = 'changed'"), "0");
}

TEST_P(EventTableTest, FailureInSecondChunkStoresNothing) {
    std::vector<Map> data = events(600, "f");
    // With chunks of 500, index 550 lies in the second one. The first chunk has been sent without
    // error by then, so the empty table below proves that it was undone too.
    data[550].set("event_id", "not a number");
    LogCapture log;
    EXPECT_THROW(db.TEST_execute_batch_insert("velmar_events", data), DatabaseError);
    EXPECT_EQ(tdb.count("velmar_events"), 0);
    ASSERT_EQ(log.lines(log::ERROR).size(), 1u);
    EXPECT_THAT(log.lines(log::ERROR)[0], HasSubstr("Batch insert failed: "));
    // No row count may be logged for a call that was rolled back.
    EXPECT_TRUE(log.lines(log::INFO).empty());
    // The connection went back clean and the manager goes on.
    EXPECT_EQ(db.TEST_execute_batch_insert("velmar_events", events(2, "g")), 2);
    EXPECT_EQ(tdb.count("velmar_events"), 2);
}

TEST_P(EventTableTest, BatchWritesTheUnionOfKeys) {
    // The three records end up with different sets of keys. The columns written are the union over
    // the whole call, and a record that lacks one gets null there.
    std::vector<Map> data = events(3, "k");
    data[1].set("ransomware_pattern", "*.locked");
    data[1].set("result", "RANSOMWARE");
    data[2].erase("object_name");
    // An IPv6 address with a zone holds a percent sign, which must reach the column as plain text
    // and not be read as a placeholder.
    data[2].set("user_ip", "fe80::1%eth0");
    data[2].set("file_size", 5'000'000'000LL);
    // The JSON holds a backslash followed by t and n, two characters each. COPY's text form gives
    // those pairs a meaning of its own, so the backslash has to be escaped or the JSON would
    // receive a real tab and newline.
    data[2].set("raw_event_data", "{\"x\": \"tab\\there\", \"nl\": \"a\\nb\"}");
    // This value holds a real newline and a real tab, the row and column separators of COPY's text
    // form, besides a plain backslash.
    data[0].set("object_name", "line\nbreak\ttab\\slash");
    // The chunk size of 2 puts k2 into a chunk of its own. The column user_ip occurs there alone,
    // yet k0 and k1 must still go in, so the union cannot be taken chunk by chunk.
    EXPECT_EQ(db.TEST_execute_batch_insert("velmar_events", data, 2), 3);
    auto rows = tdb.query(
        "SELECT unique_id, ransomware_pattern, result, object_name, user_ip, file_size, raw_event_data::text "
        "FROM velmar_events ORDER BY unique_id");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (test::SqlRow{"k0", std::nullopt, std::nullopt, "line\nbreak\ttab\\slash", std::nullopt,
                                     std::nullopt, R"({"event_id": "4663"})"}));
    EXPECT_EQ(rows[1], (test::SqlRow{"k1", "*.locked", "RANSOMWARE", "(vol1);/dept/a.docx", std::nullopt, std::nullopt,
                                     R"({"event_id": "4663"})"}));
    EXPECT_EQ(rows[2], (test::SqlRow{"k2", std::nullopt, std::nullopt, std::nullopt, "fe80::1%eth0", "5000000000",
                                     "{\"x\": \"tab\\there\", \"nl\": \"a\\nb\"}"}));
}

// A key repeated anywhere in the call, or already stored, sends the whole call through the
// conflict rule; the result is as if no shortcut existed.
TEST_P(EventTableTest, BatchWithADuplicateMidChunkSkipsItAndKeepsTheRest) {
    struct Case {
        const char* name;
        bool stored_before;  // m700's key is stored before the call, else it repeats m650 within the call
    };
    for (const Case& c : {Case{"within the call", false}, Case{"already stored", true}}) {
        SCOPED_TRACE(c.name);
        // The cases share one table, and both use ids with the prefix m, so rows left from the
        // first would turn the second call's records into duplicates.
        tdb.query("TRUNCATE velmar_events RESTART IDENTITY");
        if (c.stored_before) {
            ASSERT_EQ(db.TEST_execute_batch_insert("velmar_events", {event("old", "before", kBase)}), 1);
        }
        // 1200 records make chunks of 500, 500 and 200. The duplicate at index 700 sits in the
        // middle one, with a full chunk before it and a partial one after it.
        std::vector<Map> data = events(1200, "m");
        data[700].set("unique_id", c.stored_before ? "old" : "m650");
        // Has to equal the time of the row it collides with: kBase for the stored one, kBase + 650
        // for m650. With another time the partitioned key would differ and no duplicate would
        // arise.
        data[700].set("time_created", Instant{c.stored_before ? kBase : kBase + 650});
        data[700].set("source_system", "the duplicate");
        LogCapture log;
        EXPECT_EQ(db.TEST_execute_batch_insert("velmar_events", data), 1199);  // the duplicate is never counted
        EXPECT_EQ(log.lines(log::INFO), std::vector<std::string>{"💾 DB: +1199 rows"});
        EXPECT_TRUE(log.lines(log::ERROR).empty());
        // Both cases insert 1199 rows; in the second the row old, stored before, makes it 1200.
        EXPECT_EQ(tdb.count("velmar_events"), 1200 - (c.stored_before ? 0 : 1));
        EXPECT_EQ(tdb.scalar("SELECT count(*) FROM velmar_events WHERE source_system = 'the duplicate'"), "0");
        EXPECT_EQ(tdb.scalar("SELECT count(*) FROM velmar_events WHERE unique_id LIKE 'm%'"), "1199");
        // One value of xmin, the id of the writing transaction, shows that the move to the
        // conflict rule left no rows behind from a separate commit.
        EXPECT_EQ(tdb.scalar("SELECT count(DISTINCT xmin::text) FROM velmar_events WHERE unique_id LIKE 'm%'"), "1");
        // ids follow the input order
        EXPECT_EQ(tdb.scalar("SELECT bool_and(n < m) FROM (SELECT substr(unique_id, 2)::int AS n, "
                             "lead(substr(unique_id, 2)::int) OVER (ORDER BY id) AS m "
                             "FROM velmar_events WHERE unique_id LIKE 'm%') s WHERE m IS NOT NULL"),
                  "t");
    }
}

// A unique violation that the conflict rule does not cover (here the primary key) still fails the
// whole call.
TEST_P(EventTableTest, BatchFailsOnAViolationOutsideTheConflictRule) {
    // The partitioned table's id is no key of its own: a unique index of the test's stands for one.
    if (partitioned()) tdb.query("CREATE UNIQUE INDEX ON velmar_events (id, time_created)");
    ASSERT_EQ(db.TEST_execute_batch_insert("velmar_events", {event("p0", "s", kBase)}), 1);
    const std::string id = *tdb.scalar("SELECT id FROM velmar_events");
    std::vector<Map> data = events(3, "p", "t");
    // events() would name the first record p0 and date it kBase, which is the key already stored.
    // The new name keeps the conflict rule out of this test, so that the id alone causes the
    // failure.
    data[0].set("unique_id", "fresh");
    // Every record carries an id (else the union of keys writes null ids); the last repeats the stored one.
    data[0].set("id", std::stoll(id) + 100);
    data[1].set("id", std::stoll(id) + 101);
    data[2].set("id", std::stoll(id));
    // The index made for the partitioned layout covers id and time together, so the time must
    // match p0's too. The unique_id stays p2, which is new, so the conflict rule has nothing to
    // skip.
    data[2].set("time_created", Instant{kBase});
    LogCapture log;
    EXPECT_THROW(db.TEST_execute_batch_insert("velmar_events", data), DatabaseError);
    ASSERT_EQ(log.lines(log::ERROR).size(), 1u);
    EXPECT_THAT(log.lines(log::ERROR)[0], HasSubstr("Batch insert failed: "));
    EXPECT_THAT(log.lines(log::ERROR)[0], HasSubstr("duplicate key"));
    // Just p0 is left: the two good records of the failed call were rolled back with the bad one.
    EXPECT_EQ(tdb.count("velmar_events"), 1);
}

// Every kind of value reads back the same whether the call was stored by COPY straight into the
// table or, after a duplicate, through the staging table, and in either COPY format (a text[]
// column has no binary form here, so that table goes as text): texts with COPY's special
// characters, null and "NULL", arrays with null elements, instants with micros, local times,
// JSON, booleans, numbers.
TEST_P(EventTableTest, BatchStoresAwkwardValuesExactlyOnEitherPath) {
  // The tags column decides the COPY format, so the two rounds run the same checks with it and
  // without it.
  for (const bool with_array : {true, false}) {
    SCOPED_TRACE(with_array ? "text COPY" : "binary COPY");
    tdb.query("DROP TABLE IF EXISTS awkward");
    tdb.query(std::string("CREATE TABLE awkward (id bigint GENERATED BY DEFAULT AS IDENTITY, unique_id text UNIQUE, txt text, "
              "flag boolean, num bigint, real double precision, at timestamptz, local timestamp, ") +
              (with_array ? "tags text[], " : "") + "doc json)");
    // Several of these mean something in COPY's text form: \N marks a null and \. the end of the
    // data, while a trailing backslash would swallow the separator after it. The empty text and
    // NULL as text must stay different from the real null in the list.
    const std::vector<Value> texts{Value("back\\slash"), Value("\\N"),        Value("\\."),       Value("tab\there"),
                                   Value("cr\r\nlf"),    Value(""),           Value("NULL"),      Value("é😀 ünï"),
                                   Value("trailing\\"),  Value("\\t not a tab"), Value(),        Value("\n"),
                                   Value("a\\\tb")};
    // Builds the record from the text at index i and varies the rest with it: flag alternates, and
    // num is a negative beyond 32 bits for every third record. The time steps by one second and
    // one microsecond, so a rounding of the fraction would show.
    auto record = [&](const std::string& uid, std::size_t i) {
        Map m;
        m.set("unique_id", uid);
        m.set("txt", texts[i]);
        m.set("flag", i % 2 == 0);
        m.set("num", i % 3 == 0 ? Value(-9'000'000'000LL) : Value(static_cast<long long>(i)));
        m.set("real", 0.1 * static_cast<double>(i) - 1e-7);
        m.set("at", Instant{kBase + static_cast<std::int64_t>(i) * 1'000'001});
        m.set("local", LocalTime{kBase + 654'321});
        if (with_array) m.set("tags", List{texts[i], Value(), Value("a,b \"c\" {d}"), Value("x\ty\\z")});
        // Odd records give the document as a Map, which has to be turned into JSON on the way in;
        // even ones give finished JSON text, whose escapes must arrive unchanged.
        if (i % 2) m.set("doc", Map{{"k", texts[i]}, {"n", Value(static_cast<long long>(i))}});
        else m.set("doc", R"({"path": "C:\\dir\tname", "nl": "a\nb", "u": "\u00e9"})");
        return m;
    };
    // Both lists hold the same values under different ids, so the two storage paths can be
    // compared value for value.
    std::vector<Map> copied, fallback;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string n = std::to_string(i);
        copied.push_back(record(std::string("c").append(n), i));
        fallback.push_back(record(std::string("f").append(n), i));
    }
    fallback.push_back(record("c0", 1));  // stored already: this call takes the statement path
    // No id repeats in this call, so it takes the direct path. It has to come before the other
    // call, which needs c0 to be stored.
    ASSERT_EQ(db.TEST_execute_batch_insert("awkward", copied), static_cast<long>(texts.size()));
    ASSERT_EQ(db.TEST_execute_batch_insert("awkward", fallback), static_cast<long>(texts.size()));  // c0 not again

    Rows rows = db.execute_query(std::string("SELECT unique_id, txt, flag, num, real, at, local, ") +
                                 (with_array ? "tags, " : "") + "doc FROM awkward ORDER BY id");
    ASSERT_EQ(rows.size(), 2 * texts.size());
    for (std::size_t n = 0; n < rows.size(); ++n) {
        const std::size_t i = n % texts.size();
        // By id, the first 13 rows come from the direct call and the next 13 from the fallback,
        // each in input order, so row 14 (index 13) is compared with fallback[0].
        const Map expected = n < texts.size() ? copied[i] : fallback[i];
        SCOPED_TRACE(expected.get("unique_id").as_text());
        const Map& got = rows[n];
        // In the round without the array neither side has a tags key, so that comparison relies on
        // get() giving equal results for an absent key.
        for (const char* column : {"unique_id", "txt", "flag", "num", "real", "at", "local", "tags"})
            EXPECT_EQ(got.get(column), expected.get(column)) << column;
        const Value& doc = expected.get("doc");
        // The json column keeps the text it was given. A document passed as a Map is therefore
        // compared with the manager's own JSON text for it, and one passed as text with that text.
        EXPECT_EQ(got.get("doc"), doc.is_text() ? doc : Value(to_json_text(to_json(doc))));
    }
  }
}

TEST_P(EventTableTest, EmptyBatchBorrowsNothing) {
    // Closing first makes the check strict: with an open pool a needless borrow would pass
    // unnoticed.
    db.close();
    LogCapture log;
    EXPECT_EQ(db.TEST_execute_batch_insert("velmar_events", {}), 0);  // a borrow would fail on the closed pool
    EXPECT_TRUE(log.all().empty());
}

TEST_P(EventTableTest, BatchOfKeylessRecordsFails) {
    LogCapture log;
    // Records without keys give an empty union and so no column to write. That is an error, unlike
    // the empty batch, which returns 0.
    EXPECT_THROW(db.TEST_execute_batch_insert("velmar_events", {Map{}, Map{}}), DatabaseError);
    EXPECT_EQ(log.lines(log::ERROR).size(), 1u);
}

TEST_P(EventTableTest, BatchQuotesTableAndColumnNames) {
    Map bad = event("q1", "s", kBase);
    // Column names come from the record's keys and cannot be bound as parameters, so they must be
    // quoted as identifiers. The quote inside this key has to be doubled; otherwise it would end
    // the name and the rest would run as SQL.
    bad.set("object_name\") VALUES (1); DROP TABLE velmar_events; --", "x");
    LogCapture log;
    EXPECT_THROW(db.TEST_execute_batch_insert("velmar_events", {bad}), DatabaseError);
    EXPECT_THROW(db.TEST_execute_batch_insert("velmar_events; DROP TABLE velmar_events", {event("q2", "s", kBase)}),
                 DatabaseError);
    EXPECT_EQ(tdb.count("velmar_events"), 0);  // still there, still empty
}

// ---- watermark ---------------------------------------------------------------------------------

TEST_P(EventTableTest, WatermarkIsNewestOfTheSource) {
    // The newest of w0 to w2 is kBase + 2. The row of filer-b is ten hours later, so the result is
    // wrong if the source filter is missing.
    std::vector<Map> data = events(3, "w", "filer-a");
    data.push_back(event("other", "filer-b", kBase + 10 * kHour));
    data.push_back(event("null-time", "filer-a", 0));
    // A row without a time is stored in both layouts, and the maximum must pass over it.
    data.back().set("time_created", Value());
    ASSERT_EQ(db.TEST_execute_batch_insert("velmar_events", data), 5);
    EXPECT_EQ(db.newest_event_time("filer-a"), Instant{kBase + 2});
    EXPECT_EQ(db.newest_event_time("filer-b"), Instant{kBase + 10 * kHour});
    EXPECT_EQ(db.newest_event_time("unknown"), std::nullopt);
    // The source name is bound as a value: this text is just a name that no row has.
    EXPECT_EQ(db.newest_event_time("filer-a' OR '1'='1"), std::nullopt);

    db.close();
    // An empty result means that the source has no rows yet, so a failed query has to throw;
    // otherwise a caller could not tell the two apart.
    EXPECT_THROW(db.newest_event_time("filer-a"), DatabaseError);
}

// The cycle's watermarks come from one statement: the same answers as one query per source.
TEST_P(EventTableTest, WatermarksOfAllSourcesFromOneQuery) {
    std::vector<Map> data = events(3, "w", "filer-a");
    data.push_back(event("other", "filer-b", kBase + 10 * kHour));
    // A filer's clock jump: more than a day ahead of the server, no watermark.
    data.push_back(event("ahead", "filer-b", now_utc().micros + 48 * kHour));
    // filer-c has no other row, so its answer is empty, while filer-b falls back to its older row
    // at kBase + 10 hours.
    data.push_back(event("only-ahead", "filer-c", now_utc().micros + 48 * kHour));
    ASSERT_EQ(db.TEST_execute_batch_insert("velmar_events", data), 6);
    const std::vector<std::string> names = {"filer-a", "filer-b", "filer-c", "unknown", "filer-a' OR '1'='1"};
    const auto newest = db.newest_event_times(names);
    // The result has an entry for each name asked, with an empty value for unknown ones, so
    // callers can use at() without checking first.
    ASSERT_EQ(newest.size(), names.size());
    for (const std::string& name : names) EXPECT_EQ(newest.at(name), db.newest_event_time(name)) << name;
    EXPECT_EQ(newest.at("filer-a"), Instant{kBase + 2});
    EXPECT_EQ(newest.at("filer-b"), Instant{kBase + 10 * kHour});
    EXPECT_EQ(newest.at("filer-c"), std::nullopt);
    EXPECT_EQ(newest.at("unknown"), std::nullopt);
    // No names give an empty map and no error.
    EXPECT_TRUE(db.newest_event_times({}).empty());
    db.close();
    EXPECT_THROW(db.newest_event_times(names), DatabaseError);
}

// The two hot reads run every cycle over a large table: both must be served by an index.
TEST_P(EventTableTest, WatermarkAndRecentWindowUseIndexes) {
    // A flushed commit lets VACUUM mark the pages all-visible at once (the test cluster commits
    // asynchronously), as autovacuum would have done by the time such a table exists. The rows lie
    // so that the window takes a few percent of a partition it cuts at any hour of the day.
    tdb.fill_events_around_windows(7, 50'000);
    tdb.query("VACUUM ANALYZE velmar_events");
    // VACUUM cannot mark pages all-visible while an older snapshot elsewhere holds the horizon back
    // (other tests share the cluster); the planner then prices the index-only scan higher.
    for (int i = 0; i < 40; ++i) {
        // One false partition makes bool_and false, so the loop waits until all of them are ready.
        // It gives up after 40 rounds of 250 ms, about ten seconds of waiting, and leaves the
        // verdict to the plan checks below.
        auto visible = tdb.query(
            "SELECT bool_and(relallvisible >= relpages) FROM pg_class WHERE relkind = 'r' AND relname LIKE 'velmar_events%'");
        if (visible.at(0).at(0) == std::optional<std::string>("t")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        tdb.query("VACUUM ANALYZE velmar_events");
    }
    // The plan is asked for through the manager, so parameters are bound the way its own queries
    // bind them. EXPLAIN returns one row per line of the plan, joined here for the matchers. The
    // statements are written out in this test, so a change to the manager's SQL has to be repeated
    // here to stay covered.
    auto plan = [&](const std::string& sql, const Params& params) {
        std::string text;
        for (const Map& row : db.execute_query("EXPLAIN " + sql, params)) text += row.get("QUERY PLAN").as_text() + "\n";
        return text;
    };
    const std::string watermark = plan("SELECT MAX(time_created) FROM velmar_events WHERE source_system = $1", {"filer-07"});
    // The table's index, or each partition's copy of it.
    EXPECT_THAT(watermark, ::testing::ContainsRegex("Index (Only )?Scan using velmar_events_[a-z0-9_]*source[a-z_]*time[a-z_]*_idx"))
        << watermark;
    // The subquery runs once per name and can take the newest entry from the end of the index,
    // where a GROUP BY would have to read all rows of the sources. The upper bound of 24 hours is
    // what keeps times from a jumped clock out.
    const std::string watermarks =
        plan("SELECT s.name, (SELECT MAX(e.time_created) FROM velmar_events e WHERE e.source_system = s.name "
             "AND e.time_created <= now() + interval '24 hours') AS last_time FROM unnest($1::text[]) AS s(name)",
             {Value(List{Value("filer-07"), Value("filer-08")})});
    EXPECT_THAT(watermarks, ::testing::ContainsRegex("Index (Only )?Scan using velmar_events_[a-z0-9_]*source[a-z_]*time[a-z_]*_idx"))
        << watermarks;
    const std::string window =
        plan("SELECT COUNT(*) FROM velmar_events WHERE time_created >= NOW() - INTERVAL '1 hour'", {});
    EXPECT_THAT(window, ::testing::ContainsRegex("velmar_events_([a-z0-9]+_)?time(_created)?_idx")) << window;
    // Finding the index name is not enough, since a plan over partitions can use it for one and
    // read another from end to end.
    EXPECT_EQ(tdb.rows_seq_scanned_unwanted(window, test::TestDatabase::window_rows_1h), 0) << window;
    const std::string stats_window = plan(
        "SELECT source_system, COUNT(*) FROM velmar_events WHERE time_created >= NOW() - $1 * INTERVAL '1 hour' "
        "GROUP BY source_system",
        {1});
    EXPECT_THAT(stats_window, ::testing::ContainsRegex("velmar_events_([a-z0-9]+_)?time(_created)?_idx")) << stats_window;
    EXPECT_EQ(tdb.rows_seq_scanned_unwanted(stats_window, test::TestDatabase::window_rows_1h), 0) << stats_window;
    const Value recent = db.health_check().get("recent_events");
    ASSERT_TRUE(recent.is_int());
    EXPECT_EQ(recent.as_int(),
              std::stol(*tdb.scalar(std::string("SELECT count(*) FROM velmar_events WHERE ") + test::TestDatabase::window_rows_1h)));
    // 500 is one percent of the 50'000 passed to the fill above, so the two numbers have to be
    // changed together.
    EXPECT_GE(recent.as_int(), 500) << "the last hour holds 1% of a day's rows";
}

// ---- single inserts ----------------------------------------------------------------------------

TEST_F(DatabaseTest, ThreatDetectionDefaults) {
    // The arrays, the raw data, the event id and the time are left out. They must be stored as
    // empty arrays, an empty JSON object, null and the current time.
    Value id = db.TEST_insert_threat_detection(Map{{"threat_type", "ransomware"}, {"severity", "critical"},
                                              {"confidence_score", 0.9}, {"source_system", "filer-a"}});
    ASSERT_TRUE(id.is_int());
    auto rows = tdb.query(
        "SELECT affected_files::text, affected_users::text, raw_detection_data::text, audit_event_id, confidence_score, "
        "detection_time > now() - interval '1 minute' FROM threat_detections WHERE id = " + std::to_string(id.as_int()));
    EXPECT_EQ(rows, (std::vector<test::SqlRow>{{"{}", "{}", "{}", std::nullopt, "0.9", "t"}}));

    // The comma inside a path must not split the element, and a null inside the list stays a null
    // element.
    Value id2 = db.TEST_insert_threat_detection(
        Map{{"threat_type", "suspicious_activity"},
            {"affected_files", List{Value("/a,b"), Value()}},
            {"affected_users", List{Value("bob")}},
            {"raw_detection_data", Map{{"pattern", "*.lock"}, {"event_id", Value()}}}});
    EXPECT_GT(id2.as_int(), id.as_int());
    // PostgreSQL arrays count from 1. Reading the two elements one by one tells a real null from
    // the text NULL. The JSON keeps the order of the keys and writes the null value out.
    EXPECT_EQ(tdb.query("SELECT affected_files[1], affected_files[2], affected_users::text, raw_detection_data::text "
                        "FROM threat_detections WHERE id = " + std::to_string(id2.as_int())),
              (std::vector<test::SqlRow>{{"/a,b", std::nullopt, "{bob}", R"({"pattern": "*.lock", "event_id": null})"}}));
}

TEST_F(DatabaseTest, SystemLogRowsAndFailureNeverRaises) {
    db.insert_system_log("INFO", "Core", "Service started");
    db.insert_system_log("WARNING", "Grafana", "down", std::string("timeout"));
    EXPECT_EQ(tdb.query("SELECT log_level, category, message, details, id IS NOT NULL, created_at IS NOT NULL "
                        "FROM velmar_system_logs ORDER BY id"),
              (std::vector<test::SqlRow>{{"INFO", "Core", "Service started", std::nullopt, "t", "t"},
                                         {"WARNING", "Grafana", "down", "timeout", "t", "t"}}));
    // With the pool closed the insert cannot succeed, which gives a certain failure for the check
    // that follows.
    db.close();
    LogCapture log;
    EXPECT_NO_THROW(db.insert_system_log("ERROR", "Core", "lost"));
    auto errors = log.lines(log::ERROR);
    // Two lines for one failure: the insert runner logs its own and throws, then insert_system_log
    // catches that, logs a second one and returns normally.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_THAT(errors[0], HasSubstr("Insert failed: "));
    EXPECT_THAT(errors[1], HasSubstr("Failed to insert system log: "));
}

// The catalogue's created_at is filled in the server's own zone whatever the program's zone, so
// every program on every host writes and reads it on one clock.
TEST(DatabaseTimeZone, CatalogueCreatedAtIsTheServersLocalTime) {
    test::TestDatabase tdb;
    const char* old = std::getenv("TZ");
    // Copied at once, because the pointer from getenv may stop being valid when setenv changes the
    // variable. The optional keeps an unset variable apart from an empty one.
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    // Both zones are off from UTC by a part of an hour, so a time written on the program's clock
    // would miss a server in a whole-hour zone by far more than the 60 seconds allowed below.
    for (const char* zone : {"Asia/Kathmandu", "America/St_Johns"}) {
        ::setenv("TZ", zone, 1);
        ::tzset();
        // Built after the zone was changed, so its connections are opened under the new setting.
        QuorVelmarDB db(qv::DatabaseSettings::parse(tdb.config()));
        // created_at is left out, so the column's default fills it; this is the value under test.
        db.execute_insert("INSERT INTO velmar_extensions (extension, source) VALUES ($1, 'manual')", {zone});
        Rows rows = db.execute_query("SELECT created_at FROM velmar_extensions WHERE extension = $1", {zone});
        ASSERT_EQ(rows.size(), 1u);
        ASSERT_TRUE(rows[0].get("created_at").is_local_time()) << to_display_string(rows[0].get("created_at"));
        // The test's own connection sets no zone: LOCALTIMESTAMP there is the server's local time.
        EXPECT_EQ(tdb.scalar(std::string("SELECT abs(extract(epoch FROM created_at - LOCALTIMESTAMP)) < 60 "
                                         "FROM velmar_extensions WHERE extension = '") + zone + "'"),
                  "t")
            << zone;
    }
    // The variable belongs to the whole process, so it is put back for the tests that run after
    // this one.
    if (saved) ::setenv("TZ", saved->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

// ---- health check and close ---------------------------------------------------------------------

TEST_F(DatabaseTest, HealthyReportsSizesRecentEventsAndIdleConnections) {
    std::vector<Map> data = events(4, "h");
    Instant now = now_utc();
    // Two of the four rows are moved into the last hour, 10 seconds and 30 minutes ago. The others
    // keep their date in 2024, so recent_events has to be 2.
    data[0].set("time_created", Instant{now.micros - 10'000'000});
    data[1].set("time_created", Instant{now.micros - kHour / 2});
    ASSERT_EQ(db.TEST_execute_batch_insert("velmar_events", data), 4);

    Map h = db.health_check();
    std::vector<std::string> keys;
    for (const auto& [k, v] : h) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "connection", "table_sizes", "recent_events", "pool_status"}));
    EXPECT_EQ(h.get("status"), Value("healthy"));
    EXPECT_EQ(h.get("connection"), Value("ok"));
    EXPECT_EQ(h.get("recent_events"), Value(2));
    // Two pooled connections, one lent to the check itself.
    EXPECT_EQ(h.get("pool_status"), Value(Map{{"total_connections", 10}, {"available_connections", 1}}));

    const List& sizes = h.get("table_sizes").as_list();
    std::set<std::string> tables;
    for (const Value& t : sizes) {
        // Each entry is a triple of schema, table and size, the size being text made for people,
        // such as 16 kB.
        ASSERT_EQ(t.as_list().size(), 3u);
        EXPECT_EQ(t.as_list()[0], Value("public"));
        tables.insert(t.as_list()[1].as_text());
        EXPECT_THAT(t.as_list()[2].as_text(), ::testing::MatchesRegex("[0-9]+ (bytes|kB|MB)"));
    }
    // The set has to match exactly, so a table added to the schema must be added here too.
    // Partitions of velmar_events must not appear as tables of their own.
    EXPECT_EQ(tables, (std::set<std::string>{"velmar_events", "threat_detections", "velmar_extensions", "velmar_system_logs",
                                            "velmar_schema_version", "velmar_source_files", "velmar_response_actions",
                                            "velmar_response_dismissals", "velmar_actor_baselines", "velmar_detection_state",
                                            "velmar_suppressions", "velmar_source_locks"}));
    EXPECT_EQ(sizes[0].as_list()[1], Value("velmar_events"));  // largest first

    {
        // Holding four at once makes the pool open more connections, which stay open when they
        // come back. The check borrows one of the four and so reports 3; with another one lent out
        // it reports 2.
        std::vector<ConnectionLease> held;
        for (int i = 0; i < 4; ++i) held.push_back(db.get_connection());
    }
    EXPECT_EQ(db.health_check().get("pool_status").as_map().get("available_connections"), Value(3));
    ConnectionLease one = db.get_connection();
    EXPECT_EQ(db.health_check().get("pool_status").as_map().get("available_connections"), Value(2));
}

TEST_F(DatabaseTest, AfterCloseEverythingFailsOrFallsBack) {
    LogCapture log;
    db.close();
    EXPECT_EQ(log.lines(log::INFO), std::vector<std::string>{"🔌 DB connections closed"});
    // health_check does not throw on a closed pool. It reports the failure in its result, which
    // then holds status and error alone, without the counts of the healthy form.
    Map h = db.health_check();
    EXPECT_EQ(h.get("status"), Value("unhealthy"));
    EXPECT_FALSE(h.get("error").as_text().empty());
    EXPECT_EQ(h.size(), 2u);
    EXPECT_THAT(log.lines(log::ERROR).back(), HasSubstr("Health check failed: "));
    EXPECT_THROW(db.execute_query("SELECT 1"), DatabaseError);
    EXPECT_THROW(db.get_connection(), DatabaseError);
    EXPECT_THROW(db.TEST_insert_threat_detection(Map{}), DatabaseError);
    // The dashboard statistics fall back to an empty result here, while the query, the borrow and
    // the threat insert above throw.
    EXPECT_TRUE(tools::dashboard_stats(db).empty());
    db.close();  // a second close is quiet
    EXPECT_EQ(log.lines(log::INFO).size(), 1u);
}

TEST_F(DatabaseTest, LeaseOutlivingCloseIsClosedOnReturn) {
    // close() leaves a connection that is still lent out working. As a local, the lease is
    // destroyed at the end of the test body, before the fixture's manager, so its return meets a
    // pool that is closed but still exists.
    ConnectionLease lease = db.get_connection();
    db.close();
    EXPECT_EQ(lease->query("SELECT 1 AS one")[0].get("one"), Value(1));
}

TEST(DatabaseFactory, CreateDatabaseBuildsAManager) {
    test::TestDatabase tdb;
    auto db = create_database(qv::DatabaseSettings::parse(tdb.config()));
    ASSERT_NE(db, nullptr);
    // A healthy answer needs a working connection, so this shows that the factory passed the
    // settings on.
    EXPECT_EQ(db->health_check().get("status"), Value("healthy"));
}

}  // namespace
}  // namespace qv
