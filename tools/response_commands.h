#pragma once
// `catalogue response ...`: the operator's view of velmar_response_actions and the undo by hand.
// The tool changes rows only; the collector's response worker, which holds the ONTAP credentials,
// carries the undos out within a poll (rows become `undo_due`, then `undone`).
//   list [--state S]      the newest actions
//   undo ID               undo one block
//   unblock ACTOR         undo every active block of the actor
//   dismiss FINDING_ID    a false positive: undo its blocks, and no response to its rule for its
//                         actor for --days (default: response.dismiss_days, else 7)

#include "catalogue_cli.h"
#include "quorvelmar/database.h"

namespace qv::tools {

CommandSpec response_command_spec();
// `dismiss_days`: response.dismiss_days of the tool's configuration, the default of --days.
int run_response(QuorVelmarDB& db, int dismiss_days, const ParsedCommand& cmd);

}  // namespace qv::tools
