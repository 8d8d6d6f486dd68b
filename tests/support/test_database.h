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

    // Stops and starts the server (same port); only for a database on a cluster of its own.
    void stop_server() const;
    void start_server() const;

private:
    PgSettings settings_;
    bool own_cluster_ = false;
    std::string name_;
};

}  // namespace qv::test
