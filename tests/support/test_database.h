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

class TestDatabase {
public:
    TestDatabase();   // creates a database from the template
    ~TestDatabase();  // drops it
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

private:
    std::string name_;
};

// Stops and starts the whole test cluster (same port), for tests of lost server connections.
void stop_server();
void start_server();

}  // namespace qv::test
