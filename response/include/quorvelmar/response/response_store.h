#pragma once
// ResponseStore: velmar_response_actions and velmar_response_dismissals. Every state change of an
// action is one UPDATE of its row, committed at once; times come from the database server's
// clock, so that the undo schedule survives restarts and reads the same in every program.
//
// States: planned (dry run; final), requested (to run, or its job to follow; next_attempt_at is
// the back-off), done (undo_at set when it is undone on schedule), failed, undo_due, undone,
// undo_failed. Throws DatabaseError. Thread-safe: each call borrows its own connection.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvelmar/database.h"
#include "quorvelmar/json.h"

namespace qv::response {

struct ActionRow {
    std::int64_t id = 0;
    std::optional<std::int64_t> finding_id;
    std::string rule, actor, action, cluster, svm, target, episode, state, job_uuid, error;
    Json request = Json::object();
    Json undo_data;  // null until done
    int attempts = 0;
    double block_minutes = 0;
    std::string created_at, done_at, undo_at;  // ISO texts, "" when unset (for listings)
};

struct Dismissal {
    std::string rule, actor;
};

class ResponseStore {
public:
    explicit ResponseStore(ConnectionProvider connections) : connections_(std::move(connections)) {}

    // True when the database has the tables (migration 0005).
    bool present();

    // Inserts `row` (its state as given: planned or requested); returns its id.
    std::int64_t insert(const ActionRow& row);
    void set_job(std::int64_t id, const std::string& job_uuid);
    // done; undo_at = now + block_minutes when `undo_data` is set and block_minutes > 0.
    void set_done(std::int64_t id, const Json& undo_data);
    void set_failed(std::int64_t id, const std::string& error);
    // Stays in its state, one more attempt counted, looked at again after `seconds`.
    void retry_later(std::int64_t id, const std::string& error, double seconds);
    void set_undo_due(std::int64_t id);
    // `note`: kept in the error column when the undo found nothing left to remove ("already gone").
    void set_undone(std::int64_t id, const std::string& note);
    void set_undo_failed(std::int64_t id, const std::string& error);

    // Work of these clusters whose back-off has passed: requested rows, and done rows whose undo_at
    // has come together with undo_due rows; oldest first, at most `limit`.
    std::vector<ActionRow> due_requests(const std::vector<std::string>& clusters, int limit = 100);
    std::vector<ActionRow> due_undos(const std::vector<std::string>& clusters, int limit = 100);

    // Rows created within the last hour (what the hourly cap counts), and the (action, target,
    // episode) and snapshot times start-up seeds the engine's memory with.
    long actions_last_hour();
    struct Recent {
        std::string action, cluster, svm, target, episode;
        double age_seconds = 0;
    };
    std::vector<Recent> recent(double hours);
    std::vector<Dismissal> active_dismissals();

    // The operator's side (catalogue response ...).
    std::vector<ActionRow> list(const std::optional<std::string>& state, int limit = 500);
    std::optional<ActionRow> get(std::int64_t id);
    // done (or undo_failed) rows with something to undo become undo_due now: the collector's
    // worker undoes them. Return the ids affected.
    std::vector<std::int64_t> request_undo(std::int64_t id);
    std::vector<std::int64_t> request_unblock(const std::string& actor);
    // The finding's own rows, and rows of the same rule and actor that record no finding id.
    std::vector<std::int64_t> request_undo_of_finding(std::int64_t finding_id, const Dismissal& subject);
    // The rule and actor of a finding: from its actions, else from its threat_detections row.
    std::optional<Dismissal> finding_subject(std::int64_t finding_id);
    // Records that `rule` is not to be acted on for `actor` for `days`.
    void dismiss(std::int64_t finding_id, const std::string& rule, const std::string& actor, int days);

private:
    std::vector<ActionRow> rows(const std::string& where, const Params& params, const std::string& tail);

    ConnectionProvider connections_;
};

}  // namespace qv::response
