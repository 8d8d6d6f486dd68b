#pragma once
// `catalogue migrate`: brings the database's schema to this build's version by applying the
// built-in migrations it lacks (see quorvelmar/schema_migrations.h), and reports what it did.
// Status 0 when the schema is current afterwards (also when nothing was missing), 1 when a
// migration failed or the database is newer than the tool.

#include "catalogue_cli.h"
#include "quorvelmar/database.h"

namespace qv::tools {

CommandSpec migrate_command_spec();
int run_migrate(QuorVelmarDB& db, const ParsedCommand& cmd);

}  // namespace qv::tools
