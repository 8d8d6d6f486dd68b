#pragma once
// Versions of the database schema. The migrations of sql/migrations/NNNN_name.sql are built into
// the programs; velmar_schema_version records the ones a database has taken (the highest is its
// version). sql/schema.sql is the same schema for a fresh installation, at the newest version.
//
//  - migrate_schema (the operator's `catalogue migrate`) applies what a database lacks, each
//    migration in one transaction with its version row, under a transaction-scoped advisory lock
//    so that two runs at once apply each migration once. Idempotent; refuses a database newer than
//    the program.
//  - check_schema_at_startup (the collector and the core, once the database is open) refuses a
//    database older than the program needs, naming `catalogue migrate`; a database without the
//    version table (made before versions, or by hand) is used as it is, with one WARNING.
//  - table_columns tells which columns a table has, so that a program writes the columns of newer
//    migrations only where they exist.

#include <stdexcept>
#include <string>
#include <vector>

#include <functional>

#include "quorvelmar/database.h"
#include "quorvelmar/logging.h"

namespace qv {

struct Migration {
    int version;
    std::string name;  // "initial", from 0001_initial.sql
    std::string sql;
};

// The built-in migrations in version order (1, 2, ... without gaps).
const std::vector<Migration>& schema_migrations();
// The version this program needs and writes: the newest built-in migration.
int required_schema_version();

// A database the program must not use (too old or too new), or a migration that failed.
class SchemaError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct SchemaState {
    bool tracked = false;  // velmar_schema_version exists
    int version = 0;       // highest recorded version (0 when none or untracked)
};

SchemaState read_schema_state(Connection& conn);

struct MigrationReport {
    int from_version = 0;
    int to_version = 0;
    std::vector<const Migration*> applied;  // in the order applied; empty when up to date
};

// Throws SchemaError when the database records a version above required_schema_version(), or
// when a migration fails (its transaction rolled back; the earlier ones stay); DatabaseError when
// no connection can be lent.
// `moved`, when given, is called after each batch of events moved into the partitioned table
// (0003) with the events moved so far and the number there were to move at the start.
MigrationReport migrate_schema(QuorVelmarDB& db, const std::function<void(long moved, long total)>& moved = {});

// Throws SchemaError (message names `catalogue migrate`) when the recorded version is older than
// required_schema_version(); logs one WARNING on `logger` when the database has no version table.
// A newer database is used as it is (migrations only add).
void check_schema_at_startup(QuorVelmarDB& db, const log::Logger& logger);

// The columns of `table` (schema-qualified or on the search path) in their order; empty when the
// table does not exist.
std::vector<std::string> table_columns(QuorVelmarDB& db, const std::string& table);

}  // namespace qv
