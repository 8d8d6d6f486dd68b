#pragma once
// `catalogue finding list|dismiss` and `catalogue suppression list|remove`: the operator's "not
// ransomware". A dismissal records a suppression (the finding's rule with its actor, extension or
// path prefix; who, when, why; for N days or for good) that every collector of the database
// honours from its next cycle, and a dismissed baseline finding also raises that actor's level.

#include "catalogue_cli.h"
#include "quorvelmar/database.h"

namespace qv::tools {

CommandSpec finding_command_spec();
int run_finding(QuorVelmarDB& db, const ParsedCommand& cmd);

CommandSpec suppression_command_spec();
int run_suppression(QuorVelmarDB& db, const ParsedCommand& cmd);

}  // namespace qv::tools
