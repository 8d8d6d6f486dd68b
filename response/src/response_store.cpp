/*
 * Keeps response actions and dismissals in two PostgreSQL tables; an action's progress lives in
 * the state column of its row. A requested action ends as done or failed, and a done one can go on
 * to undo_due and then undone or undo_failed, from where a new undo request leads back to
 * undo_due. due_requests and due_undos choose the rows to work on, and the set_ methods and
 * retry_later record what came of them. Those writes go by id and don't check the state they
 * replace, so the caller must keep this order.
 */
#include "quorvelmar/response/response_store.h"

#include <fmt/format.h>

namespace qv::response {

namespace {

// Nulls become empty texts here, but not in finding_id and undo_data, where row_of has to see
// them. The aliases are the keys row_of reads, so both must change together. Times come out in
// UTC, as 2024-03-01T10:00:00Z.
constexpr const char* kColumns =
    "id, finding_id, coalesce(rule, '') AS rule, coalesce(actor, '') AS actor, action, cluster, coalesce(svm, '') AS svm, "
    "target, coalesce(episode, '') AS episode, state, coalesce(job_uuid, '') AS job_uuid, coalesce(error, '') AS error, "
    "coalesce(request::text, '{}') AS request, undo_data::text AS undo_data, attempts, coalesce(block_minutes, 0) AS block_minutes, "
    "to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') AS created_at, "
    "coalesce(to_char(done_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), '') AS done_at, "
    "coalesce(to_char(undo_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), '') AS undo_at";

std::string text(const Map& row, const char* key) {
    const Value& v = row.get(key);
    return v.is_text() ? v.as_text().str() : "";
}

// A column that is null or can't be parsed gives a JSON null rather than an exception, so one bad
// row doesn't spoil a whole list.
Json json_of(const Map& row, const char* key) {
    const Value& v = row.get(key);
    if (!v.is_text()) return nullptr;
    try {
        return parse_json(v.as_text());
    } catch (const std::exception&) {
        return nullptr;
    }
}

ActionRow row_of(const Map& m) {
    ActionRow r;
    r.id = m.get("id").as_int();
    if (m.get("finding_id").is_int()) r.finding_id = m.get("finding_id").as_int();
    r.rule = text(m, "rule");
    r.actor = text(m, "actor");
    r.action = text(m, "action");
    r.cluster = text(m, "cluster");
    r.svm = text(m, "svm");
    r.target = text(m, "target");
    r.episode = text(m, "episode");
    r.state = text(m, "state");
    r.job_uuid = text(m, "job_uuid");
    r.error = text(m, "error");
    r.request = json_of(m, "request");
    r.undo_data = json_of(m, "undo_data");
    r.attempts = static_cast<int>(m.get("attempts").as_int());
    r.block_minutes = m.get("block_minutes").as_real();
    r.created_at = text(m, "created_at");
    r.done_at = text(m, "done_at");
    r.undo_at = text(m, "undo_at");
    return r;
}

List texts(const std::vector<std::string>& items) {
    List out;
    for (const std::string& s : items) out.push_back(Value(s));
    return out;
}

std::vector<std::int64_t> ids_of(const Rows& rows) {
    std::vector<std::int64_t> out;
    for (const Map& r : rows) out.push_back(r.get("id").as_int());
    return out;
}

}  // namespace

bool ResponseStore::present() {
    ConnectionLease lease = connections_();
    // to_regclass returns null for an unknown table where a plain SELECT would fail; both tables
    // must exist.
    Rows rows = lease->query(
        "SELECT to_regclass('velmar_response_actions') IS NOT NULL AND to_regclass('velmar_response_dismissals') IS NOT NULL "
        "AS present");
    return !rows.empty() && rows.front().get("present") == Value(true);
}

// The id, attempts and created_at are left to the table. A row without a finding stores a null
// finding_id, which request_undo_of_finding later looks for.
std::int64_t ResponseStore::insert(const ActionRow& row) {
    ConnectionLease lease = connections_();
    Rows rows = lease->query(
        "INSERT INTO velmar_response_actions (finding_id, rule, actor, action, cluster, svm, target, episode, state, request, "
        "block_minutes) VALUES ($1::bigint, $2, $3, $4, $5, $6, $7, $8, $9, $10::json, $11::float8) RETURNING id",
        {row.finding_id ? Value(static_cast<long long>(*row.finding_id)) : Value(), row.rule, row.actor, row.action, row.cluster,
         row.svm, row.target, row.episode, row.state, Value(to_json_text(row.request)), Value(row.block_minutes)});
    lease->commit();
    return rows.front().get("id").as_int();
}

// The state stays requested and the wait is cleared, so due_requests returns the row again at
// once, now with its job_uuid.
void ResponseStore::set_job(std::int64_t id, const std::string& job_uuid) {
    ConnectionLease lease = connections_();
    lease->execute("UPDATE velmar_response_actions SET job_uuid = $2, updated_at = now(), next_attempt_at = NULL WHERE id = $1::bigint",
                   {Value(static_cast<long long>(id)), job_uuid});
    lease->commit();
}

// undo_at is set only when there is undo data and a block length above 0: done at 10:00 with 60
// minutes gives 11:00. Otherwise the CASE without ELSE gives null and due_undos leaves the row
// alone. A JSON null must be bound as an SQL null, since its text "null" would count as undo data.
void ResponseStore::set_done(std::int64_t id, const Json& undo_data) {
    ConnectionLease lease = connections_();
    lease->execute(
        "UPDATE velmar_response_actions SET state = 'done', undo_data = $2::json, error = NULL, done_at = now(), "
        "updated_at = now(), next_attempt_at = NULL, "
        "undo_at = CASE WHEN $2::text IS NOT NULL AND coalesce(block_minutes, 0) > 0 "
        "THEN now() + block_minutes * interval '1 minute' END WHERE id = $1::bigint",
        {Value(static_cast<long long>(id)), undo_data.is_null() ? Value() : Value(to_json_text(undo_data))});
    lease->commit();
}

// A failed row is not taken up again: neither of the due_ queries selects it and kUndoable passes
// it over.
void ResponseStore::set_failed(std::int64_t id, const std::string& error) {
    ConnectionLease lease = connections_();
    lease->execute(
        "UPDATE velmar_response_actions SET state = 'failed', error = $2, attempts = attempts + 1, updated_at = now(), "
        "next_attempt_at = NULL WHERE id = $1::bigint",
        {Value(static_cast<long long>(id)), error});
    lease->commit();
}

// The state is untouched, so this serves both a request and an undo. due_undos ignores
// next_attempt_at while a row is still done, so set_undo_due must come first for the delay to hold
// an undo back.
void ResponseStore::retry_later(std::int64_t id, const std::string& error, double seconds) {
    ConnectionLease lease = connections_();
    lease->execute(
        "UPDATE velmar_response_actions SET error = $2, attempts = attempts + 1, updated_at = now(), "
        "next_attempt_at = now() + $3::float8 * interval '1 second' WHERE id = $1::bigint",
        {Value(static_cast<long long>(id)), error, Value(seconds)});
    lease->commit();
}

// attempts starts again at 0, so tries spent on the action itself don't count against its undo.
void ResponseStore::set_undo_due(std::int64_t id) {
    ConnectionLease lease = connections_();
    lease->execute(
        "UPDATE velmar_response_actions SET state = 'undo_due', attempts = 0, error = NULL, updated_at = now(), "
        "next_attempt_at = NULL WHERE id = $1::bigint",
        {Value(static_cast<long long>(id))});
    lease->commit();
}

// The note goes into the error column; an empty one is stored as null and so clears the last
// error.
void ResponseStore::set_undone(std::int64_t id, const std::string& note) {
    ConnectionLease lease = connections_();
    lease->execute(
        "UPDATE velmar_response_actions SET state = 'undone', error = $2, undone_at = now(), updated_at = now(), "
        "next_attempt_at = NULL WHERE id = $1::bigint",
        {Value(static_cast<long long>(id)), note.empty() ? Value() : Value(note)});
    lease->commit();
}

// due_undos doesn't pick this state up, so the undo rests until a request through kUndoable
// revives it. attempts isn't raised here, unlike in set_failed.
void ResponseStore::set_undo_failed(std::int64_t id, const std::string& error) {
    ConnectionLease lease = connections_();
    lease->execute(
        "UPDATE velmar_response_actions SET state = 'undo_failed', error = $2, updated_at = now(), next_attempt_at = NULL "
        "WHERE id = $1::bigint",
        {Value(static_cast<long long>(id)), error});
    lease->commit();
}

// where and tail become part of the SQL text, so they may hold only fixed text and numbers;
// outside values belong in params. The rollback just ends the read transaction.
std::vector<ActionRow> ResponseStore::rows(const std::string& where, const Params& params, const std::string& tail) {
    ConnectionLease lease = connections_();
    Rows found = lease->query(fmt::format("SELECT {} FROM velmar_response_actions WHERE {} {}", kColumns, where, tail), params);
    lease->rollback();
    std::vector<ActionRow> out;
    for (const Map& m : found) out.push_back(row_of(m));
    return out;
}

// A null next_attempt_at means due now. Lower ids come first, and an empty cluster list matches
// nothing.
std::vector<ActionRow> ResponseStore::due_requests(const std::vector<std::string>& clusters, int limit) {
    return rows("state = 'requested' AND cluster = ANY($1) AND (next_attempt_at IS NULL OR next_attempt_at <= now())",
                {Value(texts(clusters))}, fmt::format("ORDER BY id LIMIT {}", limit));
}

// Two kinds of row are due: a done one whose undo_at has passed, and one already marked undo_due
// whose wait, if it has one, is over.
std::vector<ActionRow> ResponseStore::due_undos(const std::vector<std::string>& clusters, int limit) {
    return rows("cluster = ANY($1) AND ((state = 'done' AND undo_at IS NOT NULL AND undo_at <= now()) OR "
                "(state = 'undo_due' AND (next_attempt_at IS NULL OR next_attempt_at <= now())))",
                {Value(texts(clusters))}, fmt::format("ORDER BY id LIMIT {}", limit));
}

// Counts rows in any state, failed and undone ones included; count(*) gives one row even for an
// empty table, so front() holds.
long ResponseStore::actions_last_hour() {
    ConnectionLease lease = connections_();
    Rows r = lease->query("SELECT count(*) AS n FROM velmar_response_actions WHERE created_at > now() - interval '1 hour'");
    lease->rollback();
    return static_cast<long>(r.front().get("n").as_int());
}

std::vector<ResponseStore::Recent> ResponseStore::recent(double hours) {
    ConnectionLease lease = connections_();
    Rows found = lease->query(
        "SELECT action, cluster, coalesce(svm, '') AS svm, target, coalesce(episode, '') AS episode, extract(epoch FROM now() - created_at)::float8 AS age "
        "FROM velmar_response_actions WHERE created_at > now() - $1::float8 * interval '1 hour' AND state <> 'failed'",
        {Value(hours)});
    lease->rollback();
    std::vector<Recent> out;
    for (const Map& m : found) out.push_back({text(m, "action"), text(m, "cluster"), text(m, "svm"), text(m, "target"), text(m, "episode"),
                       m.get("age").as_real()});
    return out;
}

std::vector<Dismissal> ResponseStore::active_dismissals() {
    ConnectionLease lease = connections_();
    Rows found = lease->query("SELECT DISTINCT rule, actor FROM velmar_response_dismissals WHERE until > now()");
    lease->rollback();
    std::vector<Dismissal> out;
    for (const Map& m : found) out.push_back({text(m, "rule"), text(m, "actor")});
    return out;
}

std::vector<ActionRow> ResponseStore::list(const std::optional<std::string>& state, int limit) {
    if (state) return rows("state = $1", {*state}, fmt::format("ORDER BY id DESC LIMIT {}", limit));
    return rows("true", {}, fmt::format("ORDER BY id DESC LIMIT {}", limit));
}

std::optional<ActionRow> ResponseStore::get(std::int64_t id) {
    auto found = rows("id = $1::bigint", {Value(static_cast<long long>(id))}, "");
    if (found.empty()) return std::nullopt;
    return found.front();
}

namespace {
// Ends in AND, so callers must add a condition. Rows already undo_due or undone don't match, so a
// repeated request changes nothing and returns no ids.
constexpr const char* kUndoable =
    "UPDATE velmar_response_actions SET state = 'undo_due', undo_at = now(), attempts = 0, error = NULL, updated_at = now(), "
    "next_attempt_at = NULL WHERE state IN ('done', 'undo_failed') AND undo_data IS NOT NULL AND action = 'block_user' AND ";
}

std::vector<std::int64_t> ResponseStore::request_undo(std::int64_t id) {
    ConnectionLease lease = connections_();
    Rows r = lease->query(std::string(kUndoable) + "id = $1::bigint RETURNING id", {Value(static_cast<long long>(id))});
    lease->commit();
    return ids_of(r);
}

std::vector<std::int64_t> ResponseStore::request_unblock(const std::string& actor) {
    ConnectionLease lease = connections_();
    Rows r = lease->query(std::string(kUndoable) + "lower(actor) = lower($1) RETURNING id", {actor});
    lease->commit();
    return ids_of(r);
}

// A row that carries another finding's id stays untouched even when rule and actor agree; the pair
// decides only for rows without a finding.
std::vector<std::int64_t> ResponseStore::request_undo_of_finding(std::int64_t finding_id, const Dismissal& subject) {
    ConnectionLease lease = connections_();
    Rows r = lease->query(std::string(kUndoable) +
                              "(finding_id = $1::bigint OR (finding_id IS NULL AND rule = $2 AND lower(actor) = lower($3))) "
                              "RETURNING id",
                          {Value(static_cast<long long>(finding_id)), subject.rule, subject.actor});
    lease->commit();
    return ids_of(r);
}

std::optional<Dismissal> ResponseStore::finding_subject(std::int64_t finding_id) {
    ConnectionLease lease = connections_();
    // The second SELECT takes its column names from the first, so rule and actor can be read from
    // either. PostgreSQL arrays start at 1 by default, so affected_users[1] is the first user.
    Rows r = lease->query(
        "SELECT rule, actor FROM velmar_response_actions WHERE finding_id = $1::bigint AND rule IS NOT NULL AND actor IS NOT NULL "
        "UNION ALL SELECT detection_rule, affected_users[1] FROM threat_detections WHERE id = $1::bigint "
        "AND detection_rule IS NOT NULL AND affected_users[1] IS NOT NULL LIMIT 1",
        {Value(static_cast<long long>(finding_id))});
    lease->rollback();
    if (r.empty()) return std::nullopt;
    return Dismissal{text(r.front(), "rule"), text(r.front(), "actor")};
}

// Adds a row on every call and replaces none, which is why active_dismissals selects DISTINCT
// pairs. With days at 7 the dismissal counts for a week from now.
void ResponseStore::dismiss(std::int64_t finding_id, const std::string& rule, const std::string& actor, int days) {
    ConnectionLease lease = connections_();
    lease->execute(
        "INSERT INTO velmar_response_dismissals (finding_id, rule, actor, until) "
        "VALUES ($1::bigint, $2, $3, now() + $4::int * interval '1 day')",
        {Value(static_cast<long long>(finding_id)), rule, actor, Value(days)});
    lease->commit();
}

}  // namespace qv::response
