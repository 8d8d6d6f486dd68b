/*
 * Turns one `response` subcommand into calls on a ResponseStore built for that run. run_response
 * checks that the table is present and picks a handler by the first argument; the handler reads
 * the remaining arguments, calls the store and prints the result. Bad arguments end in UsageError,
 * an unknown id or nothing to undo in OperationFailed. A DatabaseError from any handler is
 * converted to OperationFailed in run_response, so the handlers don't catch it themselves.
 */
#include "response_commands.h"

#include <iostream>

#include <fmt/format.h>

#include "quorvelmar/response/response_store.h"

namespace qv::tools {

namespace {

using response::ActionRow;
using response::ResponseStore;

// The --state error message in list and the help text in response_command_spec spell these names
// out again, so a new state has to be added in all three places.
const char* const kStates[] = {"planned", "requested", "done", "failed", "undo_due", "undone", "undo_failed"};

// The id is arguments[1] because arguments[0] is the subcommand: `undo 42` has two arguments and
// yields 42, while a bare `undo` is a UsageError.
std::int64_t id_argument(const ParsedCommand& cmd, const char* what) {
    if (cmd.arguments.size() < 2) throw UsageError(std::string("'response ") + cmd.arguments[0] + "' needs " + what);
    return parse_whole_number(cmd.arguments[1], what, 1, 2000000000L);
}

// The separator depends on whether `out` is still empty, so 4 and 9 give "#4, #9" and an empty
// list gives an empty string.
std::string ids_text(const std::vector<std::int64_t>& ids) {
    std::string out;
    for (auto id : ids) out += (out.empty() ? "#" : ", #") + std::to_string(id);
    return out;
}

int list(ResponseStore& store, const ParsedCommand& cmd) {
    const std::optional<std::string> state = cmd.value("--state");
    // The match is exact, so "Done" is refused here instead of reaching the store as a filter.
    if (state && std::find(std::begin(kStates), std::end(kStates), *state) == std::end(kStates))
        throw UsageError("--state must be one of planned, requested, done, failed, undo_due, undone, undo_failed");
    Table t({"ID", "STATE", "ACTION", "TARGET", "CLUSTER/SVM", "FINDING", "CREATED", "UNDO AT", "ERROR"}, {true});
    for (const ActionRow& r : store.list(state))
        t.add({std::to_string(r.id), r.state, r.action, r.target, r.cluster + "/" + r.svm,
               r.finding_id ? std::to_string(*r.finding_id) : "-", r.created_at, r.undo_at.empty() ? "-" : r.undo_at,
               r.error.substr(0, 120)});
    if (t.empty()) std::cout << "No response actions" << (state ? " in state " + *state : std::string()) << ".\n";
    else std::cout << t.render();
    return 0;
}

int undo(ResponseStore& store, const ParsedCommand& cmd) {
    const std::int64_t id = id_argument(cmd, "ID");
    if (!store.request_undo(id).empty()) {
        std::cout << "Undo of #" << id << " requested: the collector removes the block at its next poll.\n";
        return 0;
    }
    // The row is fetched only to choose the message: no row means an unknown id, otherwise the
    // error shows the action and the state that left nothing to undo.
    const auto row = store.get(id);
    if (!row) throw OperationFailed(fmt::format("no response action #{}", id));
    throw OperationFailed(fmt::format("#{} ({} of {}, {}) has nothing to undo", id, row->action, row->target, row->state));
}

int unblock(ResponseStore& store, const ParsedCommand& cmd) {
    if (cmd.arguments.size() < 2) throw UsageError("'response unblock' needs ACTOR");
    const std::vector<std::int64_t> ids = store.request_unblock(cmd.arguments[1]);
    if (ids.empty()) throw OperationFailed("no active block of " + printable(cmd.arguments[1]));
    std::cout << "Undo requested for " << ids_text(ids) << ": the collector removes the blocks at its next poll.\n";
    return 0;
}

int dismiss(ResponseStore& store, int dismiss_days, const ParsedCommand& cmd) {
    const std::int64_t id = id_argument(cmd, "FINDING_ID");
    long days = dismiss_days;
    if (auto v = cmd.value("--days")) days = parse_whole_number(*v, "--days", 1, 3650);
    // The subject is read before anything is changed, so an unknown finding ends the command with
    // no undo requested and no dismissal stored.
    const auto subject = store.finding_subject(id);
    if (!subject) throw OperationFailed(fmt::format("finding {} is unknown or names no rule and actor", id));
    // If this request throws, the dismissal below is not stored. An empty result is no error here,
    // unlike in unblock: the finding is still dismissed and the message leaves out the undo part.
    const std::vector<std::int64_t> undone = store.request_undo_of_finding(id, *subject);
    store.dismiss(id, subject->rule, subject->actor, static_cast<int>(days));
    std::cout << fmt::format("Finding {} dismissed: no response to {} for {} for {} day(s)", id, subject->rule,
                             printable(subject->actor), days)
              << (undone.empty() ? std::string(".\n") : "; undo requested for " + ids_text(undone) + ".\n");
    return 0;
}

}  // namespace

CommandSpec response_command_spec() {
    return {"response",
            {"SUBCOMMAND", "[ARGUMENT]"},
            "the automatic response on ONTAP: list, undo, unblock, dismiss",
            "  list [--state S]     the newest actions (state planned, requested, done, failed, undo_due, undone,\n"
            "                       undo_failed)\n"
            "  undo ID              undo one block (name mapping or export rule)\n"
            "  unblock ACTOR        undo every active block of ACTOR (\"CORP\\eve\", or an NFS client address)\n"
            "  dismiss FINDING_ID   a false positive: undo the finding's blocks and give its rule no response for\n"
            "                       its actor for --days days (default response.dismiss_days, else 7), in every collector\n"
            "The tool changes velmar_response_actions only; the collector's response worker, which holds the ONTAP\n"
            "credentials, carries an undo out at its next poll. Snapshot copies are kept until their expiry.",
            {{"--state", "S", "list only actions in state S"}, {"--days", "N", "how long dismiss suppresses the rule"}}};
}

int run_response(QuorVelmarDB& db, int dismiss_days, const ParsedCommand& cmd) {
    ResponseStore store(db.connection_provider());
    try {
        if (!store.present()) throw OperationFailed("the database has no velmar_response_actions table: run 'catalogue migrate'");
        // cmd.arguments must hold at least the subcommand by now; id_argument and the final
        // UsageError rely on that too.
        const std::string& sub = cmd.arguments[0];
        if (sub == "list") return list(store, cmd);
        if (sub == "undo") return undo(store, cmd);
        if (sub == "unblock") return unblock(store, cmd);
        if (sub == "dismiss") return dismiss(store, dismiss_days, cmd);
    } catch (const DatabaseError& e) {
        throw OperationFailed(std::string("database: ") + e.what());
    }
    // Reached only when no name matched, since each handler returns or throws.
    throw UsageError("unknown response subcommand '" + printable(cmd.arguments[0]) + "' (list, undo, unblock, dismiss)");
}

}  // namespace qv::tools
