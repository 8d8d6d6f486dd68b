/*
 * Stores the suppressions of audit findings in velmar_suppressions, and the moment detection first
 * started in velmar_detection_state. Both list functions select the same columns and hand the rows
 * to one reader, so the column list and the reader must change together. Nothing is cached here:
 * each call runs its SQL on the caller's connection.
 */
#include "quorvelmar/audit/rules/suppression_store.h"

namespace qv::audit {

namespace {

constexpr const char* kColumns =
    "id, rule, scope, value, finding_id, created_by, created_at, coalesce(reason, '') AS reason, expires_at";

std::vector<Suppression> read_rows(const Rows& rows) {
    std::vector<Suppression> out;
    for (const Map& r : rows) {
        Suppression s;
        s.id = r.get("id").as_int();
        s.rule = std::string(r.get("rule").as_text());
        s.scope = std::string(r.get("scope").as_text());
        s.value = std::string(r.get("value").as_text());
        // Null in finding_id or expires_at leaves the field unset, which add_suppression writes
        // back as null.
        if (r.get("finding_id").is_int()) s.finding_id = r.get("finding_id").as_int();
        s.created_by = std::string(r.get("created_by").as_text());
        if (r.get("created_at").is_instant()) s.created_at = r.get("created_at").as_instant();
        s.reason = std::string(r.get("reason").as_text());
        if (r.get("expires_at").is_instant()) s.expires_at = r.get("expires_at").as_instant();
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace

// A row without an expiry stays active; one whose expires_at equals now() is already out. The
// clock is the database's.
std::vector<Suppression> active_suppressions(Connection& conn) {
    return read_rows(conn.query(std::string("SELECT ") + kColumns +
                                " FROM velmar_suppressions WHERE expires_at IS NULL OR expires_at > now() ORDER BY id"));
}

std::vector<Suppression> all_suppressions(Connection& conn) {
    return read_rows(conn.query(std::string("SELECT ") + kColumns + " FROM velmar_suppressions ORDER BY id"));
}

std::int64_t add_suppression(Connection& conn, const Suppression& s) {
    // An empty reason is stored as NULL and comes back as empty text through the coalesce in
    // kColumns. created_at is not sent, so s.created_at has no effect.
    const Rows rows = conn.query(
        "INSERT INTO velmar_suppressions (rule, scope, value, finding_id, created_by, reason, expires_at) "
        "VALUES ($1, $2, $3, $4::bigint, $5, nullif($6, ''), $7::timestamptz) RETURNING id",
        {Value(s.rule), Value(s.scope), Value(s.value),
         s.finding_id ? Value(static_cast<long long>(*s.finding_id)) : Value(), Value(s.created_by), Value(s.reason),
         s.expires_at ? Value(*s.expires_at) : Value()});
    return rows.front().get("id").as_int();
}

bool remove_suppression(Connection& conn, std::int64_t id) {
    // False means that no row had this id.
    return conn.execute("DELETE FROM velmar_suppressions WHERE id = $1", {Value(static_cast<long long>(id))}) > 0;
}

Instant record_first_start(Connection& conn) {
    // On a conflict the stored row stays as it is, so later calls read back the first moment and
    // not their own.
    conn.execute("INSERT INTO velmar_detection_state (name, value) VALUES ('first_start', now()) "
                 "ON CONFLICT (name) DO NOTHING");
    return conn.query("SELECT value FROM velmar_detection_state WHERE name = 'first_start'").front().get("value").as_instant();
}

}  // namespace qv::audit
