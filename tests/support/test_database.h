#pragma once
// A fresh database per test fixture, cloned from the schema template of the throwaway cluster
// that scripts/test starts (settings in the QV_PG_* environment variables).

#include <optional>
#include <string>
#include <vector>

#include "quorvelmar/json.h"

namespace qv::test {

struct PgSettings {
    std::string host, port, user, password, template_db, cluster_dir;
};
// The cluster's settings; fails the calling test (throws) when scripts/test did not provide them.
const PgSettings& pg_settings();

using SqlRow = std::vector<std::optional<std::string>>;

// Where a TestDatabase lives: the cluster every test shares, or a cluster of its own, which a test
// may stop and start again without disturbing the tests that run beside it.
enum class Cluster { shared, own };

class TestDatabase {
public:
    explicit TestDatabase(Cluster cluster = Cluster::shared);  // creates a database from the template
    ~TestDatabase();                                           // drops it (and its own cluster)
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const std::string& name() const { return name_; }
    // {"database": {host, port, database, user, password}} for this database.
    Json config() const;
    Json database_section() const;
    // Runs SQL on a connection of its own (committed) and returns the rows as texts.
    std::vector<SqlRow> query(const std::string& sql) const;
    // First column of the first row, nullopt when none or NULL.
    std::optional<std::string> scalar(const std::string& sql) const;
    long count(const std::string& table) const;
    // The rows that an EXPLAIN `plan` reads by sequential scan without wanting them: in each table
    // it scans so, those not matching `wanted` (an SQL condition; empty: every row). A scan of a
    // table whose rows the query selects anyway (a partition wholly inside a recent window, as
    // today's is in the first hour after midnight) reads nothing an index would skip.
    long rows_seq_scanned_unwanted(const std::string& plan, const std::string& wanted = "") const;
    // The rows outside `wanted` in every table the plan reads, by whatever scan: whether a plan
    // over these tables could read rows beyond its window at all.
    long rows_unwanted_in_read_tables(const std::string& plan, const std::string& wanted) const;

    // Fills velmar_events for the plans of the recent windows (the last hour, the last two hours)
    // over `days` UTC days back from today, so that the share of a day partition a window takes
    // does not depend on the hour of the day. Around now(), with ten minutes clear of each bound
    // (room for the time until the plan): "r" rows within the last hour, "b" rows within the last
    // two hours but not the last one, "o" rows before both. Each UTC day holds `per_day` "o" rows
    // where it has room for them; the "b" rows are 2% of that beside them, and fill the day in
    // their place when it has none (the first two hours after midnight); 1% "r" rows in a day the
    // window reaches. A window thus takes a few percent of any day it cuts, or all of it, at any
    // hour. Rows lie in time order (as they arrive), unique_id <kind>_<day>_<n>, sources
    // filer-00..filer-19. Wanted rows of the windows: window_rows_1h / window_rows_2h.
    void fill_events_around_windows(int days, long per_day) const;
    static constexpr const char* window_rows_1h = "left(unique_id, 2) = 'r_'";
    static constexpr const char* window_rows_2h = "left(unique_id, 2) IN ('r_', 'b_')";

    // Stops and starts the server (same port); only for a database on a cluster of its own.
    void stop_server() const;
    void start_server() const;

private:
    PgSettings settings_;
    bool own_cluster_ = false;
    std::string name_;
};

}  // namespace qv::test
